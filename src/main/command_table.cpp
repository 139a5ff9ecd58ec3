/*
 * Maps each command name the page can send to a runner, and dispatches calls to it. A runner reads
 * its arguments with Args and the injected state with state_of, and rejects at once on the first
 * failure through the ARG and STATE macros. It then either answers on the calling thread or queues
 * the work on ctx.pool, or on the ctx.decodes lane for frame decodes, capturing the responder so
 * that the worker answers. Import jobs share state across calls: start_library_import keeps a
 * listing under a job name, read_import_headers and copy_into_library look it up, and
 * end_library_import lets it go.
 */
#include "main/command_table.hpp"

#include <algorithm>
#include <iostream>
#include <memory>

#include "common/args.hpp"
#include "common/debug_settings.hpp"
#include "decode/commands.hpp"
#include "main/pending_db_warning.hpp"
#include "main/secure_store.hpp"
#include "main/sync_commands.hpp"
#include "persistence/commands.hpp"
#include "scan/commands.hpp"
#include "scan/copy_cancel.hpp"
#include "scan/header_batch.hpp"
#include "scan/import_index.hpp"
#include "scan/import_listing.hpp"
#include "scan/index_changes.hpp"
#include "scan/index_page.hpp"
#include "scan/library_copy.hpp"
#include "scan/manifest.hpp"
#include "scan/packed_copy_batch.hpp"

namespace {

// Injected state that was never registered is an argument error, like a missing key.
template <typename T>
Result<std::shared_ptr<T>> state_of(const CommandContext& ctx, std::string_view command, std::string_view what) {
  // ctx.state.get<T>() gives an empty pointer for state that was never registered. That case
  // becomes a rejection in the same form as Args::error.
  auto value = ctx.state.get<T>();
  if (!value) {
    return fail("invalid args `" + std::string(what) + "` for command `" + std::string(command) +
                "`: state not managed for this command");
  }
  return value;
}

// A text error is rejected as it is, and any other error type goes through its to_json. A void
// success answers null, a byte vector is sent raw, and any other value is sent as ordered JSON.
template <typename T, typename E>
Response to_response(Result<T, E>&& r) {
  if (!r) {
    if constexpr (std::is_same_v<E, std::string>) {
      return Response::reject(r.error());
    } else {
      return Response::reject(to_json(r.error()));
    }
  }
  if constexpr (std::is_same_v<T, void>) {
    return Response::value(nullptr);
  } else if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) {
    return Response::raw(std::move(*r));
  } else {
    return Response::value(nlohmann::ordered_json(std::move(*r)));
  }
}

// Declares `var` as the Result and, on failure, returns after rejecting. Each use therefore needs
// `args` and `respond` in scope, and the enclosing function's return must accept what respond
// returns.
#define ARG(var, type, key)       \
  auto var = args.get<type>(key); \
  if (!var) return respond(Response::reject(var.error()))

// Works like ARG for injected state, and also needs `ctx` and `call` in scope; `key` only names
// the state in the message.
#define STATE(var, type, key)                        \
  auto var = state_of<type>(ctx, call.command, key); \
  if (!var) return respond(Response::reject(var.error()))

// The shared pointers to the state are copied into the job so they stay alive until it runs. The
// app and the lane are captured by reference and must outlive the job. The lane hands the job the
// ticket it passes on to the decode.
void run_decode_frame(const Invocation& call, CommandContext& ctx, Responder& respond) {
  Args args(call.command, call.args);
  ARG(path, std::string, "path");
  ARG(frame, std::uint32_t, "frameIndex");
  STATE(settings, DebugSettings, "settings");
  STATE(store, DecodeStore, "store");
  STATE(allowed, AllowedPaths, "allowed");
  auto& lane = ctx.decodes;
  lane.submit(
      [path = *path, frame = *frame, settings = *settings, store = *store, allowed = *allowed, &app = ctx.app,
       &lane](decode::DecodeTicket& ticket) {
        return to_response(
            decode::decode_frame(path, frame, *settings, *store, *allowed, app, lane.runtime(), &ticket));
      },
      respond);
}

