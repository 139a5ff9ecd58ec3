// Packs a folder tree into one Brotli-compressed blob plus a small generated index, so the page is
// carried inside the executable. Usage:
//   asset_pack <table-name> <out-dir> <cache-dir> <root>...
// Writes <out-dir>/<table-name>.bin, <table-name>_index.cpp and <table-name>_blob.S. Files found
// under several roots take the first root's copy. Compressed entries are cached by content digest,
// so a rebuild compresses only what changed; outputs are rewritten only when their bytes change.
//
// A folder named "<script>.js.d" is one page script written as several source files: its ".js"
// files, in name order, become the body of one module function, served as "<script>.js". The
// parts share the module's scope as the sections of one file would; none of them is served alone.
#include <brotli/encode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_if_changed(const fs::path& p, const std::string& data) {
  std::error_code ec;
  if (fs::exists(p, ec) && fs::file_size(p, ec) == data.size() && read_all(p) == data) return;
  auto tmp = p;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
  }
  fs::rename(tmp, p);
}

std::string sha256_hex(const std::string& data) {
  unsigned char md[32];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

// Text and small files get the strongest setting; the large sample files a faster one, which keeps
// a clean build within reach of a two-core machine.
int quality_for(std::size_t size) { return size <= 256 * 1024 ? 11 : 5; }

std::string compress(const std::string& raw) {
  std::size_t out_size = BrotliEncoderMaxCompressedSize(raw.size());
  if (out_size == 0) out_size = raw.size() + 1024;
  std::string out(out_size, '\0');
  if (!BrotliEncoderCompress(quality_for(raw.size()), BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, raw.size(),
                             reinterpret_cast<const uint8_t*>(raw.data()), &out_size,
                             reinterpret_cast<uint8_t*>(out.data()))) {
    throw std::runtime_error("brotli compression failed");
  }
  out.resize(out_size);
  return out;
}

std::string c_string(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

bool is_build_file(const fs::path& p) {
  const auto name = p.filename().string();
  return name == "CMakeLists.txt" || name.ends_with(".cmake");
}

struct Entry {
  std::string key;
  fs::path file;
  std::string compressed;
  std::size_t raw_size = 0;
};

constexpr std::string_view kJoinedSuffix = ".js.d";

bool is_joined_script_dir(const fs::directory_entry& entry) {
  return entry.is_directory() && entry.path().filename().string().ends_with(kJoinedSuffix);
}

// The parts wrapped as the page's other scripts wrap their one file, so that a joined script runs
// as one module: strict, with `global` naming the page's global object.
std::string join_script(const fs::path& dir, const std::string& served_key) {
  std::vector<fs::path> parts;
  for (const auto& part : fs::directory_iterator(dir)) {
    if (part.is_regular_file() && part.path().extension() == ".js") parts.push_back(part.path());
  }
  std::sort(parts.begin(), parts.end());
  if (parts.empty()) throw std::runtime_error(dir.string() + " holds no .js parts");
  std::string out = "// " + served_key.substr(1) + ", joined from its parts at build time.\n";
  out += "(function (global) {\n'use strict';\n";
  for (const auto& part : parts) {
    out += "// ---- " + part.filename().string() + "\n";
    out += read_all(part);
    if (!out.ends_with('\n')) out += '\n';
  }
  out += "})(typeof window !== 'undefined' ? window : globalThis);\n";
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::cerr << "usage: asset_pack <table-name> <out-dir> <cache-dir> <root>...\n";
    return 2;
  }
  std::string table = argv[1];
  fs::path out_dir = argv[2];
  fs::path cache_dir = argv[3];
  fs::create_directories(out_dir);
  fs::create_directories(cache_dir);

  std::map<std::string, fs::path> files;
  std::map<std::string, fs::path> joined;
  for (int i = 4; i < argc; ++i) {
    fs::path root = argv[i];
    if (!fs::exists(root)) continue;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
      if (is_joined_script_dir(*it)) {
        auto rel = fs::relative(it->path(), root).generic_string();
        auto key = "/" + rel.substr(0, rel.size() - 2);
        if (!files.contains(key)) joined.emplace(key, it->path());
        it.disable_recursion_pending();
        continue;
      }
      if (!it->is_regular_file()) continue;
      auto rel = fs::relative(it->path(), root).generic_string();
      if (rel.ends_with(".swp")) continue;
      // Every file under a root is served to the page; a build script there would be too.
      if (is_build_file(it->path())) {
        std::cerr << "asset_pack: " << it->path().string() << " is a build file inside a served folder\n";
        return 1;
      }
      auto key = "/" + rel;
      if (!joined.contains(key)) files.emplace(key, it->path());
    }
  }

  std::vector<Entry> entries;
  for (auto& [key, file] : files) entries.push_back(Entry{key, file, {}, 0});
  for (auto& [key, dir] : joined) entries.push_back(Entry{key, dir, {}, 0});
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.key < b.key; });

  std::atomic<std::size_t> next{0};
  std::mutex error_mutex;
  std::string error;
  auto worker = [&] {
    for (std::size_t i = next++; i < entries.size(); i = next++) {
      try {
        auto raw = fs::is_directory(entries[i].file) ? join_script(entries[i].file, entries[i].key)
                                                     : read_all(entries[i].file);
        entries[i].raw_size = raw.size();
        auto cached = cache_dir / (sha256_hex(raw) + "-q" + std::to_string(quality_for(raw.size())) + ".br");
        if (fs::exists(cached)) {
          entries[i].compressed = read_all(cached);
        } else {
          entries[i].compressed = compress(raw);
          write_if_changed(cached, entries[i].compressed);
        }
      } catch (const std::exception& e) {
        std::lock_guard lock(error_mutex);
        error = entries[i].key + ": " + e.what();
      }
    }
  };
  std::vector<std::thread> threads;
  unsigned n = std::max(1u, std::thread::hardware_concurrency());
  for (unsigned t = 0; t < n; ++t) threads.emplace_back(worker);
  for (auto& t : threads) t.join();
  if (!error.empty()) {
    std::cerr << "asset_pack: " << error << "\n";
    return 1;
  }

  std::string blob;
  std::ostringstream index;
  index << "// Generated by asset_pack from the page's files. Do not edit.\n"
        << "#include \"shell/assets/asset_table.hpp\"\n\n"
        << "extern \"C\" const unsigned char quillora_asset_blob_" << table << "[];\n\n"
        << "namespace {\nconst assets::AssetEntry entries[] = {\n";
  for (const auto& e : entries) {
    index << "    {" << c_string(e.key) << ", " << blob.size() << "u, " << e.compressed.size() << "u, " << e.raw_size
          << "u},\n";
    blob += e.compressed;
  }
  if (entries.empty()) index << "    {\"\", 0u, 0u, 0u},\n";
  index << "};\n}  // namespace\n\n"
        << "namespace assets {\nconst AssetTable& " << table << "_table() {\n"
        << "  static const AssetTable t{entries, " << entries.size() << "u, quillora_asset_blob_" << table << ", "
        << blob.size() << "u};\n  return t;\n}\n}  // namespace assets\n";

  auto bin = out_dir / (table + ".bin");
  write_if_changed(bin, blob.empty() ? std::string(1, '\0') : blob);
  write_if_changed(out_dir / (table + "_index.cpp"), index.str());
  std::ostringstream s;
  s << "  .section .rodata\n  .global quillora_asset_blob_" << table << "\n  .balign 16\nquillora_asset_blob_" << table
    << ":\n  .incbin \"" << fs::absolute(bin).string() << "\"\n  .section .note.GNU-stack,\"\",@progbits\n";
  write_if_changed(out_dir / (table + "_blob.S"), s.str());

  std::size_t raw_total = 0;
  for (const auto& e : entries) raw_total += e.raw_size;
  std::cout << "asset_pack: " << table << ": " << entries.size() << " files, " << raw_total << " bytes -> "
            << blob.size() << " bytes\n";
  return 0;
}
