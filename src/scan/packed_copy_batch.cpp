#include "scan/packed_copy_batch.hpp"

#include <bit>
#include <cstring>
#include <string_view>

#include "common/utf8.hpp"

namespace scan {

Result<PackedCopyBatch> decode_packed_copy_batch(const std::vector<std::uint8_t>& body) {
  static_assert(std::endian::native == std::endian::little, "the batch is read in host order");
  const auto malformed = [] { return fail(std::string("copy_into_library: the packed batch is malformed")); };
  std::size_t at = 0;
  auto u32 = [&](std::uint32_t& value) {
    if (body.size() - at < sizeof value) return false;
    std::memcpy(&value, body.data() + at, sizeof value);
    at += sizeof value;
    return true;
  };
  // Texts must be well-formed UTF-8, as the JSON road's parse demands of its strings: the index
  // rows keep the metadata as text, and the job and paths end up in messages.
  auto text = [&](std::string& value) {
    std::uint32_t length = 0;
    if (!u32(length) || body.size() - at < length) return false;
    std::string_view bytes(reinterpret_cast<const char*>(body.data()) + at, length);
    if (!utf8::is_valid(bytes)) return false;
    value.assign(bytes);
    at += length;
    return true;
  };
  constexpr std::string_view kTag = "QCB1";
  if (body.size() < kTag.size() || std::memcmp(body.data(), kTag.data(), kTag.size()) != 0) return malformed();
  at = kTag.size();
  PackedCopyBatch batch;
  std::uint32_t count = 0;
  if (!text(batch.job) || !text(batch.cancel) || !text(batch.index) || !u32(count)) return malformed();
  // Each file takes at least 12 bytes: a count past what the body can hold is refused before
  // anything is made for it.
  if (count > (body.size() - at) / 12) return malformed();
  batch.entries.reserve(count);
  batch.destinations.reserve(count);
  batch.meta_json.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint32_t entry = 0;
    if (!u32(entry)) return malformed();
    batch.entries.push_back(entry);
    if (!text(batch.destinations.emplace_back()) || !text(batch.meta_json.emplace_back())) return malformed();
  }
  if (at != body.size()) return malformed();
  return batch;
}

}  // namespace scan
