// The viewer's tools: window/level, pan, zoom and length measurement on the image canvas, the
// view transform (a CSS transform of the image canvas and its overlay, never a redraw of pixels),
// the window/level readout and the "Uncalibrated" badge, and the pixel spacing of a data set.
(function (global) {
  'use strict';
  const app = (global.KorvaleApp = global.KorvaleApp || {});
  const utils = app.utils;

  const TOOLS = ['wl', 'pan', 'zoom', 'measure'];
  const WL_SENSITIVITY = 2;
  const ZOOM_DRAG_FACTOR = 0.005;
  const ZOOM_WHEEL_STEP = 0.1;
  const MIN_ZOOM = 0.1;
  const MAX_ZOOM = 10;
  const MIN_MEASUREMENT_PIXELS = 3;
  const HIT_TOLERANCE = 8;
  const LABEL_OFFSET = 15;
  const MEASUREMENT_COLOUR = '#00ff00';
  const ACTIVE_MEASUREMENT_COLOUR = '#ffcc00';
  const LABEL_FONT = '12px -apple-system, BlinkMacSystemFont, sans-serif';
  const LABEL_BOX_COLOUR = 'rgba(0, 0, 0, 0.7)';
  const CURSORS = Object.freeze({
    wl: ['crosshair', 'ns-resize'],
    pan: ['grab', 'grabbing'],
    zoom: ['zoom-in', 'ns-resize'],
    measure: ['crosshair', 'crosshair'],
  });

  // Below this distance from a whole number the on-screen scale counts as integral.
  const INTEGER_SCALE_TOLERANCE = 0.01;

  let redrawPending = false;
  // The window moved again while a redraw was on its way.
  let redrawAgain = false;
  let overlayHasDrawing = false;
  // Whether a frame (or a failure card) of the series shown is on the canvas: the badge speaks of
  // the image on screen, so it stays hidden while a new series has none yet.
  let frameOnScreen = false;
  let fittedKey = '';
  let fitScale = 1;
  let resizeWatchAttached = false;

  const state = () => app.state;
  const dom = () => app.dom || {};
  const isSet = (value) => typeof value === 'number' && Number.isFinite(value);
  const clamp = (value, low, high) => Math.min(high, Math.max(low, value));

  function getCursorForTool(tool, dragging) {
    const pair = CURSORS[tool];
    if (!pair) return 'default';
    return dragging ? pair[1] : pair[0];
  }

  function toolButtons() {
    const document = global.document;
    return document ? Array.from(document.querySelectorAll('.tool-button[data-tool]')) : [];
  }

  function setTool(tool) {
    const s = state();
    s.currentTool = tool;
    for (const button of toolButtons()) {
      button.classList.toggle('active', button.getAttribute('data-tool') === tool);
    }
    const { canvasContainer } = dom();
    setCursor(getCursorForTool(tool, false));
    if (canvasContainer) canvasContainer.classList.toggle('tool-measure', tool === 'measure');
    updateCalibrationWarning();
  }

  // The pointer acts anywhere in the viewport, so the viewport shows the tool's cursor as well.
  function setCursor(cursor) {
    const { canvas, canvasContainer } = dom();
    if (canvas) canvas.style.cursor = cursor;
    if (canvasContainer) canvasContainer.style.cursor = cursor;
  }

  // The "contain" fit: the image canvas's box is the largest box of the bitmap's aspect ratio that
  // fits the viewport, centred on whole pixels, scaled up as well as down. The overlay takes the
  // same box, so both keep one image-pixel coordinate system through the CSS transform. Nothing is
  // redrawn: only the box changes, and only when the viewport or the bitmap size changed.
  function fitToViewport() {
    const { canvas, measurementCanvas, canvasContainer } = dom();
    if (!canvas || !canvasContainer) return;
    watchViewportSize(canvasContainer);
    const viewW = canvasContainer.clientWidth;
    const viewH = canvasContainer.clientHeight;
    const key = `${viewW}x${viewH}:${canvas.width}x${canvas.height}`;
    if (key === fittedKey) return;
    if (!(viewW > 0 && viewH > 0 && canvas.width > 0 && canvas.height > 0)) return;
    fittedKey = key;
    fitScale = Math.min(viewW / canvas.width, viewH / canvas.height);
    const width = Math.max(1, Math.min(viewW, Math.round(canvas.width * fitScale)));
    const height = Math.max(1, Math.min(viewH, Math.round(canvas.height * fitScale)));
    const left = Math.floor((viewW - width) / 2);
    const top = Math.floor((viewH - height) / 2);
    for (const element of [canvas, measurementCanvas]) {
      if (!element) continue;
      element.style.left = `${left}px`;
      element.style.top = `${top}px`;
      element.style.width = `${width}px`;
      element.style.height = `${height}px`;
    }
    updateSmoothing();
  }

  // A hidden viewer has no size; the fit follows the viewport once it is shown or resized.
  function watchViewportSize(container) {
    if (resizeWatchAttached) return;
    resizeWatchAttached = true;
    if (typeof global.ResizeObserver === 'function') {
      new global.ResizeObserver(() => fitToViewport()).observe(container);
    } else if (typeof global.addEventListener === 'function') {
      global.addEventListener('resize', () => fitToViewport());
    }
  }

  // At a whole-number scale on the screen every image pixel covers a whole block of screen pixels
  // and is drawn as that block, sharp; between whole numbers, and when shrinking, it is smoothed.
  function updateSmoothing() {
    const { canvas } = dom();
    if (!canvas) return;
    const ratio = Number(global.devicePixelRatio) || 1;
    const scale = fitScale * state().viewTransform.zoom * ratio;
    const whole = Math.round(scale);
    const sharp = whole >= 1 && Math.abs(scale - whole) < INTEGER_SCALE_TOLERANCE;
    const rendering = sharp ? 'pixelated' : 'auto';
    if (canvas.style.imageRendering !== rendering) canvas.style.imageRendering = rendering;
  }

  function getFitScale() {
    return fitScale;
  }

  function currentTransformText() {
    const { panX, panY, zoom } = state().viewTransform;
    return `translate(${panX}px, ${panY}px) scale(${zoom})`;
  }

  function applyViewTransform() {
    const { canvas } = dom();
    if (canvas) {
      canvas.style.transform = currentTransformText();
      canvas.style.transformOrigin = 'center center';
    }
    updateSmoothing();
    drawMeasurements();
  }

  function clearWindow() {
    return { center: null, width: null };
  }

  function resetView() {
    const s = state();
    s.viewTransform = { panX: 0, panY: 0, zoom: 1 };
    s.windowLevel = clearWindow();
    s.windowLevelAnchor = clearWindow();
    applyViewTransform();
    reRenderCurrentSlice();
    updateWLDisplay();
  }

  function resetViewForNewSeries() {
    const s = state();
    s.viewTransform = { panX: 0, panY: 0, zoom: 1 };
    s.windowLevel = clearWindow();
    s.baseWindowLevel = clearWindow();
    s.windowLevelAnchor = clearWindow();
    s.measurements.clear();
    s.activeMeasurement = null;
    s.pixelSpacing = null;
    frameOnScreen = false;
    applyViewTransform();
    // The readout, the overlay and the badge described the previous series; until the new one's
    // first frame is drawn they show nothing.
    drawMeasurements();
    updateWLDisplay();
    updateCalibrationWarning();
  }

  // The renderer has put a frame or a failure card on the canvas.
  function noteFrameShown() {
    frameOnScreen = true;
  }

  // The user's own values win over the slice's. With neither known (a new series whose first frame
  // failed or was blank) the readout is emptied, so it never shows another series' window.
  function updateWLDisplay() {
    const s = state();
    const { wlDisplay } = dom();
    if (!wlDisplay) return;
    const center = isSet(s.windowLevel.center) ? s.windowLevel.center : s.baseWindowLevel.center;
    const width = isSet(s.windowLevel.width) ? s.windowLevel.width : s.baseWindowLevel.width;
    const text = isSet(center) && isSet(width) ? `C: ${Math.round(center)} W: ${Math.round(width)}` : '';
    // Written only when it changes: it is updated on every slice step and every drag move.
    if (wlDisplay.textContent !== text) wlDisplay.textContent = text;
  }

  function updateCalibrationWarning() {
    const { calibrationWarning } = dom();
    if (!calibrationWarning) return;
    const s = state();
    const hidden = !(frameOnScreen && s.currentTool === 'measure' && !s.pixelSpacing);
    if (calibrationWarning.hidden !== hidden) calibrationWarning.hidden = hidden;
  }

  function screenToImage(screenX, screenY) {
    const { canvas } = dom();
    const box = canvas.getBoundingClientRect();
    const x = box.width > 0 ? ((screenX - box.left) * canvas.width) / box.width : 0;
    const y = box.height > 0 ? ((screenY - box.top) * canvas.height) / box.height : 0;
    return { x, y };
  }

  function clampedImagePoint(event) {
    const { canvas } = dom();
    const point = screenToImage(event.clientX, event.clientY);
    return {
      x: clamp(point.x, 0, Math.max(0, canvas.width - 1)),
      y: clamp(point.y, 0, Math.max(0, canvas.height - 1)),
    };
  }

  function calculateDistance(start, end, pixelSpacing) {
    const dx = end.x - start.x;
    const dy = end.y - start.y;
    const distancePixels = Math.sqrt(dx * dx + dy * dy);
    const distanceMm = pixelSpacing
      ? Math.sqrt((dx * pixelSpacing.col) ** 2 + (dy * pixelSpacing.row) ** 2)
      : null;
    return { distancePixels, distanceMm };
  }

  function formatDistance(measurement) {
    if (isSet(measurement.distanceMm)) {
      return measurement.distanceMm >= 100
        ? `${(measurement.distanceMm / 10).toFixed(2)} cm`
        : `${measurement.distanceMm.toFixed(2)} mm`;
    }
    return `${(measurement.distancePixels || 0).toFixed(1)} px`;
  }

  function currentSliceKey() {
    const s = state();
    const study = s.currentStudy;
    const series = s.currentSeries;
    if (!study || !series) return null;
    return `${study.studyInstanceUid}|${series.seriesInstanceUid}|${s.currentSliceIndex}`;
  }

  function currentMeasurements() {
    const key = currentSliceKey();
    return key ? state().measurements.get(key) || [] : [];
  }

  function addMeasurement(measurement) {
    const key = currentSliceKey();
    if (!key || !measurement) return false;
    const map = state().measurements;
    const list = map.get(key) || [];
    list.push(measurement);
    map.set(key, list);
    drawMeasurements();
    return true;
  }

  function deleteMeasurement(measurementId) {
    for (const [key, list] of state().measurements) {
      const at = list.findIndex((m) => m && m.id === measurementId);
      if (at >= 0) {
        list.splice(at, 1);
        if (list.length === 0) state().measurements.delete(key);
        drawMeasurements();
        return true;
      }
    }
    return false;
  }

  function deleteLastMeasurement() {
    const list = currentMeasurements();
    if (list.length === 0) return false;
    return deleteMeasurement(list[list.length - 1].id);
  }

  function clearSliceMeasurements() {
    const key = currentSliceKey();
    if (!key || currentMeasurements().length === 0) return false;
    state().measurements.delete(key);
    drawMeasurements();
    return true;
  }

  function distanceToSegment(point, start, end) {
    const dx = end.x - start.x;
    const dy = end.y - start.y;
    const lengthSquared = dx * dx + dy * dy;
    if (lengthSquared === 0) return Math.hypot(point.x - start.x, point.y - start.y);
    const t = clamp(((point.x - start.x) * dx + (point.y - start.y) * dy) / lengthSquared, 0, 1);
    return Math.hypot(point.x - (start.x + t * dx), point.y - (start.y + t * dy));
  }

  function findMeasurementAtPoint(imageX, imageY, tolerance = HIT_TOLERANCE) {
    const list = currentMeasurements();
    const point = { x: imageX, y: imageY };
    for (let i = list.length - 1; i >= 0; i -= 1) {
      const m = list[i];
      if (!m || !Array.isArray(m.points) || m.points.length !== 2) continue;
      const [start, end] = m.points;
      if (Math.hypot(point.x - start.x, point.y - start.y) <= tolerance
        || Math.hypot(point.x - end.x, point.y - end.y) <= tolerance
        || distanceToSegment(point, start, end) <= tolerance) {
        return m;
      }
    }
    return null;
  }

  function drawOne(ctx, measurement, colour) {
    const [start, end] = measurement.points;
    ctx.strokeStyle = colour;
    ctx.fillStyle = colour;
    ctx.lineWidth = 2;
    ctx.lineCap = 'round';
    ctx.beginPath();
    ctx.moveTo(start.x, start.y);
    ctx.lineTo(end.x, end.y);
    ctx.stroke();
    for (const point of [start, end]) {
      ctx.beginPath();
      ctx.arc(point.x, point.y, 4, 0, Math.PI * 2);
      ctx.fill();
    }
    const dx = end.x - start.x;
    const dy = end.y - start.y;
    const length = Math.hypot(dx, dy);
    if (length === 0) return;
    let px = -dy / length;
    let py = dx / length;
    if (py > 0) {
      px = -px;
      py = -py;
    }
    const x = (start.x + end.x) / 2 + LABEL_OFFSET * px;
    const y = (start.y + end.y) / 2 + LABEL_OFFSET * py;
    const label = formatDistance(measurement);
    ctx.font = LABEL_FONT;
    ctx.textAlign = 'center';
    ctx.textBaseline = 'middle';
    const textWidth = ctx.measureText(label).width;
    ctx.fillStyle = LABEL_BOX_COLOUR;
    ctx.fillRect(x - textWidth / 2 - 4, y - 7 - 4, textWidth + 8, 14 + 8);
    ctx.fillStyle = colour;
    ctx.fillText(label, x, y);
  }

  function drawMeasurements() {
    const { canvas, measurementCanvas, measureCtx } = dom();
    if (!canvas || !measurementCanvas || !measureCtx) return;
    // The overlay takes the image's bitmap size; at an unchanged size it is only cleared, since a
    // new backing store and restyle on every frame slow scrolling through a series.
    const list = currentMeasurements();
    const active = state().activeMeasurement;
    const drawsSomething = list.length > 0 || Boolean(active);
    if (measurementCanvas.width !== canvas.width || measurementCanvas.height !== canvas.height) {
      measurementCanvas.width = canvas.width;
      measurementCanvas.height = canvas.height;
    } else if (overlayHasDrawing || drawsSomething) {
      // An overlay that is already clear and stays clear is left alone: clearing it would still
      // make the web view repaint it on every slice of a scroll.
      measureCtx.clearRect(0, 0, measurementCanvas.width, measurementCanvas.height);
    }
    overlayHasDrawing = drawsSomething;
    // An overlay with nothing on it is not shown: the web view would otherwise paint a transparent
    // canvas the size of the image over it on every slice (where it draws on the page's thread, a
    // third of each step's paint). It keeps its box, so it is laid out as before.
    const visibility = drawsSomething ? '' : 'hidden';
    if (measurementCanvas.style.visibility !== visibility) measurementCanvas.style.visibility = visibility;
    fitToViewport();
    const style = measurementCanvas.style;
    const origin = canvas.style.transformOrigin || 'center center';
    if (style.transform !== canvas.style.transform) style.transform = canvas.style.transform;
    if (style.transformOrigin !== origin) style.transformOrigin = origin;
    for (const measurement of list) {
      if (measurement && Array.isArray(measurement.points) && measurement.points.length === 2) {
        drawOne(measureCtx, measurement, MEASUREMENT_COLOUR);
      }
    }
    if (active && Array.isArray(active.points) && active.points.length === 2) {
      drawOne(measureCtx, active, ACTIVE_MEASUREMENT_COLOUR);
    }
  }

  // One redraw at a time: a large frame is drawn band by band, and a drag's next redraw (with the
  // window it has reached by then) waits for the one on its way instead of stopping it.
  function reRenderCurrentSlice() {
    if (redrawPending) {
      redrawAgain = true;
      return;
    }
    redrawPending = true;
    const run = () => {
      redrawAgain = false;
      Promise.resolve(redrawCurrentSliceNow()).finally(() => {
        redrawPending = false;
        if (redrawAgain) reRenderCurrentSlice();
      });
    };
    if (typeof global.requestAnimationFrame === 'function') global.requestAnimationFrame(run);
    else setTimeout(run, 0);
  }

  // How a slice that is not decoded yet is loaded: the viewer's own load, which the viewer hands
  // over when it loads (after this script), so that the tools never reach up into it.
  let loadSliceAt = () => {};

  function setSliceLoader(load) {
    loadSliceAt = load;
  }

  function redrawCurrentSliceNow() {
    const s = state();
    const series = s.currentSeries;
    const index = s.currentSliceIndex;
    const slice = series && series.slices ? series.slices[index] : null;
    if (!slice) return;
    const key = app.sources.getSliceCacheKey(slice, index);
    const decoded = s.sliceCache.get(key);
    if (!decoded) {
      loadSliceAt(index);
      return;
    }
    if (decoded.error) {
      app.rendering.renderDecodeError(decoded);
      return;
    }
    const override = isSet(s.windowLevel.center) && isSet(s.windowLevel.width) ? s.windowLevel : null;
    return app.rendering.renderPixels(decoded, override).drawn;
  }

  function handleWLDrag(dx, dy) {
    const s = state();
    const width = isSet(s.windowLevel.width) ? s.windowLevel.width : (isSet(s.baseWindowLevel.width) ? s.baseWindowLevel.width : 0);
    const center = isSet(s.windowLevel.center) ? s.windowLevel.center : (isSet(s.baseWindowLevel.center) ? s.baseWindowLevel.center : 0);
    s.windowLevel = {
      center: center - WL_SENSITIVITY * dy,
      width: Math.max(1, width + WL_SENSITIVITY * dx),
    };
    reRenderCurrentSlice();
    updateWLDisplay();
  }

  function handlePanDrag(dx, dy) {
    const t = state().viewTransform;
    t.panX += dx;
    t.panY += dy;
    applyViewTransform();
  }

  function handleZoomDrag(dy) {
    const t = state().viewTransform;
    t.zoom = clamp(t.zoom - ZOOM_DRAG_FACTOR * dy, MIN_ZOOM, MAX_ZOOM);
    applyViewTransform();
  }

  function createMeasurement(point) {
    const s = state();
    return {
      id: utils.generateUUID(),
      type: 'length',
      studyInstanceUid: s.currentStudy ? s.currentStudy.studyInstanceUid || null : null,
      seriesInstanceUid: s.currentSeries ? s.currentSeries.seriesInstanceUid || null : null,
      sliceIndex: s.currentSliceIndex,
      sopInstanceUid: null,
      points: [{ ...point }, { ...point }],
      distanceMm: s.pixelSpacing ? 0 : null,
      distancePixels: 0,
      createdAt: new Date().toISOString(),
      label: null,
    };
  }

  function onCanvasMouseDown(event) {
    const s = state();
    if (!s.currentTool || event.button !== 0) return;
    if (s.currentTool === 'measure') {
      s.activeMeasurement = createMeasurement(clampedImagePoint(event));
      const { canvasContainer } = dom();
      if (canvasContainer) canvasContainer.classList.add('measuring');
      event.preventDefault();
      drawMeasurements();
      return;
    }
    s.isDragging = true;
    s.dragStart = { x: event.clientX, y: event.clientY };
    setCursor(getCursorForTool(s.currentTool, true));
    event.preventDefault();
  }

  function onCanvasMouseMove(event) {
    const s = state();
    if (s.currentTool === 'measure') {
      if (!s.activeMeasurement) return;
      const end = clampedImagePoint(event);
      const m = s.activeMeasurement;
      m.points[1] = end;
      Object.assign(m, calculateDistance(m.points[0], end, s.pixelSpacing));
      drawMeasurements();
      return;
    }
    if (!s.isDragging) return;
    const dx = event.clientX - s.dragStart.x;
    const dy = event.clientY - s.dragStart.y;
    s.dragStart = { x: event.clientX, y: event.clientY };
    if (s.currentTool === 'wl') handleWLDrag(dx, dy);
    else if (s.currentTool === 'pan') handlePanDrag(dx, dy);
    else if (s.currentTool === 'zoom') handleZoomDrag(dy);
  }

  function onCanvasMouseUp() {
    const s = state();
    if (s.currentTool === 'measure' && s.activeMeasurement) {
      const m = s.activeMeasurement;
      s.activeMeasurement = null;
      const { canvasContainer } = dom();
      if (canvasContainer) canvasContainer.classList.remove('measuring');
      if (m.distancePixels >= MIN_MEASUREMENT_PIXELS) addMeasurement(m);
      drawMeasurements();
      return;
    }
    if (s.isDragging) {
      s.isDragging = false;
      setCursor(getCursorForTool(s.currentTool, false));
    }
  }

  function onCanvasContextMenu(event) {
    if (state().currentTool !== 'measure') return;
    event.preventDefault();
    const point = screenToImage(event.clientX, event.clientY);
    const hit = findMeasurementAtPoint(point.x, point.y, HIT_TOLERANCE);
    if (hit) deleteMeasurement(hit.id);
  }

  // Wheel notches. WebKit merges the wheel events that arrive while the page is busy into one that
  // carries their sum, so an event stands for as many notches as its delta holds. One notch is 120
  // units of the event's wheelDeltaY (ticks times 120 in every WebKit and Blink, summed when events
  // merge); without it, deltaY counts against the size of one notch in its unit: a line step in
  // pixels (WebKitGTK makes it the view's height to the power 2/3, as GTK scrolls), 3 lines, or a
  // page. What is left of a notch is kept for the next event in the same direction (a touchpad
  // sends a notch in many small parts).
  const WHEEL_TICK_UNITS = 120;
  const WHEEL_NOTCH_LINES = 3;
  const wheelRemainder = { slice: 0, zoom: 0 };

  function pixelsPerNotch() {
    const height = Number(global.innerHeight) || 0;
    return Math.max(40, height > 0 ? height ** (2 / 3) : 40);
  }

  // The notches an event carries, positive downwards.
  function wheelEventNotches(event) {
    const deltaY = Number(event.deltaY) || 0;
    const ticks = Number(event.wheelDeltaY);
    if (Number.isFinite(ticks) && ticks !== 0 && Math.sign(ticks) === -Math.sign(deltaY)) return -ticks / WHEEL_TICK_UNITS;
    const mode = Number(event.deltaMode) || 0;
    if (mode === 1) return deltaY / WHEEL_NOTCH_LINES;
    if (mode === 2) return deltaY;
    return deltaY / pixelsPerNotch();
  }

  // Whole notches from a part-notch count, with the remainder of `kind` ("slice" or "zoom").
  function wheelNotches(notches, kind) {
    let total = notches;
    const kept = wheelRemainder[kind];
    if (kept !== 0 && Math.sign(kept) === Math.sign(total)) total += kept;
    // Float sums of parts of a notch (0.1 + 0.2 + ...) land a hair below the whole they make.
    const whole = Math.trunc(total + Math.sign(total) * 1e-9);
    wheelRemainder[kind] = Math.abs(total - whole) < 1e-9 ? 0 : total - whole;
    return whole;
  }

  function resetWheelRemainder() {
    wheelRemainder.slice = 0;
    wheelRemainder.zoom = 0;
  }

  // A purely sideways scroll (deltaY 0) does nothing beyond keeping the page still: it is not a
  // request to step back or to zoom in.
  function onCanvasWheel(event, stepToSlice) {
    event.preventDefault();
    const deltaY = Number(event.deltaY) || 0;
    if (deltaY === 0) return;
    const s = state();
    const carried = wheelEventNotches(event);
    if (s.currentTool === 'zoom') {
      const notches = wheelNotches(carried, 'zoom');
      if (notches === 0) return;
      const t = s.viewTransform;
      t.zoom = clamp(t.zoom - notches * ZOOM_WHEEL_STEP, MIN_ZOOM, MAX_ZOOM);
      applyViewTransform();
      return;
    }
    const notches = wheelNotches(carried, 'slice');
    if (notches === 0) return;
    const step = typeof stepToSlice === 'function' ? stepToSlice : loadSliceAt;
    const series = s.currentSeries;
    if (!series || !Array.isArray(series.slices) || series.slices.length === 0) return;
    const index = s.currentSliceIndex;
    const target = clamp(index + notches, 0, series.slices.length - 1);
    if (target !== index) step(target);
  }

  app.tools = {
    setSliceLoader,
    TOOLS,
    MIN_ZOOM,
    MAX_ZOOM,
    setTool,
    getCursorForTool,
    applyViewTransform,
    fitToViewport,
    getFitScale,
    resetView,
    resetViewForNewSeries,
    noteFrameShown,
    updateWLDisplay,
    updateCalibrationWarning,
    screenToImage,
    calculateDistance,
    formatDistance,
    onCanvasMouseDown,
    onCanvasMouseMove,
    onCanvasMouseUp,
    onCanvasContextMenu,
    onCanvasWheel,
    wheelEventNotches,
    wheelNotches,
    resetWheelRemainder,
    addMeasurement,
    deleteMeasurement,
    deleteLastMeasurement,
    clearSliceMeasurements,
    findMeasurementAtPoint,
    drawMeasurements,
    reRenderCurrentSlice,
    handleWLDrag,
    handlePanDrag,
    handleZoomDrag,
  };
})(typeof window !== 'undefined' ? window : globalThis);