// Unlike decode_frame, this needs no DecodeStore: the pixels go back in the reply itself, as bytes
// through to_response.
void run_decode_frame_with_pixels(const Invocation& call, CommandContext& ctx, Responder& respond) {
  Args args(call.command, call.args);
  ARG(path, std::string, "path");
  ARG(frame, std::uint32_t, "frameIndex");
  STATE(settings, DebugSettings, "settings");
  STATE(allowed, AllowedPaths, "allowed");
  auto& lane = ctx.decodes;
  lane.submit(
      [path = *path, frame = *frame, settings = *settings, allowed = *allowed, &app = ctx.app,
       &lane](decode::DecodeTicket& ticket) {
        return to_response(
            decode::decode_frame_with_pixels(path, frame, *settings, *allowed, app, lane.runtime(), &ticket));
      },
      respond);
}

// Answered on the calling thread, without queueing.
void run_take_decoded_frame(const Invocation& call, CommandContext& ctx, Responder& respond) {
  Args args(call.command, call.args);
  ARG(id, std::string, "decodeId");
  STATE(store, DecodeStore, "store");
  respond(to_response(decode::take_decoded_frame(*id, **store)));
}

// The path may be text or pathBytes. The read runs on the pool and answers from there.
void run_read_scan_header(const Invocation& call, CommandContext& ctx, Responder& respond) {
  Args args(call.command, call.args);
  ARG(path, PathArgument, "path");
  ARG(max_bytes, std::size_t, "maxBytes");
  STATE(allowed, AllowedPaths, "allowed");
  ctx.pool.submit([path = std::move(path->bytes), max_bytes = *max_bytes, allowed = *allowed, &app = ctx.app,
                   respond]() { respond(to_response(scan::read_scan_header(path, max_bytes, *allowed, app))); },
                  respond);
}

// The paths' bytes are moved out of the parsed arguments before queueing, so the worker owns its
// own vector.
void run_read_scan_headers(const Invocation& call, CommandContext& ctx, Responder& respond) {
  Args args(call.command, call.args);
  ARG(path_args, std::vector<PathArgument>, "paths");
  ARG(max_bytes, std::size_t, "maxBytes");
  STATE(allowed, AllowedPaths, "allowed");
  std::vector<std::string> paths;
  paths.reserve(path_args->size());
  for (auto& p : *path_args) paths.push_back(std::move(p.bytes));
  ctx.pool.submit([paths = std::move(paths), max_bytes = *max_bytes, allowed = *allowed, &app = ctx.app,
                   respond]() { respond(to_response(scan::read_scan_headers(paths, max_bytes, *allowed, app))); },
                  respond);
}

// modifiedMs is null when no time is known, and `identical` appears only for a file that was not
// copied.
nlohmann::ordered_json copy_reply(const scan::LibraryCopyResult& r) {
  nlohmann::ordered_json reply{{"copied", r.copied}, {"size", r.size}};
  reply["modifiedMs"] = r.modified_ms ? nlohmann::ordered_json(*r.modified_ms) : nlohmann::ordered_json(nullptr);
  if (!r.copied) reply["identical"] = r.identical;
  return reply;
}

// A file's place in an import's listing: a whole number of at least 0.
bool is_place(const nlohmann::json& v) {
  // Whole JSON numbers only: 3 passes, while -1 and 2.0 do not.
  return v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0);
}

// {job, roots, maxDepth}: lists an import's roots as "read_import_manifest" does and keeps the
// listing under `job` for the calls below; answered {files: n}, or {status: "too-large", cap}.
void run_start_library_import(const Invocation& call, CommandContext& ctx, Responder& respond) {
  Args args(call.command, call.args);
  ARG(job, std::string, "job");
  ARG(roots, std::vector<std::string>, "roots");
  ARG(depth, std::size_t, "maxDepth");
  STATE(allowed, AllowedPaths, "allowed");
  STATE(listings, scan::ImportListings, "listings");
  // An empty job name is refused before any listing work is queued.
  if (job->empty()) return respond(Response::reject(args.error("job", "invalid value: an empty text")));
  ctx.pool.submit(
      [job = *job, roots = *roots, depth = *depth, allowed = *allowed, listings = *listings, &app = ctx.app,
       respond]() {
        // Result needs an initial value; this empty failure is always replaced, either by the call
        // or by the catch.
        Result<scan::ImportListingOutcome> outcome = fail(std::string());
        try {
          outcome = scan::list_import_roots(roots, depth, scan::kImportCap, *allowed, app);
        } catch (const std::exception& e) {
          outcome = fail(std::string("Native import manifest worker failed to join: ") + e.what());
        }
        if (!outcome) return respond(Response::reject(outcome.error()));
        // No listing means the roots held more files than the cap, and nothing is kept for the
        // job.
        if (!outcome->listing) {
          return respond(Response::value(nlohmann::ordered_json{{"status", "too-large"}, {"cap", outcome->cap}}));
        }
        // The count is read before the move on the next line, which takes the listing away.
        const auto files = outcome->listing->sources.size();
        listings->keep(job, std::move(outcome->listing));
        respond(Response::value(nlohmann::ordered_json{{"files", files}}));
      },
      respond);
}

