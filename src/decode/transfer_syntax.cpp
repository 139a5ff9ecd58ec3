/*
 * Maps a transfer syntax UID to how the backend handles it, by exact text comparison against a
 * fixed table. One UID is checked ahead of the table, and every UID that matches nothing is
 * treated as unreadable. The result only classifies; nothing is opened or decoded here.
 */
#include "decode/transfer_syntax.hpp"

#include <array>
#include <utility>

namespace decode {

namespace {

// The size 41 equals the number of entries listed. An extra entry fails to compile, while a
// missing one would leave a value-initialized pair with empty text and the enum's first kind. Each
// UID appears once, so the order of the entries does not change any result.
constexpr std::array<std::pair<std::string_view, SyntaxKind>, 41> kSyntaxes{{
    {"1.2.840.10008.1.2", SyntaxKind::Native},
    {"1.2.840.10008.1.2.1", SyntaxKind::Native},
    {"1.2.840.10008.1.2.2", SyntaxKind::Native},
    {"1.2.840.10008.1.2.1.98", SyntaxKind::EncapsulatedUncompressed},
    {"1.2.840.10008.1.2.4.90", SyntaxKind::Jpeg2000},
    {"1.2.840.10008.1.2.4.91", SyntaxKind::Jpeg2000},
    {"1.2.840.10008.1.2.4.92", SyntaxKind::Jpeg2000},
    {"1.2.840.10008.1.2.4.93", SyntaxKind::Jpeg2000},
    {"1.2.840.10008.1.2.4.201", SyntaxKind::Jpeg2000},
    {"1.2.840.10008.1.2.4.202", SyntaxKind::Jpeg2000},
    {"1.2.840.10008.1.2.4.203", SyntaxKind::Jpeg2000},
    // JPEG baseline, extended, lossless; JPEG-LS; JPEG XL; JPIP referenced.
    {"1.2.840.10008.1.2.4.50", SyntaxKind::Undecodable},
    {"1.2.840.10008.1.2.4.51", SyntaxKind::Undecodable},
    {"1.2.840.10008.1.2.4.57", SyntaxKind::Undecodable},
    {"1.2.840.10008.1.2.4.70", SyntaxKind::Undecodable},
    {"1.2.840.10008.1.2.4.80", SyntaxKind::Undecodable},
    {"1.2.840.10008.1.2.4.81", SyntaxKind::Undecodable},
    {"1.2.840.10008.1.2.4.110", SyntaxKind::Undecodable},
    {"1.2.840.10008.1.2.4.111", SyntaxKind::Undecodable},
    {"1.2.840.10008.1.2.4.112", SyntaxKind::Undecodable},
    {"1.2.840.10008.1.2.4.94", SyntaxKind::Undecodable},
    {"1.2.840.10008.1.2.4.204", SyntaxKind::Undecodable},
    // MPEG-2, H.264 and HEVC video, with the fragmentable variants.
    {"1.2.840.10008.1.2.4.100", SyntaxKind::Undecodable},
    {"1.2.840.10008.1.2.4.100.1", SyntaxKind::Undecodable},
    {"1.2.840.10008.1.2.4.101", SyntaxKind::Undecodable},
    {"1.2.840.10008.1.2.4.101.1", SyntaxKind::Undecodable},
    {"1.2.840.10008.1.2.4.102", SyntaxKind::Undecodable},
    {"1.2.840.10008.1.2.4.102.1", SyntaxKind::Undecodable},
    {"1.2.840.10008.1.2.4.103", SyntaxKind::Undecodable},
    {"1.2.840.10008.1.2.4.103.1", SyntaxKind::Undecodable},
    {"1.2.840.10008.1.2.4.104", SyntaxKind::Undecodable},
    {"1.2.840.10008.1.2.4.104.1", SyntaxKind::Undecodable},
    {"1.2.840.10008.1.2.4.105", SyntaxKind::Undecodable},
    {"1.2.840.10008.1.2.4.105.1", SyntaxKind::Undecodable},
    {"1.2.840.10008.1.2.4.106", SyntaxKind::Undecodable},
    {"1.2.840.10008.1.2.4.106.1", SyntaxKind::Undecodable},
    {"1.2.840.10008.1.2.4.107", SyntaxKind::Undecodable},
    {"1.2.840.10008.1.2.4.108", SyntaxKind::Undecodable},
    // RLE lossless.
    {"1.2.840.10008.1.2.5", SyntaxKind::Undecodable},
    // SMPTE ST 2110 (the UIDs .7.1 to .7.3 are matched below).
    {"1.2.840.10008.1.2.7.1", SyntaxKind::Undecodable},
    {"1.2.840.10008.1.2.7.2", SyntaxKind::Undecodable},
}};

}  // namespace

// The comparison is exact, with no trimming, so a UID that carries trailing padding such as a
// space or NUL falls through to Unreadable.
SyntaxKind classify_transfer_syntax(std::string_view uid) {
  // This UID is tested before the table and gets the same kind as the table's other ST 2110
  // entries.
  if (uid == "1.2.840.10008.1.2.7.3") return SyntaxKind::Undecodable;
  // A linear scan of the 41 entries that returns the kind of the first equal text.
  for (const auto& [known, kind] : kSyntaxes) {
    if (known == uid) return kind;
  }
  // Deflated data sets (.1.2.1.99, .4.95, .4.205) and every UID not listed: the data set cannot be
  // read as the file says it is encoded.
  return SyntaxKind::Unreadable;
}

}  // namespace decode
