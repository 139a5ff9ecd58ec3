'use strict';
// Window/level and drawing: the default window's choice, the placeholder test, the automatic
// window, the blank test (confirmed over every sample), the linear mapping to grey levels and
// colours read back from the canvas bitmap, the carried user window, and the failure card.
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadImagePage } = require('./helpers/image_page.js');
const { writeDicom, imageElements } = require('./helpers/dicom-writer.js');

const { app, imageContext, logs } = loadImagePage({ url: 'http://localhost/index.html' });
const { rendering, dicom, state } = app;
const canvas = document.getElementById('imageCanvas');

function headerWith(extra, options = {}) {
  const bytes = writeDicom({ elements: imageElements({ rows: 1, cols: 1, ...options, extra }), pixelSamples: new Uint16Array(1) });
  return dicom.parseDicomFileDataSet(bytes);
}
const windowTags = (center, width) => [
  { tag: 'x00281050', vr: 'DS', value: center }, { tag: 'x00281051', vr: 'DS', value: width },
];

test('the default window: backend pair, stored pair unless a placeholder, else the modality default', async () => {
  const cases = [
    { name: 'stored CT pair', tags: windowTags('40', '400'), modality: 'CT', args: [null, null, 12, 0, 1, -1024], expect: [40, 400, true] },
    { name: 'placeholder on 12-bit MR', tags: windowTags('2048', '4096'), modality: 'MR', args: [null, null, 12, 0, 1, 0], expect: [512, 1024, false] },
    { name: 'same pair kept on rescaled CT', tags: windowTags('2048', '4096'), modality: 'CT', args: [null, null, 12, 0, 1, -1024], expect: [2048, 4096, true] },
    { name: 'placeholder on unrescaled CT gets 40/400', tags: windowTags('2048', '4096'), modality: 'CT', args: [null, null, 12, 0, 1, 0], expect: [40, 400, false] },
    { name: 'backend echo of a placeholder is dropped with it', tags: windowTags('2048', '4096'), modality: 'MR', args: [2048, 4096, 12, 0, 1, 0], expect: [512, 1024, false] },
    { name: 'backend pair that differs wins untested', tags: windowTags('2048', '4096'), modality: 'MR', args: [2047, 4096, 12, 0, 1, 0], expect: [2047, 4096, true] },
    { name: 'multi-valued text takes the first', tags: windowTags('30\\300', '350\\2000'), modality: 'CT', args: [], expect: [30, 350, true] },
    { name: 'non-numeric text gives none', tags: windowTags('abc', '400'), modality: 'PT', args: [], expect: [256, 512, false] },
    { name: 'a zero width is no window', tags: windowTags('40', '0'), modality: 'CT', args: [null, null, 16, 0, 1, -1024], expect: [40, 400, false] },
    { name: 'no window on CT', tags: [], modality: 'CT', args: [], expect: [40, 400, false] },
    { name: 'unlisted modality', tags: [], modality: 'OT', args: [], expect: [128, 256, false] },
    { name: 'signed 16-bit placeholder', tags: windowTags('0', '65536'), modality: 'MR', args: [null, null, 16, 1, 1, 0], expect: [512, 1024, false] },
  ];
  for (const c of cases) {
    const dataSet = await headerWith(c.tags, { modality: c.modality });
    const window = rendering.resolveWindowLevel(dataSet, c.modality, ...c.args);
    assert.deepEqual([window.windowCenter, window.windowWidth, window.hasWindowLevel], c.expect, c.name);
  }
  assert.equal(dicom.isPlaceholderWindowLevel(2048, 4096, 12), true);
  assert.equal(dicom.isPlaceholderWindowLevel(2048, 4000, 12), false);
  assert.equal(dicom.isPlaceholderWindowLevel(2048, 4096, 12.5), false);
  assert.equal(dicom.isPlaceholderWindowLevel(2048, 4096, 12, 0, 1.0001, 0), false);
});

