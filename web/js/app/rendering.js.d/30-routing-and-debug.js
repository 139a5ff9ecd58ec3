// Decode routing and debug modes: which side decodes each frame (the backend or the page), in which
// order one stands in for the other, the two debug modes that steer this and the viewer's
// preloading, and the decode trace sent to the backend's log.

const DECODE_MODES = ['js', 'native', 'auto'];
const PRELOAD_MODES = ['on', 'off', 'auto'];
const DECODE_MODE_STORAGE_KEY = 'korvale-debug-decode-mode';
const PRELOAD_MODE_STORAGE_KEY = 'korvale-debug-preload-mode';
const TRACE_DEPTH_LIMIT = 8;

// The JPEG 2000 and High-Throughput JPEG 2000 syntaxes that the backend decodes with OpenJPEG.
const NATIVE_JPEG2000_SYNTAXES = new Set([
  '1.2.840.10008.1.2.4.90', '1.2.840.10008.1.2.4.91', '1.2.840.10008.1.2.4.92', '1.2.840.10008.1.2.4.93',
  '1.2.840.10008.1.2.4.201', '1.2.840.10008.1.2.4.202', '1.2.840.10008.1.2.4.203',
]);
const COLOUR_TRANSFORM_INTERPRETATIONS = ['YBR_RCT', 'YBR_ICT'];
// The in-page JPEG 2000 decoder is not trusted with angiography and fluoroscopy frames.
const HIGH_RISK_SYNTAXES = Object.freeze({
  '1.2.840.10008.1.2.4.90': Object.freeze(['RF', 'XA']),
  '1.2.840.10008.1.2.4.91': Object.freeze(['RF', 'XA']),
});

const desktopDebugSettings = {
  loaded: false,
  decodeMode: 'auto',
  preloadMode: 'auto',
  frontendDecodeTrace: false,
  nativeDecodeDebug: false,
};
let traceSequence = 0;

if (!global.__KORVALE_DEBUG__ || typeof global.__KORVALE_DEBUG__ !== 'object') global.__KORVALE_DEBUG__ = {};

function normalizeMode(value, allowed) {
  if (typeof value !== 'string') return 'auto';
  const lower = value.toLowerCase();
  return allowed.includes(lower) ? lower : 'auto';
}
const normalizeDecodeMode = (value) => normalizeMode(value, DECODE_MODES);
const normalizePreloadMode = (value) => normalizeMode(value, PRELOAD_MODES);

function debugGlobal() {
  const value = global.__KORVALE_DEBUG__;
  return value && typeof value === 'object' ? value : {};
}

function readQueryModes() {
  try {
    const params = new URLSearchParams((global.location && global.location.search) || '');
    return {
      decodeMode: normalizeDecodeMode(params.get('decodeMode')),
      preloadMode: normalizePreloadMode(params.get('preloadMode')),
    };
  } catch (_error) {
    return { decodeMode: 'auto', preloadMode: 'auto' };
  }
}

function readStoredModes() {
  try {
    const storage = global.localStorage;
    if (!storage) return { decodeMode: 'auto', preloadMode: 'auto' };
    return {
      decodeMode: normalizeDecodeMode(storage.getItem(DECODE_MODE_STORAGE_KEY)),
      preloadMode: normalizePreloadMode(storage.getItem(PRELOAD_MODE_STORAGE_KEY)),
    };
  } catch (_error) {
    return { decodeMode: 'auto', preloadMode: 'auto' };
  }
}

function firstDecided(values) {
  for (const value of values) if (value !== 'auto') return value;
  return 'auto';
}

function isDesktopMode() {
  return Boolean(global.CONFIG) && global.CONFIG.deploymentMode === 'desktop';
}

function getInvoke() {
  const runtime = global.__RUNTIME__;
  return runtime && runtime.core && typeof runtime.core.invoke === 'function'
    ? runtime.core.invoke.bind(runtime.core) : null;
}

