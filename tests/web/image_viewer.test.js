'use strict';
// The viewer and its slice scheduler against a fake desktop whose backend decodes can be held:
// stale results never reach the cache or the canvas, only the newest request waits, preloads yield
// and are joined, a failed or stale load leaves the in-flight table before a joined waiter retries,
// and the header-first road with its fallbacks and forced modes. Panels are filled as text.
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadImagePage, createFakeDesktop, frameMetadata, settleAll } = require('./helpers/image_page.js');
const { writeDicom, imageElements, SYNTAX } = require('./helpers/dicom-writer.js');

const desktop = createFakeDesktop();
const disposed = [];
const { app, imageContext, logs } = loadImagePage({ runtime: desktop.runtime });
const { viewer, state, sources, dicom } = app;
dicom.disposeJpeg2000Worker = (reason) => disposed.push(reason);
const wlDisplay = document.getElementById('wlDisplay');
const sliceInfo = document.getElementById('sliceInfo');

const STUDY = '1.2.826.0.1.1';
const OVERRIDDEN = new Set(['x00080018', 'x00080060', 'x0020000d', 'x0020000e']);

// One file per slice; slice k of a series draws grey round((40k + 40) * 0.255) at pixel (1, 0).
function sliceFile({ series, sop, instance, description = 'Axial', modality = 'OT', syntax = SYNTAX.explicitLittle,
  frames = 1, location = null, patient = 'Doe^Jane', extra = [] }) {
  const elements = imageElements({ rows: 2, cols: 2, bitsStored: 12, modality, frames: frames > 1 ? frames : null })
    .filter((e) => !OVERRIDDEN.has(e.tag))
    .concat([
      { tag: 'x00080018', vr: 'UI', value: sop }, { tag: 'x00080060', vr: 'CS', value: modality },
      { tag: 'x0020000d', vr: 'UI', value: STUDY }, { tag: 'x0020000e', vr: 'UI', value: series },
      { tag: 'x0008103e', vr: 'LO', value: description }, { tag: 'x00200013', vr: 'IS', value: String(instance) },
      { tag: 'x00100010', vr: 'PN', value: patient }, { tag: 'x00081030', vr: 'LO', value: 'Head <b>CT</b>' },
      { tag: 'x00281050', vr: 'DS', value: '500' }, { tag: 'x00281051', vr: 'DS', value: '1000' },
      ...(location === null ? [] : [{ tag: 'x00201041', vr: 'DS', value: String(location) }]),
      ...extra,
    ]);
  const samples = new Uint16Array(4 * frames);
  for (let f = 0; f < frames; f += 1) samples.set([0, 40 * (instance + f) + 40, 40 * (instance + f) + 40, 1000], f * 4);
  const pixel = syntax === SYNTAX.rle ? { frames: [[Uint8Array.of(1, 2, 3, 4)]] } : { pixelSamples: samples };
  return { bytes: writeDicom({ transferSyntax: syntax, elements, ...pixel }), samples };
}
const greyOf = (value) => Math.round(value * 0.255);

async function addSeries(studies, series, count, options = {}) {
  const paths = [];
  for (let k = 0; k < count; k += 1) {
    const path = `/lib/${series}/${k}.dcm`;
    const { bytes, samples } = sliceFile({ series, sop: `${series}.${k}`, instance: k, ...options });
    desktop.files.set(path, {
      bytes,
      frame: options.syntax === SYNTAX.rle ? null : (frameIndex) => ({
        metadata: frameMetadata(2, 2, { windowCenter: 500, windowWidth: 1000, rescaleSlope: 1, rescaleIntercept: 0 }),
        samples: samples.slice(frameIndex * 4, frameIndex * 4 + 4),
      }),
    });
    sources.addDesktopPathSliceToStudies(studies, await dicom.parseDicomMetadata(bytes), path);
    paths.push(path);
  }
  return paths;
}

async function idle() {
  for (let i = 0; i < 200; i += 1) {
    await settleAll(2);
    const s = viewer.getSchedulerState();
    if (!s.foregroundRunning && !s.preloadRunning && s.inFlightKeys.length === 0) return;
  }
  throw new Error(`scheduler did not settle: ${JSON.stringify(viewer.getSchedulerState())}`);
}

