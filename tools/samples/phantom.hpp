#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "geometry.hpp"

namespace samples {

// An axis-aligned box in patient space, used to skip shapes far from a sample point.
struct Bounds {
  Vec3 min;
  Vec3 max;
};

// One cross-section of a `Tube`: at height z the tube is the ellipse centred on (cx, cy) with
// semi-axes a (along x) and b (along y).
struct TubeKey {
  double z;
  double cx;
  double cy;
  double a;
  double b;
};

enum class ShapeKind : std::uint8_t { Ellipsoid, Capsule, Tube, Box };

// One solid of a phantom, filled with one tissue. Shapes are painted in order: a later shape
// covers the ones before it where they overlap. Each shape answers an approximate signed distance
// (millimetres, negative inside), which the renderer turns into partial coverage over one pixel so
// that edges are smooth (partial-volume) instead of stair-stepped.
struct Shape {
  ShapeKind kind = ShapeKind::Ellipsoid;
  int tissue = 0;
  Vec3 center;            // Ellipsoid, Box: centre. Capsule: first end.
  Vec3 extent;            // Ellipsoid: semi-axes. Box: half sizes. Capsule: second end.
  double radius = 0;      // Capsule: radius at the first end; Box: corner rounding.
  double radius_end = 0;  // Capsule: radius at the second end.
  // Rotation from patient axes into the shape's own axes (row-major 3x3); identity by default.
  double rotation[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  std::vector<TubeKey> keys;  // Tube: cross-sections by increasing z.
  // Optional cut: only the part where dot(cut_normal, p) <= cut_offset is kept (an air-fluid level).
  bool has_cut = false;
  Vec3 cut_normal;
  double cut_offset = 0;
  // Optional surface folding (cortex, cerebellar folia): the distance is displaced by a smooth
  // periodic field of this amplitude and spatial frequency.
  double fold_amplitude = 0;
  double fold_frequency = 0;
  Vec3 fold_phase;
  // Optional container: the index of an earlier shape of the same phantom that clips this one
  // (lungs and organs stay inside the body wall), or -1.
  int within = -1;
  Bounds bounds;

  double signed_distance(Vec3 p) const;
};

// A phantom is an ordered list of shapes over a background tissue (index 0).
class Phantom {
 public:
  int add(Shape shape);  // returns the shape's index
  const std::vector<Shape>& shapes() const { return shapes_; }

  // Renders one image plane: each pixel centre is sampled and the tissue values are blended by
  // coverage, back to front. `tissue_values[t]` is the intensity of tissue t in this contrast;
  // `edge_width` is the width (mm) over which an edge blends, normally the pixel size.
  // The result is rounded, offset by `stored_offset` and clamped to [0, max_stored].
  void render(const SliceGeometry& geometry, std::span<const double> tissue_values, double edge_width,
              double stored_offset, std::uint16_t max_stored, std::span<std::uint16_t> out) const;

 private:
  std::vector<Shape> shapes_;
};

// Shape builders. Angles are in degrees.
Shape ellipsoid(int tissue, Vec3 center, Vec3 semi_axes, double yaw_deg = 0, double pitch_deg = 0, double roll_deg = 0);
Shape sphere(int tissue, Vec3 center, double radius);
Shape capsule(int tissue, Vec3 from, Vec3 to, double radius_from, double radius_to);
Shape box(int tissue, Vec3 center, Vec3 half_size, double rounding = 0, double yaw_deg = 0);
Shape tube(int tissue, std::vector<TubeKey> keys);
// A tube whose every cross-section is shrunk by `inset` millimetres (a layer below a surface).
Shape inset_tube(int tissue, const std::vector<TubeKey>& keys, double inset);

// The same shape with a cut or a folded surface.
Shape cut(Shape shape, Vec3 normal, double offset);
Shape folded(Shape shape, double amplitude, double frequency, Vec3 phase);
// The same shape clipped to the inside of shape `container` (an index returned by Phantom::add).
Shape inside_of(Shape shape, int container);

// Adds a chain of capsules through `points`, the radius going linearly from r0 to r1.
void add_chain(Phantom& phantom, int tissue, const std::vector<Vec3>& points, double r0, double r1, int container = -1);

}  // namespace samples
