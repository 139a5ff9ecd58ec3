/*
 * Builds phantom solids and renders image planes from them by sampling each pixel centre. Each
 * builder fills a Shape with its kind, its geometry and a conservative axis-aligned bounding box.
 * cut, folded and inside_of modify a shape that is already built, and Phantom::add stores it,
 * trimming its bounds to those of its container. Shape::signed_distance returns an approximate
 * distance in millimetres, negative inside. render culls shapes by their bounds for the plane,
 * then for each row, then for each pixel, turns each distance into coverage over one edge width,
 * and composites tissues starting from the last shape added.
 */
#include "phantom.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace samples {
namespace {

// Multiplier from degrees to radians.
constexpr double kDegree = std::numbers::pi / 180.0;

// Row-major 3x3 matrix times vector; with a shape's rotation it maps a patient-space offset into
// the shape's own axes.
Vec3 rotate(const double (&m)[9], Vec3 v) {
  return {m[0] * v.x + m[1] * v.y + m[2] * v.z, m[3] * v.x + m[4] * v.y + m[5] * v.z,
          m[6] * v.x + m[7] * v.y + m[8] * v.z};
}

// Sets `m` to the rotation from patient axes into a frame turned by yaw (about z), then pitch
// (about the turned x) and roll (about the turned y).
void set_rotation(double (&m)[9], double yaw_deg, double pitch_deg, double roll_deg) {
  const double cy = std::cos(yaw_deg * kDegree), sy = std::sin(yaw_deg * kDegree);
  const double cp = std::cos(pitch_deg * kDegree), sp = std::sin(pitch_deg * kDegree);
  const double cr = std::cos(roll_deg * kDegree), sr = std::sin(roll_deg * kDegree);
  // Local-to-patient matrix Rz(yaw) * Rx(pitch) * Ry(roll); `m` holds its transpose.
  const double rz[9] = {cy, -sy, 0, sy, cy, 0, 0, 0, 1};
  const double rx[9] = {1, 0, 0, 0, cp, -sp, 0, sp, cp};
  const double ry[9] = {cr, 0, sr, 0, 1, 0, -sr, 0, cr};
  // zx is rz times rx, then full is zx times ry, each formed as a plain row-by-column product of
  // row-major arrays.
  double zx[9];
  double full[9];
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) {
      zx[i * 3 + j] = rz[i * 3] * rx[j] + rz[i * 3 + 1] * rx[3 + j] + rz[i * 3 + 2] * rx[6 + j];
    }
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) {
      full[i * 3 + j] = zx[i * 3] * ry[j] + zx[i * 3 + 1] * ry[3 + j] + zx[i * 3 + 2] * ry[6 + j];
    }
  // The transpose of a rotation is its inverse, so m maps patient offsets into local axes, which
  // is the direction rotate() expects.
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) m[i * 3 + j] = full[j * 3 + i];
}

// Support of a rotated box or ellipsoid along each patient axis.
Vec3 rotated_extent(const double (&m)[9], Vec3 half, bool ellipsoidal) {
  double out[3];
  // Column i of m gives how far each local half axis reaches along patient axis i. A box takes the
  // sum of the absolute reaches and an ellipsoid the root of their squares, and each is the exact
  // half size of its bounding box. For a box with half sizes (10, 5, h) yawed 90 degrees, the x
  // extent is |0*10| + |-1*5| + 0 = 5.
  for (int i = 0; i < 3; ++i) {
    const double a = m[i] * half.x, b = m[3 + i] * half.y, c = m[6 + i] * half.z;
    out[i] = ellipsoidal ? std::sqrt(a * a + b * b + c * c) : std::abs(a) + std::abs(b) + std::abs(c);
  }
  return {out[0], out[1], out[2]};
}