test('automatic window and blank test; a small bright spot between the sampled positions is not blank', () => {
  // Every tenth sample runs from 100 to 1100 (mean 600); the others are 0.
  const mr = new Uint16Array(1010);
  for (let i = 0; i < mr.length; i += 10) mr[i] = 100 + (i / 10) * 10;
  assert.deepEqual(dicom.calculateAutoWindowLevel(mr), { windowCenter: 600, windowWidth: 900 });
  assert.deepEqual(dicom.calculateAutoWindowLevel(Uint16Array.of(5, 5, 5)), { windowCenter: 5, windowWidth: 1 });
  assert.deepEqual(dicom.calculateAutoWindowLevel(mr, 2, -10), { windowCenter: 1190, windowWidth: 1800 });

  const flat = new Int16Array(400).fill(-1000);
  assert.equal(dicom.isBlankSlice(flat, 1, -24), true);
  const spot = new Int16Array(400).fill(-1000);
  spot[123] = 300;
  assert.equal(dicom.isBlankSlice(spot), false, 'the sampled look misses index 123; the full look must not');
  assert.equal(dicom.isBlankSlice(Float32Array.of(1, 1.5, 1.9)), true, 'a spread below 1 is blank');
  assert.equal(dicom.isBlankSlice(Uint16Array.of(1, 1, 1), 2, 0), true);
  assert.equal(dicom.isBlankSlice(Uint16Array.of(0, 1), 1, 0), false);
});

test('finishing a frame: blank frames are marked, modalities without units get an automatic window, CT never', () => {
  const base = { samplesPerPixel: 1, rescaleSlope: 1, rescaleIntercept: 0, windowCenter: 512, windowWidth: 1024 };
  const ramp = Uint16Array.from({ length: 101 }, (_, i) => i * 10);
  const mr = rendering.finalizeDecodedImage({ ...base, modality: 'MR', pixelData: ramp }, false);
  assert.deepEqual([mr.windowCenter, mr.windowWidth, mr.isBlank], [500, 900, false]);
  assert.ok(logs.log.includes('Auto window/level for MR: C=500 W=900'));
  const kept = rendering.finalizeDecodedImage({ ...base, modality: 'MG', pixelData: ramp }, true);
  assert.deepEqual([kept.windowCenter, kept.windowWidth], [512, 1024], 'a surviving producer window is never replaced');
  const ct = rendering.finalizeDecodedImage({ ...base, modality: 'CT', windowCenter: 40, windowWidth: 400, pixelData: ramp }, false);
  assert.deepEqual([ct.windowCenter, ct.windowWidth], [40, 400]);
  const blank = rendering.finalizeDecodedImage({ ...base, modality: 'MR', pixelData: new Uint16Array(50).fill(9) }, false);
  assert.deepEqual([blank.isBlank, blank.windowCenter], [true, 512]);
  assert.ok(logs.log.includes('Detected blank slice (all pixels same value)'));
  const rgb = rendering.finalizeDecodedImage({ ...base, samplesPerPixel: 3, modality: 'US', pixelData: new Uint8Array(30) }, false);
  assert.equal(rgb.isBlank, false, 'colour frames are never blank-tested');
});

function frame(overrides) {
  return {
    rows: 1, cols: 4, bitsAllocated: 16, bitsStored: 12, pixelRepresentation: 0, samplesPerPixel: 1, planarConfiguration: 0,
    photometricInterpretation: 'MONOCHROME2', windowCenter: 40, windowWidth: 400, rescaleSlope: 1, rescaleIntercept: -1024,
    modality: 'CT', transferSyntax: '1.2.840.10008.1.2.1', mrMetadata: {}, pixelSpacing: null, skipWindowLevel: false,
    isBlank: false, ...overrides,
  };
}

const greys = (count) => Array.from({ length: count }, (_, x) => imageContext.pixel(x, 0)[0]);

function resetWindows() {
  state.windowLevel = { center: null, width: null };
  state.windowLevelAnchor = { center: null, width: null };
  state.baseWindowLevel = { center: null, width: null };
}