// {job, start, count, maxBytes} or {job, entries, maxBytes}: the header probes of those files of
// the job's listing, as bytes (scan::read_import_headers).
void run_read_import_headers(const Invocation& call, CommandContext& ctx, Responder& respond) {
  Args args(call.command, call.args);
  ARG(job, std::string, "job");
  ARG(max_bytes, std::size_t, "maxBytes");
  STATE(allowed, AllowedPaths, "allowed");
  STATE(listings, scan::ImportListings, "listings");
  // The job is looked up before queueing, so an unknown job is rejected on the calling thread.
  auto listing = (*listings)->find(*job);
  if (!listing) return respond(Response::reject("read_import_headers: no import is listed as " + *job));
  std::vector<std::size_t> entries;
  // The `entries` form wins when both it and start/count are given.
  if (call.args.is_object() && call.args.contains("entries")) {
    ARG(picked, nlohmann::json, "entries");
    // Every place must be a whole number of at least 0, and there may be at most
    // kHeaderBatchMaxFiles of them. The places are not checked against the listing's length here.
    const bool places = picked->is_array() && picked->size() <= scan::kHeaderBatchMaxFiles &&
                        std::all_of(picked->begin(), picked->end(), is_place);
    if (!places) {
      return respond(Response::reject(args.error(
          "entries", "invalid type: expected at most " + std::to_string(scan::kHeaderBatchMaxFiles) + " places")));
    }
    for (const auto& v : *picked) entries.push_back(v.get<std::size_t>());
  } else {
    ARG(start, std::size_t, "start");
    ARG(count, std::size_t, "count");
    if (*count > scan::kHeaderBatchMaxFiles) {
      return respond(Response::reject(
          args.error("count", "invalid value: at most " + std::to_string(scan::kHeaderBatchMaxFiles) + " files")));
    }
    const auto total = listing->sources.size();
    // The window is clipped to the listing, and the bound is written as a difference so that start
    // + count cannot overflow. With 10 files, start 8 and count 5 give 8 and 9; a start past the
    // end gives none.
    for (std::size_t i = *start; i < total && i - *start < *count; ++i) entries.push_back(i);
  }
  ctx.pool.submit(
      [listing = std::move(listing), entries = std::move(entries), max_bytes = *max_bytes, allowed = *allowed,
       &app = ctx.app,
       respond]() { respond(to_response(scan::read_import_headers(*listing, entries, max_bytes, *allowed, app))); },
      respond);
}

// {job}: the job's listing is let go. Answered at once.
void run_end_library_import(const Invocation& call, CommandContext& ctx, Responder& respond) {
  // The job is ended on the calling thread, and the call answers null whatever `end` does.
  Args args(call.command, call.args);
  ARG(job, std::string, "job");
  STATE(listings, scan::ImportListings, "listings");
  (*listings)->end(*job);
  respond(Response::value(nullptr));
}

// The requests of a batch that names its sources: [{source, destination}, ...].
Result<std::vector<scan::LibraryCopyRequest>> copy_requests_of_sources(const nlohmann::json& files, const Args& args) {
  // The first malformed item rejects the whole batch.
  std::vector<scan::LibraryCopyRequest> requests;
  requests.reserve(files.size());
  for (const auto& item : files) {
    // Gives the text stored under `key`, or null when the item is not an object or the value is
    // missing or is not text.
    auto text = [&](const char* key) -> const std::string* {
      auto it = item.is_object() ? item.find(key) : item.end();
      return item.is_object() && it != item.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
    };
    // The source may be a path text or {pathBytes}, while the destination must be text.
    auto source = item.is_object() && item.contains("source") ? path_bytes::from_json(item["source"]) : std::nullopt;
    const std::string* destination = text("destination");
    if (!source || !destination) {
      return fail(args.error("files", "invalid type: expected {source, destination} texts in the sequence"));
    }
    requests.push_back({std::move(*source), *destination});
  }
  return requests;
}

