// Every sample image, decoded natively, holds exactly what the phantom shows through its plane.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <mutex>

#include "sample_files.hpp"
#include "series_cases.hpp"

namespace samples::test {
namespace {

class SeriesPixelsTest : public ::testing::TestWithParam<SeriesCase> {};

// Reads one series and checks each file concurrently. Failures are collected into a sorted list so
// that one report names how many files fail and which fails first.
TEST_P(SeriesPixelsTest, EveryImageDecodesExactlyToThePhantom) {
  const SampleSet& set = *find_sample_set(GetParam().folder);
  const SeriesSpec* spec = find_series(set, GetParam().series_number);
  ASSERT_NE(spec, nullptr);
  const std::vector<SampleFile> files = read_sample_set(set, spec->number);
  // Counts must match before the per-file checks, because each file is rendered from its own
  // stated geometry.
  ASSERT_EQ(files.size(), spec->slices.size());

  // Worker threads append to problems, so the mutex serialises the writes.
  std::mutex mutex;
  std::vector<std::string> problems;
  parallel_for(files.size(), [&](std::size_t i) {
    const SampleFile& f = files[i];
    std::string problem;
    // Checks run in order and only the first failing one is reported for a file; the pixels are
    // compared only when every earlier check passes.
    if (!f.error.empty()) {
      problem = f.error;
    } else if (f.meta_transfer_syntax != transfer_syntax_uid(spec->syntax)) {
      problem = "transfer syntax " + f.meta_transfer_syntax;
    } else if (f.series_description != spec->description) {
      problem = "series description " + f.series_description;
    } else if (f.samples_per_pixel != 1 || f.photometric != "MONOCHROME2" || f.bits_allocated != 16 ||
               f.bits_stored != 12 || f.high_bit != 11 || f.pixel_representation != 0) {
      problem = "unexpected pixel layout";
    } else {
      // Rendered from the geometry the file states, so a plane written in the wrong place fails too.
      const std::vector<std::uint16_t> expected = render_slice(set, *spec, f.geometry);
      std::size_t mismatches = 0, first = 0, foreground = 0;
      for (std::size_t p = 0; p < expected.size(); ++p) {
        // mismatches counts every differing pixel. The post-increment makes the test true only for
        // the first difference, so first holds the lowest differing index.
        if (f.pixels[p] != expected[p] && mismatches++ == 0) first = p;
        // expected[0], the first pixel, is taken as background; any other value counts as phantom.
        if (expected[p] != expected[0]) ++foreground;
      }
      if (mismatches > 0) {
        problem = std::to_string(mismatches) + " pixels differ, first at " + std::to_string(first) + ": " +
                  std::to_string(f.pixels[first]) + " instead of " + std::to_string(expected[first]);
      } else if (foreground * 20 < expected.size()) {
        // An image that is nearly all background would compare equal for the wrong reason.
        problem = "the phantom hardly appears in this plane";
      }
    }
    if (!problem.empty()) {
      std::lock_guard lock(mutex);
      problems.push_back(f.name + ": " + problem);
    }
  });
  // Threads finish in any order, and sorting makes the reported first failure the same on every
  // run.
  std::sort(problems.begin(), problems.end());
  EXPECT_TRUE(problems.empty()) << problems.size() << " files fail, first: " << (problems.empty() ? "" : problems[0]);
}

INSTANTIATE_TEST_SUITE_P(AllSeries, SeriesPixelsTest, ::testing::ValuesIn(all_series_cases()),
                         [](const ::testing::TestParamInfo<SeriesCase>& p) { return series_case_name(p.param); });

TEST(CtSample, HounsfieldUnitsCoverEveryTissueClass) {
  const SampleSet& set = *find_sample_set("sample");
  const std::vector<SampleFile> files = read_sample_set(set);
  ASSERT_EQ(files.size(), 188u);
  // One bin per stored value from 0 to kMaxStored.
  std::vector<std::size_t> histogram(kMaxStored + 1);
  std::size_t total = 0;
  for (const SampleFile& f : files) {
    ASSERT_EQ(f.error, "") << f.name;
    ASSERT_EQ(f.rescale_slope, 1.0) << f.name;
    ASSERT_EQ(f.rescale_intercept, -1024.0) << f.name;
    EXPECT_EQ(f.window_center, 40) << f.name;
    EXPECT_EQ(f.window_width, 400) << f.name;
    for (std::uint16_t stored : f.pixels) {
      // Values beyond the histogram are not counted. The in_range total below then falls short of
      // total, which exposes them.
      if (stored < histogram.size()) ++histogram[stored];
    }
    total += f.pixels.size();
  }
  std::size_t in_range = 0;
  for (std::size_t n : histogram) in_range += n;
  EXPECT_EQ(in_range, total) << "stored values beyond 12 bits";

  struct Band {
    const char* tissue;
    int low_hu, high_hu;
  };
  const std::vector<Band> bands = {{"air", -1000, -1000},
                                   {"lung", -900, -700},
                                   {"fat", -120, -80},
                                   {"soft tissue", 20, 80},
                                   {"contrast-filled vessel", 150, 400},
                                   {"bone", 700, 1500}};
  for (const Band& b : bands) {
    std::size_t count = 0;
    // Slope 1 and intercept -1024 were checked above, so a Hounsfield value hu is stored as hu +
    // 1024. Air at -1000 lands in bin 24, and bone at 1500 in bin 2524.
    for (int hu = b.low_hu; hu <= b.high_hu; ++hu) count += histogram[static_cast<std::size_t>(hu + 1024)];
    // Each class takes at least 0.2 % of the volume: a real part of the anatomy, not a stray edge.
    EXPECT_GT(count * 500, total) << b.tissue << ": " << count << " voxels";
  }
}

// For each MRI series, at least 90 % of the non-air pixels must fall inside the stored window, so
// the default display saturates few pixels.
TEST(MriSample, StoredWindowsCoverWhatEachSeriesShows) {
  const SampleSet& set = *find_sample_set("sample-mri");
  const std::vector<SampleFile> files = read_sample_set(set);
  for (const SeriesSpec& spec : set.series) {
    std::size_t inside = 0, shown = 0;
    for (const SampleFile& f : files) {
      if (f.series_number != spec.number) continue;
      ASSERT_EQ(f.error, "") << f.name;
      EXPECT_GT(f.window_width, 0) << f.name;
      // Example: centre 500 and width 1000 give the range [0, 1000].
      const double low = f.window_center - f.window_width / 2, high = f.window_center + f.window_width / 2;
      for (std::uint16_t v : f.pixels) {
        if (v == 0) continue;  // air
        ++shown;
        if (v >= low && v <= high) ++inside;
      }
    }
    ASSERT_GT(shown, 0u) << spec.description;
    // Compared in integers: inside / shown >= 0.9, written without division.
    EXPECT_GE(inside * 100, shown * 90) << spec.description << ": the window leaves much of the image saturated";
  }
}

}  // namespace
}  // namespace samples::test