test('grey mapping: HU 0 and 100 at 40/400 draw 102 and 166, values clamp at the window edges, lookup and direct paths agree', () => {
  resetWindows();
  // Stored 1024 + HU: -1000, 0, 100, 1000.
  const stored = Uint16Array.of(24, 1024, 1124, 2024);
  const info = rendering.renderPixels(frame({ pixelData: stored }));
  assert.deepEqual(greys(4), [0, 102, 166, 255]);
  assert.deepEqual(imageContext.pixel(1, 0), [102, 102, 102, 255]);
  assert.deepEqual([info.rows, info.cols, info.wc, info.ww, info.isBlank], [1, 4, 40, 400, undefined]);
  assert.deepEqual(state.baseWindowLevel, { center: 40, width: 400 });
  // A large frame takes the sample-value table; the same samples give the same greys.
  const big = new Uint16Array(256 * 256);
  for (let i = 0; i < big.length; i += 1) big[i] = stored[i % 4];
  rendering.renderPixels(frame({ rows: 256, cols: 256, pixelData: big }));
  assert.deepEqual(greys(4), [0, 102, 166, 255]);
  const signed = Int16Array.of(-1000, 0, 100, 1000);
  rendering.renderPixels(frame({ pixelData: signed, pixelRepresentation: 1, rescaleIntercept: 0 }));
  assert.deepEqual(greys(4), [0, 102, 166, 255]);
  const bigSigned = new Int16Array(256 * 256);
  for (let i = 0; i < bigSigned.length; i += 1) bigSigned[i] = signed[i % 4];
  rendering.renderPixels(frame({ rows: 256, cols: 256, pixelData: bigSigned, pixelRepresentation: 1, rescaleIntercept: 0 }));
  assert.deepEqual(greys(4), [0, 102, 166, 255]);
});

// A sideways W/L drag changes only the width. Frames of 16,384 samples or more are mapped through
// the sample-value table, which must be rebuilt for the new width, as for a new centre.
test('the grey table is rebuilt when only the window width changes, and when only the centre does', () => {
  resetWindows();
  // 128 x 128 samples: HU -200 + (i mod 400); pixels 0, 100, 200 and 350 hold HU -200, -100, 0 and 150.
  const ramp = new Uint16Array(128 * 128);
  for (let i = 0; i < ramp.length; i += 1) ramp[i] = 1024 + (i % 400) - 200;
  const image = frame({ rows: 128, cols: 128, pixelData: ramp });
  const read = () => [0, 100, 200, 350].map((i) => imageContext.pixel(i % 128, Math.floor(i / 128))[0]);
  const cases = [[40, 400, [0, 38, 102, 198]], [40, 1000, [66, 92, 117, 156]], [40, 100, [0, 0, 26, 255]],
    [0, 100, [0, 0, 128, 255]]];
  for (const [center, width, greysExpected] of cases) {
    rendering.renderPixels(image, { center, width });
    assert.deepEqual(read(), greysExpected, `C ${center} W ${width}`);
  }
});

test('MONOCHROME1 is inverted for window-mapped and pre-mapped samples; RGB draws its colours at their depth', () => {
  resetWindows();
  rendering.renderPixels(frame({ photometricInterpretation: 'MONOCHROME1', windowCenter: 0, windowWidth: 100,
    rescaleIntercept: 0, pixelRepresentation: 1, pixelData: Int16Array.of(-50, 50, 0, -500) }));
  // 0 sits at the window's midpoint: round(127.5) = 128, inverted 127.
  assert.deepEqual(greys(4), [255, 0, 127, 255]);
  rendering.renderPixels(frame({ photometricInterpretation: 'MONOCHROME1', skipWindowLevel: true, bitsAllocated: 8,
    pixelData: Uint8Array.of(0, 255, 100, 10) }));
  assert.deepEqual(greys(4), [255, 0, 155, 245]);
  const rgbBase = { samplesPerPixel: 3, photometricInterpretation: 'RGB', cols: 2, modality: 'US' };
  rendering.renderPixels(frame({ ...rgbBase, bitsAllocated: 16, bitsStored: 12, pixelData: Uint16Array.of(4095, 0, 2048, 0, 4095, 0) }));
  assert.deepEqual([imageContext.pixel(0, 0), imageContext.pixel(1, 0)], [[255, 0, 128, 255], [0, 255, 0, 255]]);
  rendering.renderPixels(frame({ ...rgbBase, bitsAllocated: 8, bitsStored: 8, planarConfiguration: 1,
    pixelData: Uint8Array.of(10, 20, 30, 40, 50, 60) }));
  assert.deepEqual([imageContext.pixel(0, 0), imageContext.pixel(1, 0)], [[10, 30, 50, 255], [20, 40, 60, 255]]);
});