const shownGrey = () => imageContext.pixel(1, 0)[0];
const panel = () => [...document.querySelectorAll('#metadataContent .metadata-row')]
  .map((row) => `${row.children[0].textContent}=${row.children[1].textContent}`);

let studies;
let seriesA;
let seriesB;

test.before(async () => {
  studies = new Map();
  seriesA = await addSeries(studies, 'A', 14, { location: 2.5 });
  seriesB = await addSeries(studies, 'B', 3, { description: '<img src=x onerror=alert(1)>' });
  sources.finalizeStudies(studies);
  state.studies = studies;
  globalThis.__KORVALE_DEBUG__.preloadMode = 'off';
});

test('opening a study: title and series names are text, the first series loads by the header the study model holds', async () => {
  desktop.calls.length = 0;
  viewer.openViewer(STUDY, 'no-such-series');
  await idle();
  assert.equal(document.getElementById('studyTitle').textContent, 'Doe^Jane - Head <b>CT</b>');
  assert.equal(document.querySelectorAll('#studyTitle *').length, 0, 'no markup from the file');
  const items = [...document.querySelectorAll('#seriesList .series-item')];
  assert.deepEqual(items.map((i) => i.getAttribute('data-series-uid')), ['A', 'B']);
  assert.equal(items[1].querySelector('.series-name').textContent, '<img src=x onerror=alert(1)>');
  assert.equal(document.querySelectorAll('#seriesList img').length, 0);
  assert.equal(items[0].querySelector('.series-count').textContent, '14 slices');
  assert.ok(items[0].classList.contains('active') && !items[1].classList.contains('active'));
  assert.deepEqual([document.getElementById('viewerView').hidden, document.getElementById('libraryView').hidden], [false, true]);
  assert.ok(document.body.classList.contains('viewer-page'));
  assert.deepEqual(desktop.calls.map((c) => c.command), ['decode_frame_with_pixels'], 'no header probe: the scan kept it');
  assert.equal(sliceInfo.textContent, '1 / 14');
  assert.equal(shownGrey(), greyOf(40));
  assert.equal(wlDisplay.textContent, 'C: 500 W: 1000');
  assert.deepEqual(panel(), ['Slice=1 / 14', 'Modality=OT', 'Size=2 x 2', 'Location=2.50 mm']);
  assert.equal(document.getElementById('imageLoading').hidden, true);
  assert.equal(document.getElementById('sliceSlider').max, '13');
});

test('ten quick steps during a slow decode: the counter moves at once, the passed slice is drawn when it is decoded, only the last slice decodes after it', async () => {
  viewer.selectSeries('A');
  await idle();
  desktop.calls.length = 0;
  desktop.hold(seriesA[1]);
  viewer.loadSlice(1);
  await settleAll(5);
  assert.deepEqual(desktop.decodeCalls(), [`${seriesA[1]}#0`]);
  for (let step = 2; step <= 11; step += 1) viewer.loadSlice(state.currentSliceIndex + 1);
  assert.equal(sliceInfo.textContent, '12 / 14');
  assert.equal(document.getElementById('sliceSlider').value, '11');
  assert.equal(document.getElementById('imageLoading').hidden, false);
  // The image does not stand still while the steps outrun the decoder: slice 1 is drawn the moment
  // it is decoded, the counter staying where the steps got to, and it is kept.
  desktop.hold(seriesA[11]);
  desktop.release(seriesA[1]);
  await settleAll(20);
  assert.equal(shownGrey(), greyOf(40 * 1 + 40), 'the passed slice is drawn');
  assert.equal(sliceInfo.textContent, '12 / 14');
  assert.equal(document.getElementById('imageLoading').hidden, false, 'the slice asked for is still loading');
  assert.equal(state.sliceCache.has(`sop:A.1:0`), true, 'the passed slice is kept');
  desktop.release(seriesA[11]);
  await idle();
  assert.deepEqual(desktop.decodeCalls(), [`${seriesA[1]}#0`, `${seriesA[11]}#0`], 'slices 2 to 10 are never decoded');
  assert.equal(shownGrey(), greyOf(40 * 11 + 40));
  assert.equal(state.sliceCache.has(`sop:A.11:0`), true);
  assert.equal(document.getElementById('imageLoading').hidden, true);
});

