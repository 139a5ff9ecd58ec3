#include "shell/sql/packed_statement.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string_view>

#include "common/utf8.hpp"

namespace sql {

namespace {

constexpr std::uint8_t kTagNull = 0;
constexpr std::uint8_t kTagNumber = 1;
constexpr std::uint8_t kTagText = 2;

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
  bool text(std::string& out) {
    std::uint32_t n = 0;
    if (!u32(n) || n > left) return false;
    std::string_view bytes(reinterpret_cast<const char*>(at), n);
    if (!utf8::is_valid(bytes)) return false;
    out.assign(bytes);
    at += n;
    left -= n;
    return true;
  }
};

// As the JSON road reads the page's number text: integers that fit a signed or an unsigned 64-bit
// integer as such, everything else as a real.
nlohmann::json number_value(double d) {
  if (!std::isfinite(d)) return nullptr;
  if (std::trunc(d) == d) {
    constexpr double two63 = 9223372036854775808.0;
    if (d >= -two63 && d < two63) return static_cast<std::int64_t>(d);
    if (d >= two63 && d < 2 * two63) return static_cast<std::uint64_t>(d);
  }
  return d;
}

// A statement's values: the count, then each value by its tag.
bool read_values(Reader& r, nlohmann::json& values) {
  std::uint32_t count = 0;
  if (!r.u32(count)) return false;
  // Every value takes at least its tag byte, so a count beyond what is left is refused before
  // anything is made for it.
  if (count > r.left) return false;
  values = nlohmann::json::array();
  // Room for the values of a statement of the usual size at once (a statement of 256 index rows
  // holds 2048), without trusting a count that has not been read yet for more.
  values.get_ref<nlohmann::json::array_t&>().reserve(std::min<std::uint32_t>(count, 4096));
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint8_t tag = 0;
    if (!r.take(&tag, 1)) return false;
    if (tag == kTagNull) {
      values.push_back(nullptr);
    } else if (tag == kTagNumber) {
      double d = 0;
      if (!r.f64(d)) return false;
      values.push_back(number_value(d));
    } else if (tag == kTagText) {
      std::string s;
      if (!r.text(s)) return false;
      values.push_back(std::move(s));
    } else {
      return false;
    }
  }
  return true;
}

const std::string kMalformed = "the packed statement is malformed";

Result<Reader> open_body(const std::vector<std::uint8_t>& body, const char (&magic)[4]) {
  if (body.size() > kMaxPackedStatementBytes) return fail(std::string("the packed statement is too large"));
  Reader r{body.data(), body.size()};
  char found[4];
  if (!r.take(found, 4) || std::memcmp(found, magic, 4) != 0) return fail(kMalformed);
  return r;
}

}  // namespace

Result<nlohmann::json> decode_packed_statement(const std::vector<std::uint8_t>& body) {
  QUILLORA_TRY(r, open_body(body, kPackedStatementMagic));
  std::string db;
  std::string query;
  nlohmann::json values;
  if (!r.text(db) || !r.text(query) || !read_values(r, values) || r.left != 0) return fail(kMalformed);
  return nlohmann::json{{"db", std::move(db)}, {"query", std::move(query)}, {"values", std::move(values)}};
}

Result<nlohmann::json> decode_packed_batch(const std::vector<std::uint8_t>& body) {
  QUILLORA_TRY(r, open_body(body, kPackedBatchMagic));
  std::string db;
  std::uint32_t count = 0;
  if (!r.text(db) || !r.u32(count)) return fail(kMalformed);
  // Every statement takes at least its two lengths.
  if (count > r.left / 8) return fail(kMalformed);
  auto statements = nlohmann::json::array();
  for (std::uint32_t i = 0; i < count; ++i) {
    std::string query;
    nlohmann::json values;
    if (!r.text(query) || !read_values(r, values)) return fail(kMalformed);
    statements.push_back(nlohmann::json{{"query", std::move(query)}, {"values", std::move(values)}});
  }
  if (r.left != 0) return fail(kMalformed);
  return nlohmann::json{{"db", std::move(db)}, {"statements", std::move(statements)}};
}

}  // namespace sql
