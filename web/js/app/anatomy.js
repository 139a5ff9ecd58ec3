// The Spine classifier of the library table: whether a study's own descriptions name the spine.
// Only the DICOM descriptions count; the user's notes never decide the class.
(function (global) {
  'use strict';
  const app = (global.KorvaleApp = global.KorvaleApp || {});

  // A whole word is bounded by the text's ends or by anything but a letter, digit or underscore,
  // so "c_spine" stays one word and is not read as the spine.
  const wordsPattern = (words) => new RegExp(`(?<![A-Za-z0-9_])(?:${words.join('|')})(?![A-Za-z0-9_])`);

  const SPINE = wordsPattern([
    'spine', 'spinal', 'vertebra', 'vertebrae', 'vertebral', 'scoliosis', 'myelogram', 'myelography', 'lumbar',
    'lumbosacral', 'sacral', 'sacrum', 'coccyx', 'coccygeal', '[ctl][-\\s]?spine', '(?:cervical|thoracic)\\s+spine',
  ]);
  const TORSO = wordsPattern(['chest', 'thorax', 'thoracic', 'abdomen', 'abdominal', 'pelvis', 'pelvic', 'neck']);
  const OTHER = wordsPattern([
    'hand', 'wrist', 'finger', 'thumb', 'elbow', 'forearm', 'humerus', 'shoulder', 'clavicle', 'scapula', 'knee',
    'patella', 'ankle', 'foot', 'toe', 'heel', 'calcaneus', 'femur', 'tibia', 'fibula', 'brain', 'head', 'skull',
    'orbit', 'sinus', 'mammogram', 'mammo', 'breast',
  ]);

  function seriesOf(study) {
    const series = study.series;
    if (!series || typeof series !== 'object') return [];
    return typeof series.values === 'function' ? Array.from(series.values()) : Object.values(series);
  }

  function classifySpine(study) {
    if (!study || typeof study !== 'object') return 'unknown';
    const parts = [study.studyDescription];
    for (const series of seriesOf(study)) parts.push(series && series.seriesDescription);
    const text = parts.filter((part) => typeof part === 'string' && part).join(' ').toLowerCase();
    if (SPINE.test(text)) return 'yes';
    if (TORSO.test(text)) return 'unknown';
    if (OTHER.test(text)) return 'no';
    return 'unknown';
  }

  app.anatomy = { classifySpine };
})(typeof window !== 'undefined' ? window : globalThis);