// Folder names may hold patient names, so every absolute path inside a logged text keeps only its
// last component. A path runs from its first separator to the last one on its line, spaces
// included, so "/Users/Ann Lee/scan.dcm" loses the whole folder part; over-cutting a sentence
// that holds two paths is the safe side.
const PATH_LEAD = '(^|[\\s"\'`(\\[{<=,;:|])';
const POSIX_PATH_PATTERN = new RegExp(`${PATH_LEAD}(~?\\/(?:[^\\n\\/]*\\/)+)([^\\s\\/"'\`)\\]}>,;:|]*)`, 'g');
const WINDOWS_PATH_PATTERN = new RegExp(`${PATH_LEAD}([A-Za-z]:[\\\\/](?:[^\\n\\\\/]*[\\\\/])*)([^\\s\\\\/"'\`)\\]}>,;:|]*)`, 'g');
const UNC_PATH_PATTERN = new RegExp(`${PATH_LEAD}(\\\\\\\\(?:[^\\n\\\\/]*[\\\\/])+)([^\\s\\\\/"'\`)\\]}>,;:|]*)`, 'g');

function cutPathsInText(text) {
  if (typeof text !== 'string' || (text.indexOf('/') < 0 && text.indexOf('\\') < 0)) return text;
  return text
    .replace(UNC_PATH_PATTERN, (_m, lead, _folders, last) => `${lead}.../${last}`)
    .replace(WINDOWS_PATH_PATTERN, (_m, lead, _folders, last) => `${lead}.../${last}`)
    .replace(POSIX_PATH_PATTERN, (_m, lead, _folders, last) => `${lead}.../${last}`);
}

// Console lines go through the same cut: a failure text is logged as text, never as an error
// object whose message or stack would carry the folders.
function toLogText(value) {
  if (value === null || value === undefined) return String(value);
  if (typeof value === 'string') return cutPathsInText(value);
  if (typeof value === 'number' || typeof value === 'boolean') return String(value);
  if (value instanceof Error || (typeof value === 'object' && ('message' in value || 'stage' in value))) {
    const stage = value.stage ? ` [${value.stage}]` : '';
    return cutPathsInText(`${utils.getErrorMessage(value)}${stage}`);
  }
  try {
    return cutPathsInText(JSON.stringify(normalizeTraceValue(value)));
  } catch (_error) {
    return cutPathsInText(String(value));
  }
}

function logWarning(...parts) {
  console.warn(...parts.map(toLogText));
}

function logError(...parts) {
  console.error(...parts.map(toLogText));
}

function normalizeTraceValue(value, depth = 0) {
  if (value === null || value === undefined) return null;
  if (typeof value === 'number' || typeof value === 'boolean') return value;
  if (typeof value === 'string') return cutPathsInText(value);
  if (depth >= TRACE_DEPTH_LIMIT) return cutPathsInText(String(value));
  if (Array.isArray(value)) return value.map((item) => normalizeTraceValue(item, depth + 1));
  if (typeof value === 'object' && Object.getPrototypeOf(value) === Object.prototype) {
    const out = {};
    for (const [key, item] of Object.entries(value)) out[key] = normalizeTraceValue(item, depth + 1);
    return out;
  }
  try {
    return cutPathsInText(String(value));
  } catch (_error) {
    return null;
  }
}

function isTraceEnabled() {
  return Boolean(debugGlobal().frontendDecodeTrace) || desktopDebugSettings.frontendDecodeTrace === true;
}

function isDecodeTraceActive() {
  return isTraceEnabled() && isDesktopMode() && getInvoke() !== null;
}

function emitDesktopDecodeTrace(event, details = {}) {
  if (!isTraceEnabled() || !isDesktopMode()) return Promise.resolve();
  const invoke = getInvoke();
  if (!invoke) return Promise.resolve();
  traceSequence += 1;
  const record = { seq: traceSequence, event: normalizeTraceValue(event) };
  const cut = normalizeTraceValue(details && typeof details === 'object' ? { ...details } : {});
  Object.assign(record, cut);
  let message;
  try {
    message = JSON.stringify(record);
  } catch (error) {
    logWarning('Failed to emit frontend decode trace:', error);
    return Promise.resolve();
  }
  try {
    return Promise.resolve(invoke('log_frontend_decode_event', { message }))
      .then(() => undefined, (error) => logWarning('Failed to emit frontend decode trace:', error));
  } catch (error) {
    logWarning('Failed to emit frontend decode trace:', error);
    return Promise.resolve();
  }
}

