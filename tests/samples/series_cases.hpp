/*
 * Turns the sample sets into gtest parameters. all_series_cases flattens every series of every set
 * into a folder and series-number pair, series_case_name and PrintTo give each pair a readable
 * name, and find_series maps a number back to its SeriesSpec within one set.
 */
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "sample_sets.hpp"

namespace samples::test {

// One series of one sample set, as a test parameter.
struct SeriesCase {
  std::string folder;
  int series_number;
};

// Lets gtest print a case as "folder series N" in failure messages instead of raw bytes.
inline void PrintTo(const SeriesCase& c, std::ostream* os) { *os << c.folder << " series " << c.series_number; }

inline std::vector<SeriesCase> all_series_cases() {
  std::vector<SeriesCase> cases;
  for (const SampleSet& set : sample_sets()) {
    for (const SeriesSpec& s : set.series) cases.push_back({set.folder, s.number});
  }
  return cases;
}

inline std::string series_case_name(const SeriesCase& c) {
  // Any folder other than "sample" is named mri_series.
  return (c.folder == "sample" ? std::string("ct_series") : std::string("mri_series")) +
         std::to_string(c.series_number);
}

// Returns the first series carrying that number, or nullptr when the set has none.
inline const SeriesSpec* find_series(const SampleSet& set, int number) {
  for (const SeriesSpec& s : set.series) {
    if (s.number == number) return &s;
  }
  return nullptr;
}

}  // namespace samples::test
