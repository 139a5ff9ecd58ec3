/*
 * Typed readers over DCMTK data set elements. Each goes through plain_element, which turns away
 * absent elements and sequences, and then converts the first value (or the whole text) with a
 * DCMTK getter, mapping any bad status to none. get_text trims padding and treats an empty result
 * as none. declared_frame_count builds on get_text and parses Number of Frames leniently, so a
 * malformed count falls back to one frame.
 */
#include "decode/dataset_values.hpp"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcelem.h>
#include <dcmtk/dcmdata/dcitem.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <string_view>

namespace decode {

namespace {

// The element itself, or null for an absent element or a sequence.
DcmElement* plain_element(DcmItem& dataset, const DcmTagKey& tag) {
  DcmElement* element = nullptr;
  // OFFalse keeps the search to this level of the data set; the element pointer is checked too, in
  // case the call reports success yet leaves it null.
  if (dataset.findAndGetElement(tag, element, OFFalse).bad() || element == nullptr) return nullptr;
  // Sequences are not leaves, so they read as absent.
  if (!element->isLeaf()) return nullptr;
  return element;
}

}  // namespace

// NUL is counted as padding because DICOM pads some values with it. The end is trimmed first, then
// the start is skipped and copied once; "  12\0" gives "12", and input that is all padding gives
// "".
std::string trim_value(std::string text) {
  auto is_pad = [](char c) { return c == '\0' || c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && is_pad(text.back())) text.pop_back();
  std::size_t start = 0;
  while (start < text.size() && is_pad(text[start])) ++start;
  return text.substr(start);
}

std::optional<std::uint16_t> get_u16(DcmItem& dataset, const DcmTagKey& tag) {
  DcmElement* element = plain_element(dataset, tag);
  // VM 0 is a present but empty element; it is checked before getUint16, so empty reads as none.
  if (element == nullptr || element->getVM() == 0) return std::nullopt;
  Uint16 value = 0;
  if (element->getUint16(value, 0).bad()) return std::nullopt;
  return value;
}

Result<std::uint16_t, DecodeError> required_u16(DcmItem& dataset, const DcmTagKey& tag, const char* name) {
  auto value = get_u16(dataset, tag);
  if (!value) return fail(DecodeError{"frame-extraction", std::string("Missing or invalid DICOM field: ") + name});
  return *value;
}

std::optional<std::string> get_text(DcmItem& dataset, const DcmTagKey& tag) {
  DcmElement* element = plain_element(dataset, tag);
  if (element == nullptr) return std::nullopt;
  OFString value;
  if (element->getOFStringArray(value).bad()) return std::nullopt;
  // Built with the explicit length, so a NUL inside the value is kept and only the padding at
  // either end is stripped.
  std::string text = trim_value(std::string(value.c_str(), value.length()));
  // A value that is only padding is none, so callers never see an empty string.
  if (text.empty()) return std::nullopt;
  return text;
}

std::optional<double> get_first_f64(DcmItem& dataset, const DcmTagKey& tag) {
  DcmElement* element = plain_element(dataset, tag);
  if (element == nullptr || element->getVM() == 0) return std::nullopt;
  Float64 value = 0;
  if (element->getFloat64(value, 0).bad()) return std::nullopt;
  return value;
}

std::uint32_t declared_frame_count(DcmItem& dataset) {
  auto text = get_text(dataset, DCM_NumberOfFrames);
  if (!text) return 1;
  std::string_view digits = *text;
  // Only the first of several values counts: "3\2" reads as 3.
  if (auto cut = digits.find('\\'); cut != std::string_view::npos) digits = digits.substr(0, cut);
  while (!digits.empty() && digits.back() == ' ') digits.remove_suffix(1);
  while (!digits.empty() && digits.front() == ' ') digits.remove_prefix(1);
  // A leading '+' is dropped because from_chars rejects it; "+5" gives 5, while "-2" or "2.5"
  // fails the digit test and gives 1.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  bool numeric =
      !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!numeric) return 1;
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // All digits but too large, for example "99999999999", saturates; this is checked before the
  // general error test, which would otherwise return 1.
  if (ec == std::errc::result_out_of_range) return std::numeric_limits<std::uint32_t>::max();
  // "0" falls to one frame as well.
  if (ec != std::errc() || end != digits.data() + digits.size() || value == 0) return 1;
  return value;
}

}  // namespace decode