async function hydrateDebugSettings() {
  const pageGlobal = debugGlobal();
  const fromGlobal = {
    decodeMode: normalizeDecodeMode(pageGlobal.decodeMode),
    preloadMode: normalizePreloadMode(pageGlobal.preloadMode),
  };
  const fromQuery = readQueryModes();
  let frontendDecodeTrace = Boolean(pageGlobal.frontendDecodeTrace);
  let nativeDecodeDebug = Boolean(pageGlobal.nativeDecodeDebug);
  const fromBackend = { decodeMode: 'auto', preloadMode: 'auto' };
  const invoke = getInvoke();
  if (isDesktopMode() && invoke) {
    try {
      const settings = (await invoke('get_debug_settings')) || {};
      fromBackend.decodeMode = normalizeDecodeMode(settings.decodeMode);
      fromBackend.preloadMode = normalizePreloadMode(settings.preloadMode);
      frontendDecodeTrace = frontendDecodeTrace || settings.frontendDecodeTrace === true;
      nativeDecodeDebug = nativeDecodeDebug || settings.nativeDecodeDebug === true;
    } catch (error) {
      logWarning('Failed to load desktop debug settings:', error);
    }
  }
  const stored = readStoredModes();
  const resolved = {
    loaded: true,
    decodeMode: firstDecided([fromQuery.decodeMode, fromBackend.decodeMode, fromGlobal.decodeMode, stored.decodeMode]),
    preloadMode: firstDecided([fromQuery.preloadMode, fromBackend.preloadMode, fromGlobal.preloadMode, stored.preloadMode]),
    frontendDecodeTrace,
    nativeDecodeDebug,
  };
  Object.assign(desktopDebugSettings, resolved);
  if (global.__KORVALE_DEBUG__ && typeof global.__KORVALE_DEBUG__ === 'object') {
    Object.assign(global.__KORVALE_DEBUG__, resolved);
  } else {
    global.__KORVALE_DEBUG__ = { ...resolved };
  }
  return { ...desktopDebugSettings };
}

function getActiveDecodeMode() {
  return firstDecided([
    normalizeDecodeMode(debugGlobal().decodeMode),
    desktopDebugSettings.decodeMode,
    readQueryModes().decodeMode,
    readStoredModes().decodeMode,
  ]);
}

function getActivePreloadMode() {
  return firstDecided([
    normalizePreloadMode(debugGlobal().preloadMode),
    desktopDebugSettings.preloadMode,
    readQueryModes().preloadMode,
    readStoredModes().preloadMode,
  ]);
}

function isViewerPreloadEnabled() {
  return getActivePreloadMode() !== 'off';
}

function getJsDecoderKind(uid) {
  if (dicom.isJpeg2000(uid)) return 'jpeg2000-worker';
  if (dicom.isJpegLossless(uid)) return 'jpeg-lossless';
  if (dicom.isJpegBaseline(uid)) return 'jpeg-baseline';
  if (dicom.isCompressed(uid)) return 'unsupported-compressed';
  return 'uncompressed-js';
}

function slicePath(slice) {
  const source = slice && slice.source;
  return source && typeof source.path === 'string' ? source.path : null;
}

// The backend's decoder is the desktop decode client's, handed over as it loads (`decodeNativelyWith`);
// until then every frame is decoded in the page.
let nativeDecoder = null;

function decodeNativelyWith(decodeFrameWithPixels) {
  nativeDecoder = decodeFrameWithPixels;
}

function canUseNativeDecode(slice) {
  const path = slicePath(slice);
  return isDesktopMode() && typeof path === 'string' && path.length > 0 && nativeDecoder !== null;
}

function getDecodeRoute(transferSyntax, modality, slice = null, { frameCount = 1 } = {}) {
  const mode = getActiveDecodeMode();
  if (mode === 'native') return 'native-first';
  if (mode === 'js') return 'js-first';
  const upperModality = String(modality || '').toUpperCase();
  if (canUseNativeDecode(slice) && Number(frameCount) > 1 && (upperModality === 'XA' || upperModality === 'RF')) {
    return 'native-first';
  }
  const risky = HIGH_RISK_SYNTAXES[transferSyntax];
  if (risky && risky.includes(upperModality)) return 'native-first';
  return 'js-first';
}

