// Window/level and drawing: the choice of each frame's default window, the finishing step that
// marks blank frames and gives an automatic window to modalities without standard units, the
// linear mapping of samples to grey levels or colours on the image canvas, the carried user window
// and the failure card.

const AUTO_WL_MODALITIES = new Set(['MR', 'PT', 'NM', 'DX', 'CR', 'MG', 'XA', 'RF']);
const INCOMPATIBLE_WINDOW_WIDTH_RATIO = 4;
const SAMPLE_STEP = 10;
const BLANK_THRESHOLD = 1;
const AUTO_WIDTH_FACTOR = 0.9;
const MAX_DIAGNOSTIC_LINES = 5;
const CARD_SIZE = 512;
// A lookup table per sample value pays off once a frame has more samples than the table has
// entries; 16-bit tables are kept while the window and rescale stay the same.
const MAX_LUT_ENTRIES = 65536;
// A frame of more pixels than this is mapped a band of whole rows at a time, each band in a task of
// its own, so that input and drawing go on between them: mapping 8192 x 8192 samples at once held
// the page's thread for hundreds of milliseconds. A band of this many pixels takes a few.
const PIXELS_PER_BAND = 1 << 20;

let renderImageData = null;
let greyTable = null;
// The newest drawing asked for on the image canvas: a banded mapping of an older one stops at its
// next band and never reaches the canvas.
let drawRequest = 0;

function hasWindowLevel(window) {
  return Boolean(window) && isFiniteNumber(window.center) && isFiniteNumber(window.width) && window.width > 0;
}

function getOptionalNumber(dataSet, tag) {
  const text = utils.getString(dataSet, tag).trim();
  if (!text) return null;
  const first = text.split('\\')[0].trim();
  if (!first) return null;
  const value = Number(first);
  return Number.isFinite(value) ? value : null;
}

function isPlaceholderWindowLevel(windowCenter, windowWidth, bitsStored, pixelRepresentation = 0,
  rescaleSlope = 1, rescaleIntercept = 0) {
  if (rescaleSlope !== 1 || rescaleIntercept !== 0) return false;
  if (!Number.isInteger(bitsStored) || bitsStored < 1 || bitsStored > 32) return false;
  if (!isFiniteNumber(windowCenter) || !isFiniteNumber(windowWidth)) return false;
  const range = 2 ** bitsStored;
  const smallest = pixelRepresentation === 1 ? -range / 2 : 0;
  const largest = pixelRepresentation === 1 ? range / 2 - 1 : range - 1;
  return windowWidth >= range - 1
    && windowCenter - windowWidth / 2 <= smallest + 1
    && windowCenter + windowWidth / 2 >= largest - 1;
}

// A pair counts only with a finite centre and a width above 0: a zero or negative width would
// draw the frame as a hard threshold, so the next rule down decides instead.
function windowPair(center, width) {
  return isFiniteNumber(center) && isFiniteNumber(width) && width > 0 ? { center, width } : null;
}

function resolveWindowLevel(dataSet, modality, preferredWindowCenter = null, preferredWindowWidth = null,
  bitsStored = null, pixelRepresentation = 0, rescaleSlope = 1, rescaleIntercept = 0) {
  let preferred = windowPair(preferredWindowCenter, preferredWindowWidth);
  let stored = windowPair(getOptionalNumber(dataSet, 'x00281050'), getOptionalNumber(dataSet, 'x00281051'));
  const echoes = Boolean(preferred && stored && preferred.center === stored.center && preferred.width === stored.width);
  if (stored && (!preferred || echoes)
    && isPlaceholderWindowLevel(stored.center, stored.width, bitsStored, pixelRepresentation, rescaleSlope, rescaleIntercept)) {
    stored = null;
    if (echoes) preferred = null;
  }
  const chosen = preferred || stored;
  if (chosen) return { windowCenter: chosen.center, windowWidth: chosen.width, hasWindowLevel: true };
  const defaults = dicom.getModalityDefaults(modality);
  return { windowCenter: defaults.windowCenter, windowWidth: defaults.windowWidth, hasWindowLevel: false };
}

