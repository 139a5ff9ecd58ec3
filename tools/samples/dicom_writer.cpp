/*
 * Turns one rendered slice into a DICOM Part 10 file. put_attributes writes every non-pixel
 * attribute through a DatasetBuilder, which keeps only the first failing DCMTK call, so
 * write_sample_file checks for an error once, after the whole list. It then adds the pixels in one
 * of three ways: natively, natively followed by an in-memory conversion with DCMTK's JPEG lossless
 * encoder (which a live JpegCodecs must have registered), or as a JPEG 2000 codestream that
 * encapsulate_j2k wraps in a pixel sequence. It saves the file in the matching transfer syntax.
 * decimal_string gives the DS text that put_attributes uses for every decimal attribute.
 */
#include "dicom_writer.hpp"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcpxitem.h>
#include <dcmtk/dcmdata/dctk.h>
#include <dcmtk/dcmjpeg/djencode.h>
#include <dcmtk/dcmjpeg/djrplol.h>

#include <charconv>
#include <cstdlib>

#include "j2k_codec.hpp"

namespace samples {
namespace {

// Collects the first failure of a run of DCMTK calls, so that the attribute list reads as a list.
class DatasetBuilder {
 public:
  // Holds a reference only, so the dataset must outlive the builder; an empty error_ means no
  // failure yet.
  explicit DatasetBuilder(DcmDataset& dataset) : dataset_(dataset) {}

  void text(const DcmTagKey& tag, const std::string& value) {
    check(dataset_.putAndInsertString(tag, value.c_str()), tag);
  }
  // A single-value DS goes through decimals, so it gets the same exact round-trip formatting and
  // the same error message.
  void number(const DcmTagKey& tag, double value) { decimals(tag, {value}); }
  // Integer String values are written as their plain decimal text, so 200 becomes "200".
  void integer(const DcmTagKey& tag, long value) { text(tag, std::to_string(value)); }
  // Formats each value with decimal_string and joins them with the DICOM value separator, so {1.5,
  // -0.25} becomes "1.5\-0.25". The first value that cannot be formatted records an error naming
  // the attribute and leaves the attribute unwritten.
  void decimals(const DcmTagKey& tag, std::initializer_list<double> values) {
    std::string joined;
    for (double v : values) {
      auto formatted = decimal_string(v);
      if (!formatted) {
        fail_with(formatted.error() + " in " + DcmTag(tag).getTagName());
        return;
      }
      if (!joined.empty()) joined += '\\';
      joined += *formatted;
    }
    text(tag, joined);
  }
  void us(const DcmTagKey& tag, int value) { check(dataset_.putAndInsertUint16(tag, static_cast<Uint16>(value)), tag); }
  void fd(const DcmTagKey& tag, double value) { check(dataset_.putAndInsertFloat64(tag, value), tag); }

  // Only a bad status is recorded; the message carries the attribute's dictionary name and DCMTK's
  // condition text.
  void check(const OFCondition& status, const DcmTagKey& tag) {
    if (status.bad()) fail_with(std::string("cannot set ") + DcmTag(tag).getTagName() + ": " + status.text());
  }
  // The first message wins, and later failures in the same run are dropped.
  void fail_with(std::string message) {
    if (error_.empty()) error_ = std::move(message);
  }
  // Empty means every call so far succeeded.
  const std::string& error() const { return error_; }