// The requests of a batch that names its sources by their place in an import's listing:
// [[entry, destination], ...].
Result<std::vector<scan::LibraryCopyRequest>> copy_requests_of_listing(const nlohmann::json& files,
                                                                       const scan::ImportListing& listing,
                                                                       const Args& args,
                                                                       std::vector<std::string>* meta_json) {
  // Each item is [entry, destination] or [entry, destination, metadata text]. The first malformed
  // item or unknown entry rejects the whole batch.
  std::vector<scan::LibraryCopyRequest> requests;
  requests.reserve(files.size());
  for (const auto& item : files) {
    // `meta` checks is_array itself, so it can be formed before the shape test that follows.
    const bool meta = item.is_array() && item.size() == 3 && item[2].is_string();
    if (!(item.is_array() && (item.size() == 2 || meta) && is_place(item[0]) && item[1].is_string())) {
      return fail(args.error("files",
                             "invalid type: expected [entry, destination] or [entry, destination, metadata text] "
                             "in the sequence"));
    }
    auto entry = item[0].get<std::uint64_t>();
    // Places are checked against the listing: with 5 files, entry 5 is refused.
    if (entry >= listing.sources.size()) {
      return fail(args.error("files", "invalid value: no file " + std::to_string(entry) + " in the job's listing"));
    }
    requests.push_back({listing.sources[entry], item[1].get<std::string>()});
    // One text is pushed per request, empty when there is no metadata, so meta_json[i] belongs to
    // requests[i] as import_index_rows expects.
    if (meta_json) meta_json->push_back(meta ? item[2].get<std::string>() : std::string());
  }
  return requests;
}

// The scan-index rows of the files of a batch that are in the library afterwards (copied, or
// found there with the same bytes) and came with their metadata text; `rows_of[i]` is the row of
// file i, or -1.
std::vector<scan::ImportIndexRow> import_index_rows(const std::vector<scan::LibraryCopyRequest>& requests,
                                                    const std::vector<Result<scan::LibraryCopyResult>>& results,
                                                    const std::vector<std::string>& meta_json,
                                                    const std::string& root_path, std::vector<long>& rows_of) {
  // requests, results and meta_json are read at the same index, so all three must be the same
  // length. Worked: copied with metadata, failed, and identical without metadata give one row and
  // rows_of = [0, -1, -1].
  std::vector<scan::ImportIndexRow> rows;
  rows_of.assign(requests.size(), -1);
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const auto& r = results[i];
    if (!r || !(r->copied || r->identical) || meta_json[i].empty()) continue;
    rows_of[i] = static_cast<long>(rows.size());
    rows.push_back({requests[i].destination, root_path, r->size, r->modified_ms, meta_json[i]});
  }
  return rows;
}

// Copies a batch on a worker and answers one entry per file in order, the result or {"error": text}.
// With `index_root` (the managed library as the page names it), the rows of the files that came
// with their metadata text are written to the scan index once the batch is copied. The batch stops
// before its next file once "cancel_library_copy" names `token`.
void copy_batch(const Invocation& call, std::vector<scan::LibraryCopyRequest> requests,
                std::vector<std::string> meta_json, std::string index_root, const std::string& token,
                CommandContext& ctx, Responder& respond) {
  // State is fetched for each batch; any state that is missing rejects the call before anything is
  // queued.
  STATE(allowed, AllowedPaths, "allowed");
  STATE(cancels, scan::CopyCancels, "cancels");
  // The flag is taken now, on the main thread, where the cancel is answered too: a cancel that
  // arrives after this call is seen by the batch, one that came before it stops it at once.
  auto cancelled = (*cancels)->flag_for(token);
  STATE(settings, DebugSettings, "settings");
  std::function<void()> hold;
  // Only when the debug setting asks for it, the copy receives a function that waits for this
  // token's cancel.
  if ((*settings)->hold_library_copy) hold = [cancels = *cancels, cancelled] { cancels->wait_for_cancel(cancelled); };
  // The databases pointer may be empty, and its raw pointer is passed on as it is.
  auto databases = ctx.state.get<persistence::LoadedDatabases>();
  ctx.pool.submit(
      [requests = std::move(requests), meta_json = std::move(meta_json), index_root = std::move(index_root), databases,
       allowed = *allowed, cancelled, hold = std::move(hold), &app = ctx.app, respond]() {
        auto results = scan::copy_batch_into_library(
            requests, *allowed, app, scan::CopyStaging::Unnamed,
            [&cancelled] { return cancelled->load(std::memory_order_acquire); }, hold);
        auto reply = nlohmann::ordered_json::array();
        // One reply entry per result, in order, so reply[i] belongs to requests[i].
        for (const auto& r : results)
          reply.push_back(r ? copy_reply(*r) : nlohmann::ordered_json{{"error", r.error()}});
        // Indexing runs only for a batch that names an index root and carries metadata texts.
        if (!index_root.empty() && !meta_json.empty()) {
          std::vector<long> rows_of;
          auto rows = import_index_rows(requests, results, meta_json, index_root, rows_of);
          // All rows are saved in one call, so its single outcome is written to every file that
          // had a row. Files without a row get no `indexed` key.
          auto saved = scan::save_import_index_rows(databases.get(), rows);
          for (std::size_t i = 0; i < rows_of.size(); ++i) {
            if (rows_of[i] < 0) continue;
            reply[i]["indexed"] = static_cast<bool>(saved);
            if (!saved) reply[i]["indexError"] = saved.error();
          }
        }
        respond(Response::value(std::move(reply)));
      },
      respond);
}