// Approximate distance to an ellipse or ellipsoid surface from the point q in its own frame. It is
// exact on the surface and good to a fraction of a millimetre within a pixel of it, which is all
// the edge blending needs.
double ellipsoid_distance(Vec3 q, Vec3 r) {
  // k0 is the normalised radius, which is 1 on the surface; dividing k0*(k0-1) by the gradient
  // length k1 scales it to millimetres. For a sphere of radius 10 and q = (15, 0, 0): k0 = 1.5, k1
  // = 0.15, distance 0.75 / 0.15 = 5.
  const double k0 = length({q.x / r.x, q.y / r.y, q.z / r.z});
  const double k1 = length({q.x / (r.x * r.x), q.y / (r.y * r.y), q.z / (r.z * r.z)});
  // k1 is zero only at the centre, whose depth is taken as the smallest semi-axis.
  if (k1 == 0) return -std::min({r.x, r.y, r.z});
  return k0 * (k0 - 1) / k1;
}

// Two-dimensional form of ellipsoid_distance, used for one tube cross-section with semi-axes a and
// b.
double ellipse_distance(double qx, double qy, double a, double b) {
  const double k0 = std::sqrt((qx / a) * (qx / a) + (qy / b) * (qy / b));
  const double k1 = std::sqrt((qx / (a * a)) * (qx / (a * a)) + (qy / (b * b)) * (qy / (b * b)));
  if (k1 == 0) return -std::min(a, b);
  return k0 * (k0 - 1) / k1;
}

// Combines an in-plane distance with a distance along the axis into the distance to a capped solid.
double capped(double d_plane, double d_axis) {
  // Inside both, the larger (shallower) of the two distances applies; outside, the positive parts
  // combine as a right triangle. With d_plane 3 and d_axis 4 the result is 5; with -2 and -5 it is
  // -2.
  const double outside_plane = std::max(d_plane, 0.0), outside_axis = std::max(d_axis, 0.0);
  return std::min(std::max(d_plane, d_axis), 0.0) +
         std::sqrt(outside_plane * outside_plane + outside_axis * outside_axis);
}

// Needs at least one key, sorted by increasing z as tube() leaves them.
double tube_distance(const std::vector<TubeKey>& keys, Vec3 p) {
  const TubeKey* lo = &keys.front();
  const TubeKey* hi = &keys.back();
  TubeKey at = *lo;
  // Beyond either end, the end cross-section is used unchanged, and the cap distance below
  // measures how far past that end p lies.
  if (p.z <= lo->z) {
    at = *lo;
  } else if (p.z >= hi->z) {
    at = *hi;
  } else {
    // The first key at or above p.z closes the bracket. The key before it lies strictly below p.z,
    // so k1.z - k0.z is never zero, even when z values repeat.
    for (std::size_t i = 1; i < keys.size(); ++i) {
      if (p.z <= keys[i].z) {
        const TubeKey& k0 = keys[i - 1];
        const TubeKey& k1 = keys[i];
        // Linear blend of centre and semi-axes: keys at z = 0 with a = 10 and at z = 10 with a =
        // 20 give a = 15 at p.z = 5.
        const double t = (p.z - k0.z) / (k1.z - k0.z);
        at = {p.z, k0.cx + (k1.cx - k0.cx) * t, k0.cy + (k1.cy - k0.cy) * t, k0.a + (k1.a - k0.a) * t,
              k0.b + (k1.b - k0.b) * t};
        break;
      }
    }
  }
  const double d_plane = ellipse_distance(p.x - at.cx, p.y - at.cy, at.a, at.b);
  // Positive only above the top key or below the bottom one; negative within the z range.
  const double d_axis = std::max(lo->z - p.z, p.z - hi->z);
  return capped(d_plane, d_axis);
}

// A smooth, non-repeating-looking folding field in [-1, 1].
double fold_field(Vec3 p, double f, Vec3 phase) {
  // Each term is a sine of one coordinate warped by a half-frequency sine of the next, so the
  // average of the three terms stays within [-1, 1].
  const double a = std::sin(f * p.x + phase.x + std::sin(0.5 * f * p.y));
  const double b = std::sin(f * p.y + phase.y + std::sin(0.5 * f * p.z));
  const double c = std::sin(f * p.z + phase.z + std::sin(0.5 * f * p.x));
  return (a + b + c) / 3.0;
}

// Point-in-box test with the box grown by margin on every side.
bool inside(const Bounds& b, Vec3 p, double margin) {
  return p.x >= b.min.x - margin && p.x <= b.max.x + margin && p.y >= b.min.y - margin && p.y <= b.max.y + margin &&
         p.z >= b.min.z - margin && p.z <= b.max.z + margin;
}

