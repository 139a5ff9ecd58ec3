// fuzz_regression <file or folder>...: every input through the decode boundary as the program
// runs it (a helper process per request, this same executable in helper mode), frames 0 to 3 like
// the fuzz target. An input passes when it decodes, fails with a decode error, or stops a helper
// inside a system library (the boundary contains that by design). It fails when a helper stops in
// the program's own code, ends without saying where, or runs out of time.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <vector>

#include "decode/dicom_file.hpp"
#include "decode/helper_main.hpp"
#include "decode/helper_pool.hpp"

namespace fs = std::filesystem;

namespace {

enum class Outcome { Clean, Contained, Uncontained };

// "... (SIGABRT in libopenjp2.so.7)." names a system library; anything else is ours or unknown.
bool stopped_in_system_library(const std::string& message) {
  auto at = message.rfind(" in lib");
  return at != std::string::npos && message.find("program's own code") == std::string::npos;
}

Outcome run_one(decode::HelperPool& pool, const fs::path& file, std::string& detail) {
  // The backend opens only canonical paths, refusing any link on them.
  std::error_code ec;
  auto canonical = fs::canonical(file, ec);
  auto source = decode::open_decode_source(ec ? file : canonical);
  if (!source) {
    detail = "not opened: " + source.error();
    return Outcome::Clean;
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  auto lease = pool.acquire(deadline, "20s");
  if (!lease) {
    detail = lease.error().message;
    return Outcome::Uncontained;
  }
  auto judge = [&](const decode::DecodeError& e) {
    detail = e.stage + ": " + e.message;
    if (e.message.rfind("Native decoder stopped on this file", 0) != 0) return Outcome::Clean;
    return stopped_in_system_library(e.message) ? Outcome::Contained : Outcome::Uncontained;
  };
  auto opened = lease->open(source->fd.get());
  if (!opened) return judge(opened.error());
  if (!opened->ok) {
    detail = "refused at the parse: " + opened->error;
    return Outcome::Clean;
  }
  for (std::uint32_t frame = 0; frame < 4; ++frame) {
    auto decoded = lease->decode(frame, file.string());
    if (!decoded) return judge(decoded.error());
    if (decoded->pixels.size() != decoded->pixel_data_length) {
      detail = "a frame whose length differs from what it announces";
      return Outcome::Uncontained;
    }
    detail = "decoded " + std::to_string(frame + 1) + " frame(s)";
  }
  return Outcome::Clean;
}

}  // namespace

int main(int argc, char** argv) {
  decode::helper::run_helper_if_requested(argc, argv);
  std::vector<fs::path> inputs;
  for (int i = 1; i < argc; ++i) {
    fs::path arg = argv[i];
    if (fs::is_directory(arg)) {
      for (const auto& e : fs::directory_iterator(arg)) {
        if (e.is_regular_file()) inputs.push_back(e.path());
      }
    } else {
      inputs.push_back(arg);
    }
  }
  std::sort(inputs.begin(), inputs.end());
  // The program's own codec thread count, and four, with which some of these inputs were found.
  int uncontained = 0;
  for (int threads : {0, 4}) {
    decode::HelperSettings settings;
    settings.size = 1;
    settings.codec_threads = threads;
    decode::HelperPool pool(settings);
    for (const auto& file : inputs) {
      std::string detail;
      Outcome outcome = run_one(pool, file, detail);
      const char* word = outcome == Outcome::Clean       ? "clean"
                         : outcome == Outcome::Contained ? "contained"
                                                         : "UNCONTAINED";
      std::cout << word << "  " << (threads ? "4 threads  " : "") << file.filename().string() << "  " << detail << "\n";
      if (outcome == Outcome::Uncontained) ++uncontained;
    }
  }
  std::cout << inputs.size() << " input(s), " << uncontained << " not contained\n";
  return uncontained == 0 && !inputs.empty() ? 0 : 1;
}