// A batch of files named by their place in an import's listing, sent as bytes
// (scan::decode_packed_copy_batch): as {job, cancel, index, files: [[entry, destination, metadata
// text], ...]} with the texts as they are.
void run_packed_copy_into_library(const Invocation& call, CommandContext& ctx, Responder& respond) {
  // The packed body is decoded first, and its batch size is capped before the listing is looked
  // up.
  auto batch = scan::decode_packed_copy_batch(call.body);
  if (!batch) return respond(Response::reject(batch.error()));
  if (batch->entries.size() > scan::kLibraryCopyBatchMax) {
    return respond(Response::reject("copy_into_library: at most " + std::to_string(scan::kLibraryCopyBatchMax) +
                                    " files in a batch"));
  }
  STATE(listings, scan::ImportListings, "listings");
  auto listing = (*listings)->find(batch->job);
  if (!listing) return respond(Response::reject("copy_into_library: no import is listed as " + batch->job));
  std::vector<scan::LibraryCopyRequest> requests;
  requests.reserve(batch->entries.size());
  for (std::size_t i = 0; i < batch->entries.size(); ++i) {
    auto entry = batch->entries[i];
    // An unknown entry rejects the whole batch, as in the JSON form.
    if (entry >= listing->sources.size()) {
      return respond(Response::reject("copy_into_library: no file " + std::to_string(entry) + " in the job's listing"));
    }
    // destinations[i] belongs to entries[i], and each is moved into its request.
    requests.push_back({listing->sources[entry], std::move(batch->destinations[i])});
  }
  copy_batch(call, std::move(requests), std::move(batch->meta_json), std::move(batch->index), batch->cancel, ctx,
             respond);
}

// {source, destination}: one file, answered with its result or rejected with its failure.
// {files: [{source, destination}, ...], cancel?}: a batch, answered with one entry per file in
// order, the result or {"error": text}; only malformed arguments reject the whole call. A batch
// named by `cancel` stops before its next file once "cancel_library_copy" names the same token.
// Sources are path texts or {pathBytes}; or, with `job`, `files` is [[entry, destination], ...]
// and each source is the file at that place in the job's listing. A body of bytes is a packed
// batch (run_packed_copy_into_library).
void run_copy_into_library(const Invocation& call, CommandContext& ctx, Responder& respond) {
  // A non-empty body always selects the packed form, whatever the JSON arguments hold.
  if (!call.body.empty()) return run_packed_copy_into_library(call, ctx, respond);
  Args args(call.command, call.args);
  STATE(allowed, AllowedPaths, "allowed");
  // A `files` key selects a batch; without it, the call is a single copy from source to
  // destination.
  if (call.args.is_object() && call.args.contains("files")) {
    // An absent cancel token gives the empty text.
    auto token = args.get_or<std::string>("cancel", std::string());
    if (!token) return respond(Response::reject(token.error()));
    ARG(files, nlohmann::json, "files");
    if (!files->is_array()) return respond(Response::reject(args.error("files", "invalid type: expected a sequence")));
    if (files->size() > scan::kLibraryCopyBatchMax) {
      return respond(Response::reject(
          args.error("files", "invalid value: at most " + std::to_string(scan::kLibraryCopyBatchMax) + " files")));
    }
    // This placeholder is replaced in both branches below.
    Result<std::vector<scan::LibraryCopyRequest>> requests = fail(std::string());
    auto index_root = args.get_or<std::string>("index", std::string());
    if (!index_root) return respond(Response::reject(index_root.error()));
    std::vector<std::string> meta_json;
    // With `job`, the files are places in that job's listing and may carry metadata texts. Without
    // it, they name their sources and meta_json stays empty, so no index rows are written.
    if (call.args.contains("job")) {
      ARG(job, std::string, "job");
      STATE(listings, scan::ImportListings, "listings");
      auto listing = (*listings)->find(*job);
      if (!listing) return respond(Response::reject("copy_into_library: no import is listed as " + *job));
      requests = copy_requests_of_listing(*files, *listing, args, &meta_json);
    } else {
      requests = copy_requests_of_sources(*files, args);
    }
    if (!requests) return respond(Response::reject(requests.error()));
    return copy_batch(call, std::move(*requests), std::move(meta_json), std::move(*index_root), *token, ctx, respond);
  }
  // A failure of a single copy rejects the call, unlike a batch, where each failure becomes an
  // entry.
  ARG(source, PathArgument, "source");
  ARG(destination, std::string, "destination");
  ctx.pool.submit(
      [source = std::move(source->bytes), destination = *destination, allowed = *allowed, &app = ctx.app, respond]() {
        auto r = scan::copy_into_library(source, destination, *allowed, app);
        respond(r ? Response::value(copy_reply(*r)) : Response::reject(r.error()));
      },
      respond);
}

