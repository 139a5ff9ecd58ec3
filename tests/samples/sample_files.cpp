/*
 * Reads the generated DICOM sample files back with DCMTK into SampleFile records for the tests.
 * read_sample_file loads one Part 10 file, copies its identifiers and image attributes, and parses
 * the decimal attributes with its own exact parser. It then checks that the data set's encoding
 * agrees with the meta header and decodes the pixels by one of three routes: native words, DCMTK's
 * JPEG lossless decoder, or decode_j2k. No failure throws: each failure stores its first message
 * in SampleFile::error and stops reading that file. read_manifest supplies the file names of a
 * set's folder, and read_sample_set reads them concurrently through parallel_for, optionally
 * keeping one series.
 */
#include "sample_files.hpp"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcpxitem.h>
#include <dcmtk/dcmdata/dctk.h>
#include <dcmtk/dcmjpeg/djdecode.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "j2k_codec.hpp"

namespace samples::test {
namespace {

// DCMTK's JPEG decoders stay registered for the life of the test process.
void register_jpeg_decoders() {
  // call_once matters because parallel_for may decode several JPEG files at once. Registration
  // must happen exactly once and finish before any thread decodes.
  static std::once_flag once;
  std::call_once(once, [] { DJDecoderRegistration::registerCodecs(); });
}

// A multi-valued element comes back as one string with its values separated by backslashes. An
// absent or unreadable element gives an empty string, which callers cannot tell apart from an
// empty value.
std::string text(DcmDataset& ds, const DcmTagKey& tag) {
  OFString value;
  if (ds.findAndGetOFStringArray(tag, value).bad()) return {};
  return value.c_str();
}

// DS values are parsed here rather than by DCMTK, with a correctly rounded conversion, so that
// a position written as "-119.53125" becomes exactly the double the generator started from.
bool decimals(DcmDataset& ds, const DcmTagKey& tag, std::vector<double>& out) {
  // The result is cleared first, so a false return never leaves stale values behind.
  out.clear();
  const std::string all = text(ds, tag);
  if (all.empty()) return false;
  std::stringstream parts(all);
  std::string part;
  while (std::getline(parts, part, '\\')) {
    const auto first = part.find_first_not_of(' ');
    const auto last = part.find_last_not_of(' ');
    if (first == std::string::npos) return false;
    part = part.substr(first, last - first + 1);
    char* end = nullptr;
    const double v = std::strtod(part.c_str(), &end);
    // strtod must consume the whole trimmed part. "12mm" stops at 'm' and is rejected instead of
    // being read as 12.
    if (end != part.c_str() + part.size()) return false;
    out.push_back(v);
  }
  return true;
}

// Requires exactly one value. A window centre written as "40\60" therefore fails, just like a
// missing one.
bool decimal(DcmDataset& ds, const DcmTagKey& tag, double& out) {
  std::vector<double> values;
  if (!decimals(ds, tag, values) || values.size() != 1) return false;
  out = values[0];
  return true;
}

long integer(DcmDataset& ds, const DcmTagKey& tag) {
  const std::string t = text(ds, tag);
  // A missing attribute reads as 0. strtol ignores any trailing text after the digits.
  return t.empty() ? 0 : std::strtol(t.c_str(), nullptr, 10);
}

int us(DcmDataset& ds, const DcmTagKey& tag) {
  Uint16 v = 0;
  // -1 marks a missing or unreadable unsigned short, unlike a stored 0.
  if (ds.findAndGetUint16(tag, v).bad()) return -1;
  return v;
}

// Native pixel data must hold exactly one 16-bit word per pixel of a single frame, or decoding
// records an error and leaves pixels empty.
void decode_native(DcmDataset& ds, SampleFile& f) {
  const Uint16* words = nullptr;
  unsigned long count = 0;
  if (ds.findAndGetUint16Array(DCM_PixelData, words, &count).bad() || !words) {
    f.error = "no native pixel data";
    return;
  }
  // Multiplied as unsigned long, so a 512 x 512 frame expects 262144 words.
  const auto expected = static_cast<unsigned long>(f.rows) * static_cast<unsigned long>(f.columns);
  if (count != expected) {
    f.error = "pixel data holds " + std::to_string(count) + " words, expected " + std::to_string(expected);
    return;
  }
  f.pixels.assign(words, words + count);
}

void decode_j2k_frame(DcmDataset& ds, SampleFile& f) {
  DcmElement* element = nullptr;
  if (ds.findAndGetElement(DCM_PixelData, element).bad() || !element) {
    f.error = "no pixel data";
    return;
  }
  auto* pixel_data = dynamic_cast<DcmPixelData*>(element);
  DcmPixelSequence* sequence = nullptr;
  if (!pixel_data || pixel_data->getEncapsulatedRepresentation(EXS_JPEG2000LosslessOnly, nullptr, sequence).bad() ||
      !sequence) {
    f.error = "pixel data is not encapsulated JPEG 2000";
    return;
  }
  // Only a single-frame layout is accepted: item 0 is the Basic Offset Table and item 1 is the
  // only fragment, holding the whole codestream.
  if (sequence->card() != 2) {
    f.error = "expected a Basic Offset Table and one fragment, found " + std::to_string(sequence->card()) + " items";
    return;
  }
  DcmPixelItem* table = nullptr;
  DcmPixelItem* fragment = nullptr;
  sequence->getItem(table, 0);
  sequence->getItem(fragment, 1);
  Uint8* table_bytes = nullptr;
  // The table must hold exactly one 4-byte offset, and that offset must be 0: the frame starts at
  // the first fragment.
  if (!table || table->getLength() != 4 || table->getUint8Array(table_bytes).bad() ||
      !std::all_of(table_bytes, table_bytes + 4, [](Uint8 b) { return b == 0; })) {
    f.error = "Basic Offset Table should hold the single offset 0";
    return;
  }
  Uint8* bytes = nullptr;
  // At least 4 bytes are required before the first two are inspected for the codestream marker.
  if (!fragment || fragment->getUint8Array(bytes).bad() || !bytes || fragment->getLength() < 4) {
    f.error = "empty JPEG 2000 fragment";
    return;
  }
  // A raw codestream (SOC marker), not a JP2 file.
  if (bytes[0] != 0xFF || bytes[1] != 0x4F) {
    f.error = "fragment does not start with a JPEG 2000 codestream";
    return;
  }
  auto image = decode_j2k({bytes, fragment->getLength()});
  if (!image) {
    f.error = image.error();
    return;
  }
  // The decoded image must agree with the header: the same size, one component, unsigned samples,
  // and a precision equal to BitsStored, for example 12.
  if (image->rows != f.rows || image->columns != f.columns || image->components != 1 || image->is_signed ||
      image->precision != f.bits_stored) {
    f.error = "JPEG 2000 frame is " + std::to_string(image->columns) + "x" + std::to_string(image->rows) + ", " +
              std::to_string(image->components) + " components, precision " + std::to_string(image->precision);
    return;
  }
  f.pixels.resize(image->samples.size());
  for (std::size_t i = 0; i < image->samples.size(); ++i) {
    const std::int32_t v = image->samples[i];
    // Every sample must fit a 16-bit word. On the first one that does not, the function returns
    // with the error set and pixels only partly filled.
    if (v < 0 || v > 0xFFFF) {
      f.error = "JPEG 2000 sample out of range";
      return;
    }
    f.pixels[i] = static_cast<std::uint16_t>(v);
  }
}

}  // namespace

// The root is a path fixed at compile time by a macro.
std::filesystem::path generated_web_root() { return QUILLORA_GENERATED_WEB_DIR; }

std::filesystem::path set_folder(const SampleSet& set) { return generated_web_root() / set.folder; }

SampleFile read_sample_file(const std::filesystem::path& path) {
  SampleFile f;
  f.name = path.filename().string();
  DcmFileFormat file;
  // Part 10 files only: a file without its meta information header fails here.
  const OFCondition status = file.loadFile(path.c_str(), EXS_Unknown, EGL_noChange, DCM_MaxReadLength, ERM_fileOnly);
  if (status.bad()) {
    f.error = std::string("cannot read: ") + status.text();
    return f;
  }
  // Meta header values that are absent leave their fields empty instead of failing the read.
  DcmMetaInfo& meta = *file.getMetaInfo();
  OFString value;
  if (meta.findAndGetOFStringArray(DCM_TransferSyntaxUID, value).good()) f.meta_transfer_syntax = value.c_str();
  if (meta.findAndGetOFStringArray(DCM_MediaStorageSOPClassUID, value).good()) f.meta_sop_class_uid = value.c_str();
  if (meta.findAndGetOFStringArray(DCM_MediaStorageSOPInstanceUID, value).good()) {
    f.meta_sop_instance_uid = value.c_str();
  }
  DcmDataset& ds = *file.getDataset();
  f.sop_class_uid = text(ds, DCM_SOPClassUID);
  f.sop_instance_uid = text(ds, DCM_SOPInstanceUID);
  f.study_uid = text(ds, DCM_StudyInstanceUID);
  f.series_uid = text(ds, DCM_SeriesInstanceUID);
  f.frame_of_reference_uid = text(ds, DCM_FrameOfReferenceUID);
  f.patient_name = text(ds, DCM_PatientName);
  f.patient_id = text(ds, DCM_PatientID);
  f.study_date = text(ds, DCM_StudyDate);
  f.study_description = text(ds, DCM_StudyDescription);
  f.series_description = text(ds, DCM_SeriesDescription);
  f.modality = text(ds, DCM_Modality);
  f.series_number = integer(ds, DCM_SeriesNumber);
  f.instance_number = integer(ds, DCM_InstanceNumber);
  // Each of these is -1 when the attribute is missing, because us returns -1 in that case.
  f.rows = us(ds, DCM_Rows);
  f.columns = us(ds, DCM_Columns);
  f.bits_allocated = us(ds, DCM_BitsAllocated);
  f.bits_stored = us(ds, DCM_BitsStored);
  f.high_bit = us(ds, DCM_HighBit);
  f.pixel_representation = us(ds, DCM_PixelRepresentation);
  f.samples_per_pixel = us(ds, DCM_SamplesPerPixel);
  f.photometric = text(ds, DCM_PhotometricInterpretation);

  std::vector<double> position, orientation, spacing;
  // All three plane attributes are required with exact value counts. The six orientation values
  // are the row direction followed by the column direction.
  if (!decimals(ds, DCM_ImagePositionPatient, position) || position.size() != 3 ||
      !decimals(ds, DCM_ImageOrientationPatient, orientation) || orientation.size() != 6 ||
      !decimals(ds, DCM_PixelSpacing, spacing) || spacing.size() != 2) {
    f.error = "missing or malformed image plane attributes";
    return f;
  }
  f.geometry.position = {position[0], position[1], position[2]};
  f.geometry.row_direction = {orientation[0], orientation[1], orientation[2]};
  f.geometry.column_direction = {orientation[3], orientation[4], orientation[5]};
  // The first PixelSpacing value goes to row_spacing and the second to column_spacing.
  f.geometry.row_spacing = spacing[0];
  f.geometry.column_spacing = spacing[1];
  f.geometry.rows = f.rows;
  f.geometry.columns = f.columns;
  // Thickness, location and window must each hold a single value, so a file carrying two windows
  // fails here.
  if (!decimal(ds, DCM_SliceThickness, f.slice_thickness) || !decimal(ds, DCM_SliceLocation, f.slice_location) ||
      !decimal(ds, DCM_WindowCenter, f.window_center) || !decimal(ds, DCM_WindowWidth, f.window_width)) {
    f.error = "missing slice thickness, slice location or window";
    return f;
  }
  // These three are optional: an absent or malformed value leaves the field empty. v is reused,
  // because decimal only writes to it on success.
  double v = 0;
  if (decimal(ds, DCM_SpacingBetweenSlices, v)) f.spacing_between_slices = v;
  if (decimal(ds, DCM_RescaleIntercept, v)) f.rescale_intercept = v;
  if (decimal(ds, DCM_RescaleSlope, v)) f.rescale_slope = v;

  // The encoding DCMTK actually met while reading the data set. If its UID differs from the meta
  // header's, the file is reported, since a reader that trusts the header would decode it wrongly.
  const E_TransferSyntax encoding = ds.getOriginalXfer();
  if (DcmXfer(encoding).getXferID() != f.meta_transfer_syntax) {
    f.error = "data set is encoded as " + std::string(DcmXfer(encoding).getXferID()) + ", meta header says " +
              f.meta_transfer_syntax;
    return f;
  }
  // Only these three encodings are decoded. Any other records an error and leaves pixels empty.
  switch (encoding) {
    case EXS_LittleEndianExplicit:
      decode_native(ds, f);
      break;
    case EXS_JPEGProcess14SV1: {
      register_jpeg_decoders();
      // Decompresses in place to explicit little endian. The same word-count check as for native
      // files then applies.
      const OFCondition decoded = ds.chooseRepresentation(EXS_LittleEndianExplicit, nullptr);
      if (decoded.bad()) {
        f.error = std::string("JPEG lossless decode failed: ") + decoded.text();
        break;
      }
      decode_native(ds, f);
      break;
    }
    case EXS_JPEG2000LosslessOnly:
      decode_j2k_frame(ds, f);
      break;
    default:
      f.error = "unexpected transfer syntax " + f.meta_transfer_syntax;
      break;
  }
  return f;
}

// Returns the names in file order, or an error. On error the names read so far may remain.
Manifest read_manifest(const SampleSet& set) {
  Manifest m;
  std::ifstream in(set_folder(set) / "manifest.json", std::ios::binary);
  if (!in) {
    m.error = "no manifest.json";
    return m;
  }
  // Parsing without exceptions turns malformed JSON into a discarded value instead of a throw.
  const nlohmann::json json = nlohmann::json::parse(in, nullptr, false);
  if (json.is_discarded() || !json.is_array()) {
    m.error = "manifest.json is not a JSON array";
    return m;
  }
  for (const auto& entry : json) {
    // The first entry that is not a non-empty string stops the read.
    if (!entry.is_string() || entry.get<std::string>().empty()) {
      m.error = "manifest.json holds an entry that is not a non-empty text";
      return m;
    }
    m.names.push_back(entry.get<std::string>());
  }
  return m;
}

// A manifest error yields no names and so an empty result; the error text itself is not passed on.
std::vector<SampleFile> read_sample_set(const SampleSet& set, long series_number) {
  const Manifest manifest = read_manifest(set);
  // Each index owns one slot, so threads write without locking and the output keeps manifest order
  // whatever order the threads finish in. A skipped file leaves its slot empty.
  std::vector<std::optional<SampleFile>> read(manifest.names.size());
  parallel_for(read.size(), [&](std::size_t i) {
    const auto path = set_folder(set) / manifest.names[i];
    // The series filter only reads each header up to the pixel data. A file whose header cannot be
    // read this way is still read in full, so its error appears in the result. A matching file is
    // read twice.
    if (series_number != 0) {
      DcmFileFormat header;
      if (header
              .loadFileUntilTag(path.c_str(), EXS_Unknown, EGL_noChange, DCM_MaxReadLength, ERM_fileOnly, DCM_PixelData)
              .good() &&
          integer(*header.getDataset(), DCM_SeriesNumber) != series_number) {
        return;
      }
    }
    read[i] = read_sample_file(path);
  });
  std::vector<SampleFile> files;
  for (auto& f : read) {
    // Empty slots belong to files of other series and are dropped here.
    if (f) files.push_back(std::move(*f));
  }
  return files;
}

void parallel_for(std::size_t n, const std::function<void(std::size_t)>& fn) {
  // Between 1 and 4 threads. hardware_concurrency may report 0, and std::max turns that into 1.
  const unsigned workers = std::max(1u, std::min(4u, std::thread::hardware_concurrency()));
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < workers; ++t) {
    pool.emplace_back([&] {
      // fetch_add hands each index to exactly one thread. Example: with n = 10, the indices 0 to 9
      // are spread over the threads, and every thread stops once it draws 10 or more. fn must
      // tolerate being called from several threads at once.
      for (std::size_t i = next.fetch_add(1); i < n; i = next.fetch_add(1)) fn(i);
    });
  }
  // Joining before returning keeps next and fn alive for as long as any thread uses them by
  // reference.
  for (auto& t : pool) t.join();
}

}  // namespace samples::test
