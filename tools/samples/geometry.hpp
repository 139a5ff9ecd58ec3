#pragma once

#include <cmath>

namespace samples {

// A point or direction in patient coordinates (LPS, millimetres): +x towards the patient's left,
// +y posterior, +z superior.
struct Vec3 {
  double x = 0;
  double y = 0;
  double z = 0;
};

inline Vec3 operator+(Vec3 a, Vec3 b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
inline Vec3 operator-(Vec3 a, Vec3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
inline Vec3 operator*(Vec3 a, double s) { return {a.x * s, a.y * s, a.z * s}; }
inline double dot(Vec3 a, Vec3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
inline double length(Vec3 a) { return std::sqrt(dot(a, a)); }
inline Vec3 cross(Vec3 a, Vec3 b) { return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x}; }

// The plane of one image as DICOM describes it: Image Position (Patient) is the centre of the
// first transmitted pixel, Image Orientation (Patient) gives the directions of a row (increasing
// column index) and of a column (increasing row index), Pixel Spacing the distances between rows
// and between columns.
struct SliceGeometry {
  Vec3 position;
  Vec3 row_direction;
  Vec3 column_direction;
  double row_spacing = 1;     // between the centres of adjacent rows (first value of Pixel Spacing)
  double column_spacing = 1;  // between the centres of adjacent columns (second value)
  int rows = 0;
  int columns = 0;

  // The centre of pixel (row, column). The generator and the test both go through this one
  // function, so equal geometry gives bit-identical sample points.
  Vec3 pixel_center(int row, int column) const {
    return position + row_direction * (column_spacing * column) + column_direction * (row_spacing * row);
  }
  Vec3 normal() const { return cross(row_direction, column_direction); }
};

}  // namespace samples
