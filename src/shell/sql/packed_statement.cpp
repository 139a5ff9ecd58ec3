#include "shell/sql/packed_statement.hpp"

#include <cstring>
#include <string>
#include <string_view>

#include "common/utf8.hpp"

namespace sql {

namespace {

// Reads the body front to back; every length is checked against what is left before it is used.
struct Reader {
  const std::uint8_t* at;
  std::size_t left;

  bool take(void* out, std::size_t n) {
    if (n > left) return false;
    std::memcpy(out, at, n);
    at += n;
    left -= n;
    return true;
  }

  bool u32(std::uint32_t& out) {
    std::uint8_t b[4];
    if (!take(b, 4)) return false;
    out = static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
          static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24;
    return true;
  }

  bool f64(double& out) {
    std::uint8_t b[8];
    if (!take(b, 8)) return false;
    std::uint64_t bits = 0;
    for (int i = 7; i >= 0; --i) bits = bits << 8 | b[i];
    std::memcpy(&out, &bits, sizeof out);
    return true;
  }

  // Text must be well-formed UTF-8, as the JSON road's parse demands of its strings.
  bool text(std::string_view& out) {
    std::uint32_t n = 0;
    if (!u32(n) || n > left) return false;
    std::string_view bytes(reinterpret_cast<const char*>(at), n);
    if (!utf8::is_valid(bytes)) return false;
    out = bytes;
    at += n;
    left -= n;
    return true;
  }
};

// A statement's query and values: the count, then each value by its tag.
bool read_statement(Reader& r, PackedBatch& batch) {
  PackedBatch::Statement s;
  std::uint32_t count = 0;
  if (!r.text(s.query) || !r.u32(count)) return false;
  // Every value takes at least its tag byte, so a count beyond what is left is refused before
  // anything is made for it.
  if (count > r.left) return false;
  s.first_value = batch.values.size();
  s.value_count = count;
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint8_t tag = 0;
    if (!r.take(&tag, 1)) return false;
    if (tag == static_cast<std::uint8_t>(PackedValue::Tag::Null)) {
      batch.values.push_back(PackedValue::null());
    } else if (tag == static_cast<std::uint8_t>(PackedValue::Tag::Number)) {
      double d = 0;
      if (!r.f64(d)) return false;
      batch.values.push_back(PackedValue::of_number(d));
    } else if (tag == static_cast<std::uint8_t>(PackedValue::Tag::Text)) {
      std::string_view text;
      if (!r.text(text)) return false;
      batch.values.push_back(PackedValue::of_text(text));
    } else {
      return false;
    }
  }
  batch.statements.push_back(s);
  return true;
}

const std::string kMalformed = "the packed statement is malformed";

Result<Reader> open_body(std::span<const std::uint8_t> body, const char (&magic)[4]) {
  if (body.size() > kMaxPackedStatementBytes) return fail(std::string("the packed statement is too large"));
  Reader r{body.data(), body.size()};
  char found[4];
  if (!r.take(found, 4) || std::memcmp(found, magic, 4) != 0) return fail(kMalformed);
  return r;
}

}  // namespace

Result<PackedBatch> read_packed_statement(std::span<const std::uint8_t> body) {
  QUILLORA_TRY(r, open_body(body, kPackedStatementMagic));
  PackedBatch batch;
  if (!r.text(batch.db) || !read_statement(r, batch) || r.left != 0) return fail(kMalformed);
  return batch;
}

Result<PackedBatch> read_packed_batch(std::span<const std::uint8_t> body) {
  QUILLORA_TRY(r, open_body(body, kPackedBatchMagic));
  PackedBatch batch;
  std::uint32_t count = 0;
  if (!r.text(batch.db) || !r.u32(count)) return fail(kMalformed);
  // Every statement takes at least its two lengths.
  if (count > r.left / 8) return fail(kMalformed);
  for (std::uint32_t i = 0; i < count; ++i) {
    if (!read_statement(r, batch)) return fail(kMalformed);
  }
  if (r.left != 0) return fail(kMalformed);
  return batch;
}

}  // namespace sql