function spreadReaches(pixelData, slope, intercept, step) {
  let min = Infinity;
  let max = -Infinity;
  for (let i = 0; i < pixelData.length; i += step) {
    const value = pixelData[i] * slope + intercept;
    if (value < min) min = value;
    if (value > max) max = value;
    if (max - min >= BLANK_THRESHOLD) return true;
  }
  return false;
}

// The sampled look settles almost every frame at once; a frame it calls blank is confirmed over
// every sample, so a small bright region between the sampled positions is never hidden.
function isBlankSlice(pixelData, rescaleSlope = 1, rescaleIntercept = 0) {
  if (!pixelData || pixelData.length === 0) return true;
  if (spreadReaches(pixelData, rescaleSlope, rescaleIntercept, SAMPLE_STEP)) return false;
  return !spreadReaches(pixelData, rescaleSlope, rescaleIntercept, 1);
}

function calculateAutoWindowLevel(pixelData, rescaleSlope = 1, rescaleIntercept = 0) {
  let min = Infinity;
  let max = -Infinity;
  let sum = 0;
  let count = 0;
  for (let i = 0; i < pixelData.length; i += SAMPLE_STEP) {
    const value = pixelData[i] * rescaleSlope + rescaleIntercept;
    if (value < min) min = value;
    if (value > max) max = value;
    sum += value;
    count += 1;
  }
  if (count === 0) return { windowCenter: 0, windowWidth: 1 };
  return {
    windowCenter: Math.round(sum / count),
    windowWidth: Math.round(Math.max((max - min) * AUTO_WIDTH_FACTOR, 1)),
  };
}

function finalizeDecodedImage(decoded, hasWindow) {
  if (!decoded || decoded.error) return decoded;
  const slope = isFiniteNumber(decoded.rescaleSlope) ? decoded.rescaleSlope : 1;
  const intercept = isFiniteNumber(decoded.rescaleIntercept) ? decoded.rescaleIntercept : 0;
  if (decoded.samplesPerPixel === 1 && isBlankSlice(decoded.pixelData, slope, intercept)) {
    console.log('Detected blank slice (all pixels same value)');
    decoded.isBlank = true;
    return decoded;
  }
  if (!hasWindow && decoded.samplesPerPixel === 1 && AUTO_WL_MODALITIES.has(decoded.modality)) {
    const auto = calculateAutoWindowLevel(decoded.pixelData, slope, intercept);
    decoded.windowCenter = auto.windowCenter;
    decoded.windowWidth = auto.windowWidth;
    console.log(`Auto window/level for ${decoded.modality}: C=${auto.windowCenter} W=${auto.windowWidth}`);
  }
  decoded.isBlank = false;
  return decoded;
}

function dom() {
  return app.dom || {};
}

// What is drawn over a frame (the measurements, the calibration note) belongs to the tools; the
// viewer hands their hooks over as it loads (`drawOverWith`). Until then a frame is drawn alone.
let overlay = { noteFrameShown() {}, updateCalibrationWarning() {}, drawMeasurements() {} };

function drawOverWith(hooks) {
  overlay = hooks;
}

const callTools = (name) => overlay[name]();

function resizeCanvas(canvas, width, height) {
  if (canvas.width !== width || canvas.height !== height) {
    canvas.width = width;
    canvas.height = height;
    if (renderImageData && (renderImageData.width !== width || renderImageData.height !== height)) {
      keepRenderImageData(null);
    }
  }
}

// Whatever is drawn next on the image canvas replaces what a banded mapping still works on.
function supersedeDrawing() {
  drawRequest += 1;
  return drawRequest;
}

// The drawing's buffer is as large as four bytes a pixel of the frame drawn, and counts against
// the decoded-frame cache's bytes.
function keepRenderImageData(imageData) {
  renderImageData = imageData;
  const cache = app.state && app.state.sliceCache;
  if (cache && cache.setHeldBytes) cache.setHeldBytes(imageData ? imageData.data.byteLength : 0);
}

function getReusableRenderImageData(width, height) {
  const { ctx } = dom();
  if (renderImageData && renderImageData.width === width && renderImageData.height === height) return renderImageData;
  keepRenderImageData(null);
  keepRenderImageData(ctx.createImageData(width, height));
  return renderImageData;
}

