#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "geometry.hpp"
#include "sample_sets.hpp"

namespace samples::test {

// The generated page assets of this build tree (laid out like web/).
std::filesystem::path generated_web_root();
std::filesystem::path set_folder(const SampleSet& set);

// What a test needs from one sample file, read back with DCMTK and decoded by an independent
// route per transfer syntax (plain words, DCMTK's JPEG decoder, OpenJPEG).
struct SampleFile {
  std::string name;
  std::string error;  // first problem met while reading or decoding; empty when the file is sound

  std::string meta_transfer_syntax;
  std::string meta_sop_class_uid;
  std::string meta_sop_instance_uid;
  std::string sop_class_uid;
  std::string sop_instance_uid;
  std::string study_uid;
  std::string series_uid;
  std::string frame_of_reference_uid;
  std::string patient_name;
  std::string patient_id;
  std::string study_date;
  std::string study_description;
  std::string series_description;
  std::string modality;
  long series_number = 0;
  long instance_number = 0;

  int rows = 0;
  int columns = 0;
  int bits_allocated = 0;
  int bits_stored = 0;
  int high_bit = 0;
  int pixel_representation = -1;
  int samples_per_pixel = 0;
  std::string photometric;

  SliceGeometry geometry;  // position, orientation, spacing, matrix exactly as written
  double slice_thickness = 0;
  std::optional<double> spacing_between_slices;
  double slice_location = 0;
  double window_center = 0;
  double window_width = 0;
  std::optional<double> rescale_intercept;
  std::optional<double> rescale_slope;

  std::vector<std::uint16_t> pixels;  // decoded, rows x columns
};

// Reads and decodes one file.
SampleFile read_sample_file(const std::filesystem::path& path);

// Reads every file a set's manifest names, in manifest order, several at a time; with a series
// number, only the files of that series (the others are looked at up to their pixel data).
std::vector<SampleFile> read_sample_set(const SampleSet& set, long series_number = 0);

// The manifest's names, or an error text.
struct Manifest {
  std::vector<std::string> names;
  std::string error;
};
Manifest read_manifest(const SampleSet& set);

// Runs fn(i) for i in [0, n) on a few threads.
void parallel_for(std::size_t n, const std::function<void(std::size_t)>& fn);

}  // namespace samples::test