function readNumberText(dataSet, tag, fallback) {
  const text = utils.getString(dataSet, tag).trim();
  if (!text) return fallback;
  const value = parseFloat(text.split('\\')[0]);
  return Number.isFinite(value) ? value : fallback;
}

function refusedNativeFrame(dataSet, { rows, cols }) {
  const header = dicom.toRenderHeader(dataSet) || dicom.readRenderHeader(dataSet);
  const texts = dicom.renderHeaderDataSet(header);
  const transferSyntax = utils.getString(texts, 'x00020010');
  return { ...app.rendering.frameSizeFailure(rows, cols), transferSyntax, modality: utils.getString(texts, 'x00080060'),
    tsInfo: dicom.getTransferSyntaxInfo(transferSyntax) };
}

// The backend decodes the frame; the header supplies what the backend does not describe.
// `options.urgent`: the frame is the one on screen (the decode client sends it first).
async function decodeNative(dataSet, filePath, frameIndex = 0, options = {}) {
  if (!filePath) {
    throw utils.createStagedError('decode', 'Native decode requires a desktop path-backed slice.');
  }
  let frame;
  try {
    frame = await nativeDecoder(filePath, frameIndex, { urgent: Boolean(options.urgent) });
  } catch (error) {
    // Refused by its size, the frame is not read again in the page either.
    if (error && error.frameSize) return refusedNativeFrame(dataSet, error.frameSize);
    throw error;
  }
  const rendering = app.rendering;
  // The header is a parsed data set or the render header the study model keeps for the slice.
  const header = dicom.toRenderHeader(dataSet) || dicom.readRenderHeader(dataSet);
  const texts = dicom.renderHeaderDataSet(header);
  const modality = utils.getString(texts, 'x00080060');
  const transferSyntax = utils.getString(texts, 'x00020010');
  const backendInterpretation = typeof frame.photometricInterpretation === 'string'
    ? frame.photometricInterpretation.trim() : '';
  let photometricInterpretation = backendInterpretation || utils.getString(texts, 'x00280004').trim();
  const rows = Number(frame.rows) || 0;
  const cols = Number(frame.cols) || 0;
  const bitsAllocated = Number(frame.bitsAllocated) || 0;
  const pixelRepresentation = Number(frame.pixelRepresentation) || 0;
  const storedBits = header.bitsStored;
  const bitsStored = storedBits > 0 ? Math.min(storedBits, bitsAllocated) : bitsAllocated;
  const samplesPerPixel = Number(frame.samplesPerPixel) || 1;
  let planarConfiguration = Number(frame.planarConfiguration) || 0;
  let pixelData = frame.pixelData;
  if (NATIVE_JPEG2000_SYNTAXES.has(transferSyntax)) {
    // OpenJPEG undoes the colour transform of YBR_RCT / YBR_ICT and hands the samples of a pixel
    // side by side, whatever Planar Configuration the data set states.
    if (samplesPerPixel === 3) {
      planarConfiguration = 0;
      if (COLOUR_TRANSFORM_INTERPRETATIONS.includes(photometricInterpretation)) photometricInterpretation = 'RGB';
    }
  } else if (!dicom.isCompressed(transferSyntax) && pixelData && typeof pixelData.BYTES_PER_ELEMENT === 'number') {
    const highBit = Number.isInteger(header.highBit) ? header.highBit : bitsStored - 1;
    pixelData = await rendering.extractStoredBitsInBands(pixelData, bitsStored, highBit, pixelRepresentation);
  }
  const { rescaleSlope, rescaleIntercept } = rendering.modalityRescale(
    isFiniteNumber(frame.rescaleSlope) ? frame.rescaleSlope : readNumberText(texts, 'x00281053', 1),
    isFiniteNumber(frame.rescaleIntercept) ? frame.rescaleIntercept : readNumberText(texts, 'x00281052', 0));
  const window = rendering.resolveWindowLevel(texts, modality,
    isFiniteNumber(frame.windowCenter) ? frame.windowCenter : null,
    isFiniteNumber(frame.windowWidth) ? frame.windowWidth : null,
    bitsStored, pixelRepresentation, rescaleSlope, rescaleIntercept);
  const decoded = {
    pixelData,
    rows,
    cols,
    bitsAllocated,
    bitsStored,
    pixelRepresentation,
    samplesPerPixel,
    planarConfiguration,
    photometricInterpretation,
    windowCenter: window.windowCenter,
    windowWidth: window.windowWidth,
    rescaleSlope,
    rescaleIntercept,
    modality,
    transferSyntax,
    mrMetadata: rendering.readMrMetadata(texts),
    pixelSpacing: rendering.readPixelSpacing(texts),
    skipWindowLevel: bitsAllocated <= 8 && samplesPerPixel === 1
      && photometricInterpretation !== 'MONOCHROME1' && photometricInterpretation !== 'MONOCHROME2',
    isBlank: false,
  };
  try {
    rendering.validateRenderedPixelData(decoded, 'Native decode');
  } catch (error) {
    throw utils.normalizeStagedError(error, 'pixel-conversion');
  }
  return rendering.finalizeDecodedImage(decoded, window.hasWindowLevel);
}

