#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/app_handle.hpp"
#include "common/debug_settings.hpp"
#include "common/decode_error.hpp"
#include "common/result.hpp"
#include "decode/decode_runner.hpp"
#include "decode/decode_store.hpp"
#include "path_util/allowed_paths.hpp"

// The decode commands. Both decodes run on a worker of the decode lane and hand the parse and
// decode to the helper pool under the runtime's time limit, which ends at the ticket's deadline
// (without a ticket: the limit from the call); take_decoded_frame runs on the main thread.
namespace decode {

class DecodeTicket;

// The byte reply: u32 LE header length, the metadata JSON, the samples.
Result<std::vector<std::uint8_t>, DecodeError> decode_frame_with_pixels(
    const std::string& path, std::uint32_t frame_index, const DebugSettings& settings, const AllowedPaths& allowed,
    const AppHandle& app, const DecodeRuntime& runtime = DecodeRuntime::standard(), DecodeTicket* ticket = nullptr);

// The metadata with "decodeId" first; the samples wait in the store, unless the request's answer
// was already given as a time-out.
Result<nlohmann::ordered_json, DecodeError> decode_frame(const std::string& path, std::uint32_t frame_index,
                                                         const DebugSettings& settings, DecodeStore& store,
                                                         const AllowedPaths& allowed, const AppHandle& app,
                                                         const DecodeRuntime& runtime = DecodeRuntime::standard(),
                                                         DecodeTicket* ticket = nullptr);

Result<std::vector<std::uint8_t>, DecodeError> take_decoded_frame(const std::string& decode_id, DecodeStore& store);

}  // namespace decode
