#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "sample_sets.hpp"

namespace samples {

// Registers and releases DCMTK's JPEG encoders; one instance lives for the whole generation.
class JpegCodecs {
 public:
  JpegCodecs();
  ~JpegCodecs();
  JpegCodecs(const JpegCodecs&) = delete;
  JpegCodecs& operator=(const JpegCodecs&) = delete;
};

// Decimal text of a DS value that reads back as exactly `value`; fails when that needs more than
// the 16 characters DS allows.
Result<std::string> decimal_string(double value);

// Writes one sample image (slice `slice_index` of `series`) as a DICOM Part 10 file in the series'
// transfer syntax. Runs on any thread; each call works on its own data set.
Result<void> write_sample_file(const SampleSet& set, const SeriesSpec& series, std::size_t slice_index,
                               const std::vector<std::uint16_t>& pixels, const std::filesystem::path& path);

}  // namespace samples