// {cancel}: the batch copies named by the token stop before their next file; so does any batch
// of that token still on its way. Answered at once, on the main thread.
void run_cancel_library_copy(const Invocation& call, CommandContext& ctx, Responder& respond) {
  Args args(call.command, call.args);
  // The token is required here, unlike in copy_into_library, where it defaults to empty text.
  ARG(token, std::string, "cancel");
  STATE(cancels, scan::CopyCancels, "cancels");
  (*cancels)->cancel(*token);
  respond(Response::value(nullptr));
}

// `changes` must be an object, and its `reread`, when present, must be an array of texts. An
// absent reread counts as an empty list.
void run_scan_changes(const Invocation& call, CommandContext& ctx, Responder& respond) {
  Args args(call.command, call.args);
  ARG(roots, std::vector<std::string>, "roots");
  ARG(depth, std::size_t, "maxDepth");
  ARG(changes, nlohmann::json, "changes");
  STATE(allowed, AllowedPaths, "allowed");
  std::vector<std::string> reread;
  auto listed = changes->is_object() && changes->contains("reread") ? (*changes)["reread"] : nlohmann::json::array();
  if (!changes->is_object() || !listed.is_array()) {
    return respond(Response::reject(args.error("changes", "invalid type: expected {reread: [texts]}")));
  }
  for (const auto& path : listed) {
    if (!path.is_string())
      return respond(Response::reject(args.error("changes", "invalid type: expected texts in reread")));
    reread.push_back(path.get<std::string>());
  }
  // The databases pointer may be empty and is passed on as it is; the reply is already in bytes.
  auto databases = ctx.state.get<persistence::LoadedDatabases>();
  ctx.pool.submit(
      [roots = *roots, depth = *depth, reread = std::move(reread), allowed = *allowed, databases, &app = ctx.app,
       respond]() {
        auto reply = scan::read_scan_changes(roots, depth, reread, *allowed, app, databases.get());
        respond(reply ? Response::raw(std::move(*reply)) : Response::reject(reply.error()));
      },
      respond);
}

// The listing function is a template argument, so each instantiation is a runner of its own. The
// worker sends the function's JSON text as it is, without parsing it again.
template <Result<std::string> (*Listing)(const std::vector<std::string>&, std::size_t, AllowedPaths&, const AppHandle&)>
void run_listing(const Invocation& call, CommandContext& ctx, Responder& respond) {
  Args args(call.command, call.args);
  ARG(roots, std::vector<std::string>, "roots");
  ARG(depth, std::size_t, "maxDepth");
  STATE(allowed, AllowedPaths, "allowed");
  ctx.pool.submit(
      [roots = *roots, depth = *depth, allowed = *allowed, &app = ctx.app, respond]() {
        auto listing = Listing(roots, depth, *allowed, app);
        respond(listing ? Response::json_text(std::move(*listing)) : Response::reject(listing.error()));
      },
      respond);
}

