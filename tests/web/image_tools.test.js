'use strict';
// The tools' arithmetic and state: window/level drag steps, pan and zoom with their bounds, the
// wheel (a sideways scroll does nothing), length measurements with and without spacing, hits,
// deletion, the label's placement, the readout (emptied when no window is known) and the badge.
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadImagePage, settleAll } = require('./helpers/image_page.js');
const { writeDicom, imageElements } = require('./helpers/dicom-writer.js');

// The canvas box is the bitmap scaled by 2 and moved to (100, 50), as after a zoom.
const { app, overlayContext, imageContext } = loadImagePage({
  url: 'http://localhost/index.html',
  box: (canvas) => ({ left: 100, top: 50, width: canvas.width * 2, height: canvas.height * 2 }),
});
const { tools, state } = app;
const canvas = document.getElementById('imageCanvas');
const wlDisplay = document.getElementById('wlDisplay');
const badge = document.getElementById('calibrationWarning');

function mouse(imageX, imageY, extra = {}) {
  return { button: 0, clientX: 100 + imageX * 2, clientY: 50 + imageY * 2, preventDefault() { this.prevented = true; }, ...extra };
}

function openSlice() {
  canvas.width = 200;
  canvas.height = 200;
  state.currentStudy = { studyInstanceUid: 'S' };
  state.currentSeries = { seriesInstanceUid: 'E', slices: [{}, {}, {}] };
  state.currentSliceIndex = 1;
  state.measurements.clear();
  state.activeMeasurement = null;
  state.viewTransform = { panX: 0, panY: 0, zoom: 1 };
  state.windowLevel = { center: null, width: null };
  state.baseWindowLevel = { center: 40, width: 400 };
  // The slice's frame is on the canvas, as the renderer reports after drawing it.
  tools.noteFrameShown();
}

function drawLine(from, to, { leave = false } = {}) {
  tools.onCanvasMouseDown(mouse(from.x, from.y));
  tools.onCanvasMouseMove(mouse(to.x, to.y));
  tools.onCanvasMouseUp(leave ? { type: 'mouseleave' } : mouse(to.x, to.y));
}

test('a W/L drag step of (+10, +10) widens by 20 and lowers the centre by 20; each move applies only its own increment', () => {
  openSlice();
  tools.setTool('wl');
  const down = mouse(10, 10);
  tools.onCanvasMouseDown(down);
  assert.equal(down.prevented, true);
  assert.equal(state.isDragging, true);
  assert.equal(canvas.style.cursor, 'ns-resize');
  tools.onCanvasMouseMove({ clientX: down.clientX + 10, clientY: down.clientY + 10 });
  assert.deepEqual(state.windowLevel, { center: 20, width: 420 });
  assert.equal(wlDisplay.textContent, 'C: 20 W: 420');
  tools.onCanvasMouseMove({ clientX: down.clientX + 10, clientY: down.clientY + 10 });
  assert.deepEqual(state.windowLevel, { center: 20, width: 420 }, 'no movement, no change');
  tools.onCanvasMouseMove({ clientX: down.clientX - 400, clientY: down.clientY + 10 });
  assert.equal(state.windowLevel.width, 1, 'the width never drops below 1');
  assert.equal(wlDisplay.textContent, 'C: 20 W: 1');
  tools.onCanvasMouseUp({});
  assert.equal(state.isDragging, false);
  assert.equal(canvas.style.cursor, 'crosshair');
  tools.onCanvasMouseDown(mouse(1, 1, { button: 2 }));
  assert.equal(state.isDragging, false, 'only the primary button drags');
  state.baseWindowLevel = { center: null, width: null };
  state.windowLevel = { center: null, width: null };
  tools.handleWLDrag(3, -4);
  assert.deepEqual(state.windowLevel, { center: 8, width: 6 }, 'missing values count as 0');
});

