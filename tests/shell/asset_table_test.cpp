/*
 * Tests the compressed asset table: request paths map to keys, keys are looked up exactly, entries
 * are Brotli-decompressed whole or into a reused buffer, and MIME types come from the extension.
 * SmallTable packs entries into one blob the way the packer lays them out, so find and decompress
 * see real offsets and sizes.
 */
#include "shell/assets/asset_table.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

// A two-entry table built the way the packer lays it out.
struct SmallTable {
  std::vector<unsigned char> blob;
  std::vector<assets::AssetEntry> entries;
  assets::AssetTable table{};

  void add(const char* key, const std::string& raw) {
    // The 16 extra bytes are headroom over Brotli's bound; BrotliEncoderCompress then overwrites
    // size with the number of bytes actually written.
    std::size_t size = BrotliEncoderMaxCompressedSize(raw.size()) + 16;
    std::vector<unsigned char> out(size);
    EXPECT_TRUE(BrotliEncoderCompress(9, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, raw.size(),
                                      reinterpret_cast<const uint8_t*>(raw.data()), &size, out.data()));
    // The offset is the blob's length before this append, followed by the compressed and raw
    // sizes.
    entries.push_back({key, blob.size(), size, raw.size()});
    blob.insert(blob.end(), out.begin(), out.begin() + static_cast<long>(size));
    // The table is rebuilt after every add because push_back and insert may reallocate, which
    // would leave earlier data pointers dangling.
    table = {entries.data(), entries.size(), blob.data(), blob.size()};
  }
};

}  // namespace

TEST(AssetTable, RequestPathsMapToKeysWithoutTheirQuery) {
  // Query and fragment are cut off, a bare slash or a slash with only a query becomes /index.html,
  // and a missing leading slash is added.
  EXPECT_EQ(assets::key_for_request_path("/js/app/main.js?v=20260329-memoryfix2"), "/js/app/main.js");
  EXPECT_EQ(assets::key_for_request_path("/css/style.css#x"), "/css/style.css");
  EXPECT_EQ(assets::key_for_request_path("/"), "/index.html");
  EXPECT_EQ(assets::key_for_request_path("/?v=1"), "/index.html");
  EXPECT_EQ(assets::key_for_request_path("img/a.svg"), "/img/a.svg");
}

TEST(AssetTable, FindsAndDecompressesEntriesAndRefusesDamagedOnes) {
  SmallTable t;
  std::string page = "<!doctype html><title>quillora</title>";
  std::string script(100000, 'x');
  t.add("/index.html", page);
  t.add("/js/app/main.js", script);

  const auto* html = assets::find(t.table, "/index.html");
  ASSERT_NE(html, nullptr);
  auto body = assets::decompress(t.table, *html);
  ASSERT_TRUE(body);
  EXPECT_EQ(std::string(body->begin(), body->end()), page);
  auto js = assets::decompress(t.table, *assets::find(t.table, "/js/app/main.js"));
  ASSERT_TRUE(js);
  EXPECT_EQ(js->size(), script.size());

  // Lookup is exact and case-sensitive, so a shorter name, another case or an empty key finds
  // nothing.
  EXPECT_EQ(assets::find(t.table, "/index.htm"), nullptr);
  EXPECT_EQ(assets::find(t.table, "/INDEX.HTML"), nullptr);
  EXPECT_EQ(assets::find(t.table, ""), nullptr);

  // A raw size one too large, or an offset at the blob's end, must make decompress fail instead of
  // returning a short or unread body.
  assets::AssetEntry wrong_size = t.entries[0];
  wrong_size.raw_size += 1;
  EXPECT_FALSE(assets::decompress(t.table, wrong_size));
  assets::AssetEntry past_end = t.entries[1];
  past_end.offset = t.blob.size();
  EXPECT_FALSE(assets::decompress(t.table, past_end));
}

TEST(AssetTable, OneBufferTakesEntriesOfEverySizeInTurnAndIsEmptiedByADamagedOne) {
  SmallTable t;
  std::string large(600000, '\0');
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>((i * 7919) >> 5);
  std::string small = "{\"a\":1}";
  t.add("/large.dcm", large);
  t.add("/small.json", small);
  std::vector<std::uint8_t> buffer;
  // Alternating large and small entries checks that the buffer takes each entry's size and never
  // keeps bytes from a larger earlier one.
  for (const auto* raw : {&large, &small, &large, &small}) {
    const auto* entry = assets::find(t.table, raw == &large ? "/large.dcm" : "/small.json");
    ASSERT_TRUE(assets::decompress_into(t.table, *entry, buffer));
    EXPECT_EQ(std::string(buffer.begin(), buffer.end()), *raw);
  }
  assets::AssetEntry wrong_size = t.entries[0];
  wrong_size.raw_size -= 1;
  // A failed decompression must leave the buffer empty rather than holding the previous entry.
  EXPECT_FALSE(assets::decompress_into(t.table, wrong_size, buffer));
  EXPECT_TRUE(buffer.empty());
}

TEST(AssetTable, MimeTypesByExtension) {
  struct Case {
    const char* key;
    const char* type;
  };
  for (const auto& c : std::vector<Case>{{"/index.html", "text/html; charset=utf-8"},
                                         {"/js/openjpegwasm_decode.wasm", "application/wasm"},
                                         {"/js/app/main.js", "text/javascript; charset=utf-8"},
                                         {"/css/style.css", "text/css; charset=utf-8"},
                                         {"/fonts/sans.woff2", "font/woff2"},
                                         {"/img/quillora-with-tagline.svg", "image/svg+xml"},
                                         {"/sample/manifest.json", "application/json"},
                                         {"/sample/02579.dcm", "application/dicom"},
                                         {"/REPORT.PDF", "application/pdf"},
                                         {"/a.dir/noext", "application/octet-stream"}}) {
    // The extension is matched regardless of case, and a dot in a directory name does not count as
    // an extension.
    EXPECT_EQ(assets::mime_type_for(c.key), c.type) << c.key;
  }
}