// Nothing on the image canvas: what a new series or study shows until its first frame is drawn.
// The canvas keeps its size, so the first frame of the same size reuses its buffer.
function clearImageCanvas() {
  supersedeDrawing();
  const { canvas, ctx } = dom();
  if (!canvas || !ctx) return;
  ctx.clearRect(0, 0, canvas.width, canvas.height);
}

function displayBlankSlice(rows, cols) {
  supersedeDrawing();
  const { canvas, ctx } = dom();
  if (!canvas || !ctx) return;
  resizeCanvas(canvas, cols, rows);
  ctx.fillStyle = '#000';
  ctx.fillRect(0, 0, cols, rows);
}

function shouldResetWindowLevelOverride(override, anchor, base) {
  if (!hasWindowLevel(override) || !hasWindowLevel(anchor)) return false;
  const a = anchor.width;
  const b = base ? base.width : NaN;
  if (!isFiniteNumber(a) || a <= 0 || !isFiniteNumber(b) || b <= 0) return false;
  if (Math.max(a, b) / Math.min(a, b) > INCOMPATIBLE_WINDOW_WIDTH_RATIO) return true;
  return isFiniteNumber(anchor.center) && isFiniteNumber(base.center)
    && Math.abs(anchor.center - base.center) > Math.max(a, b);
}

const LITTLE_ENDIAN = new Uint8Array(new Uint32Array([1]).buffer)[0] === 1;
function packGrey(grey) {
  return LITTLE_ENDIAN ? (0xff000000 | (grey << 16) | (grey << 8) | grey) >>> 0
    : ((grey << 24) | (grey << 16) | (grey << 8) | 0xff) >>> 0;
}

// Division before the multiplication, as the mapping is defined: a precomputed 255 / width would
// round the window's midpoint (127.5) down instead of up.
function greyLevel(sample, slope, intercept, low, high, divisor, invert) {
  let value = sample * slope + intercept;
  if (value < low) value = low;
  else if (value > high) value = high;
  let grey = Math.round(((value - low) / divisor) * 255);
  if (grey < 0) grey = 0;
  else if (grey > 255) grey = 255;
  return invert ? 255 - grey : grey;
}

// Offset and size of the sample-value table for 8- and 16-bit integer samples.
function tableRange(pixelData) {
  if (pixelData instanceof Uint8Array || pixelData instanceof Uint8ClampedArray) return { offset: 0, size: 256 };
  if (pixelData instanceof Int8Array) return { offset: 128, size: 256 };
  if (pixelData instanceof Uint16Array) return { offset: 0, size: 65536 };
  if (pixelData instanceof Int16Array) return { offset: 32768, size: 65536 };
  return null;
}

function getGreyTable(range, key, build) {
  if (greyTable && greyTable.key === key) return greyTable.values;
  const values = new Uint32Array(range.size);
  for (let i = 0; i < range.size; i += 1) values[i] = build(i - range.offset);
  greyTable = { key, values };
  return values;
}

// Maps the frame's pixels [from, to) to grey levels in `out32`; the answer maps one range a call.
function greyMapper(decoded, out32, center, width) {
  const pixels = decoded.pixelData;
  const count = Math.min(pixels.length, out32.length);
  const invert = decoded.photometricInterpretation === 'MONOCHROME1';
  const end = (to) => Math.min(to, count);
  if (decoded.skipWindowLevel) {
    return (from, to) => {
      for (let i = from, last = end(to); i < last; i += 1) {
        let grey = Math.round(pixels[i]);
        if (grey < 0) grey = 0;
        else if (grey > 255) grey = 255;
        out32[i] = packGrey(invert ? 255 - grey : grey);
      }
    };
  }
  const slope = isFiniteNumber(decoded.rescaleSlope) ? decoded.rescaleSlope : 1;
  const intercept = isFiniteNumber(decoded.rescaleIntercept) ? decoded.rescaleIntercept : 0;
  const low = center - width / 2;
  const high = center + width / 2;
  const divisor = Math.max(width, 1);
  const range = tableRange(pixels);
  if (range && range.size <= MAX_LUT_ENTRIES && count >= range.size / 4) {
    const key = `${pixels.constructor.name}|${slope}|${intercept}|${center}|${width}|${invert}`;
    const table = getGreyTable(range, key,
      (sample) => packGrey(greyLevel(sample, slope, intercept, low, high, divisor, invert)));
    const offset = range.offset;
    return (from, to) => {
      for (let i = from, last = end(to); i < last; i += 1) out32[i] = table[pixels[i] + offset];
    };
  }
  return (from, to) => {
    for (let i = from, last = end(to); i < last; i += 1) {
      out32[i] = packGrey(greyLevel(pixels[i], slope, intercept, low, high, divisor, invert));
    }
  };
}