// The scan's listing, as JSON or, asked with `packed`, in the packed form that the page reads in
// parts (a large library's JSON text can only be decoded whole). Asked with `changes`, only what
// differs from the scan index: {changes: {reread: [paths]}} (scan/index_changes.hpp).
void run_scan_listing(const Invocation& call, CommandContext& ctx, Responder& respond) {
  Args args(call.command, call.args);
  // `changes` takes precedence over `packed`, which is then not read.
  if (call.args.is_object() && call.args.contains("changes")) return run_scan_changes(call, ctx, respond);
  // `packed` defaults to false, so the JSON form is the usual one.
  auto packed = args.get_or<bool>("packed", false);
  if (!packed) return respond(Response::reject(packed.error()));
  if (!*packed) return run_listing<scan::read_scan_manifest>(call, ctx, respond);
  ARG(roots, std::vector<std::string>, "roots");
  ARG(depth, std::size_t, "maxDepth");
  STATE(allowed, AllowedPaths, "allowed");
  ctx.pool.submit(
      [roots = *roots, depth = *depth, allowed = *allowed, &app = ctx.app, respond]() {
        auto listing = scan::read_scan_manifest_packed(roots, depth, *allowed, app);
        respond(listing ? Response::raw(std::move(*listing)) : Response::reject(listing.error()));
      },
      respond);
}

// {roots, afterPath, limit}: a page of the scan index for the start-up's adoption
// (scan/index_page.hpp), read on a connection of its own so it never waits behind the page's.
void run_read_scan_index_page(const Invocation& call, CommandContext& ctx, Responder& respond) {
  Args args(call.command, call.args);
  ARG(roots, std::vector<std::string>, "roots");
  ARG(after, std::string, "afterPath");
  ARG(limit, std::size_t, "limit");
  auto databases = ctx.state.get<persistence::LoadedDatabases>();
  ctx.pool.submit(
      [roots = *roots, after = *after, limit = *limit, databases, respond]() {
        // The scan index is looked up on the worker; if the database set or the database itself is
        // missing, the call is rejected.
        auto database = databases ? databases->find(scan::kScanIndexDatabase) : nullptr;
        if (!database) return respond(Response::reject("read_scan_index_page: the scan index is not loaded"));
        auto lease = database->acquire_isolated();
        if (!lease) return respond(Response::reject("read_scan_index_page: " + lease.error()));
        auto page = scan::read_scan_index_page((*lease)->handle(), roots, after, limit);
        respond(page ? Response::raw(std::move(*page)) : Response::reject("read_scan_index_page: " + page.error()));
      },
      respond);
}

void run_apply_desktop_migration(const Invocation& call, CommandContext& ctx, Responder& respond) {
  Args args(call.command, call.args);
  ARG(db, std::string, "db");
  ARG(batch_json, nlohmann::json, "batch");
  auto batch = persistence::parse_desktop_migration_batch(*batch_json);
  // The batch is parsed on the calling thread, so a malformed batch is rejected under the key
  // batch before anything is queued.
  if (!batch) return respond(Response::reject(args.error("batch", batch.error())));
  auto databases = ctx.state.get<persistence::LoadedDatabases>();
  ctx.pool.submit(
      [db = *db, batch = std::move(*batch), databases, respond]() {
        auto r = persistence::apply_desktop_migration(db, batch, databases.get());
        // Success answers true, and the error goes through its to_json.
        respond(r ? Response::value(true) : Response::reject(to_json(r.error())));
      },
      respond);
}

void run_load_legacy_desktop_browser_stores(const Invocation&, CommandContext& ctx, Responder& respond) {
  // Takes no arguments; the stores are loaded on the pool.
  ctx.pool.submit(
      [&app = ctx.app, respond]() { respond(Response::value(persistence::load_legacy_desktop_browser_stores(app))); },
      respond);
}

// Answered on the calling thread.
void run_get_debug_settings(const Invocation& call, CommandContext& ctx, Responder& respond) {
  STATE(settings, DebugSettings, "settings");
  respond(Response::value(commands::get_debug_settings(**settings)));
}

void run_get_pending_db_warning(const Invocation& call, CommandContext& ctx, Responder& respond) {
  // The text "state" only names this state in a missing-state message.
  STATE(pending, PendingDbWarning, "state");
  respond(Response::value(commands::get_pending_db_warning(**pending)));
}

// Takes no arguments and answers on the calling thread.
void run_mark_desktop_database_initialized(const Invocation&, CommandContext& ctx, Responder& respond) {
  respond(to_response(commands::mark_desktop_database_initialized(ctx.app)));
}

void run_reveal_in_finder(const Invocation& call, CommandContext& ctx, Responder& respond) {
  Args args(call.command, call.args);
  ARG(path, std::string, "path");
  STATE(allowed, AllowedPaths, "allowed");
  // Answered when the file manager has replied or the fallback is known, never waited for here.
  commands::reveal_in_finder(*path, **allowed, ctx.app,
                             [respond](Result<void> outcome) { respond(to_response(std::move(outcome))); });
}