test('a blank frame is drawn black at its size and leaves the windows alone; canvas and buffer are reused per size', () => {
  resetWindows();
  rendering.renderPixels(frame({ pixelData: Uint16Array.of(1, 2, 3, 4) }));
  const before = { ...state.baseWindowLevel };
  state.pixelSpacing = null;
  const info = rendering.renderPixels(frame({ rows: 3, cols: 5, isBlank: true, pixelSpacing: { row: 1, col: 2 },
    pixelData: new Uint16Array(15) }));
  assert.deepEqual([canvas.width, canvas.height, info.isBlank], [5, 3, true]);
  assert.deepEqual(imageContext.pixel(4, 2), [0, 0, 0, 255]);
  assert.deepEqual(state.baseWindowLevel, before);
  assert.deepEqual(state.pixelSpacing, { row: 1, col: 2 });

  const sized = (rows, cols) => frame({ rows, cols, pixelData: new Uint16Array(rows * cols).map((_, i) => i) });
  rendering.renderPixels(sized(256, 256));
  const resizes = canvas.__resizes;
  const created = imageContext.createdImageData;
  rendering.renderPixels(sized(512, 512));
  assert.ok(canvas.__resizes > resizes && imageContext.createdImageData === created + 1, 'a new size: resize and new buffer');
  rendering.renderPixels(sized(512, 512));
  assert.equal(imageContext.createdImageData, created + 1, 'the same size reuses the buffer');
  assert.equal(canvas.__resizes, resizes + 2, 'and does not touch the canvas size');
});

test('the user window is carried until the next default belongs to another display range', () => {
  const cases = [
    { name: 'width ratio 5 drops it', next: { windowCenter: 40, windowWidth: 2000 }, kept: false },
    { name: 'width ratio 3 keeps it', next: { windowCenter: 40, windowWidth: 1200 }, kept: true },
    { name: 'centres farther apart than the larger width drop it', next: { windowCenter: 1400, windowWidth: 1200 }, kept: false },
    { name: 'centres within the larger width keep it', next: { windowCenter: 1200, windowWidth: 1200 }, kept: true },
  ];
  for (const c of cases) {
    resetWindows();
    rendering.renderPixels(frame({ pixelData: Uint16Array.of(1024, 1024, 1024, 1024) }));
    state.windowLevel = { center: 300, width: 1500 };
    rendering.renderPixels(frame({ pixelData: Uint16Array.of(1024, 1024, 1024, 1024) }), state.windowLevel);
    assert.deepEqual(state.windowLevelAnchor, { center: 40, width: 400 }, `${c.name}: anchor stays on the default`);
    const info = rendering.renderPixels(frame({ ...c.next, pixelData: Uint16Array.of(1024, 1024, 1024, 1024) }), state.windowLevel);
    if (c.kept) {
      assert.deepEqual([info.wc, info.ww], [300, 1500], c.name);
      assert.deepEqual(state.windowLevel, { center: 300, width: 1500 }, c.name);
    } else {
      assert.deepEqual([info.wc, info.ww], [c.next.windowCenter, c.next.windowWidth], c.name);
      assert.deepEqual(state.windowLevel, { center: null, width: null }, c.name);
      assert.deepEqual(state.windowLevelAnchor, { center: c.next.windowCenter, width: c.next.windowWidth }, c.name);
    }
    assert.deepEqual(state.baseWindowLevel, { center: c.next.windowCenter, width: c.next.windowWidth });
  }
  assert.equal(rendering.shouldResetWindowLevelOverride({ center: 1, width: 0 }, { center: 40, width: 400 }, { center: 40, width: 4000 }), false);
});

