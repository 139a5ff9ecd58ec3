#pragma once

#include <span>

#include "phantom.hpp"

namespace samples {

// Tissues of the body phantom. Values are Hounsfield units of a contrast-enhanced (arterial to
// early portal phase) chest and abdomen CT.
namespace body {
enum Tissue : int {
  Air,
  Lung,
  Fat,
  Soft,
  Muscle,
  Myocardium,
  Arterial,
  RightHeart,
  Venous,
  Portal,
  PulmonaryVessel,
  Liver,
  Spleen,
  KidneyCortex,
  KidneyMedulla,
  Pancreas,
  Bile,
  Fluid,
  BowelWall,
  Cartilage,
  CorticalBone,
  Cancellous,
  Disc,
  Csf,
  Cord,
  TableShell,
  TableFoam,
  Count
};
std::span<const double> hounsfield_units();
}  // namespace body

// Tissues of the head phantom and their intensities per MR contrast (arbitrary scanner units;
// diffusion coefficient in 10^-6 mm^2/s for ADC).
namespace head {
enum Tissue : int {
  Air,
  Fat,
  Muscle,
  Bone,
  Marrow,
  Csf,
  GreyMatter,
  WhiteMatter,
  DeepGrey,
  Vitreous,
  Lens,
  Vein,
  Artery,
  Edema,
  LesionRim,
  LesionCore,
  Microbleed,
  Count
};
enum class Contrast { Localizer, T1, T1PostContrast, T2, Flair, Diffusion, Adc, Susceptibility };
std::span<const double> intensities(Contrast contrast);
}  // namespace head

// The phantoms, built once on first use (thread-safe) and immutable afterwards.
const Phantom& body_phantom();
const Phantom& head_phantom();

}  // namespace samples