async function decodeDesktopPathWithHeader(dataSet, frameIndex = 0, slice = null, options = {}) {
  if (!canUseNativeDecode(slice)) {
    throw utils.createStagedError('decode', 'Desktop path-backed native decode is unavailable for this slice.');
  }
  return decodeNative(dataSet, slicePath(slice), frameIndex, options);
}

function isFailureRecord(value) {
  return Boolean(value) && typeof value === 'object' && value.error === true;
}

function getDecodeFailureMessage(failure) {
  if (failure === null || failure === undefined) return 'Unknown decode error';
  if (typeof failure === 'string') return failure;
  if (isFailureRecord(failure)) {
    return failure.errorDetails ? `${failure.errorMessage}: ${failure.errorDetails}` : String(failure.errorMessage);
  }
  if (failure instanceof Error) return failure.message;
  if (typeof failure === 'object' && typeof failure.message === 'string') return failure.message;
  return String(failure);
}

function getDecodeFailureStage(failure, fallback = 'decode') {
  return failure && typeof failure.stage === 'string' && failure.stage ? failure.stage : fallback;
}

function buildFallbackDecodeError(dataSet, jsFailure, nativeFailure) {
  const transferSyntax = utils.getString(dataSet, 'x00020010');
  const modality = utils.getString(dataSet, 'x00080060');
  const tsInfo = dicom.getTransferSyntaxInfo(transferSyntax);
  if (!nativeFailure && isFailureRecord(jsFailure)) {
    return {
      ...jsFailure,
      stage: getDecodeFailureStage(jsFailure),
      transferSyntax: jsFailure.transferSyntax || transferSyntax,
      modality: jsFailure.modality || modality,
      tsInfo: jsFailure.tsInfo || tsInfo,
    };
  }
  const details = [];
  if (jsFailure) details.push(`JS: ${getDecodeFailureMessage(jsFailure)}`);
  if (nativeFailure) details.push(`Native: ${getDecodeFailureMessage(nativeFailure)}`);
  return {
    error: true,
    errorMessage: 'Image decode failed',
    errorDetails: details.length ? details.join(' | ') : tsInfo.name,
    stage: (jsFailure && jsFailure.stage) || (nativeFailure && nativeFailure.stage) || 'decode',
    transferSyntax,
    modality,
    tsInfo,
    jsErrorStage: jsFailure ? getDecodeFailureStage(jsFailure) : null,
    jsErrorMessage: jsFailure ? getDecodeFailureMessage(jsFailure) : null,
    nativeErrorStage: nativeFailure ? getDecodeFailureStage(nativeFailure) : null,
    nativeErrorMessage: nativeFailure ? getDecodeFailureMessage(nativeFailure) : null,
  };
}

async function attemptDecode(run) {
  try {
    return { result: await run(), error: null };
  } catch (error) {
    return { result: null, error: error || new Error('Unknown decode error') };
  }
}