test('the failure card: five diagnostic lines in order, the layout texts, no calibration left behind', () => {
  state.pixelSpacing = { row: 1, col: 1 };
  const record = rendering.renderDecodeError({
    error: true, errorMessage: 'Image decode failed', errorDetails: 'JS: Unsupported compression format: RLE Lossless | Native: refused',
    stage: 'decode', tsInfo: { name: 'RLE Lossless' }, modality: 'CT', jsErrorStage: 'decode', nativeErrorStage: 'decode',
  });
  assert.deepEqual(record.diagnosticLines,
    ['Stage: decode', 'Transfer Syntax: RLE Lossless', 'Modality: CT', 'JS Stage: decode', 'Native Stage: decode']);
  assert.equal(state.pixelSpacing, null);
  assert.deepEqual([canvas.width, canvas.height], [512, 512]);
  assert.deepEqual(imageContext.pixel(0, 0), [0x0f, 0x1e, 0x14, 255]);
  const texts = imageContext.texts().slice(-9, -1).map((t) => [t.text, t.y, t.fillStyle]);
  assert.deepEqual(texts, [
    ['\u26a0 Unable to Display Image', 200, '#f0ad4e'],
    ['Image decode failed', 240, '#ccc'],
    ['JS: Unsupported compression format: RLE Lossless | Native: refused', 270, '#888'],
    ['Stage: decode', 298, '#9aa5b1'],
    ['Transfer Syntax: RLE Lossless', 318, '#9aa5b1'],
    ['Modality: CT', 338, '#9aa5b1'],
    ['JS Stage: decode', 358, '#9aa5b1'],
    ['Native Stage: decode', 378, '#9aa5b1'],
  ]);
  const footer = imageContext.texts().at(-1);
  assert.deepEqual([footer.text, footer.y], ['This format may require additional decoders', 410]);
  const bare = rendering.renderDecodeError({ error: true, errorMessage: 'x', transferSyntax: '1.2.3' }, { display: false });
  assert.deepEqual(bare.diagnosticLines, ['Transfer Syntax UID: 1.2.3']);
  rendering.renderDecodeError({ error: true, errorMessage: 'Short' });
  assert.equal(imageContext.texts().at(-1).y, 310, 'the footer never rises above 310');
});

test('the failure card wraps long texts inside the card at their full size, never squeezed', () => {
  // The fake context measures 6 px a character; the card's text width is 488 px (81 characters).
  const path = `/home/reader/${'deep/'.repeat(30)}scan.dcm`;
  const details = `Forced native decode could not read the DICOM header for ${path}.`;
  const before = imageContext.texts().length;
  rendering.renderDecodeError({ error: true, errorMessage: 'Image decode failed', errorDetails: details, stage: 'decode' });
  const drawn = imageContext.texts().slice(before);
  for (const t of drawn) {
    assert.equal(t.maxWidth, undefined, `${t.text}: drawn at its size, not fitted by maxWidth`);
    assert.ok(t.text.length * 6 <= 488, `${t.text} fits the card`);
  }
  const detailLines = drawn.filter((t) => t.fillStyle === '#888');
  assert.ok(detailLines.length > 1, 'the details take several lines');
  assert.deepEqual(detailLines.map((t) => t.y), detailLines.map((_, i) => 270 + 16 * i), 'one 12 px line under the other');
  assert.equal(detailLines.map((t) => t.text).join(' ').replace(/\s+/g, ''), details.replace(/\s+/g, ''), 'nothing is lost');
  const stage = drawn.find((t) => t.text === 'Stage: decode');
  assert.equal(stage.y, detailLines.at(-1).y + 28, 'the next line goes 28 px below the last line of the details');
  // A text that would run past six lines ends the sixth with an ellipsis and stays on the card.
  const before2 = imageContext.texts().length;
  rendering.renderDecodeError({ error: true, errorMessage: 'Image decode failed', errorDetails: 'x'.repeat(2000) });
  const long = imageContext.texts().slice(before2).filter((t) => t.fillStyle === '#888');
  assert.equal(long.length, 6);
  assert.ok(long.at(-1).text.endsWith('\u2026'));
  assert.ok(imageContext.texts().at(-1).y < 512, 'the footer stays on the card');
});

// A frame of `bands` full bands of rows and five rows more, 1024 pixels a row.
function bandedFrame(overrides = {}, bands = 2) {
  const cols = 1024;
  const rows = bands * (rendering.PIXELS_PER_BAND / cols) + 5;
  const pixelData = new Uint16Array(rows * cols);
  for (let i = 0; i < pixelData.length; i += 1) pixelData[i] = 1024 + (i % 400) - 200;
  return frame({ rows, cols, pixelData, ...overrides });
}

// The grey the mapping gives stored value `stored` (rescale -1024) in the window, worked out here.
function expectedGrey(stored, center, width) {
  const low = center - width / 2;
  const value = Math.min(Math.max(stored - 1024, low), center + width / 2);
  return Math.round(((value - low) / width) * 255);
}

const putCount = () => imageContext.calls.filter((call) => call.op === 'putImageData').length;