test('pan moves in screen pixels and zoom stays within 0.1 and 10 for drags and the wheel', () => {
  openSlice();
  tools.setTool('pan');
  tools.onCanvasMouseDown({ button: 0, clientX: 0, clientY: 0, preventDefault() {} });
  assert.equal(canvas.style.cursor, 'grabbing');
  tools.onCanvasMouseMove({ clientX: 15, clientY: -5 });
  tools.onCanvasMouseUp({});
  assert.deepEqual(state.viewTransform, { panX: 15, panY: -5, zoom: 1 });
  assert.equal(canvas.style.transform, 'translate(15px, -5px) scale(1)');
  assert.equal(canvas.style.transformOrigin, 'center center');
  assert.equal(document.getElementById('measurementCanvas').style.transform, canvas.style.transform, 'the overlay follows');
  tools.setTool('zoom');
  tools.onCanvasMouseDown({ button: 0, clientX: 0, clientY: 0, preventDefault() {} });
  tools.onCanvasMouseMove({ clientX: 0, clientY: -200 });
  assert.equal(state.viewTransform.zoom, 2, '200 pixels up change the factor by 1');
  tools.onCanvasMouseMove({ clientX: 0, clientY: -5000 });
  assert.equal(state.viewTransform.zoom, 10);
  tools.onCanvasMouseMove({ clientX: 0, clientY: 5000 });
  assert.equal(state.viewTransform.zoom, 0.1);
  tools.onCanvasMouseUp({});
  // One notch is 120 units of wheelDeltaY (negative downwards), whatever deltaY says in pixels.
  const wheel = (notchesDown, deltaY = 84 * notchesDown) => ({ deltaY, deltaMode: 0, wheelDeltaY: -120 * notchesDown,
    preventDefault() { this.prevented = true; } });
  tools.resetWheelRemainder();
  state.viewTransform.zoom = 9.95;
  tools.onCanvasWheel(wheel(-1));
  assert.equal(state.viewTransform.zoom, 10);
  state.viewTransform.zoom = 0.45;
  tools.onCanvasWheel(wheel(3), () => assert.fail('the zoom tool never steps'));
  assert.ok(Math.abs(state.viewTransform.zoom - 0.15) < 1e-9, 'a merged event of three notches zooms three steps');
  tools.onCanvasWheel(wheel(3));
  assert.equal(state.viewTransform.zoom, 0.1);
  const sideways = { deltaY: 0, deltaX: 84, wheelDeltaY: 0, wheelDeltaX: -120, preventDefault() { this.prevented = true; } };
  tools.onCanvasWheel(sideways);
  assert.equal(state.viewTransform.zoom, 0.1, 'a sideways scroll does not zoom in');
  assert.equal(sideways.prevented, true, 'but still keeps the page still');
});

test('the wheel steps as many slices as the notches an event carries, keeps parts of a notch, and stays within the series', () => {
  openSlice();
  tools.setTool('wl');
  state.currentSeries = { seriesInstanceUid: 'E', slices: Array.from({ length: 10 }, () => ({})) };
  const count = state.currentSeries.slices.length;
  const event = (fields) => ({ deltaMode: 0, preventDefault() {}, ...fields });
  const ticks = (notches) => event({ deltaY: 84 * notches, wheelDeltaY: -120 * notches });
  // Each case starts at `from` with no remainder and sends its events in order; `to` is where the
  // steps end (null: no step at all).
  const cases = [
    { name: 'one notch down', from: 0, events: [ticks(1)], to: 1 },
    { name: 'one notch up', from: 1, events: [ticks(-1)], to: 0 },
    { name: 'a merged event of five notches', from: 0, events: [ticks(5)], to: 5 },
    { name: 'three notches in one event, then two', from: 0, events: [ticks(3), ticks(2)], to: 5 },
    { name: 'a touchpad notch in three parts steps once, on the third', from: 2,
      events: [ticks(1 / 3), ticks(1 / 3), ticks(1 / 3)], to: 3, stepsTaken: 1 },
    { name: 'a part notch is not a step', from: 2, events: [ticks(0.5)], to: null },
    { name: 'the remainder is kept between events', from: 2, events: [ticks(0.75), ticks(0.75)], to: 3 },
    { name: 'turning back drops what was left of a notch the other way', from: 2, events: [ticks(0.75), ticks(-1)], to: 1 },
    { name: 'lines without ticks: three lines are a notch', from: 0,
      events: [event({ deltaMode: 1, deltaY: 3 }), event({ deltaMode: 1, deltaY: 6 })], to: 3 },
    { name: 'pages without ticks: a page is a notch', from: 0, events: [event({ deltaMode: 2, deltaY: 2 })], to: 2 },
    { name: 'no step past the last slice', from: count - 2, events: [ticks(5)], to: count - 1 },
    { name: 'no step before the first', from: 1, events: [ticks(-5)], to: 0 },
    { name: 'at the first slice a notch up does nothing', from: 0, events: [ticks(-1)], to: null },
    { name: 'sideways does nothing', from: 2, events: [event({ deltaY: 0, deltaX: 84, wheelDeltaX: -120, wheelDeltaY: 0 })], to: null },
  ];
  for (const c of cases) {
    tools.resetWheelRemainder();
    state.currentSliceIndex = c.from;
    const steps = [];
    for (const e of c.events) {
      tools.onCanvasWheel(e, (index) => {
        steps.push(index);
        state.currentSliceIndex = index;
      });
    }
    assert.equal(steps.length ? steps[steps.length - 1] : null, c.to, c.name);
    if (c.stepsTaken !== undefined) assert.equal(steps.length, c.stepsTaken, c.name);
  }
  // Without wheelDeltaY a pixel delta counts against the web view's line step (its height to the
  // power 2/3, at least 40 pixels).
  tools.resetWheelRemainder();
  const step = Math.max(40, (globalThis.innerHeight || 0) ** (2 / 3));
  assert.ok(Math.abs(tools.wheelEventNotches({ deltaY: 2 * step, deltaMode: 0 }) - 2) < 1e-9);
});

