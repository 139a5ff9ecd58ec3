// Image planes of every series: orientation, spacing, ordering and agreement with the set's plan.
#include <gtest/gtest.h>

#include <cmath>

#include "sample_files.hpp"
#include "series_cases.hpp"

namespace samples::test {
namespace {

// A tolerance for derived quantities such as vector lengths, dot products and steps. Positions and
// directions are compared with the plan exactly.
constexpr double kTolerance = 1e-6;

// Exact, bit-for-bit component equality, with no tolerance.
bool same_direction(Vec3 a, Vec3 b) { return a.x == b.x && a.y == b.y && a.z == b.z; }

class SeriesGeometryTest : public ::testing::TestWithParam<SeriesCase> {};

// Reads one series and checks its slices in file order. Each stack must be orthonormal and hold
// identical matrices and spacing, keep one in-plane origin, and advance by one spacing per slice
// in a single direction.
TEST_P(SeriesGeometryTest, SlicesAreParallelEvenlySpacedAndOrderedAlongTheNormal) {
  const SampleSet& set = *find_sample_set(GetParam().folder);
  const SeriesSpec* spec = find_series(set, GetParam().series_number);
  ASSERT_NE(spec, nullptr);
  const std::vector<SampleFile> files = read_sample_set(set, spec->number);
  ASSERT_FALSE(files.empty());
  for (const SampleFile& f : files) ASSERT_EQ(f.error, "") << f.name;

  // A localizer holds several planes; every other series is one stack. Split by orientation,
  // keeping instance order.
  std::vector<std::vector<const SampleFile*>> stacks;
  // A new stack starts whenever the orientation differs from the first file of the current stack.
  // A localizer written axial, sagittal, coronal yields 3 stacks. A series that returned to an
  // earlier orientation would start an extra stack and fail the count.
  for (const SampleFile& f : files) {
    if (stacks.empty() || !same_direction(stacks.back().front()->geometry.row_direction, f.geometry.row_direction) ||
        !same_direction(stacks.back().front()->geometry.column_direction, f.geometry.column_direction)) {
      stacks.emplace_back();
    }
    stacks.back().push_back(&f);
  }
  const bool localizer = spec->image_type.find("LOCALIZER") != std::string::npos;
  EXPECT_EQ(stacks.size(), localizer ? 3u : 1u);

  // Without SpacingBetweenSlices (CT), contiguous slices are one slice thickness apart.
  const double spacing = files.front().spacing_between_slices.value_or(files.front().slice_thickness);
  ASSERT_GT(spacing, 0);
  for (const auto& stack : stacks) {
    const SliceGeometry& g0 = stack.front()->geometry;
    EXPECT_NEAR(length(g0.row_direction), 1, kTolerance);
    EXPECT_NEAR(length(g0.column_direction), 1, kTolerance);
    EXPECT_NEAR(dot(g0.row_direction, g0.column_direction), 0, kTolerance);
    const Vec3 normal = g0.normal();
    // The first origin's in-plane coordinates; every later origin must project onto the same pair.
    const double in_row = dot(g0.position, g0.row_direction), in_column = dot(g0.position, g0.column_direction);
    double direction = 0;
    for (std::size_t i = 0; i < stack.size(); ++i) {
      const SampleFile& f = *stack[i];
      EXPECT_GT(f.geometry.row_spacing, 0) << f.name;
      EXPECT_EQ(f.geometry.row_spacing, g0.row_spacing) << f.name;
      EXPECT_EQ(f.geometry.column_spacing, g0.column_spacing) << f.name;
      EXPECT_EQ(f.rows, stack.front()->rows) << f.name;
      EXPECT_EQ(f.columns, stack.front()->columns) << f.name;
      // Gaps between slices are allowed; only thickness greater than the spacing fails.
      EXPECT_LE(f.slice_thickness, spacing + kTolerance) << f.name << ": slices overlap";
      // Same in-plane origin: the planes are stacked straight along their normal.
      EXPECT_NEAR(dot(f.geometry.position, g0.row_direction), in_row, kTolerance) << f.name;
      EXPECT_NEAR(dot(f.geometry.position, g0.column_direction), in_column, kTolerance) << f.name;
      const double along = dot(f.geometry.position, normal);
      // SliceLocation must equal the position measured along the plane normal.
      EXPECT_NEAR(f.slice_location, along, kTolerance) << f.name;
      if (i == 0) continue;
      const double step = along - dot(stack[i - 1]->geometry.position, normal);
      // The sign of the first step fixes the direction. With steps -2, -2, +2, the third fails.
      if (i == 1) direction = step > 0 ? 1 : -1;
      EXPECT_GT(step * direction, 0) << f.name << ": positions must be strictly monotonic";
      // Each step must match the spacing in size, for example 2 mm apart for a 2 mm spacing.
      EXPECT_NEAR(std::abs(step), spacing, kTolerance) << f.name;
    }
  }

  // The files carry exactly the planned geometry, image by image.
  ASSERT_EQ(files.size(), spec->slices.size());
  // Files are in manifest order and are compared index by index with the planned slices, so a
  // reordered series fails here as well.
  for (std::size_t i = 0; i < files.size(); ++i) {
    const SliceGeometry& want = spec->slices[i];
    const SliceGeometry& got = files[i].geometry;
    EXPECT_TRUE(got.position.x == want.position.x && got.position.y == want.position.y &&
                got.position.z == want.position.z && same_direction(got.row_direction, want.row_direction) &&
                same_direction(got.column_direction, want.column_direction) && got.row_spacing == want.row_spacing &&
                got.column_spacing == want.column_spacing && got.rows == want.rows && got.columns == want.columns)
        << files[i].name;
  }
}

INSTANTIATE_TEST_SUITE_P(AllSeries, SeriesGeometryTest, ::testing::ValuesIn(all_series_cases()),
                         [](const ::testing::TestParamInfo<SeriesCase>& p) { return series_case_name(p.param); });

TEST(CtSampleGeometry, AxialStackRunsFromTheChestDownAcrossTheTrunk) {
  const std::vector<SampleFile> files = read_sample_set(*find_sample_set("sample"));
  ASSERT_EQ(files.size(), 188u);
  for (const SampleFile& f : files) {
    ASSERT_EQ(f.error, "") << f.name;
    EXPECT_EQ(f.rows, 512) << f.name;
    EXPECT_EQ(f.columns, 512) << f.name;
    EXPECT_TRUE(same_direction(f.geometry.row_direction, {1, 0, 0}) &&
                same_direction(f.geometry.column_direction, {0, 1, 0}))
        << f.name << ": not axial";
  }
  // Instance 1 is the most superior slice; 188 slices of 2 mm span 374 mm between centres.
  EXPECT_GT(files.front().geometry.position.z, files.back().geometry.position.z);
  // Both ends must be within kTolerance of the 374 mm span, so a single missing or extra slice
  // shifts the span by 2 mm and fails.
  EXPECT_NEAR(files.front().geometry.position.z - files.back().geometry.position.z, 374, kTolerance);
}

}  // namespace
}  // namespace samples::test
