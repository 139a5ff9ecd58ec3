/*
 * Tests channel frame encoding and decoding, and the extension's initialisation message. A frame
 * is a little-endian header holding a magic, version, type, ok flag, three 64-bit fields and part
 * lengths, followed by four parts. encode_frame returns an empty vector when the whole frame would
 * exceed max_frame, and decode_frame returns an error text for damaged input. encode_init and
 * decode_init carry the protocol version, key and own pages in a GVariant.
 */
#include "shell/channel/channel_protocol.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace {

std::string bytes_of(const std::vector<char>& v) { return {v.begin(), v.end()}; }

// Byte offsets of the encoded header's fields.
constexpr std::size_t version_at = 4;
constexpr std::size_t type_at = 6;
constexpr std::size_t ok_at = 8;
// The ok byte at 8 is followed by three 8-byte fields, so the first part length begins at 9 + 24 =
// 33.
constexpr std::size_t first_length_at = 9 + 3 * 8;

}  // namespace

TEST(ChannelProtocol, EveryFrameTypeComesBackAsItWasSent) {
  // Together with the parts k, c and h of one byte each, this part fills the frame to exactly
  // max_frame.
  const std::string large(channel::max_frame - channel::frame_header_size - 3, 'L');
  std::string binary("\0\xff\x01\n", 4);
  struct Case {
    const char* name;
    channel::FrameHeader header;
    std::array<std::string, 4> parts;
  };
  // The reply row puts values above 32 bits into the call, body size and buffer fields, so any of
  // them truncated on the wire would fail to compare.
  const Case cases[] = {
      {"invoke", {channel::FrameType::invoke, false, 7, 0, 0}, {"key", "plugin:fs|stat", "{\"a\":\"b\"}", "{}"}},
      {"reply ok from the pool",
       {channel::FrameType::reply, true, 0xfedcba9876543210u, 0x1'0000'0001u, 0xffff'ffff'ffff'ffffu},
       {"bytes", "", "", ""}},
      {"failed reply with binary body", {channel::FrameType::reply, false, 1, 4, 0}, {"json", binary, "", ""}},
      {"release", {channel::FrameType::release, false, 0, 0, 42}, {"", "", "", ""}},
      {"as large as a datagram may be", {channel::FrameType::invoke, false, 3, 0, 0}, {"k", "c", "h", large}},
  };
  for (const auto& c : cases) {
    auto encoded = channel::encode_frame(c.header, {c.parts[0], c.parts[1], c.parts[2], c.parts[3]});
    ASSERT_FALSE(encoded.empty()) << c.name;
    auto frame = channel::decode_frame(encoded.data(), encoded.size());
    ASSERT_TRUE(frame) << c.name << ": " << frame.error();
    EXPECT_EQ(frame->header.type, c.header.type) << c.name;
    EXPECT_EQ(frame->header.ok, c.header.ok) << c.name;
    EXPECT_EQ(frame->header.call, c.header.call) << c.name;
    EXPECT_EQ(frame->header.body_size, c.header.body_size) << c.name;
    EXPECT_EQ(frame->header.buffer, c.header.buffer) << c.name;
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(frame->parts[i], c.parts[i]) << c.name << " part " << i;
  }
}

TEST(ChannelProtocol, TheHeaderIsLittleEndianWhateverTheHost) {
  // Bytes are compared one at a time, so the test fails on a host of either byte order if the
  // encoder writes native order.
  channel::FrameHeader h{channel::FrameType::reply, true, 0x0102030405060708u, 0, 0};
  auto encoded = bytes_of(channel::encode_frame(h, {"ab", "", "", ""}));
  ASSERT_EQ(encoded.size(), channel::frame_header_size + 2);
  EXPECT_EQ(encoded.substr(0, 4), "QPCF");
  EXPECT_EQ(encoded.substr(version_at, 2), std::string("\x01\x00", 2));
  EXPECT_EQ(encoded.substr(type_at, 2), std::string("\x02\x00", 2));
  EXPECT_EQ(encoded[ok_at], 1);
  // The call field follows the ok byte, least significant byte first.
  EXPECT_EQ(encoded.substr(ok_at + 1, 8), "\x08\x07\x06\x05\x04\x03\x02\x01");
  // The first part, ab, has its length 2 written as four little-endian bytes.
  EXPECT_EQ(encoded.substr(first_length_at, 4), std::string("\x02\x00\x00\x00", 4));
}

TEST(ChannelProtocol, AFrameLargerThanADatagramIsNotEncoded) {
  const std::string too_large(channel::max_frame - channel::frame_header_size + 1, 'x');
  // One byte over max_frame gives an empty vector, which callers must treat as failure; a frame of
  // exactly max_frame still encodes.
  EXPECT_TRUE(channel::encode_frame({}, {too_large, "", "", ""}).empty());
  const std::string fits(channel::max_frame - channel::frame_header_size, 'x');
  EXPECT_EQ(channel::encode_frame({}, {fits, "", "", ""}).size(), channel::max_frame);
}

TEST(ChannelProtocol, DamagedFramesAreRefused) {
  const std::string good =
      bytes_of(channel::encode_frame({channel::FrameType::invoke, false, 5, 0, 0}, {"key", "cmd", "", "b"}));
  ASSERT_TRUE(channel::decode_frame(good.data(), good.size()));
  // Overwrites bytes of the good frame in place at the given offset, so the frame keeps its
  // length.
  auto with = [&](std::size_t at, std::string bytes) {
    std::string s = good;
    s.replace(at, bytes.size(), bytes);
    return s;
  };
  struct Case {
    const char* name;
    std::string bytes;
  };
  // Each row must be refused with a non-empty error: truncations, a trailing byte, oversize input,
  // another magic, versions 0 and 2, types 0 and 4, an ok byte of 2, and a part length past the
  // end.
  const Case cases[] = {
      {"empty", ""},
      {"one byte short of a header", good.substr(0, channel::frame_header_size - 1)},
      {"header without its parts", good.substr(0, channel::frame_header_size)},
      {"last part cut short", good.substr(0, good.size() - 1)},
      {"a byte beyond the parts", good + "x"},
      {"larger than a datagram", good + std::string(channel::max_frame, '\0')},
      {"another magic", with(0, "QDHP")},
      {"an older version", with(version_at, std::string("\x00\x00", 2))},
      {"a newer version", with(version_at, std::string("\x02\x00", 2))},
      {"type zero", with(type_at, std::string("\x00\x00", 2))},
      {"a type no one sends", with(type_at, std::string("\x04\x00", 2))},
      {"ok neither 0 nor 1", with(ok_at, std::string("\x02", 1))},
      {"a part length past the end", with(first_length_at, std::string("\xff\xff\xff\xff", 4))},
  };
  for (const auto& c : cases) {
    auto frame = channel::decode_frame(c.bytes.data(), c.bytes.size());
    ASSERT_FALSE(frame) << c.name;
    EXPECT_FALSE(frame.error().empty()) << c.name;
  }
}

TEST(ChannelProtocol, TheExtensionsInitialisationComesBackAndAnotherVersionIsRefused) {
  channel::ExtensionInit init;
  init.key = "0123456789abcdef";
  init.own_pages = {"quillora://localhost/", "http://localhost:1420"};
  // g_variant_ref_sink gives the test a reference of its own, which it releases with unref once
  // decoding is done.
  GVariant* data = g_variant_ref_sink(channel::encode_init(init));
  auto back = channel::decode_init(data);
  g_variant_unref(data);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->version, channel::protocol_version);
  EXPECT_EQ(back->key, init.key);
  EXPECT_EQ(back->own_pages, init.own_pages);

  struct Case {
    const char* name;
    std::function<GVariant*()> make;
  };
  // A version other than protocol_version, a tuple without the version field, and a null pointer
  // must each be refused.
  const Case cases[] = {
      {"another version",
       [&] {
         channel::ExtensionInit other = init;
         other.version = channel::protocol_version + 1;
         return channel::encode_init(other);
       }},
      {"the shape without a version", [] { return g_variant_new_parsed("('key', @as ['quillora://localhost/'])"); }},
      {"nothing", [] { return static_cast<GVariant*>(nullptr); }},
  };
  for (const auto& c : cases) {
    GVariant* v = c.make();
    // Null is passed to decode_init as it is, so sinking and releasing are skipped for it.
    if (v) g_variant_ref_sink(v);
    auto r = channel::decode_init(v);
    if (v) g_variant_unref(v);
    EXPECT_FALSE(r) << c.name;
  }
}