void run_log_frontend_decode_event(const Invocation& call, CommandContext& ctx, Responder& respond) {
  Args args(call.command, call.args);
  ARG(message, std::string, "message");
  STATE(settings, DebugSettings, "settings");
  // Writes to standard error on the calling thread, then answers null.
  commands::log_frontend_decode_event(**settings, *message, std::cerr);
  respond(Response::value(nullptr));
}

// The three secure-store commands run on the calling thread, without the pool.
void run_load_secure_auth_state(const Invocation& call, CommandContext& ctx, Responder& respond) {
  STATE(config, SecureStoreConfig, "config");
  STATE(store, CredentialStore, "store");
  auto state = secure_store::load_secure_auth_state(**config, **store);
  respond(state ? Response::value(secure_store::to_json(*state)) : Response::reject(state.error()));
}

void run_store_secure_auth_state(const Invocation& call, CommandContext& ctx, Responder& respond) {
  Args args(call.command, call.args);
  ARG(state, nlohmann::json, "state");
  STATE(config, SecureStoreConfig, "config");
  STATE(store, CredentialStore, "store");
  auto parsed = secure_store::auth_state_from_json(*state);
  // A malformed state is rejected under the key state, before the store is touched.
  if (!parsed) return respond(Response::reject(args.error("state", parsed.error())));
  auto r = secure_store::store_secure_auth_state(**config, **store, *parsed);
  respond(r ? Response::value(true) : Response::reject(r.error()));
}

void run_clear_secure_auth_state(const Invocation& call, CommandContext& ctx, Responder& respond) {
  STATE(config, SecureStoreConfig, "config");
  STATE(store, CredentialStore, "store");
  auto r = secure_store::clear_secure_auth_state(**config, **store);
  respond(r ? Response::value(true) : Response::reject(r.error()));
}

#undef ARG
#undef STATE

}  // namespace

// Built once, on first use; the initialization of a function-local static is thread-safe in C++.
// The size 23 must equal the number of entries: an extra entry fails to compile, and a missing one
// would leave an entry with an empty name and no runner. read_scan_manifest is answered by
// run_scan_listing, which also handles its packed and changes forms.
const std::array<CommandEntry, 23>& command_table() {
  static const std::array<CommandEntry, 23> table{{
      {"decode_frame", run_decode_frame},
      {"decode_frame_with_pixels", run_decode_frame_with_pixels},
      {"take_decoded_frame", run_take_decoded_frame},
      {"read_scan_header", run_read_scan_header},
      {"read_scan_headers", run_read_scan_headers},
      {"read_scan_manifest", run_scan_listing},
      {"read_scan_index_page", run_read_scan_index_page},
      {"read_import_manifest", run_listing<scan::read_import_manifest>},
      {"copy_into_library", run_copy_into_library},
      {"cancel_library_copy", run_cancel_library_copy},
      {"start_library_import", run_start_library_import},
      {"read_import_headers", run_read_import_headers},
      {"end_library_import", run_end_library_import},
      {"apply_desktop_migration", run_apply_desktop_migration},
      {"load_legacy_desktop_browser_stores", run_load_legacy_desktop_browser_stores},
      {"get_debug_settings", run_get_debug_settings},
      {"get_pending_db_warning", run_get_pending_db_warning},
      {"mark_desktop_database_initialized", run_mark_desktop_database_initialized},
      {"reveal_in_finder", run_reveal_in_finder},
      {"log_frontend_decode_event", run_log_frontend_decode_event},
      {"load_secure_auth_state", run_load_secure_auth_state},
      {"store_secure_auth_state", run_store_secure_auth_state},
      {"clear_secure_auth_state", run_clear_secure_auth_state},
  }};
  return table;
}

// A linear search by exact name.
bool is_command(std::string_view name) {
  for (const auto& entry : command_table()) {
    if (entry.name == name) return true;
  }
  return false;
}

// For an unknown name this returns false without calling respond, so the caller must answer that
// call. True means the runner has taken the responder, which it may call at once or later from a
// worker.
bool command_dispatcher(const Invocation& call, CommandContext& ctx, Responder respond) {
  for (const auto& entry : command_table()) {
    if (entry.name == call.command) {
      // The first match wins; the names are unique, so there is at most one match.
      entry.run(call, ctx, respond);
      return true;
    }
  }
  return false;
}