// Maps the frame's pixels [from, to) to RGBA in `out`; the answer maps one range a call.
function rgbMapper(decoded, out) {
  const pixels = decoded.pixelData;
  const bitsAllocated = decoded.bitsAllocated || 8;
  const depth = Math.max(1, Math.min(decoded.bitsStored || decoded.bitsAllocated || 8, bitsAllocated));
  const factor = depth > 8 ? 255 / (2 ** depth - 1) : 1;
  const pixelCount = decoded.rows * decoded.cols;
  const planar = decoded.planarConfiguration === 1;
  const channel = (value) => {
    const level = Math.round(value * factor);
    return level < 0 ? 0 : level > 255 ? 255 : level;
  };
  return (from, to) => {
    for (let i = from, last = Math.min(to, pixelCount); i < last; i += 1) {
      const j = i * 4;
      if (planar) {
        out[j] = channel(pixels[i]);
        out[j + 1] = channel(pixels[i + pixelCount]);
        out[j + 2] = channel(pixels[i + 2 * pixelCount]);
      } else {
        out[j] = channel(pixels[i * 3]);
        out[j + 1] = channel(pixels[i * 3 + 1]);
        out[j + 2] = channel(pixels[i * 3 + 2]);
      }
      out[j + 3] = 255;
    }
  };
}

// A task of its own for the next band: a message to itself runs as soon as the page's thread is
// free, where a timer may be held back by several milliseconds at every band.
let bandChannel = null;
const bandWaiters = [];
function nextTask() {
  return new Promise((resolve) => {
    if (typeof MessageChannel !== 'function') {
      setTimeout(resolve, 0);
      return;
    }
    if (!bandChannel) {
      bandChannel = new MessageChannel();
      bandChannel.port1.onmessage = () => {
        bandWaiters.shift()();
        // Outside a page (the page tests' host) an idle channel must not keep the process alive.
        if (!bandWaiters.length && typeof bandChannel.port1.unref === 'function') bandChannel.port1.unref();
      };
    }
    if (typeof bandChannel.port1.ref === 'function') bandChannel.port1.ref();
    bandWaiters.push(resolve);
    bandChannel.port2.postMessage(null);
  });
}

// Puts the mapped frame on the canvas (sized to it only now, so the frame shown before stays
// until then) with the measurements over it.
function putFrame(imageData, rows, cols) {
  const { canvas, ctx } = dom();
  resizeCanvas(canvas, cols, rows);
  ctx.putImageData(imageData, 0, 0);
  callTools('drawMeasurements');
}

// The frame is mapped band by band into the drawing's buffer and reaches the canvas whole, never
// half of it over the frame before; a newer drawing, or the frame's samples handed back, stops it.
// Answers whether the frame was drawn.
async function drawInBands(decoded, map, imageData, request) {
  const frames = app.state.frames;
  const { rows, cols } = decoded;
  const count = rows * cols;
  const rowsPerBand = Math.max(1, Math.floor(PIXELS_PER_BAND / cols));
  frames.pin(decoded);
  try {
    for (let row = 0; row < rows; row += rowsPerBand) {
      if (row > 0) {
        await nextTask();
        if (request !== drawRequest || frames.isReleased(decoded) || renderImageData !== imageData) return false;
      }
      map(row * cols, Math.min(count, (row + rowsPerBand) * cols));
    }
    putFrame(imageData, rows, cols);
    return true;
  } finally {
    frames.unpin(decoded);
  }
}

