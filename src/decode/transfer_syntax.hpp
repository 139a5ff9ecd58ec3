#pragma once

#include <string_view>

// Any thread: a fixed table.
namespace decode {

// How the backend treats a transfer syntax. DCMTK 3.6.7 knows neither the HTJ2K UIDs nor the
// encapsulated uncompressed one, so this table, not the toolkit, decides.
enum class SyntaxKind {
  Native,                    // implicit/explicit little endian, explicit big endian
  EncapsulatedUncompressed,  // one fragment per frame, samples as stored
  Jpeg2000,                  // JPEG 2000 and HTJ2K codestreams, decoded by OpenJPEG
  Undecodable,               // encapsulated syntaxes without a decoder here: fail at the frame decode
  Unreadable,                // deflated data sets and unknown UIDs: fail at the open
};

SyntaxKind classify_transfer_syntax(std::string_view uid);

}  // namespace decode