test('cursors and the tool buttons follow the tool; the container is marked for the measure tool', () => {
  const cursors = [['wl', 'crosshair', 'ns-resize'], ['pan', 'grab', 'grabbing'], ['zoom', 'zoom-in', 'ns-resize'],
    ['measure', 'crosshair', 'crosshair'], ['other', 'default', 'default']];
  for (const [tool, idle, dragging] of cursors) {
    assert.equal(tools.getCursorForTool(tool, false), idle);
    assert.equal(tools.getCursorForTool(tool, true), dragging);
  }
  tools.setTool('measure');
  const active = [...document.querySelectorAll('.tool-button.active')].map((b) => b.getAttribute('data-tool'));
  assert.deepEqual(active, ['measure']);
  assert.equal(document.querySelector('.canvas-container').classList.contains('tool-measure'), true);
  tools.setTool('pan');
  assert.equal(document.querySelector('.canvas-container').classList.contains('tool-measure'), false);
});

test('pixel spacing: exactly two positive parts from Pixel Spacing, else Imager Pixel Spacing', async () => {
  const read = async (tags) => app.utils.extractPixelSpacing(await app.dicom.parseDicomFileDataSet(
    writeDicom({ elements: imageElements({ rows: 1, cols: 1, extra: tags }), pixelSamples: new Uint16Array(1) })));
  const ps = (value) => ({ tag: 'x00280030', vr: 'DS', value });
  const ips = (value) => ({ tag: 'x00181164', vr: 'DS', value });
  const cases = [
    [[ps('0.5\\0.25')], { row: 0.5, col: 0.25 }],
    [[ps('0.7')], null], [[ps('1\\1\\1')], null], [[ps('0\\1')], null], [[ps('-1\\1')], null], [[ps('x1\\1')], null],
    [[ips('0.3\\0.3')], { row: 0.3, col: 0.3 }],
    [[ps('0.5\\0.5'), ips('0.3\\0.3')], { row: 0.5, col: 0.5 }],
    [[ps(''), ips('0.3\\0.4')], { row: 0.3, col: 0.4 }],
    [[], null],
  ];
  for (const [tags, expected] of cases) assert.deepEqual(await read(tags), expected, JSON.stringify(tags));
});