test('a large frame is mapped band by band, the canvas untouched until its last band, with the same greys', async () => {
  resetWindows();
  const image = bandedFrame();
  const { rows, cols } = image;
  const puts = putCount();
  const info = rendering.renderPixels(image, { center: 40, width: 400 });
  // One band is mapped in the call; the rows past it wait for tasks of their own.
  const buffer = new Uint32Array(rendering.getReusableRenderImageData(cols, rows).data.buffer);
  const bandEnd = rendering.PIXELS_PER_BAND;
  assert.notEqual(buffer[bandEnd - 1], 0, 'the first band is mapped at once');
  assert.equal(buffer[bandEnd], 0, 'the second band is not mapped in the same stretch');
  assert.equal(putCount(), puts, 'nothing reaches the canvas before the whole frame is mapped');
  assert.equal(await info.drawn, true);
  assert.equal(putCount(), puts + 1, 'the frame reaches the canvas once, whole');
  assert.deepEqual([canvas.width, canvas.height], [cols, rows]);
  for (const at of [0, 1, 399, bandEnd - 1, bandEnd, 2 * bandEnd + 17, rows * cols - 1]) {
    const grey = expectedGrey(image.pixelData[at], 40, 400);
    assert.deepEqual(imageContext.pixel(at % cols, Math.floor(at / cols)), [grey, grey, grey, 255], `pixel ${at}`);
  }
});

test('a newer drawing stops a banded one before it reaches the canvas; so do a card, a blank frame and a clear', async () => {
  const cases = [
    ['a newer window on the same frame', (image) => rendering.renderPixels(image, { center: 0, width: 100 })],
    ['a failure card', () => rendering.renderDecodeError({ error: true, errorMessage: 'Image decode failed' })],
    ['a blank frame', () => rendering.renderPixels(frame({ rows: 3, cols: 5, isBlank: true, pixelData: new Uint16Array(15) }))],
    ['the canvas cleared for another series', () => rendering.clearImageCanvas()],
  ];
  for (const [name, next] of cases) {
    resetWindows();
    const image = bandedFrame();
    const older = rendering.renderPixels(image, { center: 40, width: 400 });
    const puts = putCount();
    const newer = next(image);
    assert.equal(await older.drawn, false, name);
    if (newer && newer.drawn) assert.equal(await newer.drawn, true, name);
    if (name === 'a newer window on the same frame') {
      assert.equal(putCount(), puts + 1, `${name}: only the newer drawing reaches the canvas`);
      const at = 2 * rendering.PIXELS_PER_BAND + 3;
      const grey = expectedGrey(image.pixelData[at], 0, 100);
      assert.deepEqual(imageContext.pixel(at % image.cols, Math.floor(at / image.cols)), [grey, grey, grey, 255], name);
    } else {
      assert.equal(putCount(), puts, `${name}: the older frame never reaches the canvas`);
    }
  }
});