function renderPixels(decoded, wlOverride = null) {
  const state = app.state;
  const { canvas, ctx } = dom();
  // A frame whose samples were handed back has nothing left to draw; the canvas is left alone.
  if (state.frames.isReleased(decoded)) {
    return { rows: decoded.rows, cols: decoded.cols, released: true, drawn: Promise.resolve(false) };
  }
  state.pixelSpacing = decoded.pixelSpacing || null;
  callTools('noteFrameShown');
  callTools('updateCalibrationWarning');
  const { rows, cols } = decoded;
  const info = {
    rows,
    cols,
    wc: decoded.windowCenter,
    ww: decoded.windowWidth,
    transferSyntax: decoded.transferSyntax,
    modality: decoded.modality,
    mrMetadata: decoded.mrMetadata,
  };
  if (decoded.isBlank) {
    displayBlankSlice(rows, cols);
    callTools('drawMeasurements');
    info.isBlank = true;
    info.drawn = Promise.resolve(true);
    return info;
  }
  const base = { center: decoded.windowCenter, width: decoded.windowWidth };
  let override = hasWindowLevel(wlOverride) ? { center: wlOverride.center, width: wlOverride.width } : null;
  if (!override || !hasWindowLevel(state.windowLevelAnchor)) state.windowLevelAnchor = { ...base };
  if (shouldResetWindowLevelOverride(override, state.windowLevelAnchor, base)) {
    const anchor = state.windowLevelAnchor;
    emitDesktopDecodeTrace('wl-override-reset', {
      previousBaseCenter: anchor.center,
      previousBaseWidth: anchor.width,
      requestedCenter: override ? override.center : null,
      requestedWidth: override ? override.width : null,
      nextBaseCenter: base.center,
      nextBaseWidth: base.width,
      rows,
      cols,
      bitsAllocated: decoded.bitsAllocated,
      bitsStored: decoded.bitsStored,
      modality: decoded.modality,
      transferSyntax: decoded.transferSyntax,
    });
    state.windowLevel = { center: null, width: null };
    state.windowLevelAnchor = { ...base };
    override = null;
  }
  state.baseWindowLevel = { ...base };
  const center = override ? override.center : base.center;
  const width = override ? override.width : base.width;
  info.wc = center;
  info.ww = width;
  const request = supersedeDrawing();
  if (!canvas || !ctx) {
    info.drawn = Promise.resolve(false);
    return info;
  }
  const imageData = getReusableRenderImageData(cols, rows);
  const out = imageData.data;
  const map = decoded.samplesPerPixel === 3 && decoded.photometricInterpretation === 'RGB'
    ? rgbMapper(decoded, out)
    : greyMapper(decoded, new Uint32Array(out.buffer, out.byteOffset, out.length / 4), center, width);
  if (rows * cols <= PIXELS_PER_BAND) {
    map(0, rows * cols);
    putFrame(imageData, rows, cols);
    info.drawn = Promise.resolve(true);
    return info;
  }
  // `drawn` settles once the frame is on the canvas (true) or was superseded first (false).
  info.drawn = drawInBands(decoded, map, imageData, request);
  return info;
}

function buildDiagnosticLines(info) {
  const lines = [];
  if (info.stage) lines.push(`Stage: ${info.stage}`);
  if (info.tsInfo && info.tsInfo.name) lines.push(`Transfer Syntax: ${info.tsInfo.name}`);
  else if (info.transferSyntax) lines.push(`Transfer Syntax UID: ${info.transferSyntax}`);
  if (info.modality) lines.push(`Modality: ${info.modality}`);
  if (info.jsErrorStage) lines.push(`JS Stage: ${info.jsErrorStage}`);
  if (info.nativeErrorStage) lines.push(`Native Stage: ${info.nativeErrorStage}`);
  return lines.slice(0, MAX_DIAGNOSTIC_LINES);
}

const CARD_FONT = '-apple-system, sans-serif';
const CARD_TEXT_WIDTH = CARD_SIZE - 24;
const CARD_DETAIL_LINES = 6;