// What the screen shows between a switch and the new series' first frame.
function shownBeforeFirstFrame() {
  return {
    canvas: imageContext.pixel(1, 0),
    panel: document.getElementById('metadataContent').textContent,
    readout: wlDisplay.textContent,
    badge: document.getElementById('calibrationWarning').hidden,
    measurements: state.measurements.size,
    loading: document.getElementById('imageLoading').hidden === false,
  };
}
const NOTHING_SHOWN = { canvas: [0, 0, 0, 0], panel: '', readout: '', badge: true, measurements: 0, loading: true };

test('switching series during a decode blanks the canvas and every readout until the new series\' first frame', async () => {
  viewer.selectSeries('A');
  await idle();
  assert.equal(shownGrey(), greyOf(40));
  state.windowLevel = { center: 100, width: 100 };
  app.tools.setTool('measure');
  app.tools.addMeasurement({ id: 'm1', type: 'length', studyInstanceUid: STUDY, seriesInstanceUid: 'A', sliceIndex: 0,
    points: [{ x: 0, y: 0 }, { x: 1, y: 1 }] });
  app.tools.updateCalibrationWarning();
  assert.equal(document.getElementById('calibrationWarning').hidden, false, 'A has no spacing');
  desktop.hold(seriesA[5]);
  viewer.loadSlice(5);
  await settleAll(5);
  desktop.hold(seriesB[0]);
  viewer.selectSeries('B');
  assert.deepEqual(state.windowLevel, { center: null, width: null });
  assert.deepEqual(shownBeforeFirstFrame(), NOTHING_SHOWN, 'nothing of A under B');
  desktop.release(seriesA[5]);
  await settleAll(10);
  assert.deepEqual(shownBeforeFirstFrame(), NOTHING_SHOWN, 'A slice 5, decoded late, is never drawn');
  assert.equal(state.sliceCache.size, 0);
  desktop.release(seriesB[0]);
  await idle();
  assert.equal(state.currentSeries, studies.get(STUDY).series.get('B'));
  assert.equal(sliceInfo.textContent, '1 / 3');
  assert.deepEqual([...state.sliceCache.map.keys()], ['sop:B.0:0']);
  assert.equal(shownGrey(), greyOf(40));
  assert.deepEqual([wlDisplay.textContent, document.getElementById('imageLoading').hidden], ['C: 500 W: 1000', true]);
  app.tools.setTool('wl');
});

test('opening another patient\'s study blanks the canvas and readouts before its header shows', async () => {
  const other = new Map();
  const OTHER = '1.2.826.0.1.2';
  const path = '/lib/P2/0.dcm';
  const { bytes, samples } = sliceFile({ series: 'P2', sop: 'P2.0', instance: 3, patient: 'Roe^Richard' });
  const meta = { ...(await dicom.parseDicomMetadata(bytes)), studyInstanceUid: OTHER };
  desktop.files.set(path, { bytes, frame: () => ({ metadata: frameMetadata(2, 2, { windowCenter: 500, windowWidth: 1000 }), samples }) });
  sources.addDesktopPathSliceToStudies(other, meta, path);
  sources.finalizeStudies(other);
  viewer.openViewer(STUDY, 'A');
  await idle();
  assert.notDeepEqual(shownBeforeFirstFrame().canvas, [0, 0, 0, 0]);
  assert.notEqual(shownBeforeFirstFrame().panel, '');
  state.studies = new Map([...studies, ...other]);
  desktop.hold(path);
  try {
    viewer.openViewer(OTHER);
    assert.equal(document.getElementById('studyTitle').textContent, 'Roe^Richard - Head <b>CT</b>');
    assert.deepEqual(shownBeforeFirstFrame(), NOTHING_SHOWN);
    desktop.release(path);
    await idle();
    assert.equal(shownGrey(), greyOf(160));
    assert.deepEqual(panel(), ['Slice=1 / 1', 'Modality=OT', 'Size=2 x 2', 'Location=- mm']);
  } finally {
    desktop.release(path);
    state.studies = studies;
    viewer.openViewer(STUDY, 'A');
    await idle();
  }
});