test('frames the cache lets go hand their samples back at once, unless drawn or not their own', async () => {
  const { frames } = state;
  const cache = new state.LRUCache(2, { sizeOf: (v) => v.pixelData.byteLength, release: frames.release });
  // Frames as large as the smallest handed back (smaller ones are left to the collector).
  const length = frames.RELEASE_FROM_BYTES / 2;
  const owned = (size = length) => ({ rows: 1, cols: size, pixelData: frames.ownSamples(new Uint16Array(size).fill(7)) });
  const a = owned();
  const b = owned();
  const c = owned();
  const shared = { pixelData: new Uint16Array(length) };
  cache.set('a', a).set('b', b);
  frames.pin(b);
  cache.set('c', c).set('s', shared);
  assert.deepEqual([a.pixelData.buffer.byteLength, frames.isReleased(a)], [0, true], 'let go and not drawn: handed back');
  assert.deepEqual([b.pixelData.length, frames.isReleased(b)], [length, false], 'let go while drawn: kept');
  frames.unpin(b);
  assert.equal(frames.isReleased(b), true, 'handed back once the drawing ends');
  assert.equal(frames.release(shared), false, 'a buffer the frame may share is left to the collector');
  cache.clear();
  assert.equal(frames.isReleased(c), true, 'a clear hands back what it held');
  const small = owned(length - 1);
  assert.equal(frames.release(small), false, 'a smaller frame is left to the collector');
  assert.equal(small.pixelData.length, length - 1);
  const held = owned();
  state.sliceCache.clear();
  state.sliceCache.set('held', held);
  assert.equal(frames.release(held), false, 'a frame the slice cache holds is kept');
  assert.equal(held.pixelData.length, length);
  state.sliceCache.clear();
  assert.equal(frames.isReleased(held), true);
  assert.equal(shared.pixelData.length, length);
  // A buffer the engine will not detach (here a WebAssembly memory's, as one the bridge pinned)
  // keeps its memory: it goes to where it was given from, and its frame counts as handed back.
  const given = [];
  const pages = frames.RELEASE_FROM_BYTES / 65536;
  const memory = new WebAssembly.Memory({ initial: pages });
  const pinned = { rows: 1, cols: length, pixelData: frames.ownSamples(new Uint16Array(memory.buffer), (x) => given.push(x)) };
  const plain = { rows: 1, cols: length, pixelData: frames.ownSamples(new Uint16Array(length), (x) => given.push(x)) };
  assert.deepEqual([frames.release(pinned), frames.release(plain)], [true, true]);
  assert.deepEqual(given, [memory.buffer], 'only the buffer that stayed goes back, once');
  assert.deepEqual([frames.isReleased(pinned), frames.isReleased(plain), plain.pixelData.length], [true, true, 0]);
  assert.equal(frames.release(pinned), false, 'a frame is handed back once');
  assert.equal(given.length, 1);
  const unowned = { rows: 1, cols: length, pixelData: new Uint16Array(new WebAssembly.Memory({ initial: pages }).buffer) };
  assert.equal(frames.release(unowned), false, 'with nowhere to go, a pinned buffer is left to the collector');
  // A frame handed back is never drawn: the canvas keeps what it showed.
  const before = imageContext.bitmap.slice();
  const info = rendering.renderPixels(a);
  assert.equal(await info.drawn, false);
  assert.deepEqual(imageContext.bitmap, before);
});

test('a frame the slice cache lets go while it is drawn band by band is drawn whole, then handed back', async () => {
  resetWindows();
  // Wide enough that its samples reach the size that is handed back.
  const image = bandedFrame({}, state.frames.RELEASE_FROM_BYTES / 2 / rendering.PIXELS_PER_BAND);
  state.frames.ownSamples(image.pixelData);
  state.sliceCache.clear();
  state.sliceCache.set('big', image);
  const info = rendering.renderPixels(image, { center: 40, width: 400 });
  state.sliceCache.delete('big');
  assert.equal(state.frames.isReleased(image), false);
  assert.equal(await info.drawn, true);
  const at = rendering.PIXELS_PER_BAND * 2 + 1;
  const grey = expectedGrey(1024 + (at % 400) - 200, 40, 400);
  assert.deepEqual(imageContext.pixel(at % image.cols, Math.floor(at / image.cols)), [grey, grey, grey, 255]);
  assert.equal(state.frames.isReleased(image), true);
  assert.equal(image.pixelData.length, 0);
});

test('a large frame\'s stored bits are extracted a band at a time, with the same values as in one go', async () => {
  const count = 2 * rendering.PIXELS_PER_BAND + 7;
  const words = Uint16Array.from({ length: count }, (_, i) => (i * 2654435761) & 0xffff);
  const cases = [[12, 11, 0], [12, 15, 0], [10, 11, 1], [16, 15, 0]];
  for (const [bitsStored, highBit, representation] of cases) {
    const Type = representation === 1 ? Int16Array : Uint16Array;
    const whole = rendering.extractStoredBits(new Type(words.buffer.slice(0)), bitsStored, highBit, representation);
    const banded = new Type(words.buffer.slice(0));
    const pending = rendering.extractStoredBitsInBands(banded, bitsStored, highBit, representation);
    const name = `${bitsStored} bits, high bit ${highBit}, representation ${representation}`;
    if (bitsStored < 16) {
      const at = rendering.PIXELS_PER_BAND;
      assert.equal(banded[at - 1], whole[at - 1], `${name}: the first band at once`);
      assert.equal(banded[at], new Type(words.buffer)[at], `${name}: the next band in a task of its own`);
    }
    assert.equal(await pending, banded);
    assert.deepEqual(banded, whole, name);
  }
});