 private:
  DcmDataset& dataset_;
  std::string error_;
};

// Expects study_time to start with four digits, HHMM; stoi throws on anything else. Study time
// "0930" and series 4 give 570 + 12 = 582 minutes, written "094200". Times past midnight wrap
// through % 24, while the date stays the same.
std::string series_time(const SampleSet& set, const SeriesSpec& series) {
  // Each series starts a few minutes after the study; the times are fixed so files never change.
  const int hh = std::stoi(set.study_time.substr(0, 2)), mm = std::stoi(set.study_time.substr(2, 2));
  const int minutes = hh * 60 + mm + 3 * series.number;
  char text[16];
  std::snprintf(text, sizeof text, "%02d%02d00", (minutes / 60) % 24, minutes % 60);
  return text;
}

void put_attributes(DatasetBuilder& b, const SampleSet& set, const SeriesSpec& series, std::size_t slice_index) {
  // slice_index is not range-checked here; callers pass an index below series.slices.size().
  const SliceGeometry& g = series.slices[slice_index];
  // Instance numbers count from 1 within the series, so slice 0 is instance 1, and its SOP
  // Instance UID comes from that number.
  const int instance = static_cast<int>(slice_index) + 1;
  const std::string time = series_time(set, series);
  // Any modality other than "CT" takes the MR branch below.
  const bool ct = set.modality == "CT";

  // SOP common, general study, patient, general series, equipment.
  b.text(DCM_ImageType, series.image_type);
  b.text(DCM_SOPClassUID, set.sop_class_uid);
  b.text(DCM_SOPInstanceUID, set.sop_instance_uid(series, instance));
  b.text(DCM_StudyDate, set.study_date);
  b.text(DCM_SeriesDate, set.study_date);
  b.text(DCM_AcquisitionDate, set.study_date);
  b.text(DCM_ContentDate, set.study_date);
  b.text(DCM_StudyTime, set.study_time);
  b.text(DCM_SeriesTime, time);
  b.text(DCM_AcquisitionTime, time);
  b.text(DCM_ContentTime, time);
  b.text(DCM_AccessionNumber, set.accession_number);
  b.text(DCM_Modality, set.modality);
  b.text(DCM_Manufacturer, "QUILLORA");
  b.text(DCM_ReferringPhysicianName, "");
  b.text(DCM_StudyDescription, set.study_description);
  b.text(DCM_SeriesDescription, series.description);
  b.text(DCM_ManufacturerModelName, "Synthetic phantom");
  b.text(DCM_PatientName, set.patient_name);
  b.text(DCM_PatientID, set.patient_id);
  b.text(DCM_PatientBirthDate, "");
  b.text(DCM_PatientSex, set.patient_sex);
  b.text(DCM_PatientIdentityRemoved, "NO");
  // CT writes the agent whenever the set names one; MR writes it only for series that record
  // contrast as given.
  if (!set.contrast_agent.empty() && (ct || series.mr.contrast_given))
    b.text(DCM_ContrastBolusAgent, set.contrast_agent);
  b.text(DCM_BodyPartExamined, set.body_part);
  b.number(DCM_SliceThickness, series.slice_thickness);
  b.text(DCM_SoftwareVersions, "quillora sample generator 1");
  if (ct) {
    b.number(DCM_KVP, 120);
    b.number(DCM_DataCollectionDiameter, 500);
    // The field of view across the image: 0.7 mm columns times 512 columns give 358.4.
    b.number(DCM_ReconstructionDiameter, g.column_spacing * g.columns);
    b.number(DCM_GantryDetectorTilt, 0);
    b.number(DCM_TableHeight, 150);
    b.text(DCM_RotationDirection, "CW");
    b.integer(DCM_XRayTubeCurrent, 200);
    b.text(DCM_ConvolutionKernel, "STANDARD");
  } else {
    const MrAcquisition& mr = series.mr;
    b.text(DCM_ScanningSequence, mr.scanning_sequence);
    b.text(DCM_SequenceVariant, mr.sequence_variant);
    b.text(DCM_ScanOptions, mr.scan_options);
    b.text(DCM_MRAcquisitionType, mr.acquisition_type);
    b.text(DCM_SequenceName, mr.sequence_name);
    b.number(DCM_RepetitionTime, mr.repetition_time);
    b.number(DCM_EchoTime, mr.echo_time);
    // Zero or a negative value means no inversion time, so the attribute is left out.
    if (mr.inversion_time > 0) b.number(DCM_InversionTime, mr.inversion_time);
    b.number(DCM_NumberOfAverages, 1);
    b.number(DCM_ImagingFrequency, 127.74);
    b.text(DCM_ImagedNucleus, "1H");
    b.number(DCM_MagneticFieldStrength, 3);
    b.number(DCM_SpacingBetweenSlices, series.spacing_between_slices);
    b.integer(DCM_EchoTrainLength, mr.echo_train_length);
    b.number(DCM_FlipAngle, mr.flip_angle);
    // Written as a binary double (FD), not as DS. A b-value of 0 is written; only a negative value
    // leaves it out.
    if (mr.b_value >= 0) b.fd(DCM_DiffusionBValue, mr.b_value);
  }
  b.text(DCM_PatientPosition, "HFS");

  // Relationship and image plane.
  b.text(DCM_StudyInstanceUID, set.study_uid());
  b.text(DCM_SeriesInstanceUID, set.series_uid(series));
  b.text(DCM_StudyID, set.study_id);
  b.integer(DCM_SeriesNumber, series.number);
  b.integer(DCM_AcquisitionNumber, 1);
  b.integer(DCM_InstanceNumber, instance);
  b.decimals(DCM_ImagePositionPatient, {g.position.x, g.position.y, g.position.z});
  b.decimals(DCM_ImageOrientationPatient, {g.row_direction.x, g.row_direction.y, g.row_direction.z,
                                           g.column_direction.x, g.column_direction.y, g.column_direction.z});
  b.text(DCM_FrameOfReferenceUID, set.frame_of_reference_uid());
  b.text(DCM_PositionReferenceIndicator, "");
  // The position projected onto the slice normal. For rows (1,0,0) and columns (0,1,0) the normal
  // is (0,0,1), and the location equals position.z.
  b.number(DCM_SliceLocation, dot(g.position, g.normal()));

  // Image pixel, VOI LUT and modality LUT.
  b.us(DCM_SamplesPerPixel, 1);
  b.text(DCM_PhotometricInterpretation, "MONOCHROME2");
  b.us(DCM_Rows, g.rows);
  b.us(DCM_Columns, g.columns);
  // Row spacing comes first, then column spacing, in the order SliceGeometry documents.
  b.decimals(DCM_PixelSpacing, {g.row_spacing, g.column_spacing});
  b.us(DCM_BitsAllocated, kBitsAllocated);
  b.us(DCM_BitsStored, kBitsStored);
  // The stored bits are aligned at bit 0 of each allocated word, so the high bit is one below the
  // stored count.
  b.us(DCM_HighBit, kBitsStored - 1);
  b.us(DCM_PixelRepresentation, 0);
  b.text(DCM_BurnedInAnnotation, "NO");
  b.number(DCM_WindowCenter, series.window_center);
  b.number(DCM_WindowWidth, series.window_width);
  if (!series.window_explanation.empty()) b.text(DCM_WindowCenterWidthExplanation, series.window_explanation);
  // Only CT gets a modality rescale; MR pixels are written as stored values.
  if (ct) {
    b.number(DCM_RescaleIntercept, kRescaleIntercept);
    b.number(DCM_RescaleSlope, kRescaleSlope);
  }
  // "00" declares no lossy compression, which holds for all three transfer syntaxes this writer
  // uses, since each is lossless.
  b.text(DCM_LossyImageCompression, "00");
}

// Encodes the pixels losslessly as a JPEG 2000 codestream and stores it as a single frame in the
// dataset.
Result<void> encapsulate_j2k(DcmDataset& dataset, const std::vector<std::uint16_t>& pixels, int rows, int columns) {
  auto codestream = encode_j2k_lossless(pixels, rows, columns, kBitsStored);
  if (!codestream) return fail(codestream.error());
  auto* sequence = new DcmPixelSequence(DCM_PixelSequenceTag);
  // The first item of an encapsulated sequence is the Basic Offset Table; it is inserted empty and
  // filled after the frame is stored.
  auto* offset_table = new DcmPixelItem(DcmTag(DCM_Item, EVR_OB));
  // The sequence now owns the item, so deleting the sequence on failure also frees it.
  sequence->insert(offset_table);
  DcmOffsetList offsets;
  OFCondition status =
      sequence->storeCompressedFrame(offsets, codestream->data(), static_cast<Uint32>(codestream->size()), 0);
  // One entry (offset 0) in the Basic Offset Table, so that readers find the frame directly.
  if (status.good()) status = offset_table->createOffsetTable(offsets);
  if (status.bad()) {
    // Frees the sequence together with its offset-table and frame items, since nothing else owns
    // them yet.
    delete sequence;
    return fail(std::string("cannot encapsulate the JPEG 2000 frame: ") + status.text());
  }
  auto* pixel_data = new DcmPixelData(DCM_PixelData);
  // Hands the sequence to pixel_data, which owns it from here on.
  pixel_data->putOriginalRepresentation(EXS_JPEG2000LosslessOnly, nullptr, sequence);
  // true replaces any Pixel Data already in the dataset; on success the dataset owns pixel_data.
  status = dataset.insert(pixel_data, true);
  if (status.bad()) {
    // A failed insert leaves ownership here, so the element and its sequence are freed.
    delete pixel_data;
    return fail(std::string("cannot insert the pixel data: ") + status.text());
  }
  return {};
}

}  // namespace

// Registration is process-wide, and cleanup unregisters the encoders. Registration must happen
// before any chooseRepresentation to a JPEG syntax, so the instance has to outlive every write.
JpegCodecs::JpegCodecs() { DJEncoderRegistration::registerCodecs(); }
JpegCodecs::~JpegCodecs() { DJEncoderRegistration::cleanup(); }

Result<std::string> decimal_string(double value) {
  // -0.0 compares equal to 0, so the assignment turns it into +0, and zero never gets a leading
  // minus sign.
  if (value == 0) value = 0;  // no "-0"
  char text[32];
  // std::to_chars without a precision gives the shortest text that reads back as the same double;
  // 32 characters hold any such text.
  const auto [end, ec] = std::to_chars(text, text + sizeof text, value);
  if (ec != std::errc()) return fail("cannot format a decimal");
  std::string out(text, end);
  // DS values are at most 16 characters. 1.0/3 gives "0.3333333333333333", which is 18 characters
  // and fails, while 127.74 stays "127.74".
  if (out.size() > 16) return fail("decimal " + out + " does not fit a DS value");
  // A second check that the text parses back to the identical value.
  if (std::strtod(out.c_str(), nullptr) != value) return fail("decimal " + out + " does not read back exactly");
  return out;
}

Result<void> write_sample_file(const SampleSet& set, const SeriesSpec& series, std::size_t slice_index,
                               const std::vector<std::uint16_t>& pixels, const std::filesystem::path& path) {
  // Only rows and columns are used, and only by the JPEG 2000 encoder.
  const SliceGeometry& g = series.slices[slice_index];
  DcmFileFormat file;
  DcmDataset& dataset = *file.getDataset();
  DatasetBuilder builder(dataset);
  put_attributes(builder, set, series, slice_index);
  // Stops before any pixel work when an attribute failed, and reports the first failure.
  if (!builder.error().empty()) return fail(builder.error());

  // Native pixels are saved as explicit VR little endian.
  E_TransferSyntax syntax = EXS_LittleEndianExplicit;
  switch (series.syntax) {
    case Syntax::ExplicitLittleEndian:
    // JPEG lossless starts from native pixel data, which DCMTK then converts in memory.
    case Syntax::JpegLossless: {
      OFCondition status =
          dataset.putAndInsertUint16Array(DCM_PixelData, pixels.data(), static_cast<unsigned long>(pixels.size()));
      if (status.bad()) return fail(std::string("cannot set the pixel data: ") + status.text());
      if (series.syntax == Syntax::JpegLossless) {
        // Process 14, first-order prediction (selection value 1), no point transform: lossless.
        syntax = EXS_JPEGProcess14SV1;
        const DJ_RPLossless parameters(1, 0);
        status = dataset.chooseRepresentation(syntax, &parameters);
        // canWriteXfer confirms that the dataset now holds a representation it can write in the
        // JPEG syntax, not only that chooseRepresentation returned good.
        if (status.bad() || !dataset.canWriteXfer(syntax)) {
          return fail(std::string("JPEG lossless encode failed: ") + status.text());
        }
      }
      break;
    }
    case Syntax::Jpeg2000Lossless: {
      syntax = EXS_JPEG2000LosslessOnly;
      auto status = encapsulate_j2k(dataset, pixels, g.rows, g.columns);
      if (!status) return status;
      break;
    }
  }
  // Group lengths are recalculated and every element is written with an explicit length; padding
  // is left as it is.
  const OFCondition status = file.saveFile(path.c_str(), syntax, EET_ExplicitLength, EGL_recalcGL, EPD_noChange);
  if (status.bad()) return fail("cannot write " + path.filename().string() + ": " + status.text());
  return {};
}

}  // namespace samples