test('a step onto a slice whose preload is running joins it: the slice is decoded once and drawn', async () => {
  globalThis.__KORVALE_DEBUG__.preloadMode = 'auto';
  try {
    desktop.calls.length = 0;
    desktop.hold(seriesA[1]);
    viewer.selectSeries('A');
    await settleAll(20);
    // Slice 0 is drawn; the preload of slice 1 is waiting in the backend, and the read-ahead went on
    // beside it to the slices after it.
    assert.deepEqual(viewer.getSchedulerState().inFlightKeys, ['sop:A.1:0']);
    assert.deepEqual(desktop.decodeCalls().filter((c) => c.startsWith(seriesA[1])), [`${seriesA[1]}#0`]);
    assert.ok([2, 3, 4].every((k) => state.sliceCache.has(`sop:A.${k}:0`)), 'read ahead while slice 1 was held');
    desktop.calls.length = 0;
    viewer.loadSlice(1);
    assert.equal(sliceInfo.textContent, '2 / 14', 'the step shows at once');
    await settleAll(10);
    assert.deepEqual(desktop.calls, [], 'the step starts no decode of its own while the preload runs');
    desktop.release(seriesA[1]);
    await idle();
    assert.equal(shownGrey(), greyOf(80), 'the preload\'s frame is drawn');
    // After the draw only the next slice not yet read ahead is decoded: slice 1 never again.
    assert.deepEqual(desktop.calls.map((c) => `${c.command} ${c.args.path}`), [`decode_frame_with_pixels ${seriesA[5]}`]);
    assert.ok(state.sliceCache.has('sop:A.1:0') && state.sliceCache.has('sop:A.5:0'));
  } finally {
    globalThis.__KORVALE_DEBUG__.preloadMode = 'off';
  }
});

test('a preload a step joined runs to its end and is drawn even when the steps run far past it', async () => {
  globalThis.__KORVALE_DEBUG__.preloadMode = 'auto';
  try {
    desktop.hold(seriesA[1]);
    viewer.selectSeries('A');
    await settleAll(20);
    assert.deepEqual(viewer.getSchedulerState().inFlightKeys, ['sop:A.1:0']);
    desktop.calls.length = 0;
    viewer.loadSlice(1);
    await settleAll(10);
    // The steps go on well out of the read-ahead's reach while slice 1 is still held.
    desktop.hold(seriesA[12]);
    for (let step = 2; step <= 12; step += 1) viewer.loadSlice(step);
    assert.equal(sliceInfo.textContent, '13 / 14');
    desktop.release(seriesA[1]);
    await settleAll(20);
    assert.equal(shownGrey(), greyOf(80), 'the joined frame is drawn');
    assert.ok(state.sliceCache.has('sop:A.1:0'));
    desktop.release(seriesA[12]);
    await idle();
    assert.equal(shownGrey(), greyOf(40 * 12 + 40));
    assert.deepEqual(desktop.calls.map((c) => c.args.path).filter((p) => p === seriesA[1]), [], 'slice 1 decoded once');
  } finally {
    globalThis.__KORVALE_DEBUG__.preloadMode = 'off';
  }
});

test('preloads read ahead the way of the last step, nearest first, a bounded number at once', async () => {
  globalThis.__KORVALE_DEBUG__.preloadMode = 'auto';
  const calls = () => desktop.decodeCalls().map((c) => seriesA.indexOf(c.slice(0, -2)));
  try {
    viewer.selectSeries('A');
    await idle();
    state.sliceCache.clear();
    for (const path of seriesA) desktop.hold(path);
    desktop.release(seriesA[8]);
    desktop.calls.length = 0;
    viewer.loadSlice(8);
    await settleAll(20);
    // Up from 0 to 8: ahead 9, behind 7, then 10; 11 and 12 wait for a free place.
    assert.deepEqual(calls(), [8, 9, 7, 10]);
    desktop.calls.length = 0;
    viewer.loadSlice(7);
    await settleAll(20);
    assert.deepEqual(calls(), [], 'the step down joins the preload of 7 and nothing new starts while it waits');
    desktop.release(seriesA[7]);
    await settleAll(20);
    assert.equal(shownGrey(), greyOf(40 * 7 + 40));
    // Down now: 6 first; 9 and 10 still run (in reach), so one place is free.
    assert.deepEqual(calls(), [6]);
    for (const path of seriesA) desktop.release(path);
    await idle();
    assert.deepEqual(calls(), [6, 5, 4, 3], 'the rest of the read-ahead downwards as places free up');
    assert.equal(state.sliceCache.has('sop:A.11:0'), false, 'the old plan upwards was dropped');
  } finally {
    for (const path of seriesA) desktop.release(path);
    globalThis.__KORVALE_DEBUG__.preloadMode = 'off';
  }
});

