#include "common/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

const std::string kReplacement = "\xEF\xBF\xBD";

std::string replacements(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += kReplacement;
  return out;
}

// One sequence, well-formed or not, and what the lossy form makes of it alone.
struct Piece {
  const char* name;
  std::string bytes;
  bool valid;
  std::string lossy;
};

const Piece kPieces[] = {
    {"Ascii", "a", true, "a"},
    {"TwoBytes", "\xC3\xA9", true, "\xC3\xA9"},
    {"ThreeBytes", "\xE2\x82\xAC", true, "\xE2\x82\xAC"},
    {"FourBytes", "\xF0\x9F\x98\x80", true, "\xF0\x9F\x98\x80"},
    {"HighestCodePoint", "\xF4\x8F\xBF\xBF", true, "\xF4\x8F\xBF\xBF"},
    {"ReplacementItself", kReplacement, true, kReplacement},
    {"LoneContinuation", "\x80", false, replacements(1)},
    {"OverlongSlash", "\xC0\xAF", false, replacements(2)},
    {"OverlongThreeBytes", "\xE0\x80\xAF", false, replacements(3)},
    {"Surrogate", "\xED\xA0\x80", false, replacements(3)},
    {"AboveHighest", "\xF4\x90\x80\x80", false, replacements(4)},
    {"NeverALeadByte", "\xFF", false, replacements(1)},
    // A sequence cut short is one maximal subpart: one replacement.
    {"CutThreeBytes", "\xE2\x82", false, replacements(1)},
    {"CutFourBytes", "\xF0\x9F\x98", false, replacements(1)},
    {"LeadThenAscii", std::string("\xE2") + "x", false, replacements(1) + "x"},
};

}  // namespace

// The checks read runs of ASCII eight bytes at a time: every piece is tried at every offset from
// a word boundary and with ASCII of every length after it, alone and twice over, so a piece that
// starts, ends or straddles a word is met wherever it can lie.
TEST(Utf8, EveryPieceIsJudgedAndReplacedTheSameWhereverItLies) {
  for (const auto& piece : kPieces) {
    for (std::size_t before = 0; before <= 17; ++before) {
      for (std::size_t after = 0; after <= 17; ++after) {
        const std::string head(before, 'h');
        const std::string tail(after, 't');
        const std::string text = head + piece.bytes + tail;
        SCOPED_TRACE(std::string(piece.name) + " after " + std::to_string(before) + " and before " +
                     std::to_string(after) + " ASCII bytes");
        EXPECT_EQ(utf8::is_valid(text), piece.valid);
        EXPECT_EQ(utf8::lossy(text), head + piece.lossy + tail);
        const std::string twice = text + piece.bytes;
        EXPECT_EQ(utf8::is_valid(twice), piece.valid);
        EXPECT_EQ(utf8::lossy(twice), head + piece.lossy + tail + piece.lossy);
      }
    }
  }
}

TEST(Utf8, EmptyAndAllAsciiTextsAreWellFormedAndKeptAsTheyAre) {
  EXPECT_TRUE(utf8::is_valid(""));
  EXPECT_EQ(utf8::lossy(""), "");
  std::string ascii;
  for (int c = 0; c < 0x80; ++c) ascii.push_back(static_cast<char>(c));
  EXPECT_TRUE(utf8::is_valid(ascii));
  EXPECT_EQ(utf8::lossy(ascii), ascii);
  // Any byte from 0x80 up, in any of the eight places of a word, is seen.
  for (std::size_t place = 0; place < 8; ++place) {
    std::string word(16, 'a');
    word[8 + place] = static_cast<char>(0x80);
    EXPECT_FALSE(utf8::is_valid(word)) << place;
    word[8 + place] = static_cast<char>(0xFF);
    EXPECT_FALSE(utf8::is_valid(word)) << place;
  }
}
