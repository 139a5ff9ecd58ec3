#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "geometry.hpp"
#include "phantoms.hpp"

namespace samples {

enum class Syntax { ExplicitLittleEndian, JpegLossless, Jpeg2000Lossless };
const char* transfer_syntax_uid(Syntax syntax);

// Acquisition attributes of one MR series (the MR Image module's type 1 and 2 attributes).
struct MrAcquisition {
  std::string scanning_sequence;
  std::string sequence_variant;
  std::string scan_options;
  std::string acquisition_type;  // "2D" or "3D"
  std::string sequence_name;
  double repetition_time = 0;
  double echo_time = 0;
  double inversion_time = 0;  // 0: not an inversion-recovery sequence
  double flip_angle = 90;
  int echo_train_length = 1;
  double b_value = -1;  // below 0: not a diffusion series
  bool contrast_given = false;
};

struct SeriesSpec {
  int number = 0;
  std::string description;
  std::string image_type;
  Syntax syntax = Syntax::ExplicitLittleEndian;
  std::vector<SliceGeometry> slices;  // in instance-number order
  double slice_thickness = 0;
  double spacing_between_slices = 0;  // written for MR only
  double window_center = 0;
  double window_width = 0;
  std::string window_explanation;
  head::Contrast contrast = head::Contrast::T1;  // MR only
  MrAcquisition mr;
};

struct SampleSet {
  std::string folder;  // below the page root: "sample", "sample-mri"
  int index = 0;       // part of every UID of the set
  std::string modality;
  std::string sop_class_uid;
  std::string patient_name;
  std::string patient_id;
  std::string patient_sex;
  std::string study_description;
  std::string study_date;
  std::string study_time;
  std::string study_id;
  std::string accession_number;
  std::string body_part;
  std::string contrast_agent;  // empty: none
  const Phantom* phantom = nullptr;
  double stored_offset = 0;  // CT: stored = HU + 1024, i.e. rescale intercept -1024
  std::vector<SeriesSpec> series;

  std::string study_uid() const;
  std::string frame_of_reference_uid() const;
  std::string series_uid(const SeriesSpec& series) const;
  std::string sop_instance_uid(const SeriesSpec& series, int instance_number) const;
  std::size_t file_count() const;
};

// Pixel layout shared by every sample: 16-bit words holding 12 unsigned bits.
constexpr int kBitsAllocated = 16;
constexpr int kBitsStored = 12;
constexpr std::uint16_t kMaxStored = (1u << kBitsStored) - 1;
constexpr double kRescaleIntercept = -1024;  // CT
constexpr double kRescaleSlope = 1;

// Every UID of the samples lies below this root (a 2.25 UUID-derived root made for this project).
extern const char* const kUidRoot;

// The CT set and the MRI set, in that order.
const std::vector<SampleSet>& sample_sets();
const SampleSet* find_sample_set(const std::string& folder);

// The file name of the n-th file of a set (n from 1), in manifest order.
std::string sample_file_name(std::size_t n);

// The phantom as the given series images it through the given plane: what its pixels must hold.
std::vector<std::uint16_t> render_slice(const SampleSet& set, const SeriesSpec& series, const SliceGeometry& geometry);

}  // namespace samples
