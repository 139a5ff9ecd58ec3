// The sample files against DCMTK's own command-line readers, and the generator's determinism.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <iterator>

#include "sample_files.hpp"
#include "test_support/temp_dir.hpp"

namespace samples::test {
namespace {

// Wraps s in single quotes for the shell and turns each embedded quote into '\'' (close, escaped
// quote, reopen), so it's becomes 'it'\''s' and still reaches the command as one argument.
std::string quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

struct CommandResult {
  int exit_code = -1;
  std::string output;
};

// Runs the command through the shell with popen and collects only its stdout. exit_code stays -1
// when popen fails or the child did not exit normally (for example, killed by a signal), so such a
// run fails any check for 0 or 2.
CommandResult run(const std::string& command) {
  CommandResult result;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return result;
  char buffer[4096];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) result.output.append(buffer, n);
  const int status = ::pclose(pipe);
  // pclose returns a wait status rather than the exit code, hence the WIFEXITED/WEXITSTATUS
  // decoding.
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// Builds a space-prefixed, quoted list of every file the set's manifest names, in manifest order.
// An empty manifest gives an empty string, and the tool then runs with no files.
std::string file_list(const SampleSet& set) {
  std::string list;
  for (const std::string& name : read_manifest(set).names) list += " " + quoted((set_folder(set) / name).string());
  return list;
}

// Reads the whole file as raw bytes for an exact comparison. A file that cannot be opened reads as
// an empty string.
std::string read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class SampleToolsTest : public ::testing::TestWithParam<std::string> {};

TEST_P(SampleToolsTest, DcmdumpReadsEveryFileWithoutWarnings) {
  // The pointer is not checked, because the only parameter values come from the instantiation
  // below.
  const SampleSet& set = *find_sample_set(GetParam());
  ASSERT_EQ(read_manifest(set).error, "");
  // dcmdump reports problems on stderr ("W: ..." and "E: ..." lines); the dump itself is dropped.
  const CommandResult dump = run(quoted(QUILLORA_DCMDUMP) + file_list(set) + " 2>&1 >/dev/null");
  // The redirection order matters: 2>&1 first points stderr at the pipe, then stdout goes to
  // /dev/null. Any captured output is therefore a warning or an error.
  EXPECT_EQ(dump.exit_code, 0);
  EXPECT_EQ(dump.output, "");
  // dcmftest answers "yes: <file>" for every DICOM Part 10 file.
  const CommandResult part10 = run(quoted(QUILLORA_DCMFTEST) + file_list(set) + " 2>&1");
  EXPECT_EQ(part10.exit_code, 0);
  // The exit code alone is not relied on. Any "no:" line marks a file that is not Part 10, and the
  // output is printed so that the file is named.
  EXPECT_EQ(part10.output.find("no:"), std::string::npos) << part10.output;
}

INSTANTIATE_TEST_SUITE_P(Sets, SampleToolsTest, ::testing::Values("sample", "sample-mri"),
                         [](const ::testing::TestParamInfo<std::string>& p) {
                           // The parameter "sample-mri" contains a hyphen, which gtest does not
                           // accept in test names, so the cases are named ct and mri instead.
                           return p.param == "sample" ? std::string("ct") : std::string("mri");
                         });

// The MRI set alone: it goes through every encoder (native, JPEG lossless, JPEG 2000) at a
// fraction of the CT set's cost.
TEST(SampleGenerator, RegeneratesTheSameBytesWithAnotherThreadCount) {
  TempDir out;
  // Regenerates the set into an empty folder with three threads. Byte equality with the committed
  // set then shows that the output does not depend on the thread count.
  const CommandResult gen =
      run(quoted(QUILLORA_SAMPLE_GEN) + " --out " + quoted(out.path().string()) + " --set sample-mri --threads 3");
  ASSERT_EQ(gen.exit_code, 0) << gen.output;
  {
    const SampleSet& set = *find_sample_set("sample-mri");
    std::size_t compared = 0;
    // Walks the committed set folder, so every committed file must reappear byte for byte under
    // out/<folder>.
    for (const auto& entry : std::filesystem::directory_iterator(set_folder(set))) {
      const auto again = out.path() / set.folder / entry.path().filename();
      ASSERT_TRUE(std::filesystem::exists(again)) << again;
      EXPECT_TRUE(read_bytes(entry.path()) == read_bytes(again)) << entry.path().filename() << " differs";
      ++compared;
    }
    EXPECT_EQ(compared, set.file_count() + 1) << set.folder;  // the images and the manifest
    // Equal counts on both sides mean the generator wrote no extra file beyond those committed.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(out.path() / set.folder),
                            std::filesystem::directory_iterator()),
              static_cast<std::ptrdiff_t>(compared));
  }
  // Only the requested set, and nothing of the work folders, is left behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(out.path()), std::filesystem::directory_iterator()), 1);
}

// Each argument list must end with exit code 2 and some message. The last, empty list runs the
// generator with no arguments at all.
TEST(SampleGenerator, RefusesBadArgumentsWithoutWritingAnything) {
  TempDir out;
  const std::string gen = quoted(QUILLORA_SAMPLE_GEN);
  for (const std::string& args : {std::string(" --out ") + quoted(out.path().string()) + " --set nonexistent",
                                  std::string(" --out ") + quoted(out.path().string()) + " --threads many",
                                  std::string(" --frobnicate 1"), std::string("")}) {
    const CommandResult result = run(gen + args + " 2>&1");
    EXPECT_EQ(result.exit_code, 2) << args;
    EXPECT_FALSE(result.output.empty()) << args;
  }
  // Checked once after all four runs, so no run may have created anything in out, including the
  // runs that name it.
  EXPECT_TRUE(std::filesystem::is_empty(out.path()));
}

}  // namespace
}  // namespace samples::test