test('a preload that can no longer be shown is dropped; one still in reach of the new slice is kept', async () => {
  globalThis.__KORVALE_DEBUG__.preloadMode = 'auto';
  try {
    viewer.selectSeries('A');
    await idle();
    const reach = Math.max(viewer.VIEWER_PRELOAD_AHEAD, viewer.VIEWER_PRELOAD_RADIUS);
    // Drawn at 2 with the preload of 6 held; three steps on, 6 is near 5 and is kept.
    desktop.hold(seriesA[6]);
    viewer.loadSlice(2);
    await settleAll(20);
    assert.ok(viewer.getSchedulerState().inFlightKeys.includes('sop:A.6:0'));
    viewer.loadSlice(5);
    desktop.release(seriesA[6]);
    await idle();
    assert.ok(state.sliceCache.has('sop:A.6:0'), 'kept: one slice away from the one shown');
    assert.equal(shownGrey(), greyOf(40 * 5 + 40));
    // Drawn at 6 with the preload of 9 held; a step back to 0 leaves 9 out of reach: dropped.
    state.sliceCache.map.delete('sop:A.9:0');
    desktop.hold(seriesA[9]);
    viewer.loadSlice(6);
    await settleAll(20);
    assert.ok(viewer.getSchedulerState().inFlightKeys.includes('sop:A.9:0'));
    assert.ok(9 > reach);
    viewer.loadSlice(0);
    desktop.release(seriesA[9]);
    await idle();
    assert.equal(state.sliceCache.has('sop:A.9:0'), false, 'dropped: slice 9 cannot be shown from slice 0');
    assert.equal(shownGrey(), greyOf(40));
  } finally {
    globalThis.__KORVALE_DEBUG__.preloadMode = 'off';
  }
});

test('read-ahead never lets the frame on screen go to fit the cache\'s bytes; the drawing\'s buffer counts', async () => {
  globalThis.__KORVALE_DEBUG__.preloadMode = 'auto';
  const cache = state.sliceCache;
  const { maxBytes } = cache;
  const frame = 2 * 2 * 2; // 2 x 2 16-bit samples
  try {
    viewer.selectSeries('A');
    await idle();
    assert.equal(cache.heldBytes, 2 * 2 * 4, 'the RGBA buffer of the frame drawn');
    // Room for the frame on screen and one more beside the drawing's buffer.
    cache.maxBytes = cache.heldBytes + 2 * frame;
    for (const index of [0, 5, 6, 4]) {
      cache.clear();
      desktop.calls.length = 0;
      viewer.loadSlice(index);
      await idle();
      assert.equal(desktop.decodeCalls().length, 2, `slice ${index}: nothing decoded only to be let go`);
      const shown = `sop:A.${index}:0`;
      assert.equal(shownGrey(), greyOf(40 * index + 40), `slice ${index} drawn`);
      assert.ok(cache.has(shown), `slice ${index}: the frame on screen is kept`);
      assert.equal(cache.size, 2, `slice ${index}: one frame read ahead beside it, ${[...cache.map.keys()]}`);
      assert.ok(cache.bytes + cache.heldBytes <= cache.maxBytes);
    }
  } finally {
    cache.maxBytes = maxBytes;
    globalThis.__KORVALE_DEBUG__.preloadMode = 'off';
  }
});

test('a request for the current cached slice does nothing; during a W/L drag requests are refused while it is cached', async () => {
  viewer.selectSeries('A');
  await idle();
  const draws = imageContext.calls.filter((c) => c.op === 'putImageData').length;
  document.getElementById('imageLoading').hidden = false;
  assert.equal(viewer.loadSlice(0), null);
  assert.equal(document.getElementById('imageLoading').hidden, true);
  assert.equal(imageContext.calls.filter((c) => c.op === 'putImageData').length, draws);
  assert.equal(viewer.loadSlice(99), null);
  state.currentTool = 'wl';
  state.isDragging = true;
  try {
    assert.equal(viewer.loadSlice(1), null);
    assert.equal(state.currentSliceIndex, 0);
    state.sliceCache.clear();
    assert.notEqual(viewer.loadSlice(1), null, 'with the current frame not cached the step proceeds');
    await idle();
  } finally {
    state.isDragging = false;
  }
});