// Box overlap test that allows margin of slack on each axis.
bool overlaps(const Bounds& a, const Bounds& b, double margin) {
  return a.min.x <= b.max.x + margin && a.max.x >= b.min.x - margin && a.min.y <= b.max.y + margin &&
         a.max.y >= b.min.y - margin && a.min.z <= b.max.z + margin && a.max.z >= b.min.z - margin;
}

// Smallest box that holds all the points; the list must not be empty.
Bounds bounds_of(std::initializer_list<Vec3> points) {
  Bounds b{*points.begin(), *points.begin()};
  for (Vec3 p : points) {
    b.min = {std::min(b.min.x, p.x), std::min(b.min.y, p.y), std::min(b.min.z, p.z)};
    b.max = {std::max(b.max.x, p.x), std::max(b.max.y, p.y), std::max(b.max.z, p.z)};
  }
  return b;
}

}  // namespace

double Shape::signed_distance(Vec3 p) const {
  double d = 0;
  switch (kind) {
    case ShapeKind::Ellipsoid:
      d = ellipsoid_distance(rotate(rotation, p - center), extent);
      break;
    case ShapeKind::Capsule: {
      // Capsule: center and extent are its two ends. h is where p projects onto the segment,
      // clamped to the ends, and the radius is interpolated at that point.
      const Vec3 pa = p - center, ba = extent - center;
      const double h = std::clamp(dot(pa, ba) / dot(ba, ba), 0.0, 1.0);
      d = length(pa - ba * h) - (radius + (radius_end - radius) * h);
      break;
    }
    case ShapeKind::Tube:
      d = tube_distance(keys, p);
      break;
    case ShapeKind::Box: {
      // Rounded box: the box is shrunk by the rounding radius, measured as a sharp box, then
      // inflated back by the radius, which rounds its edges and corners.
      const Vec3 q = rotate(rotation, p - center);
      const Vec3 e{std::abs(q.x) - (extent.x - radius), std::abs(q.y) - (extent.y - radius),
                   std::abs(q.z) - (extent.z - radius)};
      const Vec3 outside{std::max(e.x, 0.0), std::max(e.y, 0.0), std::max(e.z, 0.0)};
      // Outside, only the positive excesses count; inside, the nearest face gives the negative
      // depth.
      d = length(outside) + std::min(std::max({e.x, e.y, e.z}), 0.0) - radius;
      break;
    }
  }
  // Folding moves the surface by up to fold_amplitude, which folded() also adds to the bounds.
  if (fold_amplitude != 0) d += fold_amplitude * fold_field(p, fold_frequency, fold_phase);
  // Intersection with the half-space dot(cut_normal, p) <= cut_offset: the larger of the two
  // distances wins.
  if (has_cut) d = std::max(d, dot(cut_normal, p) - cut_offset);
  return d;
}

int Phantom::add(Shape shape) {
  // A clipped shape cannot reach beyond its container, which keeps the bounds tests tight.
  if (shape.within >= 0) {
    // within must index a shape added earlier, so a container always precedes its contents; the
    // new bounds are the intersection of the two boxes.
    const Bounds& outer = shapes_[static_cast<std::size_t>(shape.within)].bounds;
    shape.bounds.min = {std::max(shape.bounds.min.x, outer.min.x), std::max(shape.bounds.min.y, outer.min.y),
                        std::max(shape.bounds.min.z, outer.min.z)};
    shape.bounds.max = {std::min(shape.bounds.max.x, outer.max.x), std::min(shape.bounds.max.y, outer.max.y),
                        std::min(shape.bounds.max.z, outer.max.z)};
  }
  shapes_.push_back(std::move(shape));
  // Indices count from 0 in insertion order, which is also the painting order.
  return static_cast<int>(shapes_.size()) - 1;
}