test('measurements: below 3 image pixels discarded, lengths in mm, cm or px, the badge without spacing', () => {
  openSlice();
  tools.setTool('measure');
  state.pixelSpacing = { row: 0.5, col: 0.5 };
  tools.updateCalibrationWarning();
  assert.equal(badge.hidden, true);
  drawLine({ x: 10, y: 10 }, { x: 12, y: 10 });
  assert.equal(state.measurements.size, 0, 'a 2-pixel line is discarded');
  drawLine({ x: 10, y: 10 }, { x: 13, y: 10 });
  drawLine({ x: 0, y: 100 }, { x: 100, y: 100 });
  drawLine({ x: 0, y: 150 }, { x: 150, y: 150 }, { leave: true });
  const list = state.measurements.get('S|E|1');
  assert.equal(list.length, 3, 'a 3-pixel line stays, and leaving the canvas completes a measurement');
  assert.deepEqual(list.map((m) => tools.formatDistance(m)), ['1.50 mm', '50.00 mm', '75.00 mm']);
  assert.deepEqual(tools.formatDistance({ distanceMm: 150, distancePixels: 300 }), '15.00 cm');
  const m = list[1];
  assert.deepEqual([m.type, m.studyInstanceUid, m.seriesInstanceUid, m.sliceIndex, m.sopInstanceUid, m.label],
    ['length', 'S', 'E', 1, null, null]);
  assert.match(m.id, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
  assert.deepEqual(m.points, [{ x: 0, y: 100 }, { x: 100, y: 100 }]);
  assert.deepEqual(tools.calculateDistance({ x: 0, y: 0 }, { x: 3, y: 4 }, { row: 2, col: 1 }), { distancePixels: 5, distanceMm: Math.sqrt(9 + 64) });

  state.pixelSpacing = null;
  tools.updateCalibrationWarning();
  assert.equal(badge.hidden, false, '"Uncalibrated" shows under the measure tool without spacing');
  drawLine({ x: 0, y: 20 }, { x: 100, y: 20 });
  assert.equal(tools.formatDistance(state.measurements.get('S|E|1').at(-1)), '100.0 px');
  tools.setTool('wl');
  assert.equal(badge.hidden, true, 'other tools hide the badge');
  tools.setTool('measure');
  // Outside the bitmap the points are clamped to its last pixel.
  drawLine({ x: -50, y: 10 }, { x: 500, y: 10 });
  assert.deepEqual(state.measurements.get('S|E|1').at(-1).points, [{ x: 0, y: 10 }, { x: 199, y: 10 }]);
  // A new series has no frame on screen yet: no badge, no lines, no readout of the old one.
  assert.equal(document.getElementById('measurementCanvas').style.visibility, '');
  tools.resetViewForNewSeries();
  assert.deepEqual([badge.hidden, state.measurements.size, wlDisplay.textContent], [true, 0, '']);
  assert.equal(document.getElementById('measurementCanvas').style.visibility, 'hidden', 'the old lines are gone');
  tools.setTool('measure');
  assert.equal(badge.hidden, true, 'still nothing on screen to call uncalibrated');
  tools.noteFrameShown();
  tools.updateCalibrationWarning();
  assert.equal(badge.hidden, false, 'the new frame has no spacing');
});

test('the overlay shows only while it has something on it: a line being drawn, or one kept for the slice', () => {
  openSlice();
  const overlay = document.getElementById('measurementCanvas');
  tools.drawMeasurements();
  assert.equal(overlay.style.visibility, 'hidden', 'nothing to show');
  tools.setTool('measure');
  tools.onCanvasMouseDown(mouse(10, 10));
  tools.onCanvasMouseMove(mouse(80, 10));
  assert.equal(overlay.style.visibility, '', 'the line being drawn shows');
  tools.onCanvasMouseUp(mouse(80, 10));
  assert.equal(overlay.style.visibility, '', 'the kept line shows');
  state.currentSliceIndex = 2;
  tools.drawMeasurements();
  assert.equal(overlay.style.visibility, 'hidden', 'a slice without lines');
  state.currentSliceIndex = 1;
  tools.drawMeasurements();
  assert.equal(overlay.style.visibility, '');
  assert.equal(tools.deleteLastMeasurement(), true);
  assert.equal(overlay.style.visibility, 'hidden', 'the last line deleted');
  tools.setTool('wl');
});

test('right-click deletes the newest measurement in reach; Delete removes the newest, Shift+Delete all', () => {
  openSlice();
  tools.setTool('measure');
  drawLine({ x: 10, y: 10 }, { x: 60, y: 10 });
  drawLine({ x: 10, y: 12 }, { x: 60, y: 12 });
  drawLine({ x: 100, y: 100 }, { x: 150, y: 150 });
  const [older, newer, far] = state.measurements.get('S|E|1');
  assert.equal(tools.findMeasurementAtPoint(35, 19), newer, 'within 8 pixels of the segment');
  assert.equal(tools.findMeasurementAtPoint(35, 30), null);
  assert.equal(tools.findMeasurementAtPoint(155, 156), far, 'within 8 pixels of an end point');
  const click = mouse(35, 11);
  tools.onCanvasContextMenu(click);
  assert.equal(click.prevented, true);
  assert.deepEqual(state.measurements.get('S|E|1'), [older, far]);
  assert.equal(tools.deleteLastMeasurement(), true);
  assert.deepEqual(state.measurements.get('S|E|1'), [older]);
  drawLine({ x: 0, y: 0 }, { x: 50, y: 0 });
  assert.equal(tools.clearSliceMeasurements(), true);
  assert.equal(state.measurements.get('S|E|1'), undefined);
  assert.equal(tools.clearSliceMeasurements(), false);
  tools.setTool('wl');
  const other = mouse(0, 0);
  tools.onCanvasContextMenu(other);
  assert.equal(other.prevented, undefined, 'other tools keep the browser menu');
});

test('labels sit above sloping and level lines, left of a line drawn down and right of one drawn up', () => {
  openSlice();
  tools.setTool('measure');
  state.pixelSpacing = null;
  const labelAt = (from, to) => {
    state.measurements.clear();
    drawLine(from, to);
    const label = overlayContext.texts().at(-1);
    return [label.x, label.y];
  };
  assert.deepEqual(labelAt({ x: 10, y: 50 }, { x: 110, y: 50 }), [60, 35]);
  assert.deepEqual(labelAt({ x: 50, y: 10 }, { x: 50, y: 110 }), [35, 60]);
  assert.deepEqual(labelAt({ x: 50, y: 110 }, { x: 50, y: 10 }), [65, 60]);
  const [x, y] = labelAt({ x: 0, y: 0 }, { x: 30, y: 40 });
  assert.ok(Math.abs(x - (15 + 12)) < 1e-9 && Math.abs(y - (20 - 9)) < 1e-9, `${x},${y}`);
  assert.equal(document.getElementById('measurementCanvas').width, canvas.width, 'the overlay takes the bitmap size');
});

test('Reset keeps measurements and restores the slice\'s own window; a new series drops both; the readout empties', async () => {
  openSlice();
  tools.setTool('measure');
  drawLine({ x: 0, y: 0 }, { x: 50, y: 0 });
  state.windowLevel = { center: 10, width: 20 };
  state.windowLevelAnchor = { center: 40, width: 400 };
  state.viewTransform = { panX: 3, panY: 4, zoom: 2 };
  tools.resetView();
  await settleAll(3);
  assert.deepEqual(state.viewTransform, { panX: 0, panY: 0, zoom: 1 });
  assert.deepEqual([state.windowLevel, state.windowLevelAnchor], [{ center: null, width: null }, { center: null, width: null }]);
  assert.equal(wlDisplay.textContent, 'C: 40 W: 400');
  assert.equal(state.measurements.get('S|E|1').length, 1);
  state.pixelSpacing = { row: 1, col: 1 };
  tools.resetViewForNewSeries();
  assert.equal(state.measurements.size, 0);
  assert.deepEqual(state.baseWindowLevel, { center: null, width: null });
  assert.equal(state.pixelSpacing, null);
  tools.updateWLDisplay();
  assert.equal(wlDisplay.textContent, '', 'no window known: the previous series\' values are not shown');
});

test('a W/L drag over a frame drawn band by band: no redraw stops the one on its way, and the window reached last is drawn', async () => {
  openSlice();
  const cols = 1024;
  const rows = 2 * (app.rendering.PIXELS_PER_BAND / cols) + 1;
  const pixelData = new Uint16Array(rows * cols);
  for (let i = 0; i < pixelData.length; i += 1) pixelData[i] = 824 + (i % 400);
  const frame = {
    rows, cols, pixelData, bitsAllocated: 16, bitsStored: 12, pixelRepresentation: 0, samplesPerPixel: 1, planarConfiguration: 0,
    photometricInterpretation: 'MONOCHROME2', windowCenter: 40, windowWidth: 400, rescaleSlope: 1, rescaleIntercept: -1024,
    modality: 'CT', pixelSpacing: null, skipWindowLevel: false, isBlank: false,
  };
  state.sliceCache.clear();
  state.sliceCache.set(app.sources.getSliceCacheKey(state.currentSeries.slices[1], 1), frame);
  const render = app.rendering.renderPixels;
  const draws = [];
  app.rendering.renderPixels = (...args) => {
    const info = render(...args);
    draws.push(info);
    return info;
  };
  // The display's frames come when the test says, so a redraw can be asked for mid-drawing.
  const animationFrame = globalThis.requestAnimationFrame;
  const waiting = [];
  globalThis.requestAnimationFrame = (callback) => waiting.push(callback);
  const nextFrame = () => waiting.splice(0).forEach((callback) => callback());
  try {
    tools.handleWLDrag(10, 0);
    nextFrame();
    assert.equal(draws.length, 1);
    tools.handleWLDrag(10, 0);
    tools.handleWLDrag(0, 10);
    nextFrame();
    assert.equal(await draws[0].drawn, true, 'the moves during the redraw do not stop it');
    await settleAll(1);
    nextFrame();
    assert.equal(draws.length, 2);
    assert.equal(await draws[1].drawn, true);
    await settleAll(1);
    nextFrame();
    assert.equal(draws.length, 2, 'the moves made meanwhile take one redraw, with the window they reached');
    const { center, width } = state.windowLevel;
    const at = rows * cols - 1;
    const low = center - width / 2;
    const value = Math.min(Math.max(pixelData[at] - 1024, low), center + width / 2);
    const grey = Math.round(((value - low) / width) * 255);
    assert.deepEqual(imageContext.pixel(at % cols, Math.floor(at / cols)), [grey, grey, grey, 255]);
  } finally {
    globalThis.requestAnimationFrame = animationFrame;
    app.rendering.renderPixels = render;
    state.sliceCache.clear();
  }
});
