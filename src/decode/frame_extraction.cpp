/*
 * Copies one frame's bytes out of a DCMTK data set's pixel data, in either native or encapsulated
 * form. pixel_data_of finds the Pixel Data element, and pixel_sequence_of finds its fragment
 * sequence under the representation it was read with. extract_native_frame reads a byte range of
 * the value and turns big-endian samples into little-endian ones. extract_encapsulated_frame walks
 * the items once, gives each fragment its offset from the first item after the table, and picks
 * the frame's fragments by offset table, by fragment count or by codestream starts.
 * native_pixel_length and fragment_count report how much the data holds, so a caller can bound
 * Number of Frames before extracting.
 */
#include "decode/frame_extraction.hpp"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcpixel.h>
#include <dcmtk/dcmdata/dcpixseq.h>
#include <dcmtk/dcmdata/dcpxitem.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>
#include <optional>

namespace decode {

namespace {

// Searches the top level only (the false flag keeps it out of sequences). An element whose ident
// is not the pixel-data class is refused, which keeps the static_cast below valid.
Result<DcmPixelData*> pixel_data_of(DcmDataset& dataset) {
  DcmElement* element = nullptr;
  if (dataset.findAndGetElement(DCM_PixelData, element, OFFalse).bad() || element == nullptr) {
    return fail("the data set has no pixel data");
  }
  if (element->ident() != EVR_PixelData) return fail("the pixel data element has an unexpected form");
  return static_cast<DcmPixelData*>(element);
}

// Looks up the encapsulated representation under the key the pixel data was originally read with.
// When no fragment sequence exists under that key, this fails with a not-encapsulated message.
Result<DcmPixelSequence*> pixel_sequence_of(DcmDataset& dataset) {
  auto pixel_data = pixel_data_of(dataset);
  if (!pixel_data) return fail(pixel_data.error());
  DcmPixelData* pd = *pixel_data;
  E_TransferSyntax rep = EXS_Unknown;
  const DcmRepresentationParameter* param = nullptr;
  pd->getOriginalRepresentationKey(rep, param);
  DcmPixelSequence* sequence = nullptr;
  if (pd->getEncapsulatedRepresentation(rep, param, sequence).bad() || sequence == nullptr) {
    return fail("the pixel data is not encapsulated");
  }
  return sequence;
}

// One fragment item as met during the walk. position is the value that basic offset table entries
// are compared against.
struct Fragment {
  DcmPixelItem* item;
  std::uint32_t length;
  std::uint64_t position;  // of its item tag, counted from the first item after the offset table
};

// Reads the first item as little-endian 32-bit offsets, one per frame; for example, 12 bytes give
// three offsets. An empty item gives an empty vector, which the caller reads as having no table,
// and a length that is not a multiple of 4 is refused.
Result<std::vector<std::uint32_t>> read_offset_table(DcmPixelItem* table) {
  std::uint32_t length = table->getLength();
  if (length % 4 != 0) return fail(fmt::format("the basic offset table has {} bytes, not a multiple of 4", length));
  std::vector<std::uint32_t> offsets(length / 4);
  if (length == 0) return offsets;
  std::vector<std::uint8_t> raw(length);
  if (table->getPartialValue(raw.data(), 0, length, nullptr, EBO_LittleEndian).bad()) {
    return fail("the basic offset table cannot be read");
  }
  for (std::size_t i = 0; i < offsets.size(); ++i) {
    // Built byte by byte, so the result does not depend on the host's byte order.
    offsets[i] = static_cast<std::uint32_t>(raw[4 * i]) | (static_cast<std::uint32_t>(raw[4 * i + 1]) << 8) |
                 (static_cast<std::uint32_t>(raw[4 * i + 2]) << 16) |
                 (static_cast<std::uint32_t>(raw[4 * i + 3]) << 24);
  }
  return offsets;
}

// Reads at most the first 12 bytes of a fragment to tell whether a frame begins there. Fragments
// under 4 bytes, and fragments that cannot be read, never count as starts. The codestream test
// needs 4 bytes, and the signature test needs all 12 to have been read.
bool opens_codestream(DcmPixelItem* item, std::uint32_t length) {
  if (length < 4) return false;
  std::array<std::uint8_t, 12> head{};
  std::uint32_t n = std::min<std::uint32_t>(length, 12);
  if (item->getPartialValue(head.data(), 0, n, nullptr, EBO_LittleEndian).bad()) return false;
  bool j2k = head[0] == 0xFF && head[1] == 0x4F && head[2] == 0xFF && head[3] == 0x51;
  bool jp2 = n >= 12 && head[0] == 0 && head[1] == 0 && head[2] == 0 && head[3] == 0x0C && head[4] == 'j' &&
             head[5] == 'P' && head[6] == ' ' && head[7] == ' ';
  return j2k || jp2;
}

}  // namespace

Result<std::vector<std::uint8_t>> extract_native_frame(DcmDataset& dataset, std::uint32_t index,
                                                       std::uint64_t frame_size, std::uint16_t bits_allocated) {
  auto pixel_data = pixel_data_of(dataset);
  if (!pixel_data) return fail(pixel_data.error());
  DcmPixelData* pd = *pixel_data;
  // The length field is the value's size in bytes; an undefined length means the value is a
  // fragment sequence, not native samples.
  std::uint32_t length = pd->getLengthField();
  if (length == DCM_UndefinedLength) return fail("the pixel data is encapsulated, but the transfer syntax is native");
  // Computed in 64 bits. For example, 512x512 16-bit frames have frame_size 524288, so index 3
  // starts at 1572864 and needs a length of at least 2097152. A frame_size of 0 is refused, so an
  // empty frame never passes the check.
  std::uint64_t start = static_cast<std::uint64_t>(index) * frame_size;
  if (frame_size == 0 || start + frame_size > length) {
    return fail(fmt::format("the pixel data holds {} bytes, but frame {} needs bytes {} to {}", length, index, start,
                            start + frame_size));
  }
  // The check above keeps start + frame_size within a 32-bit length, so at and n fit the Uint32
  // parameters.
  auto read = [&](std::uint8_t* out, std::uint64_t at, std::uint64_t n, E_ByteOrder order) -> Result<void> {
    OFCondition cond = pd->getPartialValue(out, static_cast<Uint32>(at), static_cast<Uint32>(n), nullptr, order);
    if (cond.bad()) return fail(fmt::format("the pixel data cannot be read: {}", cond.text()));
    return {};
  };
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(frame_size));
  // Every original transfer syntax except explicit big endian is read as little-endian and
  // returned directly.
  if (dataset.getOriginalXfer() != EXS_BigEndianExplicit) {
    auto ok = read(bytes.data(), start, frame_size, EBO_LittleEndian);
    if (!ok) return fail(ok.error());
    return bytes;
  }

