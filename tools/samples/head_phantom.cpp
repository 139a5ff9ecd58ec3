// A head phantom for the MRI sample: scalp, skull with diploe, folded cortex over white matter,
// deep grey nuclei, ventricles, brainstem and cerebellum, orbits, sinuses, face and neck, the
// venous sinuses and main arteries, and a right frontal ring-enhancing lesion with oedema and a
// few microbleeds, so that each sequence shows what it is for.
#include <array>
#include <cmath>
#include <numbers>

#include "phantoms.hpp"

namespace samples {
namespace {

using namespace head;

// Converts the degree angles used in add_vessels to radians.
constexpr double kDegree = std::numbers::pi / 180.0;

// Packs its five arguments, in order, into a TubeKey; each tube in this file gets two keys at
// different z.
TubeKey key(double z, double cx, double cy, double a, double b) { return {z, cx, cy, a, b}; }

// The fat and muscle tubes share the z range from -170 to -80, with muscle 6 mm smaller in each of
// the last two key values. The air tube sits at y -12 to -14, anterior of the tube centre at y 25,
// since +y is posterior.
void add_neck_and_face(Phantom& ph) {
  ph.add(tube(Fat, {key(-170, 0, 25, 56, 54), key(-80, 0, 22, 58, 58)}));
  ph.add(tube(Muscle, {key(-170, 0, 25, 50, 48), key(-80, 0, 22, 52, 52)}));
  ph.add(tube(Air, {key(-170, 0, -12, 9, 7), key(-84, 0, -14, 11, 8)}));
  // Adds five segments, with top at -78, -98, -118, -138 and -158. Each bone tube is 16 mm long,
  // and the marrow tube inside it is 1 mm shorter at each end and 1.5 mm smaller in both last key
  // values. This leaves 4 mm gaps between segments.
  for (double top = -78; top > -170; top -= 20) {
    ph.add(tube(Bone, {key(top - 16, 0, 16, 9, 8), key(top, 0, 16, 9, 8)}));
    ph.add(tube(Marrow, {key(top - 15, 0, 16, 7.5, 6.5), key(top - 1, 0, 16, 7.5, 6.5)}));
  }
}

// Adds the outer fat and muscle first, then the skull layers, and returns through intracranial the
// index that add gives the innermost ellipsoid.
void add_cranium(Phantom& ph, int& intracranial) {
  ph.add(ellipsoid(Fat, {0, 5, 12}, {78, 98, 100}));
  ph.add(ellipsoid(Fat, {0, -40, -40}, {62, 55, 55}));
  ph.add(ellipsoid(Muscle, {0, 10, -70}, {60, 75, 60}));
  // The side factor mirrors x, so each loop adds one copy at +x (the patient's left) and one at -x
  // (the right).
  for (double side : {-1.0, 1.0}) ph.add(ellipsoid(Muscle, {side * 66, -5, 8}, {9, 38, 34}));
  // Four concentric ellipsoids on the centre (0, 6, 16) shrink by 3, 2 and 2 mm per semi-axis:
  // bone, marrow, bone, then CSF.
  ph.add(ellipsoid(Bone, {0, 6, 16}, {70, 90, 88}));
  ph.add(ellipsoid(Marrow, {0, 6, 16}, {67, 87, 85}));
  ph.add(ellipsoid(Bone, {0, 6, 16}, {65, 85, 83}));
  intracranial = ph.add(ellipsoid(Csf, {0, 6, 16}, {63, 83, 81}));
}

void add_cerebrum(Phantom& ph, int intracranial, int& white_matter) {
  // The grey-matter shape is given to inside_of with the intracranial index, and its own index is
  // then given to inside_of for the white matter, so these two adds must stay in this order.
  const int grey = ph.add(
      inside_of(folded(ellipsoid(GreyMatter, {0, 6, 16}, {61, 81, 78}), 2.2, 0.32, {0.3, 1.1, 2.0}), intracranial));
  white_matter =
      ph.add(inside_of(folded(ellipsoid(WhiteMatter, {0, 6, 18}, {50, 70, 64}), 4.0, 0.30, {1.7, 0.4, 2.9}), grey));
  // Interhemispheric and Sylvian fissures.
  ph.add(inside_of(box(Csf, {0, 6, 70}, {1.0, 90, 38}), intracranial));
  for (double side : {-1.0, 1.0}) {
    ph.add(inside_of(capsule(Csf, {side * 38, -20, -2}, {side * 54, 20, 12}, 2.5, 2.5), grey));
  }
  // Deep grey nuclei: caudate heads, lentiform nuclei, thalami.
  for (double side : {-1.0, 1.0}) {
    ph.add(ellipsoid(DeepGrey, {side * 13, -16, 14}, {6, 11, 9}));
    // The extra argument changes sign with side, keeping the left and right copies mirror images.
    ph.add(ellipsoid(DeepGrey, {side * 24, -2, 4}, {6.5, 17, 10}, side * 10));
    ph.add(ellipsoid(DeepGrey, {side * 10, 14, 4}, {9, 14, 9}));
  }
  // Ventricular system.
  for (double side : {-1.0, 1.0}) {
    // The three chains per side share endpoints so the segments join. (side*12, 22, 22) ends the
    // first chain and starts the second, and (side*20, 42, 14) lies on the second and starts the
    // third.
    add_chain(ph, Csf, {{side * 6, -28, 16}, {side * 9, -5, 22}, {side * 12, 22, 22}}, 5, 4);
    add_chain(ph, Csf, {{side * 12, 22, 22}, {side * 20, 42, 14}, {side * 22, 55, 8}}, 4, 2.5);
    add_chain(ph, Csf, {{side * 20, 42, 14}, {side * 30, 20, -10}, {side * 30, -5, -18}}, 3, 2);
  }
  ph.add(box(Csf, {0, 8, 4}, {2, 13, 9}, 1.5));
}

void add_posterior_fossa(Phantom& ph, int intracranial) {
  // The fossa CSF ellipsoid is given to inside_of with the intracranial index, and its own index
  // is kept for the folded shapes below.
  const int fossa = ph.add(inside_of(ellipsoid(Csf, {0, 48, -40}, {55, 32, 24}), intracranial));
  for (double side : {-1.0, 1.0}) {
    // The middle component of the direction vector takes the side factor, so the two hemispheres
    // differ there rather than being plain mirror copies.
    ph.add(inside_of(folded(ellipsoid(GreyMatter, {side * 24, 50, -42}, {28, 26, 19}), 1.2, 0.8, {0.5, side, 0.2}),
                     fossa));
  }
  ph.add(inside_of(folded(ellipsoid(GreyMatter, {0, 48, -38}, {10, 24, 18}), 1.0, 0.9, {1.0, 0.0, 0.7}), fossa));
  for (double side : {-1.0, 1.0}) ph.add(ellipsoid(WhiteMatter, {side * 20, 46, -40}, {12, 10, 8}, side * 20));
  ph.add(ellipsoid(Csf, {0, 8, -30}, {12, 8, 18}));
  add_chain(ph, WhiteMatter, {{0, 18, -5}, {0, 28, -45}}, 11, 10);
  ph.add(ellipsoid(WhiteMatter, {0, 22, -30}, {15, 13, 14}));
  // These chains run down to z -170, the same lower end as the neck tubes.
  add_chain(ph, Csf, {{0, 36, -60}, {0, 38, -170}}, 8, 8);
  add_chain(ph, WhiteMatter, {{0, 30, -45}, {0, 36, -75}, {0, 38, -170}}, 8, 5);
  ph.add(ellipsoid(Csf, {0, 40, -38}, {6, 4, 7}));
  add_chain(ph, Csf, {{0, 22, -8}, {0, 36, -32}}, 1.5, 1.5);
}

void add_skull_base_and_face(Phantom& ph) {
  ph.add(ellipsoid(Bone, {0, -12, -54}, {18, 28, 11}));
  ph.add(ellipsoid(Air, {0, -20, -52}, {10, 9, 7}));
  for (double side : {-1.0, 1.0}) ph.add(ellipsoid(Bone, {side * 32, 20, -44}, {22, 8, 8}, side * 40));
  // Orbits: bony cone, fat, muscles, optic nerve, globe with lens.
  for (double side : {-1.0, 1.0}) {
    // The bony orbit and its fat share a centre, with the fat 2 mm smaller per semi-axis.
    ph.add(ellipsoid(Bone, {side * 30, -58, -26}, {19, 26, 18}));
    ph.add(ellipsoid(Fat, {side * 30, -58, -26}, {17, 24, 16}));
    for (double offset : {-9.0, 9.0}) {
      // Two muscle chains per orbit start 9 mm either side of the globe's x and converge on
      // (side*16, -34, -22).
      add_chain(ph, Muscle, {{side * 32 + offset, -62, -26}, {side * 16, -34, -22}}, 2.5, 2);
    }
    add_chain(ph, WhiteMatter, {{side * 32, -62, -26}, {side * 12, -25, -18}}, 2.5, 2.2);
    // A 12.8 mm sphere around the 12 mm vitreous sphere on the same centre leaves a 0.8 mm shell.
    // The lens sits 10.5 mm further anterior, at y -78.5.
    ph.add(sphere(Muscle, {side * 32, -68, -26}, 12.8));
    ph.add(sphere(Vitreous, {side * 32, -68, -26}, 12));
    ph.add(ellipsoid(Lens, {side * 32, -78.5, -26}, {4.5, 2, 4.5}));
  }
  // Nose, nasal cavity and septum, maxillary sinuses, hard palate, tongue and mandible.
  ph.add(ellipsoid(Muscle, {0, -94, -52}, {11, 14, 24}, 0, 15));
  ph.add(ellipsoid(Air, {0, -72, -54}, {11, 24, 16}));
  ph.add(box(Muscle, {0, -72, -54}, {1, 22, 14}));
  for (double side : {-1.0, 1.0}) {
    // Each bone ellipsoid and the air ellipsoid inside it share a centre, with the air 2 mm
    // smaller per semi-axis, so the bone forms a shell.
    ph.add(ellipsoid(Bone, {side * 30, -55, -60}, {16, 18, 15}));
    ph.add(ellipsoid(Air, {side * 30, -55, -60}, {14, 16, 13}));
  }
  ph.add(box(Bone, {0, -55, -80}, {28, 25, 3}, 1));
  ph.add(ellipsoid(Muscle, {0, -40, -97}, {28, 35, 18}));
  for (double side : {-1.0, 1.0}) {
    // The same four points drive a bone chain and a thinner marrow chain, with radii 6 and 3.
    const std::vector<Vec3> mandible = {
        {side * 50, 10, -80}, {side * 48, -30, -105}, {side * 30, -65, -110}, {0, -75, -112}};
    add_chain(ph, Bone, mandible, 6, 6);
    add_chain(ph, Marrow, mandible, 3, 3);
  }
}

// Where add_chain takes a last extra argument, it passes the intracranial or white-matter index;
// white_matter must already be set by add_cerebrum.
void add_vessels(Phantom& ph, int intracranial, int white_matter) {
  // Superior sagittal sinus along the inner table, down to the confluence.
  std::vector<Vec3> sagittal;
  // Eleven points at 17.5° steps from -50° to 125°, with radius 80 in y and 78 in z around (6,
  // 16). i = 0 gives y ≈ -55.3, z ≈ 66.1, and i = 10 gives y ≈ 71.5, z ≈ -28.7.
  for (int i = 0; i <= 10; ++i) {
    const double theta = (-50 + 17.5 * i) * kDegree;
    sagittal.push_back({0, 6 + 80 * std::sin(theta), 16 + 78 * std::cos(theta)});
  }
  add_chain(ph, Vein, sagittal, 3, 4.5, intracranial);
  // The last point, at 125°, is shared as the start of both lateral chains.
  const Vec3 confluence = sagittal.back();
  for (double side : {-1.0, 1.0}) {
    add_chain(ph, Vein,
              {confluence, {side * 35, 64, -33}, {side * 55, 40, -38}, {side * 48, 25, -55}, {side * 40, 20, -85}}, 4,
              4);
    add_chain(ph, Vein, {{side * 3, -8, 14}, {side * 3, 20, 16}, {0, 28, 20}}, 1.2, 1.4);
    // Cortical veins draining to the sagittal sinus.
    for (double y : {-40.0, 0.0, 40.0}) {
      // Three veins per side, at y -40, 0 and 40, each ending on the midline at z 92.
      add_chain(ph, Vein, {{side * 58, y, 30}, {side * 42, y + 6, 72}, {0, y + 10, 92}}, 1.2, 1.8, intracranial);
    }
  }
  add_chain(ph, Vein, {{0, 28, 20}, {0, 70, -26}}, 2.5, 2.5);
  // Medullary veins: fine radial veins through the white matter, seen on susceptibility imaging.
  for (int i = 0; i < 12; ++i) {
    const double a = (15 + 30 * i) * kDegree;
    const Vec3 from{12 * std::cos(a), 6 + 22 * std::sin(a), 26};
    const Vec3 to{42 * std::cos(a), 6 + 60 * std::sin(a), 40};
    add_chain(ph, Vein, {from, to}, 0.8, 0.6, white_matter);
  }
  // Internal carotid, middle, anterior and posterior cerebral arteries, vertebrobasilar system.
  for (double side : {-1.0, 1.0}) {
    // The arterial chains join at shared points. (side*14, -6, -18) ends this chain and starts the
    // next two. (0, 12, -50) ends each side's posterior chain and starts the midline chain after
    // the loop, and (0, 8, -18) ends that midline chain and starts the last chain in the loop.
    add_chain(ph, Artery, {{side * 18, -5, -90}, {side * 16, -8, -40}, {side * 14, -6, -18}}, 2.6, 2.4);
    add_chain(ph, Artery, {{side * 14, -6, -18}, {side * 30, -10, -14}, {side * 45, -5, -8}}, 1.9, 1.5);
    add_chain(ph, Artery, {{side * 14, -6, -18}, {side * 2, -28, -10}, {side * 2, -40, 20}, {side * 2, -10, 45}}, 1.5,
              1.2);
    add_chain(ph, Artery, {{side * 8, 30, -90}, {0, 12, -50}}, 2, 2);
    add_chain(ph, Artery, {{0, 8, -18}, {side * 20, 20, -18}, {side * 25, 50, -10}}, 1.5, 1.3);
  }
  add_chain(ph, Artery, {{0, 12, -50}, {0, 8, -18}}, 2.2, 2.2);
}

void add_pathology(Phantom& ph, int white_matter) {
  // The oedema is given to inside_of with the white-matter index. Its centre (-30, -36, 32) lies
  // at -x, the patient's right, and -y, anterior.
  ph.add(inside_of(folded(ellipsoid(Edema, {-30, -36, 32}, {20, 22, 17}), 3.0, 0.35, {0.9, 2.2, 0.1}), white_matter));
  ph.add(sphere(LesionRim, {-30, -36, 32}, 9.5));
  // The 6.5 mm core sits 1 mm off the rim sphere's centre in each axis, about 1.7 mm in all, so it
  // stays inside the 9.5 mm rim sphere with an uneven margin.
  ph.add(sphere(LesionCore, {-29, -35, 33}, 6.5));
  for (Vec3 c : {Vec3{22, 12, 42}, Vec3{-18, 30, 26}, Vec3{36, -20, 8}, Vec3{-8, 44, -38}, Vec3{12, -30, 50}}) {
    // Five spheres of radius 1.6 at fixed points.
    ph.add(sphere(Microbleed, c, 1.6));
  }
}

// The index variables start at -1 and are filled by add_cranium and add_cerebrum. Those two calls
// must therefore come before add_posterior_fossa, add_vessels and add_pathology use the indices.
Phantom build() {
  Phantom ph;
  add_neck_and_face(ph);
  int intracranial = -1, white_matter = -1;
  add_cranium(ph, intracranial);
  add_cerebrum(ph, intracranial, white_matter);
  add_posterior_fossa(ph, intracranial);
  add_skull_base_and_face(ph);
  add_vessels(ph, intracranial, white_matter);
  add_pathology(ph, white_matter);
  return ph;
}

using Table = std::array<double, Count>;

// Intensities per tissue, by contrast. T1: fat bright, fluid dark. T2: fluid bright. FLAIR: T2 with
// free fluid nulled. Diffusion: restricted tissue (abscess core) bright, ADC dark there. Post
// contrast: enhancing rim and venous sinuses bright. Susceptibility: veins, blood products and
// iron-rich nuclei dark.
Table make(std::initializer_list<std::pair<Tissue, double>> values) {
  // Value-initialised, so any tissue missing from the list keeps intensity 0.
  Table t{};
  // Indexes by each tissue's enumerator value.
  for (auto [tissue, value] : values) t[static_cast<std::size_t>(tissue)] = value;
  return t;
}

// Each table here lists the same 16 tissues. In this one Csf is 110 against 650 for WhiteMatter;
// in kT2 Csf rises to 1800.
const Table kT1 = make({{Fat, 950},
                        {Muscle, 380},
                        {Bone, 20},
                        {Marrow, 800},
                        {Csf, 110},
                        {GreyMatter, 480},
                        {WhiteMatter, 650},
                        {DeepGrey, 530},
                        {Vitreous, 90},
                        {Lens, 250},
                        {Vein, 180},
                        {Artery, 60},
                        {Edema, 380},
                        {LesionRim, 420},
                        {LesionCore, 200},
                        {Microbleed, 470}});
// Differs from kT1 mostly in Vein (180 to 900), Artery (60 to 250) and LesionRim (420 to 1100),
// with rises of 10 to 40 elsewhere.
const Table kT1Post = make({{Fat, 950},
                            {Muscle, 420},
                            {Bone, 20},
                            {Marrow, 800},
                            {Csf, 110},
                            {GreyMatter, 490},
                            {WhiteMatter, 660},
                            {DeepGrey, 540},
                            {Vitreous, 90},
                            {Lens, 250},
                            {Vein, 900},
                            {Artery, 250},
                            {Edema, 390},
                            {LesionRim, 1100},
                            {LesionCore, 220},
                            {Microbleed, 470}});
const Table kT2 = make({{Fat, 700},
                        {Muscle, 320},
                        {Bone, 25},
                        {Marrow, 550},
                        {Csf, 1800},
                        {GreyMatter, 950},
                        {WhiteMatter, 650},
                        {DeepGrey, 800},
                        {Vitreous, 1700},
                        {Lens, 300},
                        {Vein, 120},
                        {Artery, 40},
                        {Edema, 1500},
                        {LesionRim, 1200},
                        {LesionCore, 1650},
                        {Microbleed, 500}});
const Table kFlair = make({{Fat, 550},
                           {Muscle, 260},
                           {Bone, 15},
                           {Marrow, 450},
                           {Csf, 70},
                           {GreyMatter, 780},
                           {WhiteMatter, 560},
                           {DeepGrey, 680},
                           {Vitreous, 60},
                           {Lens, 200},
                           {Vein, 100},
                           {Artery, 40},
                           {Edema, 1300},
                           {LesionRim, 1000},
                           {LesionCore, 1350},
                           {Microbleed, 600}});
// LesionCore is 1400 here, while kAdc gives it 400, against 700 to 800 for brain tissue there.
const Table kDiffusion = make({{Fat, 30},
                               {Muscle, 90},
                               {Bone, 5},
                               {Marrow, 25},
                               {Csf, 40},
                               {GreyMatter, 380},
                               {WhiteMatter, 330},
                               {DeepGrey, 360},
                               {Vitreous, 35},
                               {Lens, 60},
                               {Vein, 20},
                               {Artery, 10},
                               {Edema, 550},
                               {LesionRim, 500},
                               {LesionCore, 1400},
                               {Microbleed, 200}});
// Fat, Bone, Marrow, Vein and Artery are 0; Csf and Vitreous are highest, at 3000 and 2900.
const Table kAdc = make({{Fat, 0},
                         {Muscle, 1400},
                         {Bone, 0},
                         {Marrow, 0},
                         {Csf, 3000},
                         {GreyMatter, 800},
                         {WhiteMatter, 700},
                         {DeepGrey, 750},
                         {Vitreous, 2900},
                         {Lens, 500},
                         {Vein, 0},
                         {Artery, 0},
                         {Edema, 1300},
                         {LesionRim, 900},
                         {LesionCore, 400},
                         {Microbleed, 800}});
// Microbleed (40) and Vein (60) are the darkest values after Bone (15), and DeepGrey drops to 380
// from 800 in kT2.
const Table kSusceptibility = make({{Fat, 650},
                                    {Muscle, 300},
                                    {Bone, 15},
                                    {Marrow, 500},
                                    {Csf, 850},
                                    {GreyMatter, 520},
                                    {WhiteMatter, 600},
                                    {DeepGrey, 380},
                                    {Vitreous, 800},
                                    {Lens, 250},
                                    {Vein, 60},
                                    {Artery, 700},
                                    {Edema, 650},
                                    {LesionRim, 450},
                                    {LesionCore, 700},
                                    {Microbleed, 40}});
// Values sit near kT1's, with Fat 800 against 950 and WhiteMatter 600 against 650.
const Table kLocalizer = make({{Fat, 800},
                               {Muscle, 330},
                               {Bone, 20},
                               {Marrow, 700},
                               {Csf, 120},
                               {GreyMatter, 450},
                               {WhiteMatter, 600},
                               {DeepGrey, 500},
                               {Vitreous, 100},
                               {Lens, 240},
                               {Vein, 150},
                               {Artery, 60},
                               {Edema, 380},
                               {LesionRim, 400},
                               {LesionCore, 200},
                               {Microbleed, 450}});

}  // namespace

// The span views a namespace-scope table, so it stays valid for the whole program.
std::span<const double> head::intensities(Contrast contrast) {
  switch (contrast) {
    case Contrast::Localizer:
      return kLocalizer;
    case Contrast::T1:
      return kT1;
    case Contrast::T1PostContrast:
      return kT1Post;
    case Contrast::T2:
      return kT2;
    case Contrast::Flair:
      return kFlair;
    case Contrast::Diffusion:
      return kDiffusion;
    case Contrast::Adc:
      return kAdc;
    case Contrast::Susceptibility:
      return kSusceptibility;
  }
  // Reached only for a value outside the listed enumerators.
  return kT1;
}

const Phantom& head_phantom() {
  // Built once, on the first call; C++ runs the initialisation of a function-local static once,
  // even when several threads call at the same time.
  static const Phantom phantom = build();
  return phantom;
}

}  // namespace samples
