// The rendering namespace (app.rendering, and the debug settings `__KORVALE_DEBUG__`): the page's own
// frame decoder, decode routing with the debug modes, and window/level with the drawing of frames.
// One module written in three files, joined in name order into the one script
// "js/app/rendering.js" when the page is packed.

const app = (global.KorvaleApp = global.KorvaleApp || {});
const dicom = app.dicom;
const utils = app.utils;

const isFiniteNumber = (value) => typeof value === 'number' && Number.isFinite(value);