  // Big endian stores each sample most significant byte first at its own width, and 8-bit samples
  // of a word value two to a word, the first in the low byte. DCMTK only knows the value's word
  // width, so the value is read in its stored order and each sample turned here.
  std::uint64_t unit = bits_allocated / 8u;
  // For 8-bit samples, an OW value is still turned in 16-bit words because two samples share a
  // word. Other VRs get unit 1, and reversing one byte changes nothing.
  if (unit <= 1) unit = pd->getVR() == EVR_OW ? 2 : 1;
  // The read widens to whole units so that every turned word is complete. For example, unit 2,
  // start 3 and frame_size 4 give lo 2 and hi 8, and the frame is copied from offset 1 of stored;
  // hi is then clamped to the value's length.
  std::uint64_t lo = start - start % unit;
  std::uint64_t hi = std::min<std::uint64_t>(length, (start + frame_size + unit - 1) / unit * unit);
  std::vector<std::uint8_t> stored(static_cast<std::size_t>(hi - lo));
  auto ok = read(stored.data(), lo, hi - lo, EBO_BigEndian);
  if (!ok) return fail(ok.error());
  // The loop condition leaves a trailing partial unit, which only the clamp to length can produce,
  // untouched.
  for (std::size_t at = 0; at + unit <= stored.size(); at += unit) {
    std::reverse(stored.begin() + static_cast<std::ptrdiff_t>(at),
                 stored.begin() + static_cast<std::ptrdiff_t>(at + unit));
  }
  std::copy_n(stored.begin() + static_cast<std::ptrdiff_t>(start - lo), bytes.size(), bytes.begin());
  return bytes;
}

std::optional<std::uint64_t> native_pixel_length(DcmDataset& dataset) {
  auto pixel_data = pixel_data_of(dataset);
  if (!pixel_data) return std::nullopt;
  std::uint32_t length = (*pixel_data)->getLengthField();
  if (length == DCM_UndefinedLength) return std::nullopt;
  return length;
}

// card() counts every item, the offset table included, so the fragment count is one less. An empty
// sequence gives 0 instead of wrapping below zero.
std::optional<std::uint64_t> fragment_count(DcmDataset& dataset) {
  auto sequence = pixel_sequence_of(dataset);
  if (!sequence) return std::nullopt;
  unsigned long items = (*sequence)->card();
  return items == 0 ? 0 : items - 1;
}

