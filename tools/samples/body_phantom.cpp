// A chest and upper-abdomen phantom for the CT sample: body wall, lungs with vessels and airways,
// heart and great vessels, spine and ribs, liver, spleen, stomach, pancreas, kidneys, bowel, the
// top of the pelvis and the scanner table. Dimensions are those of an average adult.
#include <array>
#include <cmath>
#include <numbers>

#include "phantoms.hpp"

namespace samples {
namespace {

using namespace body;

constexpr double kDegree = std::numbers::pi / 180.0;

// The skin surface by height: an ellipse, widest over the lower chest, narrowest at the waist.
const std::vector<TubeKey> kSkin = {
    {-400, 0, 0, 168, 112}, {-330, 0, 0, 160, 110}, {-280, 0, 0, 150, 108}, {-200, 0, 0, 158, 114},
    {-80, 0, 2, 165, 112},  {-30, 0, 4, 158, 105},  {0, 0, 5, 150, 100},
};
constexpr double kFatDepth = 22;       // skin to muscle
constexpr double kVisceralDepth = 34;  // skin to the inside of the muscle wall

TubeKey skin_at(double z) {
  if (z <= kSkin.front().z) return kSkin.front();
  for (std::size_t i = 1; i < kSkin.size(); ++i) {
    if (z <= kSkin[i].z) {
      const TubeKey& a = kSkin[i - 1];
      const TubeKey& b = kSkin[i];
      const double t = (z - a.z) / (b.z - a.z);
      return {z, a.cx + (b.cx - a.cx) * t, a.cy + (b.cy - a.cy) * t, a.a + (b.a - a.a) * t, a.b + (b.b - a.b) * t};
    }
  }
  return kSkin.back();
}

// The vertebral column moves forward from the thoracic kyphosis into the lumbar lordosis and its
// bodies grow downwards.
double spine_y(double z) {
  if (z > -200) return 40;
  if (z > -300) return 40 - 15 * (-200 - z) / 100;
  return 25;
}
double vertebra_radius(double z) { return z > -200 ? 15 + 4 * (-z / 200) : 19 + 4 * std::min(1.0, (-200 - z) / 184); }

TubeKey key(double z, double cx, double cy, double a, double b) { return {z, cx, cy, a, b}; }

void add_table(Phantom& ph) {
  ph.add(box(TableShell, {0, 123, -200}, {230, 7, 260}, 2));
  ph.add(box(TableFoam, {0, 123, -200}, {227, 4.5, 260}, 1));
}

void add_spine(Phantom& ph) {
  double top = 5;
  while (top > -400) {
    const bool lumbar = top < -240;
    const double height = lumbar ? 27 : 22, disc = lumbar ? 8 : 5;
    const double mid = top - height / 2;
    const double y = spine_y(mid), r = vertebra_radius(mid);
    const double bottom = top - height;
    ph.add(tube(CorticalBone, {key(bottom, 0, y, 1.2 * r, r), key(top, 0, y, 1.2 * r, r)}));
    ph.add(tube(Cancellous,
                {key(bottom + 1.5, 0, y, 1.2 * r - 1.8, r - 1.8), key(top - 1.5, 0, y, 1.2 * r - 1.8, r - 1.8)}));
    ph.add(tube(Disc, {key(bottom - disc, 0, spine_y(bottom), 1.2 * r - 0.5, r - 0.5),
                       key(bottom, 0, y, 1.2 * r - 0.5, r - 0.5)}));
    // Neural arch around the canal, with the spinous and transverse processes.
    const double canal = y + r + 8;
    ph.add(tube(CorticalBone, {key(bottom + 2, 0, canal, 13, 12), key(top - 2, 0, canal, 13, 12)}));
    ph.add(capsule(CorticalBone, {0, canal + 9, mid}, {0, canal + 24, mid - 10}, 4.5, 3.5));
    for (double side : {-1.0, 1.0}) {
      ph.add(capsule(CorticalBone, {side * 10, canal - 2, mid}, {side * (lumbar ? 42 : 30), canal + 2, mid}, 4.5, 4));
    }
    top = bottom - disc;
  }
  // Canal and cord run the whole length, through the arches.
  std::vector<TubeKey> canal, cord;
  for (double z : {-400.0, -300.0, -200.0, 5.0}) {
    const double cy = spine_y(z) + vertebra_radius(z) + 8;
    canal.push_back(key(z, 0, cy, 8.5, 7.5));
    cord.push_back(key(z, 0, cy, z < -330 ? 3.0 : 5.0, z < -330 ? 2.5 : 4.0));
  }
  ph.add(tube(Csf, canal));
  ph.add(tube(Cord, cord));
}

// Ribs leave the transverse processes and follow the inside of the chest wall forwards and down;
// the upper seven reach the sternum through their cartilage, the lower ones end free.
void add_ribs_and_sternum(Phantom& ph, int body) {
  const double sternum_y = -66;
  ph.add(tube(CorticalBone, {key(-190, 0, sternum_y, 15, 7), key(-20, 0, sternum_y - 2, 15, 7)}));
  ph.add(tube(Cancellous, {key(-188, 0, sternum_y, 12, 4.5), key(-22, 0, sternum_y - 2, 12, 4.5)}));
  for (int k = 0; k < 10; ++k) {
    const double z0 = -12 - 27.0 * k;
    const double end_deg = k < 7 ? 140 - 4 * k : 118 - 8 * (k - 7);
    const double drop = 55 - 2 * k;
    for (double side : {-1.0, 1.0}) {
      std::vector<Vec3> points;
      const double r = vertebra_radius(z0);
      points.push_back({side * (1.2 * r + 6), spine_y(z0) + r + 6, z0});
      constexpr int kSteps = 12;
      for (int i = 0; i <= kSteps; ++i) {
        const double f = static_cast<double>(i) / kSteps;
        const double phi = (25 + (end_deg - 25) * f) * kDegree;
        const double z = z0 - drop * std::pow(f, 1.3);
        const TubeKey wall = skin_at(z);
        const double a = wall.a - kVisceralDepth + 4, b = wall.b - kVisceralDepth + 4;
        points.push_back({side * a * std::sin(phi), wall.cy + b * std::cos(phi), z});
      }
      add_chain(ph, CorticalBone, points, 4.5, 4.0, body);
      add_chain(ph, Cancellous, points, 2.5, 2.0, body);
      if (k < 7) {
        const Vec3 end = points.back();
        add_chain(ph, Cartilage, {end, {side * 40, sternum_y - 6, end.z - 6}, {side * 13, sternum_y, end.z - 8}}, 4.5,
                  4, body);
      }
    }
  }
}

void add_scapulae(Phantom& ph, int body) {
  for (double side : {-1.0, 1.0}) {
    ph.add(inside_of(ellipsoid(CorticalBone, {side * 92, 72, -80}, {48, 5.5, 62}, -side * 26), body));
    ph.add(inside_of(ellipsoid(Cancellous, {side * 92, 72, -80}, {44, 2.5, 58}, -side * 26), body));
  }
}

// One branch of a vessel tree and, below the given depth, its two children, turned either way
// about an axis across the branch. Deterministic: the turns depend only on the branch's place.
void add_vessel_tree(Phantom& ph, int container, Vec3 from, Vec3 direction, double radius, double length_mm, int depth,
                     int seed) {
  const Vec3 to = from + direction * length_mm;
  ph.add(inside_of(capsule(PulmonaryVessel, from, to, radius, radius * 0.8), container));
  if (depth <= 1) return;
  Vec3 across = cross(direction, std::abs(direction.z) < 0.9 ? Vec3{0, 0, 1} : Vec3{1, 0, 0});
  across = across * (1 / length(across));
  const Vec3 other = cross(direction, across);
  const double twist = 0.9 * std::sin(1.3 * seed + depth);
  const Vec3 axis = across * std::cos(twist) + other * std::sin(twist);
  for (double turn : {-0.55, 0.45}) {
    Vec3 child = direction * std::cos(turn) + axis * std::sin(turn);
    child = child * (1 / length(child));
    add_vessel_tree(ph, container, to, child, radius * 0.72, length_mm * 0.8, depth - 1, seed * 2 + (turn < 0 ? 1 : 2));
  }
}

void add_airways_and_lungs(Phantom& ph, int cavity) {
  const int right = ph.add(inside_of(ellipsoid(Lung, {-70, 5, -120}, {66, 95, 108}), cavity));
  const int left = ph.add(inside_of(ellipsoid(Lung, {72, 8, -122}, {64, 95, 108}), cavity));
  // Trachea and main bronchi.
  ph.add(capsule(Soft, {0, -15, 5}, {0, -12, -85}, 11.5, 11));
  ph.add(capsule(Air, {0, -15, 5}, {0, -12, -85}, 9, 8.5));
  for (double side : {-1.0, 1.0}) {
    const std::vector<Vec3> bronchus = {{0, -12, -85}, {side * 28, -6, -100}, {side * 50, 0, -112}};
    add_chain(ph, Soft, bronchus, 8.5, 6);
    add_chain(ph, Air, bronchus, 7, 4.5);
  }
  // Pulmonary vessels: a tree from each hilum, each branch splitting in two thinner ones.
  const std::array<Vec3, 9> directions = {{{1, 0, 0},
                                           {1, -0.7, 0.3},
                                           {1, 0.7, 0.2},
                                           {0.5, 0.2, 1},
                                           {0.5, 0.5, -1},
                                           {0.7, -0.6, -0.6},
                                           {0.4, 0.8, 0.6},
                                           {0.6, -0.6, 0.7},
                                           {0.3, 0.9, -0.5}}};
  for (double side : {-1.0, 1.0}) {
    const Vec3 hilum{side * 46, 4, -112};
    const int lung = side < 0 ? right : left;
    for (std::size_t i = 0; i < directions.size(); ++i) {
      Vec3 d{side * directions[i].x, directions[i].y, directions[i].z};
      add_vessel_tree(ph, lung, hilum, d * (1 / length(d)), 5.5, 24, 4, static_cast<int>(i));
    }
  }
}

void add_heart_and_vessels(Phantom& ph, int cavity) {
  ph.add(inside_of(ellipsoid(Fat, {15, -25, -140}, {60, 47, 53}, -35), cavity));
  ph.add(inside_of(ellipsoid(Myocardium, {15, -25, -140}, {55, 42, 48}, -35), cavity));
  ph.add(ellipsoid(Arterial, {32, -28, -147}, {27, 20, 30}, -35));
  ph.add(ellipsoid(RightHeart, {-5, -50, -138}, {30, 11, 28}, -35));
  ph.add(ellipsoid(RightHeart, {-30, -22, -150}, {19, 18, 22}));
  ph.add(ellipsoid(Arterial, {10, 6, -124}, {28, 14, 18}, 10));
  // Pulmonary trunk and arteries.
  add_chain(ph, RightHeart, {{0, -55, -125}, {4, -42, -95}}, 13, 13);
  add_chain(ph, RightHeart, {{4, -42, -95}, {-20, -20, -98}, {-42, -4, -104}}, 11, 9);
  add_chain(ph, RightHeart, {{4, -42, -95}, {24, -22, -96}, {42, 0, -100}}, 11, 9);
  // Aorta: root, ascending, arch, descending, abdominal, iliac arteries.
  add_chain(ph, Arterial, {{22, -25, -125}, {10, -32, -82}, {5, -25, -55}, {8, -5, -42}, {20, 14, -45}, {28, 18, -62}},
            15, 13);
  add_chain(ph, Arterial, {{28, 18, -62}, {27, 18, -190}, {15, -4, -240}, {12, -12, -330}}, 13, 10.5);
  for (double x : {56.0, -34.0}) add_chain(ph, Arterial, {{12, -12, -330}, {x, -4, -400}}, 7.5, 7);
  // Branches of the arch.
  add_chain(ph, Arterial, {{6, -14, -44}, {-12, -22, 5}}, 6, 5.5);
  add_chain(ph, Arterial, {{14, 2, -44}, {22, 2, 5}}, 5, 5);
  add_chain(ph, Arterial, {{22, 10, -46}, {40, 18, 5}}, 5, 5);
  // Superior vena cava and azygos; inferior vena cava up into the right atrium.
  add_chain(ph, Venous, {{-28, -24, 5}, {-27, -24, -110}, {-28, -22, -140}}, 10, 11);
  add_chain(ph, Venous, {{-10, 32, -200}, {-10, 30, -90}, {-22, -10, -80}}, 4, 4);
  add_chain(ph, Venous, {{-22, -8, -400}, {-22, -6, -260}, {-20, 0, -195}, {-22, -15, -160}}, 12, 13);
}

void add_upper_abdomen(Phantom& ph, int cavity) {
  // Liver with its veins, gallbladder.
  ph.add(inside_of(ellipsoid(Liver, {-58, -5, -228}, {92, 76, 70}, 20), cavity));
  ph.add(inside_of(ellipsoid(Liver, {5, -45, -212}, {50, 32, 34}), cavity));
  add_chain(ph, Venous, {{-20, 0, -192}, {-60, -15, -200}, {-95, -25, -212}}, 5.5, 3, cavity);
  add_chain(ph, Venous, {{-20, 0, -192}, {-35, -35, -200}, {-45, -60, -210}}, 5, 2.5, cavity);
  add_chain(ph, Venous, {{-20, 0, -192}, {0, -30, -196}, {15, -55, -205}}, 4.5, 2.5, cavity);
  add_chain(ph, Portal, {{-5, -14, -265}, {-35, -16, -238}, {-62, -6, -228}, {-92, 4, -232}}, 8, 4.5);
  add_chain(ph, Portal, {{-35, -16, -238}, {-25, -45, -226}, {-10, -62, -222}}, 5, 3);
  ph.add(ellipsoid(Bile, {-52, -62, -258}, {16, 15, 28}, 15));
  // Spleen, stomach with an air-fluid level (the patient lies supine, so air rises anteriorly).
  ph.add(inside_of(ellipsoid(Spleen, {94, 40, -218}, {30, 55, 50}, -35), cavity));
  ph.add(inside_of(ellipsoid(Soft, {50, -40, -205}, {52, 38, 45}, 25), cavity));
  ph.add(inside_of(ellipsoid(Fluid, {50, -40, -205}, {47, 33, 40}, 25), cavity));
  ph.add(inside_of(cut(ellipsoid(Air, {50, -40, -205}, {47, 33, 40}, 25), {0, 1, 0}, -50), cavity));
  // Pancreas with the splenic vein behind it; mesenteric vessels.
  add_chain(ph, Pancreas, {{-22, -22, -258}, {12, -28, -252}, {50, -10, -243}, {80, 12, -236}}, 12, 8);
  add_chain(ph, Portal, {{-5, -14, -265}, {20, -14, -252}, {52, 2, -243}, {82, 24, -236}}, 4.5, 4);
  add_chain(ph, Arterial, {{13, -18, -238}, {16, -40, -230}}, 4.5, 4);
  add_chain(ph, Arterial, {{12, -20, -258}, {10, -50, -335}}, 4.5, 3.5);
  add_chain(ph, Portal, {{-6, -22, -262}, {-12, -54, -335}}, 5.5, 4);
}

void add_kidneys(Phantom& ph, int cavity) {
  for (double side : {-1.0, 1.0}) {
    const Vec3 c{side * 72, 40, side < 0 ? -292.0 : -277.0};
    const double yaw = -side * 25;
    ph.add(inside_of(ellipsoid(KidneyCortex, c, {30, 24, 55}, yaw, 0, side * 10), cavity));
    ph.add(ellipsoid(KidneyMedulla, c, {22, 16, 46}, yaw, 0, side * 10));
    ph.add(ellipsoid(Fat, c - Vec3{side * 12, 4, 0}, {10, 9, 26}, yaw));
    const Vec3 hilum = c - Vec3{side * 30, 10, 0};
    add_chain(ph, Arterial, {{12, -10, c.z + 15}, hilum + Vec3{0, 6, 4}}, 3.5, 3);
    if (side < 0) {
      add_chain(ph, Venous, {{-22, -6, c.z + 5}, hilum}, 5, 4.5);
    } else {
      // The left renal vein crosses in front of the aorta.
      add_chain(ph, Venous, {{-20, -6, c.z + 10}, {12, -26, c.z + 10}, hilum}, 5, 4.5);
    }
  }
}

void add_bowel_and_pelvis(Phantom& ph, int body, int cavity) {
  for (double side : {-1.0, 1.0}) {
    ph.add(capsule(Muscle, {side * 35, 18, -248}, {side * 50, 16, -400}, 8, 24));
  }
  const std::vector<Vec3> colon_right = {{-100, -8, -400}, {-106, -4, -330}, {-100, -16, -286}, {-86, -44, -270}};
  const std::vector<Vec3> colon_transverse = {{-86, -44, -270}, {-40, -76, -286}, {30, -76, -284}, {84, -46, -264}};
  const std::vector<Vec3> colon_left = {{84, -46, -264}, {104, -8, -258}, {112, 6, -300}, {106, 10, -400}};
  for (const auto* segment : {&colon_right, &colon_transverse, &colon_left}) {
    add_chain(ph, BowelWall, *segment, 22, 19, cavity);
    add_chain(ph, Air, *segment, 19, 16, cavity);
  }
  // Small-bowel loops below the transverse colon, filled with fluid.
  for (int k = 0; k < 5; ++k) {
    std::vector<Vec3> loop;
    const double z = -306 - 17.0 * k;
    for (int i = 0; i <= 10; ++i) {
      const double x = (k % 2 == 0 ? -70 : 72) + (k % 2 == 0 ? 14.0 : -14.0) * i;
      loop.push_back({x, -42 + 22 * std::sin(0.06 * x + k), z + 6 * std::sin(0.9 * i + k)});
    }
    add_chain(ph, BowelWall, loop, 11, 11, cavity);
    add_chain(ph, Fluid, loop, 8.5, 8.5, cavity);
  }
  // Iliac wings sweep forwards and outwards from the sacroiliac joints.
  for (double side : {-1.0, 1.0}) {
    ph.add(inside_of(ellipsoid(CorticalBone, {side * 110, 45, -392}, {56, 6, 52}, side * -50), body));
    ph.add(inside_of(ellipsoid(Cancellous, {side * 110, 45, -392}, {52, 3.5, 49}, side * -50), body));
  }
}

Phantom build() {
  Phantom ph;
  add_table(ph);
  const int body = ph.add(tube(Soft, kSkin));
  ph.add(inset_tube(Fat, kSkin, 2));
  ph.add(inset_tube(Muscle, kSkin, kFatDepth));
  const int cavity = ph.add(inset_tube(Fat, kSkin, kVisceralDepth));
  for (double side : {-1.0, 1.0}) {
    ph.add(inside_of(tube(Muscle, {key(-400, side * 36, 80, 26, 17), key(0, side * 34, 84, 24, 16)}), body));
  }
  add_airways_and_lungs(ph, cavity);
  add_upper_abdomen(ph, cavity);
  add_kidneys(ph, cavity);
  add_bowel_and_pelvis(ph, body, cavity);
  add_heart_and_vessels(ph, cavity);
  // Oesophagus between the airway and the aorta.
  add_chain(ph, Soft, {{4, 10, 5}, {8, 12, -120}, {22, 4, -200}}, 8, 8);
  add_chain(ph, Air, {{4, 10, 5}, {8, 12, -120}, {22, 4, -200}}, 2, 2);
  add_spine(ph);
  add_ribs_and_sternum(ph, body);
  add_scapulae(ph, body);
  return ph;
}

constexpr std::array<double, Count> kHounsfield = [] {
  std::array<double, Count> hu{};
  hu[Air] = -1000;
  hu[Lung] = -860;
  hu[Fat] = -100;
  hu[Soft] = 40;
  hu[Muscle] = 55;
  hu[Myocardium] = 110;
  hu[Arterial] = 320;
  hu[RightHeart] = 260;
  hu[Venous] = 180;
  hu[Portal] = 200;
  hu[PulmonaryVessel] = 150;
  hu[Liver] = 115;
  hu[Spleen] = 125;
  hu[KidneyCortex] = 200;
  hu[KidneyMedulla] = 130;
  hu[Pancreas] = 100;
  hu[Bile] = 8;
  hu[Fluid] = 12;
  hu[BowelWall] = 70;
  hu[Cartilage] = 140;
  hu[CorticalBone] = 1150;
  hu[Cancellous] = 260;
  hu[Disc] = 85;
  hu[Csf] = 8;
  hu[Cord] = 35;
  hu[TableShell] = 250;
  hu[TableFoam] = -960;
  return hu;
}();

}  // namespace

std::span<const double> body::hounsfield_units() { return kHounsfield; }

const Phantom& body_phantom() {
  static const Phantom phantom = build();
  return phantom;
}

}  // namespace samples