void Phantom::render(const SliceGeometry& g, std::span<const double> tissue_values, double edge_width,
                     double stored_offset, std::uint16_t max_stored, std::span<std::uint16_t> out) const {
  const int rows = g.rows, cols = g.columns;
  // The plane is a flat parallelogram, so the box around its four corner pixel centres encloses
  // every pixel centre.
  const Vec3 first = g.pixel_center(0, 0), last_col = g.pixel_center(0, cols - 1);
  const Vec3 last_row = g.pixel_center(rows - 1, 0), far = g.pixel_center(rows - 1, cols - 1);
  const Bounds plane = bounds_of({first, last_col, last_row, far});

  // Back to front: the last painted shape is looked at first, and a pixel that it covers fully is
  // finished without looking at the shapes below.
  std::vector<const Shape*> in_plane;
  // Coverage begins half an edge width outside a surface, so an edge_width margin keeps every
  // shape that can touch the plane.
  for (auto it = shapes_.rbegin(); it != shapes_.rend(); ++it) {
    if (overlaps(it->bounds, plane, edge_width)) in_plane.push_back(&*it);
  }
  std::vector<const Shape*> in_row;
  const double half = 0.5;
  for (int r = 0; r < rows; ++r) {
    // A row is a straight line of pixel centres bounded by its two end pixels; this second cull
    // keeps the per-pixel list short.
    const Bounds row = bounds_of({g.pixel_center(r, 0), g.pixel_center(r, cols - 1)});
    in_row.clear();
    for (const Shape* s : in_plane) {
      if (overlaps(s->bounds, row, edge_width)) in_row.push_back(s);
    }
    for (int c = 0; c < cols; ++c) {
      const Vec3 p = g.pixel_center(r, c);
      // remaining is the fraction of the pixel not yet covered by shapes painted later.
      double value = 0, remaining = 1;
      for (const Shape* s : in_row) {
        if (!inside(s->bounds, p, edge_width)) continue;
        double distance = s->signed_distance(p);
        // A contained shape is intersected with its container by taking the larger distance, which
        // clips it at the container's surface.
        if (s->within >= 0) {
          distance = std::max(distance, shapes_[static_cast<std::size_t>(s->within)].signed_distance(p));
        }
        // Coverage is 0.5 on the surface, 1 at half an edge width inside and 0 at half an edge
        // width outside. With edge_width 0.9375 and distance -0.2 it is 0.5 + 0.213 = 0.713.
        const double coverage = std::clamp(half - distance / edge_width, 0.0, 1.0);
        if (coverage <= 0) continue;
        // This shape takes its coverage of whatever is still visible, and the rest passes on to
        // shapes painted earlier.
        value += remaining * coverage * tissue_values[static_cast<std::size_t>(s->tissue)];
        remaining *= 1 - coverage;
        // A shape that covers the pixel fully hides everything painted before it.
        if (remaining <= 0) break;
      }
      // Any fraction left uncovered shows the background, tissue 0.
      value += remaining * tissue_values[0];
      // The offset is added before rounding and clamping: with an offset of 1024, a blended value
      // of 40.4 stores 1064.
      const long stored = std::lround(value + stored_offset);
      out[static_cast<std::size_t>(r) * static_cast<std::size_t>(cols) + static_cast<std::size_t>(c)] =
          static_cast<std::uint16_t>(std::clamp<long>(stored, 0, max_stored));
    }
  }
}

// The bounds use the rotated half sizes, so a turned ellipsoid stays enclosed.
Shape ellipsoid(int tissue, Vec3 center, Vec3 semi_axes, double yaw_deg, double pitch_deg, double roll_deg) {
  Shape s;
  s.kind = ShapeKind::Ellipsoid;
  s.tissue = tissue;
  s.center = center;
  s.extent = semi_axes;
  set_rotation(s.rotation, yaw_deg, pitch_deg, roll_deg);
  const Vec3 e = rotated_extent(s.rotation, semi_axes, true);
  s.bounds = {center - e, center + e};
  return s;
}

// A sphere is an unrotated ellipsoid with equal semi-axes.
Shape sphere(int tissue, Vec3 center, double radius) { return ellipsoid(tissue, center, {radius, radius, radius}); }

// center and extent hold the two ends; the bounds pad the box around the ends by the larger
// radius.
Shape capsule(int tissue, Vec3 from, Vec3 to, double radius_from, double radius_to) {
  Shape s;
  s.kind = ShapeKind::Capsule;
  s.tissue = tissue;
  s.center = from;
  s.extent = to;
  s.radius = radius_from;
  s.radius_end = radius_to;
  const double r = std::max(radius_from, radius_to);
  const Vec3 rr{r, r, r};
  const Bounds b = bounds_of({from, to});
  s.bounds = {b.min - rr, b.max + rr};
  return s;
}