test('forced native mode shows the failures of the header road; mode auto falls back to the page and shows both sides', async () => {
  const rle = new Map();
  const rlePaths = await addSeries(rle, 'R', 2, { syntax: SYNTAX.rle, modality: 'CT' });
  sources.finalizeStudies(rle);
  state.studies = rle;
  viewer.openViewer(STUDY, 'R');
  await idle();
  const failure = imageContext.texts().slice(-10).map((t) => t.text);
  assert.ok(failure.includes('Image decode failed'));
  // The details wrap at spaces over the card's lines.
  assert.ok(failure.join(' ').includes('JS: Unsupported compression format: RLE Lossless | Native: Unsupported transfer syntax for native decode'));
  assert.ok(logs.warn.some((l) => l === 'Desktop header decode fell back to full file read for .../0.dcm: Unsupported transfer syntax for native decode [decode]'));
  assert.deepEqual(panel(), ['Slice=1 / 2', 'Status=Decode Error', 'Format=RLE Lossless']);
  assert.equal(state.sliceCache.size, 0, 'failures are not cached');
  assert.equal(wlDisplay.textContent, '', 'the first frame of the series failed: no window to show');

  globalThis.__KORVALE_DEBUG__.decodeMode = 'native';
  try {
    desktop.files.get(rlePaths[1]).bytes = new Uint8Array(10);
    // A slice whose study model holds no header (an index row written before it kept one) reads the
    // file's: here it cannot, and in forced native mode that is the failure shown.
    delete state.currentSeries.slices[1].renderHeader;
    viewer.loadSlice(1);
    await idle();
    const details = imageContext.texts().find((t) => t.y === 270);
    assert.equal(imageContext.texts().filter((t) => t.y === 270).at(-1).text,
      `Forced native decode could not read the DICOM header for ${rlePaths[1]}.`);
    assert.ok(details);
    state.studies = studies;
    const blobStudy = new Map();
    const { bytes } = sliceFile({ series: 'X', sop: 'X.0', instance: 0 });
    sources.addSliceToStudies(blobStudy, await dicom.parseDicomMetadata(bytes), { kind: 'blob', blob: new Blob([bytes]) });
    state.studies = sources.finalizeStudies(blobStudy);
    viewer.openViewer(STUDY);
    await idle();
    assert.equal(imageContext.texts().filter((t) => t.y === 270).at(-1).text, 'Forced native decode did not complete for slice.');
    assert.ok(logs.error.some((l) => l.startsWith('Error loading slice: Forced native decode did not complete for slice.')));
  } finally {
    globalThis.__KORVALE_DEBUG__.decodeMode = 'auto';
    state.studies = studies;
  }
});

test('frames of one multi-frame file decode from one read and parse of that file', async () => {
  globalThis.__KORVALE_DEBUG__.decodeMode = 'js';
  try {
    const multi = new Map();
    const { bytes } = sliceFile({ series: 'M', sop: 'M.0', instance: 0, frames: 3 });
    desktop.files.set('/lib/M/multi.dcm', { bytes, frame: null });
    sources.addDesktopPathSliceToStudies(multi, await dicom.parseDicomMetadata(bytes), '/lib/M/multi.dcm');
    state.studies = sources.finalizeStudies(multi);
    desktop.calls.length = 0;
    viewer.openViewer(STUDY);
    await idle();
    for (let f = 1; f < 3; f += 1) {
      viewer.loadSlice(f);
      await idle();
      assert.equal(shownGrey(), greyOf(40 * f + 40), `frame ${f}`);
    }
    assert.equal(desktop.calls.filter((c) => c.command === 'fs.readFile').length, 1);
    assert.deepEqual(desktop.calls.filter((c) => c.command !== 'fs.readFile'), [], 'mode js reads no header and asks no backend');
  } finally {
    globalThis.__KORVALE_DEBUG__.decodeMode = 'auto';
    state.studies = studies;
  }
});

