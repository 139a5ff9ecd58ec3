/*
 * Checks read_bounded_file on files in a fresh temporary directory. It must return the whole text
 * when the file fits the bound and refuse a larger file as too_large, even a huge sparse one. It
 * must report a missing path as not_found and a directory or FIFO as unreadable.
 */
#include "common/bounded_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include "test_support/temp_dir.hpp"

namespace {

using Kind = BoundedFileError::Kind;

// The stream is a temporary, so the file is flushed and closed before the statement ends and
// before anything reads it.
void write_file(const std::filesystem::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

TEST(BoundedFile, ReadsUpToTheBoundAndRefusesPastItByItsSize) {
  TempDir tmp;
  auto small = tmp.path() / "small";
  write_file(small, "0123456789");
  // A bound equal to the size, 10, is accepted; 9 is one byte short and refused, with both numbers
  // in the message.
  auto read = read_bounded_file(small, 10);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, "0123456789");

  auto past = read_bounded_file(small, 9);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().kind, Kind::too_large);
  EXPECT_EQ(past.error().text, "the file is 10 bytes, larger than the 9 bytes allowed");

  // A sparse file of 400 MiB: refused by its size, with nothing read or allocated for it.
  auto sparse = tmp.path() / "sparse";
  write_file(sparse, "");
  // 400LL keeps the shift in 64 bits; truncate sets the size without writing any data.
  ASSERT_EQ(::truncate(sparse.c_str(), 400LL << 20), 0);
  auto huge = read_bounded_file(sparse, 64 * 1024);
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().kind, Kind::too_large);

  auto empty = tmp.path() / "empty";
  write_file(empty, "");
  // A bound of zero still accepts an empty file, so the bound is inclusive.
  auto none = read_bounded_file(empty, 0);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, "");
}

TEST(BoundedFile, TellsAMissingFileFromOneThatCannotBeRead) {
  TempDir tmp;
  auto missing = read_bounded_file(tmp.path() / "nothing", 100);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, Kind::not_found);

  // The temporary directory itself serves as a path that exists but is not a regular file.
  auto folder = read_bounded_file(tmp.path(), 100);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().kind, Kind::unreadable);

  // A FIFO in a file's place: refused at once, never waited on.
  auto fifo = tmp.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto special = read_bounded_file(fifo, 100);
  ASSERT_FALSE(special);
  EXPECT_EQ(special.error().kind, Kind::unreadable);
  EXPECT_EQ(special.error().text, "not a regular file");
}

}  // namespace