// Boxes turn only about z. The rounding lies inside the given half sizes, so the bounds need no
// extra padding.
Shape box(int tissue, Vec3 center, Vec3 half_size, double rounding, double yaw_deg) {
  Shape s;
  s.kind = ShapeKind::Box;
  s.tissue = tissue;
  s.center = center;
  s.extent = half_size;
  s.radius = rounding;
  set_rotation(s.rotation, yaw_deg, 0, 0);
  const Vec3 e = rotated_extent(s.rotation, half_size, false);
  s.bounds = {center - e, center + e};
  return s;
}

Shape tube(int tissue, std::vector<TubeKey> keys) {
  Shape s;
  s.kind = ShapeKind::Tube;
  s.tissue = tissue;
  // The sort gives tube_distance the increasing-z order it relies on; keys must not be empty.
  std::sort(keys.begin(), keys.end(), [](const TubeKey& a, const TubeKey& b) { return a.z < b.z; });
  // The bounds span the first and last z and the widest x and y reach of any cross-section.
  // Interpolated sections between keys stay within these extremes because centre and semi-axes are
  // blended linearly.
  Bounds b{{keys[0].cx - keys[0].a, keys[0].cy - keys[0].b, keys.front().z},
           {keys[0].cx + keys[0].a, keys[0].cy + keys[0].b, keys.back().z}};
  for (const TubeKey& k : keys) {
    b.min.x = std::min(b.min.x, k.cx - k.a);
    b.max.x = std::max(b.max.x, k.cx + k.a);
    b.min.y = std::min(b.min.y, k.cy - k.b);
    b.max.y = std::max(b.max.y, k.cy + k.b);
  }
  s.keys = std::move(keys);
  s.bounds = b;
  return s;
}

// Each semi-axis shrinks by inset, which moves the section's surface inward by that amount along
// its x and y axes.
Shape inset_tube(int tissue, const std::vector<TubeKey>& keys, double inset) {
  std::vector<TubeKey> shrunk = keys;
  for (TubeKey& k : shrunk) {
    k.a -= inset;
    k.b -= inset;
  }
  return tube(tissue, std::move(shrunk));
}

// The bounds stay as they are: the cut only removes material, so they still enclose the shape.
Shape cut(Shape shape, Vec3 normal, double offset) {
  shape.has_cut = true;
  shape.cut_normal = normal;
  shape.cut_offset = offset;
  return shape;
}

Shape folded(Shape shape, double amplitude, double frequency, Vec3 phase) {
  shape.fold_amplitude = amplitude;
  shape.fold_frequency = frequency;
  shape.fold_phase = phase;
  // The folded surface moves out by at most amplitude, so the bounds grow by that much on every
  // side.
  const Vec3 grow{amplitude, amplitude, amplitude};
  shape.bounds = {shape.bounds.min - grow, shape.bounds.max + grow};
  return shape;
}

// Only records the container; the bounds are trimmed later, when the shape is passed to
// Phantom::add.
Shape inside_of(Shape shape, int container) {
  shape.within = container;
  return shape;
}

// Needs at least two points: n points give n - 1 capsules, each clipped to container unless it is
// -1.
void add_chain(Phantom& phantom, int tissue, const std::vector<Vec3>& points, double r0, double r1, int container) {
  const std::size_t segments = points.size() - 1;
  for (std::size_t i = 0; i < segments; ++i) {
    // The radius at each joint is linear in the segment index, so neighbouring capsules meet with
    // equal radii. With three points, r0 = 4 and r1 = 2, segment 0 runs from 4 to 3 and segment 1
    // from 3 to 2.
    const double t0 = static_cast<double>(i) / static_cast<double>(segments);
    const double t1 = static_cast<double>(i + 1) / static_cast<double>(segments);
    phantom.add(
        inside_of(capsule(tissue, points[i], points[i + 1], r0 + (r1 - r0) * t0, r0 + (r1 - r0) * t1), container));
  }
}

}  // namespace samples