Result<std::vector<std::uint8_t>> extract_encapsulated_frame(DcmDataset& dataset, std::uint32_t index,
                                                             std::uint32_t frame_count, FrameStartMarker marker) {
  auto found = pixel_sequence_of(dataset);
  if (!found) return fail(found.error());
  DcmPixelSequence* sequence = *found;
  unsigned long items = sequence->card();
  // The sequence needs the table item plus at least one fragment.
  if (items < 2) return fail("the pixel data holds no fragments");

  // One walk along the item list: asking the sequence for item i starts from its head each time,
  // which made a file of many fragments cost their square.
  DcmObject* object = sequence->nextInContainer(nullptr);
  // The first item is taken as the basic offset table, which may be empty.
  auto* table_item = dynamic_cast<DcmPixelItem*>(object);
  if (table_item == nullptr) return fail("the offset table cannot be read");
  auto table = read_offset_table(table_item);
  if (!table) return fail(table.error());

  std::vector<Fragment> fragments;
  fragments.reserve(items - 1);
  // position starts at 0 at the first fragment's item tag and grows by the 8-byte item header plus
  // the value length, matching how table entries measure offsets. For example, fragments of 100
  // and 50 bytes sit at 0 and 108, and the next one would sit at 166.
  std::uint64_t position = 0;
  for (unsigned long i = 1; i < items; ++i) {
    object = sequence->nextInContainer(object);
    auto* item = dynamic_cast<DcmPixelItem*>(object);
    if (item == nullptr) return fail(fmt::format("fragment {} cannot be read", i));
    std::uint32_t length = item->getLength();
    fragments.push_back(Fragment{item, length, position});
    position += 8 + static_cast<std::uint64_t>(length);
  }

  // [first, last) fragments of the requested frame.
  std::size_t first = 0;
  std::size_t last = 0;
  // With a table, entry index must hit a fragment position exactly. Entry index + 1, when present,
  // must hit a later fragment and ends the range; the last frame runs to the final fragment.
  if (!table->empty()) {
    if (index >= table->size()) {
      return fail(fmt::format("the basic offset table lists {} frame(s)", table->size()));
    }
    // A linear scan over fragment positions, done at most twice per call.
    auto find = [&](std::uint64_t offset) -> std::optional<std::size_t> {
      for (std::size_t i = 0; i < fragments.size(); ++i)
        if (fragments[i].position == offset) return i;
      return std::nullopt;
    };
    auto start = find((*table)[index]);
    if (!start) return fail(fmt::format("offset table entry {} does not point at a fragment", index));
    first = *start;
    last = fragments.size();
    if (index + 1 < table->size()) {
      auto next = find((*table)[index + 1]);
      if (!next || *next <= first)
        return fail(fmt::format("offset table entry {} does not point at a fragment", index + 1));
      last = *next;
    }
  } else if (frame_count == 1) {
    // A single frame takes every fragment.
    first = 0;
    last = fragments.size();
  } else if (fragments.size() == frame_count) {
    // With exactly one fragment per frame, the index picks that fragment alone.
    first = index;
    last = index + 1;
  } else if (marker == FrameStartMarker::Jpeg2000) {
    // Otherwise frames begin at fragments that open a codestream, and the first fragment must be
    // one of them. For example, starts {0, 3, 5} among 7 fragments make frame 1 fragments 3 to 4
    // and frame 2 fragments 5 to 6.
    std::vector<std::size_t> starts;
    for (std::size_t i = 0; i < fragments.size(); ++i) {
      if (opens_codestream(fragments[i].item, fragments[i].length)) starts.push_back(i);
    }
    if (starts.empty() || starts.front() != 0 || index >= starts.size()) {
      return fail(fmt::format("no basic offset table, and {} codestream(s) found in {} fragment(s) for {} frame(s)",
                              starts.size(), fragments.size(), frame_count));
    }
    first = starts[index];
    last = index + 1 < starts.size() ? starts[index + 1] : fragments.size();
  } else {
    // Without a start marker, nothing else can tell where the frames begin.
    return fail(
        fmt::format("no basic offset table, and {} fragment(s) for {} frame(s)", fragments.size(), frame_count));
  }
  // Summed in 64 bits and checked against the 32-bit maximum before any allocation.
  std::uint64_t total = 0;
  for (std::size_t i = first; i < last; ++i) total += fragments[i].length;
  if (total > std::numeric_limits<std::uint32_t>::max()) return fail("the frame is larger than 4 GiB");
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(total));
  std::size_t at = 0;
  for (std::size_t i = first; i < last; ++i) {
    // Empty fragments add no bytes and get no read.
    if (fragments[i].length == 0) continue;
    OFCondition cond =
        fragments[i].item->getPartialValue(bytes.data() + at, 0, fragments[i].length, nullptr, EBO_LittleEndian);
    // i + 1 is the item's place in the sequence, with the offset table as item 0.
    if (cond.bad()) return fail(fmt::format("fragment {} cannot be read: {}", i + 1, cond.text()));
    at += fragments[i].length;
  }
  return bytes;
}

}  // namespace decode