async function decodeWithFallback(dataSet, frameIndex = 0, slice = null) {
  const rendering = app.rendering;
  const transferSyntax = utils.getString(dataSet, 'x00020010');
  const modality = utils.getString(dataSet, 'x00080060');
  const nativeEligible = canUseNativeDecode(slice);
  const mode = getActiveDecodeMode();
  const jsDecoderKind = getJsDecoderKind(transferSyntax);
  const path = slicePath(slice);
  const frameCount = dicom.getNumberOfFrames(dataSet);
  const route = getDecodeRoute(transferSyntax, modality, slice, { frameCount });
  const base = {
    path, frameIndex, frameCount, transferSyntax, modality, route,
    forcedDecodeMode: mode === 'auto' ? null : mode, nativeEligible, jsDecoderKind,
  };
  emitDesktopDecodeTrace('decode-route', base);

  const finish = (answer, decoder, withSize) => {
    const failed = isFailureRecord(answer);
    const details = { ...base, outcome: failed ? 'error' : 'success', decoder, stage: failed ? answer.stage || 'decode' : null };
    if (!failed || withSize) {
      details.rows = answer.rows === undefined ? null : answer.rows;
      details.cols = answer.cols === undefined ? null : answer.cols;
    } else {
      details.errorMessage = answer.errorMessage;
      details.errorDetails = answer.errorDetails;
    }
    emitDesktopDecodeTrace('decode-result', details);
    return answer;
  };
  const runNative = () => attemptDecode(() => decodeNative(dataSet, path, frameIndex));
  const runJs = () => attemptDecode(() => rendering.decodeDicom(dataSet, frameIndex));
  const tryNativeFallback = async (jsFailure) => {
    emitDesktopDecodeTrace('decode-fallback', {
      ...base, from: jsDecoderKind, to: 'native',
      jsErrorStage: getDecodeFailureStage(jsFailure), jsErrorMessage: getDecodeFailureMessage(jsFailure),
    });
    const native = await runNative();
    if (!native.error) return finish(native.result, 'native');
    return finish(buildFallbackDecodeError(dataSet, jsFailure, native.error), 'native');
  };

  if (mode === 'native') {
    if (!nativeEligible) {
      const unavailable = utils.createStagedError('decode', 'Forced native decode is unavailable for this slice source.');
      return finish(buildFallbackDecodeError(dataSet, null, unavailable), 'native');
    }
    const native = await runNative();
    if (!native.error) return finish(native.result, 'native');
    return finish(buildFallbackDecodeError(dataSet, null, native.error), 'native');
  }

  if (mode === 'js') {
    const js = await runJs();
    if (js.error) return finish(buildFallbackDecodeError(dataSet, js.error, null), jsDecoderKind);
    return finish(js.result, jsDecoderKind, true);
  }

  if (route === 'native-first' && nativeEligible) {
    const native = await runNative();
    if (!native.error) return finish(native.result, 'native');
    logWarning('Native decode failed, falling back to JS:', native.error);
    emitDesktopDecodeTrace('decode-fallback', {
      ...base, from: 'native', to: jsDecoderKind,
      nativeErrorStage: getDecodeFailureStage(native.error), nativeErrorMessage: getDecodeFailureMessage(native.error),
    });
    const js = await runJs();
    if (!js.error && !isFailureRecord(js.result)) return finish(js.result, jsDecoderKind);
    return finish(buildFallbackDecodeError(dataSet, js.error || js.result, native.error), jsDecoderKind);
  }

  const js = await runJs();
  if (!js.error && !isFailureRecord(js.result)) return finish(js.result, jsDecoderKind);
  if (!js.error) {
    if (!nativeEligible) return finish(buildFallbackDecodeError(dataSet, js.result, null), jsDecoderKind);
    return tryNativeFallback(js.result);
  }
  if (!nativeEligible) return finish(buildFallbackDecodeError(dataSet, js.error, null), jsDecoderKind);
  return tryNativeFallback(js.error);
}

app.rendering = Object.assign(app.rendering || {}, {
  HIGH_RISK_SYNTAXES,
  desktopDebugSettings,
  normalizeDecodeMode,
  normalizePreloadMode,
  normalizeTraceValue,
  cutPathsInText,
  toLogText,
  logWarning,
  logError,
  hydrateDebugSettings,
  getActiveDecodeMode,
  getActivePreloadMode,
  isViewerPreloadEnabled,
  isDecodeTraceActive,
  emitDesktopDecodeTrace,
  getJsDecoderKind,
  canUseNativeDecode,
  decodeNativelyWith,
  getDecodeRoute,
  decodeNative,
  decodeDesktopPathWithHeader,
  decodeWithFallback,
  buildFallbackDecodeError,
  getDecodeFailureMessage,
  getDecodeFailureStage,
});
