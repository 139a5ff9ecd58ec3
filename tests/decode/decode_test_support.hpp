/*
 * Writes generated fixtures to disk and takes apart what the decode commands return. write_fixture
 * builds a spec, stores it as <name>.dcm and returns the built fixture so a test can compare
 * decoded frames with its samples. split_reply cuts a length-prefixed byte reply into its JSON
 * header and pixel bytes, and max_sample_difference measures how far two sample buffers drift
 * apart.
 */
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "fixtures.hpp"

// Helpers shared by the decode tests: writing generated fixtures and reading byte replies.
namespace decode_test {

inline void write_file(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
  // trunc drops any earlier content, so rewriting a fixture never leaves stale trailing bytes.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline std::vector<std::uint8_t> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Builds `spec` and writes it to dir/<name>.dcm; the built fixture is returned for its samples.
inline fixture::Built write_fixture(const std::filesystem::path& dir, const fixture::Spec& spec,
                                    std::filesystem::path* written = nullptr) {
  std::string error;
  auto built = fixture::build(spec, error);
  // A spec that fixture::build rejects throws here, so a bad spec fails the test loudly instead of
  // writing nothing.
  if (!built) throw std::runtime_error("fixture " + spec.name + ": " + error);
  auto path = dir / (spec.name + ".dcm");
  write_file(path, built->file);
  if (written) *written = path;
  return *built;
}

struct ByteReply {
  std::string header_text;
  nlohmann::ordered_json header;
  std::vector<std::uint8_t> pixels;
  bool well_formed = false;
};

// Splits the reply of "decode_frame_with_pixels" the way the page client does.
inline ByteReply split_reply(const std::vector<std::uint8_t>& reply) {
  ByteReply out;
  if (reply.size() < 4) return out;
  // The first four bytes are the header length, little-endian: bytes 10 00 00 00 give a 16-byte
  // header, with the pixels from byte 20 on.
  std::uint32_t n = static_cast<std::uint32_t>(reply[0]) | (static_cast<std::uint32_t>(reply[1]) << 8) |
                    (static_cast<std::uint32_t>(reply[2]) << 16) | (static_cast<std::uint32_t>(reply[3]) << 24);
  // A zero length, or one running past the reply, leaves well_formed false; the sum is taken in 64
  // bits so a length near 2^32 cannot wrap and pass.
  if (n == 0 || 4 + static_cast<std::uint64_t>(n) > reply.size()) return out;
  out.header_text.assign(reply.begin() + 4, reply.begin() + 4 + n);
  // The non-throwing parse marks bad JSON as discarded, which the check below catches.
  out.header = nlohmann::ordered_json::parse(out.header_text, nullptr, false);
  out.pixels.assign(reply.begin() + 4 + n, reply.end());
  out.well_formed = !out.header.is_discarded() && out.header.is_object() && out.header.contains("pixelDataLength") &&
                    out.header["pixelDataLength"].get<std::size_t>() == out.pixels.size();
  return out;
}

// Largest difference between two sample buffers read as samples of `bytes` bytes (signed or not).
inline std::int64_t max_sample_difference(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b,
                                          std::size_t bytes, bool is_signed) {
  std::int64_t worst = 0;
  // Steps through whole samples of both buffers up to the shorter one's end; a trailing partial
  // sample is ignored.
  for (std::size_t i = 0; i + bytes <= a.size() && i + bytes <= b.size(); i += bytes) {
    std::uint64_t ua = 0;
    std::uint64_t ub = 0;
    for (std::size_t k = 0; k < bytes; ++k) {
      ua |= static_cast<std::uint64_t>(a[i + k]) << (8 * k);
      ub |= static_cast<std::uint64_t>(b[i + k]) << (8 * k);
    }
    auto value = [&](std::uint64_t u) {
      if (!is_signed) return static_cast<std::int64_t>(u);
      // Sign-extends by flipping the top bit and subtracting it: for 2 bytes, 0xFFFF gives 0x7FFF
      // - 0x8000 = -1.
      std::uint64_t sign = std::uint64_t{1} << (8 * bytes - 1);
      return static_cast<std::int64_t>(u ^ sign) - static_cast<std::int64_t>(sign);
    };
    worst = std::max(worst, std::abs(value(ua) - value(ub)));
  }
  return worst;
}

}  // namespace decode_test