// Card lines wrap at word boundaries inside the card's text width, at their full font size
// (never squeezed); a word wider than the card (a path, a UID) is broken between characters.
// Past `maxLines` the last line ends with an ellipsis, so a long message never leaves the card.
function wrapCardText(ctx, value, maxWidth, maxLines) {
  const fits = (text) => ctx.measureText(text).width <= maxWidth;
  const lines = [];
  let line = '';
  for (const word of String(value).split(/\s+/).filter(Boolean)) {
    const joined = line ? `${line} ${word}` : word;
    if (fits(joined)) {
      line = joined;
      continue;
    }
    if (line) lines.push(line);
    line = '';
    for (const character of word) {
      if (line && !fits(line + character)) {
        lines.push(line);
        line = '';
      }
      line += character;
    }
  }
  if (line) lines.push(line);
  if (lines.length <= maxLines) return lines;
  const kept = lines.slice(0, maxLines);
  let last = kept[maxLines - 1];
  while (last && !fits(`${last}\u2026`)) last = last.slice(0, -1);
  kept[maxLines - 1] = `${last}\u2026`;
  return kept;
}

function displayError(info) {
  supersedeDrawing();
  const { canvas, ctx } = dom();
  if (!canvas || !ctx) return;
  resizeCanvas(canvas, CARD_SIZE, CARD_SIZE);
  ctx.fillStyle = '#0F1E14';
  ctx.fillRect(0, 0, CARD_SIZE, CARD_SIZE);
  ctx.textAlign = 'center';
  ctx.textBaseline = 'alphabetic';
  const x = CARD_SIZE / 2;
  // Draws a wrapped text from y; answers the baseline of its last line.
  const text = (value, size, weight, colour, y, maxLines) => {
    ctx.font = `${weight}${size}px ${CARD_FONT}`;
    ctx.fillStyle = colour;
    const lines = wrapCardText(ctx, value, CARD_TEXT_WIDTH, maxLines);
    lines.forEach((line, i) => ctx.fillText(line, x, y + i * (size + 4)));
    return y + Math.max(0, lines.length - 1) * (size + 4);
  };
  text('\u26a0 Unable to Display Image', 18, 'bold ', '#f0ad4e', 200, 1);
  const headlineEnd = text(info.errorMessage || '', 14, '', '#ccc', 240, 2);
  let y = Math.max(270, headlineEnd + 30);
  if (info.errorDetails) {
    y = text(info.errorDetails, 12, '', '#888', y, CARD_DETAIL_LINES) + 28;
  }
  for (const line of info.diagnosticLines || []) {
    if (!line) continue;
    y = text(line, 12, '', '#9aa5b1', y, 2) + 20;
  }
  // Lighter than the file's own grey so that it stays readable on the card's dark ground.
  text('This format may require additional decoders', 12, '', '#8C8C8C', Math.max(y + 12, 310), 1);
}

function renderDecodeError(errorInfo, { display = true } = {}) {
  const record = { ...(errorInfo || { error: true, errorMessage: 'Image decode failed', errorDetails: 'Unknown decode error' }) };
  if (!Array.isArray(record.diagnosticLines)) record.diagnosticLines = buildDiagnosticLines(record);
  app.state.pixelSpacing = null;
  if (display) callTools('noteFrameShown');
  callTools('updateCalibrationWarning');
  if (display) {
    displayError(record);
    callTools('drawMeasurements');
  }
  return record;
}

Object.assign(dicom, { isPlaceholderWindowLevel, calculateAutoWindowLevel, isBlankSlice, displayBlankSlice });

app.rendering = Object.assign(app.rendering || {}, {
  AUTO_WL_MODALITIES,
  INCOMPATIBLE_WINDOW_WIDTH_RATIO,
  hasWindowLevel,
  getOptionalNumber,
  resolveWindowLevel,
  finalizeDecodedImage,
  shouldResetWindowLevelOverride,
  getReusableRenderImageData,
  PIXELS_PER_BAND,
  renderPixels,
  renderDecodeError,
  drawOverWith,
  clearImageCanvas,
  buildDiagnosticLines,
  displayError,
});
