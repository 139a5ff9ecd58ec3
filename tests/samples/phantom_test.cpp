// The phantoms themselves: anatomy where it belongs with realistic values, and the renderer's
// partial-volume edges, painting order, containers and cuts.
#include <gtest/gtest.h>

#include <array>

#include "phantoms.hpp"
#include "sample_sets.hpp"

namespace samples::test {
namespace {

// The phantom's value at one point, through a one-pixel plane there.
double sample_at(const Phantom& phantom, std::span<const double> values, Vec3 point, double offset = 0) {
  // A one-pixel plane at the point: with unit row and column directions, the single pixel sits at
  // g.position, so the render reads exactly that point.
  SliceGeometry g;
  g.position = point;
  g.row_direction = {1, 0, 0};
  g.column_direction = {0, 1, 0};
  g.rows = 1;
  g.columns = 1;
  std::array<std::uint16_t, 1> out{};
  // The offset lifts signed tissue values into the unsigned output. Subtracting it again
  // afterwards gives back the tissue value: with offset 1024, air at -1000 is written as 24 and
  // returns as 24 - 1024 = -1000.
  phantom.render(g, values, 1.0, offset, 0xFFFF, out);
  return out[0] - offset;
}

// One anatomy probe: a point chosen well inside a structure, so partial-volume blending at edges
// cannot shift the value, and the exact value expected there.
struct TissueCase {
  const char* name;
  bool body;  // body phantom in Hounsfield units, else the head phantom in `contrast`
  head::Contrast contrast;
  Vec3 point;
  double expected;
};

// gtest calls this to print a failing parameter, so a failure names the case instead of dumping
// its bytes.
void PrintTo(const TissueCase& c, std::ostream* os) { *os << c.name; }

using head::Contrast;
// Body cases are read in Hounsfield units. Head cases read the intensity table of their contrast,
// so one point such as the ventricle at {9, -5, 22} appears under several contrasts with different
// expected values.
const std::vector<TissueCase> kTissueCases = {
    {"ct_air_in_front_of_the_body", true, Contrast::T1, {0, -160, -150}, -1000},
    {"ct_right_lung", true, Contrast::T1, {-95, 20, -110}, -860},
    {"ct_left_lung", true, Contrast::T1, {95, 20, -110}, -860},
    {"ct_subcutaneous_fat", true, Contrast::T1, {0, -102, -200}, -100},
    {"ct_abdominal_wall_muscle", true, Contrast::T1, {0, -82, -250}, 55},
    {"ct_descending_aorta", true, Contrast::T1, {27.5, 18, -120}, 320},
    {"ct_inferior_vena_cava", true, Contrast::T1, {-22, -7, -330}, 180},
    {"ct_liver", true, Contrast::T1, {-95, -10, -240}, 115},
    {"ct_spleen", true, Contrast::T1, {94, 40, -218}, 125},
    {"ct_vertebral_body_marrow", true, Contrast::T1, {0, 40, -6}, 260},
    {"ct_spinal_cord", true, Contrast::T1, {0, 63, -100}, 35},
    {"ct_colon_gas", true, Contrast::T1, {-106, -4, -330}, -1000},
    {"ct_table_foam_below_the_back", true, Contrast::T1, {0, 123, -200}, -960},
    {"mri_air_in_front_of_the_face", false, Contrast::T1, {0, -125, 0}, 0},
    {"mri_scalp_fat_bright_on_t1", false, Contrast::T1, {0, 5, 108}, 950},
    {"mri_white_matter_on_t1", false, Contrast::T1, {25, 10, 40}, 650},
    {"mri_ventricle_bright_on_t2", false, Contrast::T2, {9, -5, 22}, 1800},
    {"mri_ventricle_nulled_on_flair", false, Contrast::Flair, {9, -5, 22}, 70},
    {"mri_ventricle_free_diffusion_on_adc", false, Contrast::Adc, {9, -5, 22}, 3000},
    {"mri_vitreous_bright_on_t2", false, Contrast::T2, {32, -68, -26}, 1700},
    {"mri_lesion_core_restricted_on_dwi", false, Contrast::Diffusion, {-29, -35, 33}, 1400},
    {"mri_lesion_core_dark_on_adc", false, Contrast::Adc, {-29, -35, 33}, 400},
    {"mri_lesion_rim_enhancing", false, Contrast::T1PostContrast, {-22, -36, 32}, 1100},
    {"mri_sagittal_sinus_enhancing", false, Contrast::T1PostContrast, {0, 6, 94}, 900},
    {"mri_sagittal_sinus_dark_on_swi", false, Contrast::Susceptibility, {0, 6, 94}, 60},
    {"mri_microbleed_dark_on_swi", false, Contrast::Susceptibility, {22, 12, 42}, 40},
};

// Each TissueCase from kTissueCases runs as its own named test.
class PhantomTissueTest : public ::testing::TestWithParam<TissueCase> {};

TEST_P(PhantomTissueTest, PointDeepInsideAStructureHasItsTissueValue) {
  const TissueCase& c = GetParam();
  // Only the body phantom needs the 1024 offset, because only Hounsfield units go below zero. Head
  // intensities in these cases start at 0 for air.
  const double value = c.body ? sample_at(body_phantom(), body::hounsfield_units(), c.point, 1024)
                              : sample_at(head_phantom(), head::intensities(c.contrast), c.point);
  EXPECT_EQ(value, c.expected);
}

// The case name becomes the test name. This works because every name uses only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Anatomy, PhantomTissueTest, ::testing::ValuesIn(kTissueCases),
                         [](const ::testing::TestParamInfo<TissueCase>& p) { return std::string(p.param.name); });

// A shape's label indexes this table. Label 0 is the background, so sphere label 1 paints 1000 and
// label 3 paints 3000.
const std::array<double, 4> kValues = {0, 1000, 2000, 3000};

// Samples a row of 113 pixels through a radius-10 sphere to check how wide the blended edge is.
// Pixels with d = |x| - 10 at or below -0.5 must be fully inside (1000), and those at or above
// +0.5 fully outside (0). Between the two the value ramps linearly: at x = -10, d = 0 gives 500,
// and at x = 10.25, d = 0.25 gives 250, each within 1.
TEST(PhantomRender, EdgesBlendOverAboutOnePixel) {
  Phantom ph;
  ph.add(sphere(1, {0, 0, 0}, 10));
  SliceGeometry row;
  row.position = {-14, 0, 0};
  row.row_direction = {1, 0, 0};
  row.column_direction = {0, 1, 0};
  row.column_spacing = 0.25;
  row.rows = 1;
  row.columns = 113;  // x from -14 to +14 in quarter millimetres
  std::vector<std::uint16_t> out(113);
  ph.render(row, kValues, 1.0, 0, 0xFFFF, out);
  for (int i = 0; i < row.columns; ++i) {
    const double x = -14 + 0.25 * i, d = std::abs(x) - 10;
    if (d <= -0.5) {
      EXPECT_EQ(out[static_cast<std::size_t>(i)], 1000) << x;
    } else if (d >= 0.5) {
      EXPECT_EQ(out[static_cast<std::size_t>(i)], 0) << x;
    } else {
      EXPECT_NEAR(out[static_cast<std::size_t>(i)], 1000 * (0.5 - d), 1) << x;  // partial volume
    }
  }
}

// Shapes are added in order. Where shapes overlap, the later one wins, but only within its
// container and only on the kept side of a cut.
TEST(PhantomRender, LaterShapesCoverEarlierOnesAndContainersClip) {
  Phantom ph;
  const int outer = ph.add(sphere(1, {0, 0, 0}, 20));
  ph.add(sphere(2, {0, 0, 0}, 5));
  ph.add(inside_of(box(3, {20, 0, 0}, {10, 3, 3}), outer));
  ph.add(cut(sphere(2, {-12, 0, 0}, 5), {0, 1, 0}, 0));  // only the half with y <= 0
  // The r5 sphere, added after the r20 sphere, covers the centre with its label 2.
  EXPECT_EQ(sample_at(ph, kValues, {0, 0, 0}), 2000);
  EXPECT_EQ(sample_at(ph, kValues, {7, 0, 0}), 1000);
  // x = 15 lies inside both the box and its container sphere, so label 3 shows.
  EXPECT_EQ(sample_at(ph, kValues, {15, 0, 0}), 3000);
  // x = 25 is beyond the container's radius of 20, so the clipped box leaves background there, and
  // no other shape covers the point.
  EXPECT_EQ(sample_at(ph, kValues, {25, 0, 0}), 0) << "the box reaches beyond its container";
  EXPECT_EQ(sample_at(ph, kValues, {-12, -3, 0}), 2000);
  // y = 3 is on the removed side of the cut through y = 0. The earlier r20 sphere therefore shows
  // through with 1000.
  EXPECT_EQ(sample_at(ph, kValues, {-12, 3, 0}), 1000) << "the cut half shows what lies below";
  // Far outside every shape, the background label 0 maps to 0.
  EXPECT_EQ(sample_at(ph, kValues, {0, 40, 0}), 0);
}

// Table values above the stored range must be clamped to kMaxStored, which the expectations put at
// 4095, and values below it to 0. Label 1 (5000) and label 3 (9000) both store 4095, and
// background -50 stores 0.
TEST(PhantomRender, ClampsToTheStoredRange) {
  Phantom ph;
  ph.add(sphere(1, {0, 0, 0}, 10));
  ph.add(sphere(3, {0, 0, 5}, 2));
  const std::array<double, 4> values = {-50, 5000, 0, 9000};
  SliceGeometry g;
  g.row_direction = {1, 0, 0};
  g.column_direction = {0, 1, 0};
  g.rows = 1;
  g.columns = 1;
  std::array<std::uint16_t, 1> out{};
  for (auto [point, expected] :
       {std::pair{Vec3{0, 0, 0}, 4095}, std::pair{Vec3{0, 0, 5}, 4095}, std::pair{Vec3{30, 0, 0}, 0}}) {
    // g.position is left unset above and is assigned here, before each render.
    g.position = point;
    ph.render(g, values, 1.0, 0, kMaxStored, out);
    EXPECT_EQ(out[0], expected);
  }
}

}  // namespace
}  // namespace samples::test
