// The system's error texts: the number's own description and its number, on any thread.

#include "common/os_error.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <future>

namespace {

struct Case {
  int err;
  const char* text;
};

TEST(OsError, NamesTheErrorAndItsNumber) {
  const Case cases[] = {
      {ENOENT, "No such file or directory (os error 2)"}, {EEXIST, "File exists (os error 17)"},
      {EACCES, "Permission denied (os error 13)"},        {EISDIR, "Is a directory (os error 21)"},
      {EXDEV, "Invalid cross-device link (os error 18)"}, {99999, "Unknown error 99999 (os error 99999)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(os_error_text(c.err), c.text) << c.err;
    EXPECT_EQ(os_error_text(std::error_code(c.err, std::generic_category())), c.text) << c.err;
    EXPECT_EQ(os_error_text(std::error_code(c.err, std::system_category())), c.text) << c.err;
  }
  EXPECT_EQ(os_error_description(ENOENT), "No such file or directory");
}

// The texts are the C library's own, for every number it knows.
TEST(OsError, DescriptionIsTheSystemsOwn) {
  for (int err = 0; err < 140; ++err) EXPECT_EQ(os_error_description(err), std::strerror(err)) << err;
}

TEST(OsError, CodesOfOtherCategoriesKeepTheirOwnDescription) {
  auto ec = std::make_error_code(std::future_errc::no_state);
  EXPECT_EQ(os_error_text(ec), ec.message() + " (os error " + std::to_string(ec.value()) + ")");
}

}  // namespace