test('the slice panel for blank and MR frames, locations, and the counter and buttons', async () => {
  const mr = new Map();
  const mrExtra = [
    { tag: 'x00181030', vr: 'LO', value: 'T2 <i>ax</i>' }, { tag: 'x00180024', vr: 'SH', value: 'tse2d1' },
    { tag: 'x00180080', vr: 'DS', value: '4000' }, { tag: 'x00180081', vr: 'DS', value: '98.25' },
    { tag: 'x00181314', vr: 'DS', value: '150' }, { tag: 'x00180087', vr: 'DS', value: '0' },
  ];
  await addSeries(mr, 'N', 2, { modality: 'MR', location: 0, extra: mrExtra });
  const blank = sliceFile({ series: 'K', sop: 'K.0', instance: 0 });
  const flat = new Uint16Array(4).fill(7);
  desktop.files.set('/lib/K/0.dcm', { bytes: blank.bytes, frame: () => ({ metadata: frameMetadata(2, 2), samples: flat }) });
  sources.addDesktopPathSliceToStudies(mr, await dicom.parseDicomMetadata(blank.bytes), '/lib/K/0.dcm');
  state.studies = sources.finalizeStudies(mr);
  viewer.openViewer(STUDY, 'N');
  await idle();
  assert.deepEqual(panel(), ['Slice=1 / 2', 'Modality=MR', 'Size=2 x 2', 'Location=0.00 mm',
    'Protocol=T2 <i>ax</i>', 'Sequence=tse2d1', 'TR=4000.0 ms', 'TE=98.3 ms', 'Flip Angle=150\u00b0']);
  assert.equal(document.querySelectorAll('#metadataContent i').length, 0);
  assert.deepEqual([document.getElementById('prevSlice').disabled, document.getElementById('nextSlice').disabled], [true, false]);
  viewer.selectSeries('K');
  await idle();
  // The file has no Slice Location: the study model keeps none for the slice (it sorts as 0).
  assert.equal(state.currentSeries.slices[0].sliceLocation, null);
  assert.deepEqual(panel(), ['Slice=1 / 1', 'Modality=OT', 'Size=2 x 2', 'Location=- mm']);
  assert.equal(wlDisplay.textContent, '', 'a blank first frame of a new series leaves no window to show');
  assert.deepEqual([document.getElementById('prevSlice').disabled, document.getElementById('nextSlice').disabled], [true, true]);
  state.studies = studies;
});

test('closing the viewer: a new generation, the JPEG 2000 worker disposed, state and view cleared', async () => {
  state.studies = studies;
  viewer.openViewer(STUDY, 'A');
  await idle();
  desktop.hold(seriesA[3]);
  viewer.loadSlice(3);
  await settleAll(5);
  const before = viewer.getSchedulerState().loadGeneration;
  document.getElementById('imageCanvas').style.transform = 'scale(2)';
  viewer.closeViewer();
  desktop.release(seriesA[3]);
  await idle();
  assert.equal(viewer.getSchedulerState().loadGeneration, before + 1);
  assert.deepEqual(disposed.at(-1), 'Viewer closed before JPEG 2000 decode completed.');
  assert.deepEqual([state.currentStudy, state.currentSeries, state.sliceCache.size, state.pixelSpacing], [null, null, 0, null]);
  assert.deepEqual([document.getElementById('viewerView').hidden, document.getElementById('libraryView').hidden], [true, false]);
  assert.equal(document.body.classList.contains('viewer-page'), false);
  assert.equal(document.getElementById('imageCanvas').style.transform, '');
  assert.notEqual(shownGrey(), greyOf(40 * 3 + 40), 'the decode that finished after closing drew nothing');
});

test('the decoded-frame cache holds 24 frames in desktop mode; reading refreshes recency, membership does not', () => {
  const cache = state.sliceCache;
  cache.clear();
  for (let i = 0; i < 24; i += 1) cache.set(`k${i}`, i);
  cache.get('k0');
  cache.has('k1');
  cache.set('k24', 24);
  assert.deepEqual([cache.has('k0'), cache.has('k1'), cache.has('k2'), cache.size], [true, false, true, 24]);
});

test('a redraw of a slice that has left the cache loads it again through the viewer', async () => {
  viewer.openViewer(STUDY, 'A');
  await idle();
  viewer.loadSlice(2);
  await idle();
  state.sliceCache.clear();
  desktop.calls.length = 0;
  app.tools.reRenderCurrentSlice();
  await idle();
  assert.deepEqual(desktop.decodeCalls().map((c) => seriesA.indexOf(c.slice(0, -2))), [2]);
  assert.equal(shownGrey(), greyOf(40 * 2 + 40));
});
