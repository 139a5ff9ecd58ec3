/*
 * Carries out the three decode commands. Both decodes go through prepare, which checks the path's
 * scope and then locates the cache, and they run under the ticket's deadline when a ticket is
 * given. decode_frame_with_pixels first tries a remembered cache hit; the reply head is built from
 * the frame's attributes, so the samples are read in right behind it. On a miss it decodes and
 * builds the byte reply. decode_frame instead parks the samples in the DecodeStore under a fresh
 * id and returns the metadata, and take_decoded_frame later hands the samples back for that id.
 */
#include "decode/commands.hpp"

#include <fmt/format.h>

#include <chrono>
#include <iostream>

#include "decode/cache_key.hpp"
#include "decode/decode_cache.hpp"
#include "decode/decode_lane.hpp"
#include "decode/reply.hpp"
#include "decode/text_util.hpp"
#include "path_util/path_util.hpp"

namespace decode {

namespace {

// The path as resolved within scope, and the cache location; a decode needs both before it starts.
struct Prepared {
  std::filesystem::path canonical;
  DecodeCachePaths paths;
};

// Steps shared by both decodes: the scope check (nothing is opened for a refused path), then the
// cache location, which a decode cannot do without.
Result<Prepared, DecodeError> prepare(const std::string& path, const AllowedPaths& allowed, const AppHandle& app) {
  // OpenSSL initialises itself on first use and keeps that state with the thread that did it;
  // doing it here, on the caller's long-lived thread, keeps it off the short-lived decode tasks.
  static const bool digest_ready = !sha256_hex("").empty();
  (void)digest_ready;
  // A refused path returns here, before resolve_cache_paths can create the cache folder, so a
  // refusal leaves nothing on disk.
  auto canonical = path_util::resolve_within_scope(path, "decode", allowed);
  if (!canonical) return fail(DecodeError{"decode", canonical.error()});
  auto paths = resolve_cache_paths(app);
  if (!paths) return fail(paths.error());
  return Prepared{std::move(*canonical), std::move(*paths)};
}

// Whole milliseconds on the steady clock since `start`, for the debug lines.
long long since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

// Without a ticket there is no deadline, and the run keeps to the runtime's own limit.
std::optional<std::chrono::steady_clock::time_point> deadline_of(const DecodeTicket* ticket) {
  if (ticket == nullptr) return std::nullopt;
  return ticket->deadline();
}

// The runtime's log when one is set, otherwise stderr; the line and its newline go out in one
// insertion and are flushed at once.
void debug_line(const DecodeRuntime& runtime, const std::string& line) {
  (runtime.log ? *runtime.log : std::cerr) << line + "\n" << std::flush;
}

}  // namespace

Result<std::vector<std::uint8_t>, DecodeError> decode_frame_with_pixels(
    const std::string& path, std::uint32_t frame_index, const DebugSettings& settings, const AllowedPaths& allowed,
    const AppHandle& app, const DecodeRuntime& runtime, DecodeTicket* ticket) {
  QUILLORA_TRY(prepared, prepare(path, allowed, app));
  bool debug = settings.native_decode_debug;
  auto start = std::chrono::steady_clock::now();
  // Redacted once and shared by the hit line and the miss line.
  std::string label = redact_path_for_log(prepared.canonical.native());
  // Logs only a successful answer, and does nothing while debugging is off.
  auto answered = [&](std::size_t pixel_bytes) {
    if (!debug) return;
    debug_line(runtime,
               fmt::format("[native-decode] response-with-pixels path={} frame={} pixel_bytes={} elapsed_ms={}", label,
                           frame_index, pixel_bytes, since(start)));
  };
  // A hit of an unchanged file is read from its entry straight into the reply.
  auto head = [](const DecodedFrame& attributes) -> std::optional<std::string> {
    // A head that cannot be built becomes none rather than an error, so the lookup can decide what
    // to do without it.
    auto built = decode_frame_reply_head(attributes);
    if (!built) return std::nullopt;
    return std::move(*built);
  };
  // On a hit nothing is decoded, and hit->bytes already holds the head followed by the samples.
  if (auto hit = lookup_remembered_reply(prepared.paths, prepared.canonical, frame_index, head)) {
    log_cache_hit(runtime, debug, label, frame_index, hit->frame, start);
    answered(hit->frame.pixel_data_length);
    return std::move(hit->bytes);
  }
  // Miss: a real decode, bounded by the ticket's deadline; its DecodeError is returned as it is.
  QUILLORA_TRY(frame, run_decode_with_timeout(prepared.canonical, frame_index, prepared.paths, debug, runtime,
                                              deadline_of(ticket)));
  QUILLORA_TRY(reply, build_decode_frame_with_pixels_response(frame));
  answered(frame.pixel_data_length);
  return reply;
}

Result<nlohmann::ordered_json, DecodeError> decode_frame(const std::string& path, std::uint32_t frame_index,
                                                         const DebugSettings& settings, DecodeStore& store,
                                                         const AllowedPaths& allowed, const AppHandle& app,
                                                         const DecodeRuntime& runtime, DecodeTicket* ticket) {
  QUILLORA_TRY(prepared, prepare(path, allowed, app));
  bool debug = settings.native_decode_debug;
  auto start = std::chrono::steady_clock::now();
  QUILLORA_TRY(frame, run_decode_with_timeout(prepared.canonical, frame_index, prepared.paths, debug, runtime,
                                              deadline_of(ticket)));
  // A request already answered with its time-out parks nothing: no one would ever take it.
  if (ticket != nullptr && !ticket->claim_for_work()) return fail(decode_timeout_error(limit_text(runtime.timeout)));
  // Kept apart because frame.pixels is moved into the store below.
  std::size_t length = frame.pixel_data_length;
  std::vector<std::uint8_t> pixels = std::move(frame.pixels);
  // The page later hands this id to take_decoded_frame to fetch the samples.
  std::string id = store.insert(std::move(pixels));
  if (debug) {
    debug_line(runtime, fmt::format("[native-decode] response path={} frame={} decode_id={} pixel_bytes={} "
                                    "store_pending={} elapsed_ms={}",
                                    redact_path_for_log(prepared.canonical.native()), frame_index, id, length,
                                    store.pending_count_live(), since(start)));
  }
  // The id goes into the metadata so the page can name the parked samples.
  return page_metadata_json(frame, &id);
}

Result<std::vector<std::uint8_t>, DecodeError> take_decoded_frame(const std::string& decode_id, DecodeStore& store) {
  auto pixels = store.take(decode_id);
  // An id the store does not hold is reported under stage "pixel-transfer", with the id in the
  // message.
  if (!pixels) return fail(DecodeError{"pixel-transfer", "Decoded frame not found: " + decode_id});
  return std::move(*pixels);
}

}  // namespace decode
