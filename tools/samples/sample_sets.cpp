/*
 * Defines two sample sets, a contrast CT of chest and abdomen and a multi-series brain MR, as
 * study metadata plus the plane geometry of every slice, each set pointing at a shared phantom.
 * Slice planes come from stack(), which centres a run of parallel planes on a point. The sets are
 * built once into a function-local static vector, and lookups return pointers into it. UIDs are
 * derived from a fixed root and the set, series and instance numbers, so every run produces the
 * same identifiers. render_slice turns one slice into stored pixel values through the set's
 * phantom.
 */
#include "sample_sets.hpp"

#include <algorithm>
#include <cstdio>

namespace samples {

// Fixed root for every UID built below; each kind of UID appends its own number right after it.
const char* const kUidRoot = "2.25.92981598863477578536766593046592636402";

namespace {

constexpr Vec3 kRight{1, 0, 0};  // towards the patient's left (+x)
constexpr Vec3 kBack{0, 1, 0};   // posterior
constexpr Vec3 kDown{0, 0, -1};  // inferior

// A stack of parallel planes centred on `center`, `count` planes `spacing` apart along the normal
// of (row, column). Positions and spacings are chosen as short binary fractions, so that their
// decimal text in the files reads back as exactly the same numbers.
std::vector<SliceGeometry> stack(Vec3 center, Vec3 row, Vec3 column, int rows, int cols, double pixel, int count,
                                 double spacing, double along = 1) {
  // The stacking direction is the plane normal, reversed when along is -1.
  const Vec3 normal = cross(row, column) * along;
  std::vector<SliceGeometry> out;
  for (int i = 0; i < count; ++i) {
    // Plane i lies (i - (count - 1)/2) * spacing from center, so the stack is symmetric: three
    // planes 10 apart land at -10, 0 and +10.
    const Vec3 c = center + normal * ((i - (count - 1) / 2.0) * spacing);
    SliceGeometry g;
    // position is the centre of the first pixel, half the image width back along row and half its
    // height back along column; for 512 columns of 0.78125 mm that is 199.609375 mm.
    g.position = c - row * (pixel * (cols - 1) / 2.0) - column * (pixel * (rows - 1) / 2.0);
    g.row_direction = row;
    g.column_direction = column;
    g.row_spacing = pixel;
    g.column_spacing = pixel;
    g.rows = rows;
    g.columns = cols;
    out.push_back(g);
  }
  return out;
}

SampleSet make_ct() {
  SampleSet set;
  set.folder = "sample";
  set.index = 1;
  set.modality = "CT";
  // The DICOM CT Image Storage SOP class.
  set.sop_class_uid = "1.2.840.10008.5.1.4.1.1.2";
  set.patient_name = "PHANTOM^CT";
  set.patient_id = "QLR-PHANTOM-CT";
  set.patient_sex = "O";
  set.study_description = "CT Chest Abdomen with contrast (synthetic phantom)";
  set.study_date = "20240312";
  set.study_time = "101500";
  set.study_id = "1";
  set.accession_number = "QLRCT0001";
  set.body_part = "CHEST";
  set.contrast_agent = "IODINATED CONTRAST";
  set.phantom = &body_phantom();
  // render adds this offset to each blended Hounsfield value, so a stored value plus the rescale
  // intercept gives the Hounsfield value back.
  set.stored_offset = -kRescaleIntercept;

  SeriesSpec s;
  s.number = 2;
  s.description = "Axial 2.0 mm soft tissue";
  s.image_type = "ORIGINAL\\PRIMARY\\AXIAL";
  s.syntax = Syntax::ExplicitLittleEndian;
  // 188 slices, superior to inferior from z = -10 mm: instance 1 is the top of the chest.
  s.slices = stack({0, 0, -197}, kRight, kBack, 512, 512, 0.78125, 188, 2.0, -1);
  // The normal of (kRight, kBack) is +z and along = -1 flips it, so the slices step 2 mm
  // downwards. Centred on z = -197, they run from -10 to -384 over a 400 mm square field (512 x
  // 0.78125).
  s.slice_thickness = 2.0;
  s.window_center = 40;
  s.window_width = 400;
  s.window_explanation = "SOFT TISSUE";
  set.series.push_back(s);
  return set;
}

MrAcquisition acquisition(std::string sequence, std::string variant, std::string options, std::string type,
                          std::string name, double tr, double te, double ti, double flip, int train) {
  MrAcquisition a;
  a.scanning_sequence = std::move(sequence);
  a.sequence_variant = std::move(variant);
  a.scan_options = std::move(options);
  a.acquisition_type = std::move(type);
  a.sequence_name = std::move(name);
  a.repetition_time = tr;
  a.echo_time = te;
  a.inversion_time = ti;
  a.flip_angle = flip;
  a.echo_train_length = train;
  return a;
}

SeriesSpec mr_series(int number, std::string description, std::string image_type, Syntax syntax,
                     std::vector<SliceGeometry> slices, double thickness, double spacing, double center, double width,
                     head::Contrast contrast, MrAcquisition mr) {
  SeriesSpec s;
  s.number = number;
  s.description = std::move(description);
  s.image_type = std::move(image_type);
  s.syntax = syntax;
  s.slices = std::move(slices);
  s.slice_thickness = thickness;
  s.spacing_between_slices = spacing;
  s.window_center = center;
  s.window_width = width;
  s.contrast = contrast;
  s.mr = std::move(mr);
  return s;
}

SampleSet make_mri() {
  using head::Contrast;
  SampleSet set;
  set.folder = "sample-mri";
  set.index = 2;
  set.modality = "MR";
  // The DICOM MR Image Storage SOP class.
  set.sop_class_uid = "1.2.840.10008.5.1.4.1.1.4";
  set.patient_name = "PHANTOM^MRI";
  set.patient_id = "QLR-PHANTOM-MR";
  set.patient_sex = "O";
  set.study_description = "MRI Brain with and without contrast (synthetic phantom)";
  set.study_date = "20240319";
  set.study_time = "143000";
  set.study_id = "1";
  set.accession_number = "QLRMR0001";
  set.body_part = "HEAD";
  set.phantom = &head_phantom();

  // Three-plane localizer: three sagittal, three coronal, three axial images.
  std::vector<SliceGeometry> localizer = stack({2, 0, 0}, kBack, kDown, 256, 256, 1.09375, 3, 10);
  // The sagittal planes above lie at x = 12, 2 and -8 because their normal is -x. These coronal
  // planes lie at y = -10, 0 and 10, each 280 mm square.
  for (const auto& g : stack({0, 0, 0}, kRight, kDown, 256, 256, 1.09375, 3, 10)) localizer.push_back(g);
  // The axial normal is +z, so these planes lie at z = 0, 10 and 20.
  for (const auto& g : stack({0, 0, 10}, kRight, kBack, 256, 256, 1.09375, 3, 10)) localizer.push_back(g);

  // Shared by the T2, FLAIR, DWI and ADC series: 30 planes 5 mm apart span z from -60 to 85, so
  // all of them cover the same slab.
  const Vec3 axial_center{0, 0, 12.5};
  const auto ele = Syntax::ExplicitLittleEndian;
  // After the geometry come thickness, spacing, window centre and width, the contrast, and then
  // the sequence, variant, options, type, name, TR, TE, TI, flip angle and echo train length.
  set.series.push_back(mr_series(1, "Localizer 3-plane", "ORIGINAL\\PRIMARY\\LOCALIZER", ele, localizer, 8, 10, 450,
                                 900, Contrast::Localizer,
                                 acquisition("GR", "SP", "", "2D", "LOC_GRE", 8.6, 4, 0, 20, 1)));
  set.series.push_back(mr_series(2, "Sag T1 SE", "ORIGINAL\\PRIMARY\\M\\ND", ele,
                                 stack({0, 0, 0}, kBack, kDown, 256, 256, 0.9375, 24, 5), 4, 5, 500, 1000, Contrast::T1,
                                 acquisition("SE", "NONE", "", "2D", "T1_SE", 500, 10, 0, 90, 1)));
  // Stored with JPEG Lossless; the other series use explicit little endian, except the coronal
  // post-contrast series.
  set.series.push_back(mr_series(3, "Ax T2 TSE", "ORIGINAL\\PRIMARY\\M\\ND", Syntax::JpegLossless,
                                 stack(axial_center, kRight, kBack, 256, 256, 0.9375, 30, 5), 4, 5, 900, 1800,
                                 Contrast::T2, acquisition("SE", "SK", "", "2D", "T2_TSE", 4000, 100, 0, 150, 12)));
  // FLAIR has 224 columns against 256 rows, a 210 mm by 240 mm field at 0.9375 mm.
  set.series.push_back(mr_series(
      4, "Ax FLAIR", "ORIGINAL\\PRIMARY\\M\\ND", ele, stack(axial_center, kRight, kBack, 256, 224, 0.9375, 30, 5), 4, 5,
      650, 1300, Contrast::Flair, acquisition("SE\\IR", "SK\\SP", "IR", "2D", "FLAIR", 9000, 120, 2500, 150, 16)));
  // One acquisition shared by the DWI and ADC series; 128 pixels of 1.875 mm match the 240 mm
  // field of the 256-pixel series.
  MrAcquisition dwi = acquisition("EP", "SK\\SP", "FS", "2D", "DWI_EPI", 5000, 80, 0, 90, 1);
  dwi.b_value = 1000;
  set.series.push_back(mr_series(5, "Ax DWI b1000", "ORIGINAL\\PRIMARY\\DIFFUSION\\TRACEW", ele,
                                 stack(axial_center, kRight, kBack, 128, 128, 1.875, 30, 5), 4, 5, 600, 1200,
                                 Contrast::Diffusion, dwi));
  // Same geometry and acquisition as the DWI series; only the contrast table and the derived image
  // type differ.
  set.series.push_back(mr_series(6, "Ax ADC", "DERIVED\\PRIMARY\\DIFFUSION\\ADC", ele,
                                 stack(axial_center, kRight, kBack, 128, 128, 1.875, 30, 5), 4, 5, 1500, 3000,
                                 Contrast::Adc, dwi));
  MrAcquisition post = acquisition("SE", "NONE", "", "2D", "T1_SE_POST", 550, 10, 0, 90, 1);
  post.contrast_given = true;
  // Stored as JPEG 2000 lossless; 40 coronal planes 4.5 mm apart cover y from -87.75 to 87.75.
  set.series.push_back(mr_series(7, "Cor T1 SE post contrast", "ORIGINAL\\PRIMARY\\M\\ND", Syntax::Jpeg2000Lossless,
                                 stack({0, 0, 0}, kRight, kDown, 256, 256, 0.9375, 40, 4.5), 4.5, 4.5, 550, 1100,
                                 Contrast::T1PostContrast, post));
  MrAcquisition swi = acquisition("GR", "SP", "", "3D", "SWI", 28, 20, 0, 15, 1);
  swi.contrast_given = true;
  // 48 planes 2 mm apart centred on z = 25 span z from -22 to 72.
  set.series.push_back(mr_series(8, "Ax SWI", "ORIGINAL\\PRIMARY\\M\\SWI", ele,
                                 stack({0, 0, 25}, kRight, kBack, 256, 256, 0.9375, 48, 2), 2, 2, 450, 900,
                                 Contrast::Susceptibility, swi));
  set.contrast_agent = "GADOLINIUM";
  return set;
}

}  // namespace

// DICOM transfer syntax UIDs for explicit VR little endian, JPEG lossless with first-order
// prediction, and JPEG 2000 lossless only.
const char* transfer_syntax_uid(Syntax syntax) {
  switch (syntax) {
    case Syntax::ExplicitLittleEndian:
      return "1.2.840.10008.1.2.1";
    case Syntax::JpegLossless:
      return "1.2.840.10008.1.2.4.70";
    case Syntax::Jpeg2000Lossless:
      return "1.2.840.10008.1.2.4.90";
  }
  // Reached only for a value outside the enumerators.
  return "";
}

// UIDs take the form root.kind.set, then series and instance where they apply, with kind 1 for
// study, 2 for series, 3 for instance and 4 for frame of reference; set 1, series 2, instance 5
// gives an instance UID ending in .3.1.2.5.
std::string SampleSet::study_uid() const { return std::string(kUidRoot) + ".1." + std::to_string(index); }

std::string SampleSet::frame_of_reference_uid() const { return std::string(kUidRoot) + ".4." + std::to_string(index); }

std::string SampleSet::series_uid(const SeriesSpec& s) const {
  return std::string(kUidRoot) + ".2." + std::to_string(index) + "." + std::to_string(s.number);
}

std::string SampleSet::sop_instance_uid(const SeriesSpec& s, int instance_number) const {
  return std::string(kUidRoot) + ".3." + std::to_string(index) + "." + std::to_string(s.number) + "." +
         std::to_string(instance_number);
}

// One file per slice, summed over all series.
std::size_t SampleSet::file_count() const {
  std::size_t n = 0;
  for (const auto& s : series) n += s.slices.size();
  return n;
}

const std::vector<SampleSet>& sample_sets() {
  // Built on the first call only and then shared; references and pointers into it stay valid for
  // the rest of the program.
  static const std::vector<SampleSet> sets = {make_ct(), make_mri()};
  return sets;
}

// Linear search by folder name; returns nullptr when none matches.
const SampleSet* find_sample_set(const std::string& folder) {
  for (const auto& set : sample_sets()) {
    if (set.folder == folder) return &set;
  }
  return nullptr;
}

std::string sample_file_name(std::size_t n) {
  char name[32];
  // Zero-padded to five digits, so 7 becomes 00007.dcm; larger numbers just take more digits.
  std::snprintf(name, sizeof name, "%05zu.dcm", n);
  return name;
}

std::vector<std::uint16_t> render_slice(const SampleSet& set, const SeriesSpec& series, const SliceGeometry& geometry) {
  // CT sets use the Hounsfield table; any other modality uses the head table for the series'
  // contrast.
  const std::span<const double> values =
      set.modality == "CT" ? body::hounsfield_units() : head::intensities(series.contrast);
  std::vector<std::uint16_t> pixels(static_cast<std::size_t>(geometry.rows) *
                                    static_cast<std::size_t>(geometry.columns));
  // Edges blend over the finer of the two pixel spacings.
  const double edge = std::min(geometry.row_spacing, geometry.column_spacing);
  // Fills the pixels row by row, clamped to [0, kMaxStored].
  set.phantom->render(geometry, values, edge, set.stored_offset, kMaxStored, pixels);
  return pixels;
}

}  // namespace samples
