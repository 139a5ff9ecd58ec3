'use strict';
// Decode routing and the debug modes: where each mode comes from, the route table, the order in
// which the backend and the page stand in for each other, the combined failure, the merge of the
// backend's frame with the header, and the decode trace with its path cutting.
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadImagePage, createFakeDesktop, frameMetadata } = require('./helpers/image_page.js');
const { writeDicom, imageElements, SYNTAX } = require('./helpers/dicom-writer.js');

const desktop = createFakeDesktop();
const { app, logs } = loadImagePage({ runtime: desktop.runtime });
const { rendering, dicom } = app;
const desktopRuntime = globalThis.__RUNTIME__;
const pageLocation = globalThis.location;

function setQuery(search) {
  globalThis.location = new URL(`quillora://localhost/index.html${search}`);
}

function inBrowser(run) {
  delete globalThis.__RUNTIME__;
  globalThis.location = new URL('http://localhost:8080/index.html');
  try {
    return run();
  } finally {
    globalThis.__RUNTIME__ = desktopRuntime;
    globalThis.location = pageLocation;
  }
}

async function hydrateWith({ query = '', backend = {}, pageGlobal = {}, stored = {}, backendFails = false }) {
  setQuery(query);
  globalThis.__KORVALE_DEBUG__ = { ...pageGlobal };
  localStorage.clear();
  if (stored.decode) localStorage.setItem('korvale-debug-decode-mode', stored.decode);
  if (stored.preload) localStorage.setItem('korvale-debug-preload-mode', stored.preload);
  const realInvoke = desktop.runtime.core.invoke;
  desktop.runtime.core.invoke = async (command, args) => {
    if (command === 'get_debug_settings') {
      if (backendFails) throw { stage: 'decode', message: 'no settings' };
      return { decodeMode: 'auto', preloadMode: 'auto', frontendDecodeTrace: false, nativeDecodeDebug: false, ...backend };
    }
    return realInvoke(command, args);
  };
  try {
    return await rendering.hydrateDebugSettings();
  } finally {
    desktop.runtime.core.invoke = realInvoke;
    setQuery('');
    localStorage.clear();
  }
}

test('each mode takes the first decided value of query, backend, page global and local storage', async () => {
  const cases = [
    { name: 'query JS, any case', query: '?decodeMode=JS', decode: 'js' },
    { name: 'unknown query word leaves the backend to decide', query: '?decodeMode=fast', backend: { decodeMode: 'native' }, decode: 'native' },
    { name: 'backend before storage', backend: { decodeMode: 'native' }, stored: { decode: 'js' }, decode: 'native' },
    { name: 'query before the backend\'s flags', query: '?decodeMode=js&preloadMode=on', backend: { decodeMode: 'native', preloadMode: 'off' },
      decode: 'js', preload: 'on' },
    { name: 'backend before the page global', backend: { decodeMode: 'native', preloadMode: 'off' },
      pageGlobal: { decodeMode: 'js', preloadMode: 'on' }, decode: 'native', preload: 'off' },
    { name: 'storage when all else is auto', query: '?decodeMode=auto', pageGlobal: { decodeMode: 'auto' }, stored: { decode: 'js' }, decode: 'js' },
    { name: 'page global before storage', pageGlobal: { decodeMode: 'Native' }, stored: { decode: 'js' }, decode: 'native' },
    { name: 'nothing decided', decode: 'auto', preload: 'auto' },
    { name: 'preload from the query', query: '?preloadMode=OFF', backend: { preloadMode: 'on' }, decode: 'auto', preload: 'off' },
    { name: 'preload from storage', stored: { preload: 'on' }, preload: 'on' },
    { name: 'a failing backend counts as auto', backend: {}, backendFails: true, stored: { decode: 'js' }, decode: 'js' },
    { name: 'non-text values are auto', pageGlobal: { decodeMode: 42, preloadMode: {} }, decode: 'auto', preload: 'auto' },
  ];
  for (const c of cases) {
    const resolved = await hydrateWith(c);
    if (c.decode) assert.equal(resolved.decodeMode, c.decode, c.name);
    if (c.preload) assert.equal(resolved.preloadMode, c.preload, c.name);
    assert.equal(resolved.loaded, true);
    assert.equal(globalThis.__KORVALE_DEBUG__.decodeMode, resolved.decodeMode, `${c.name}: written into the page global`);
  }
  assert.ok(logs.warn.some((line) => line.startsWith('Failed to load desktop debug settings: no settings')));
  const traced = await hydrateWith({ backend: { frontendDecodeTrace: true }, pageGlobal: { nativeDecodeDebug: 1, keep: 'me' } });
  assert.deepEqual([traced.frontendDecodeTrace, traced.nativeDecodeDebug], [true, true]);
  assert.equal(globalThis.__KORVALE_DEBUG__.keep, 'me', 'the global keeps its other fields');
});

test('the active mode follows the page global at once, and preloading is off only for "off"', async () => {
  await hydrateWith({ backend: { decodeMode: 'native', preloadMode: 'on' } });
  assert.equal(rendering.getActiveDecodeMode(), 'native');
  globalThis.__KORVALE_DEBUG__.decodeMode = 'js';
  assert.equal(rendering.getActiveDecodeMode(), 'js');
  for (const [mode, enabled] of [['on', true], ['auto', true], ['off', false]]) {
    globalThis.__KORVALE_DEBUG__.preloadMode = mode;
    assert.equal(rendering.isViewerPreloadEnabled(), enabled, mode);
  }
  await hydrateWith({});
});

test('routes by mode, frame count, modality and syntax; only desktop path slices are eligible', async () => {
  await hydrateWith({});
  const pathSlice = { source: { kind: 'path', path: '/lib/x.dcm' } };
  const blobSlice = { source: { kind: 'blob', blob: new Blob([]) } };
  const J2K = '1.2.840.10008.1.2.4.90';
  const cases = [
    ['auto', SYNTAX.explicitLittle, 'XA', pathSlice, 3, 'native-first'],
    ['auto', SYNTAX.explicitLittle, 'XA', pathSlice, 1, 'js-first'],
    ['auto', SYNTAX.explicitLittle, 'RF', blobSlice, 3, 'js-first'],
    ['auto', J2K, 'RF', blobSlice, 1, 'native-first'],
    ['auto', '1.2.840.10008.1.2.4.91', 'XA', pathSlice, 1, 'native-first'],
    ['auto', J2K, 'CT', pathSlice, 1, 'js-first'],
    ['native', SYNTAX.explicitLittle, 'CT', blobSlice, 1, 'native-first'],
    ['js', J2K, 'XA', pathSlice, 9, 'js-first'],
  ];
  for (const [mode, syntax, modality, slice, frameCount, route] of cases) {
    globalThis.__KORVALE_DEBUG__.decodeMode = mode;
    assert.equal(rendering.getDecodeRoute(syntax, modality, slice, { frameCount }), route, `${mode} ${syntax} ${modality} ${frameCount}`);
  }
  globalThis.__KORVALE_DEBUG__.decodeMode = 'auto';
  assert.equal(rendering.canUseNativeDecode(pathSlice), true);
  assert.equal(rendering.canUseNativeDecode({ source: { kind: 'path', path: '' } }), false);
  assert.equal(inBrowser(() => rendering.canUseNativeDecode(pathSlice)), false);
  assert.equal(inBrowser(() => rendering.getDecodeRoute(SYNTAX.explicitLittle, 'XA', pathSlice, { frameCount: 3 })), 'js-first');
  const kinds = { [J2K]: 'jpeg2000-worker', '1.2.840.10008.1.2.4.70': 'jpeg-lossless', '1.2.840.10008.1.2.4.51': 'jpeg-baseline',
    '1.2.840.10008.1.2.5': 'unsupported-compressed', '1.2.840.10008.1.2.4.201': 'unsupported-compressed', [SYNTAX.explicitBig]: 'uncompressed-js' };
  for (const [uid, kind] of Object.entries(kinds)) assert.equal(rendering.getJsDecoderKind(uid), kind, uid);
});

// Files of the fake desktop: a CT frame the backend decodes, an RLE frame it refuses, a multi-frame
// XA file it refuses, and a JPEG 2000 XA file (the page has no worker here, so it cannot decode it).
const samples = Uint16Array.from({ length: 16 }, (_, i) => 1000 + i * 10);
function addFile(path, { syntax = SYNTAX.explicitLittle, modality = 'CT', frames = null, pixel = {}, backend = true, extra = [] }) {
  const elements = imageElements({ rows: 4, cols: 4, bitsStored: 12, modality, frames, extra });
  const bytes = writeDicom({ transferSyntax: syntax, elements, ...pixel });
  desktop.files.set(path, {
    bytes,
    frame: backend ? () => ({ metadata: frameMetadata(4, 4, { rescaleSlope: 1, rescaleIntercept: -1024 }), samples }) : null,
  });
  return dicom.parseDicomFileDataSet(bytes);
}

test('decode with fallback: every road ends in a frame or one failure record, with both sides\' messages', async () => {
  await hydrateWith({});
  const rleBytes = Uint8Array.from([1, 2, 3, 4]);
  const ct = await addFile('/lib/ct.dcm', { pixel: { pixelSamples: samples } });
  const rle = await addFile('/lib/rle.dcm', { syntax: SYNTAX.rle, pixel: { frames: [[rleBytes]] }, backend: false });
  const xa = await addFile('/lib/xa.dcm', { modality: 'XA', frames: 2, pixel: { pixelSamples: new Uint16Array(32).fill(7) }, backend: false });
  const j2k = await addFile('/lib/j2k.dcm', { syntax: SYNTAX.jpeg2000Lossless, modality: 'XA', pixel: { frames: [[rleBytes]] } });
  const path = (p) => ({ source: { kind: 'path', path: p } });
  const blob = { source: { kind: 'blob', blob: new Blob([]) } };

  desktop.calls.length = 0;
  const rleResult = await rendering.decodeWithFallback(rle, 0, path('/lib/rle.dcm'));
  assert.equal(rleResult.errorMessage, 'Image decode failed');
  assert.equal(rleResult.errorDetails, 'JS: Unsupported compression format: RLE Lossless | Native: Unsupported transfer syntax for native decode');
  assert.deepEqual([rleResult.stage, rleResult.jsErrorStage, rleResult.nativeErrorStage], ['decode', 'decode', 'decode']);
  assert.equal(rleResult.tsInfo.name, 'RLE Lossless');
  assert.deepEqual(desktop.decodeCalls(), ['/lib/rle.dcm#0'], 'the page tried first, then the backend once');

  desktop.calls.length = 0;
  const ctBlob = await rendering.decodeWithFallback(ct, 0, blob);
  assert.equal(ctBlob.error, undefined);
  assert.deepEqual(Array.from(ctBlob.pixelData), Array.from(samples));
  assert.deepEqual(desktop.decodeCalls(), [], 'a page-decodable blob never reaches the backend');

  const ctPath = await rendering.decodeWithFallback(ct, 0, path('/lib/ct.dcm'));
  assert.equal(ctPath.error, undefined, 'js-first: the page decodes an uncompressed CT');
  assert.deepEqual(desktop.decodeCalls(), []);

  desktop.calls.length = 0;
  const xaResult = await rendering.decodeWithFallback(xa, 1, path('/lib/xa.dcm'));
  assert.equal(xaResult.error, undefined, 'native-first falls back to the page');
  assert.deepEqual(desktop.decodeCalls(), ['/lib/xa.dcm#1']);
  assert.ok(logs.warn.some((line) => line.startsWith('Native decode failed, falling back to JS:')));

  desktop.calls.length = 0;
  const j2kBrowser = inBrowser(() => rendering.decodeWithFallback(j2k, 0, blob));
  const j2kFailure = await j2kBrowser;
  assert.equal(j2kFailure.errorMessage, 'JPEG 2000 decode failed');
  assert.doesNotMatch(j2kFailure.errorDetails, /Native:/);
  assert.deepEqual(desktop.decodeCalls(), []);

  const j2kDesktop = await rendering.decodeWithFallback(j2k, 0, path('/lib/j2k.dcm'));
  assert.equal(j2kDesktop.error, undefined, 'JPEG 2000 with XA goes to the backend first');
  assert.deepEqual(desktop.decodeCalls(), ['/lib/j2k.dcm#0']);

  globalThis.__KORVALE_DEBUG__.decodeMode = 'native';
  const forced = await rendering.decodeWithFallback(ct, 0, blob);
  assert.equal(forced.errorMessage, 'Image decode failed');
  assert.equal(forced.errorDetails, 'Native: Forced native decode is unavailable for this slice source.');
  assert.deepEqual([forced.jsErrorStage, forced.jsErrorMessage], [null, null]);
  const forcedRle = await rendering.decodeWithFallback(rle, 0, path('/lib/rle.dcm'));
  assert.equal(forcedRle.errorDetails, 'Native: Unsupported transfer syntax for native decode');

  globalThis.__KORVALE_DEBUG__.decodeMode = 'js';
  desktop.calls.length = 0;
  const jsOnly = await rendering.decodeWithFallback(rle, 0, path('/lib/rle.dcm'));
  assert.deepEqual([jsOnly.errorMessage, jsOnly.errorDetails], ['Unsupported compression format', 'RLE Lossless']);
  assert.deepEqual(desktop.decodeCalls(), [], 'mode js never asks the backend');
  const realDecode = rendering.decodeDicom;
  rendering.decodeDicom = async () => { throw new Error('decoder crashed'); };
  try {
    const thrown = await rendering.decodeWithFallback(ct, 0, path('/lib/ct.dcm'));
    assert.deepEqual([thrown.errorMessage, thrown.errorDetails, thrown.nativeErrorStage], ['Image decode failed', 'JS: decoder crashed', null]);
  } finally {
    rendering.decodeDicom = realDecode;
    globalThis.__KORVALE_DEBUG__.decodeMode = 'auto';
  }
});

test('the backend frame merged with the header: header fills what the backend leaves out; the frame is validated', async () => {
  await hydrateWith({});
  const header = await dicom.parseDicomHeaderDataSet(writeDicom({
    elements: imageElements({ rows: 4, cols: 4, bitsStored: 12, modality: 'CT', extra: [
      { tag: 'x00281050', vr: 'DS', value: '40' }, { tag: 'x00281051', vr: 'DS', value: '400' },
      { tag: 'x00281052', vr: 'DS', value: '-1024' }, { tag: 'x00281053', vr: 'DS', value: '1' },
      { tag: 'x00280030', vr: 'DS', value: '0.5\\0.25' },
    ] }),
    pixelSamples: samples,
  }));
  const setFrame = (metadata, frameSamples = samples) => {
    desktop.files.set('/lib/m.dcm', { bytes: new Uint8Array(0), frame: () => ({ metadata, samples: frameSamples }) });
  };
  setFrame(frameMetadata(4, 4, { photometricInterpretation: '' }));
  const merged = await rendering.decodeNative(header, '/lib/m.dcm', 0);
  assert.deepEqual(
    [merged.photometricInterpretation, merged.bitsStored, merged.rescaleSlope, merged.rescaleIntercept, merged.windowCenter, merged.windowWidth],
    ['MONOCHROME2', 12, 1, -1024, 40, 400]);
  assert.deepEqual(merged.pixelSpacing, { row: 0.5, col: 0.25 });
  assert.equal(merged.modality, 'CT');
  assert.equal(merged.skipWindowLevel, false);

  setFrame(frameMetadata(4, 4, { rescaleIntercept: 0, windowCenter: 100, windowWidth: 50 }));
  const preferred = await rendering.decodeNative(header, '/lib/m.dcm', 0);
  assert.deepEqual([preferred.rescaleIntercept, preferred.windowCenter, preferred.windowWidth], [0, 100, 50]);

  setFrame(frameMetadata(2, 4));
  await assert.rejects(rendering.decodeNative(header, '/lib/m.dcm', 0),
    { stage: 'pixel-conversion', message: 'Native decode returned 16 sample(s) for 2x4 with 1 sample(s) per pixel; expected 8.' });
  await assert.rejects(rendering.decodeNative(header, '', 0), { stage: 'decode', message: 'Native decode requires a desktop path-backed slice.' });
  await assert.rejects(rendering.decodeDesktopPathWithHeader(header, 0, { source: { kind: 'blob' } }),
    { stage: 'decode', message: 'Desktop path-backed native decode is unavailable for this slice.' });
  const eight = Uint8Array.from({ length: 16 }, (_, i) => i * 16);
  setFrame(frameMetadata(4, 4, { bitsAllocated: 8, photometricInterpretation: 'PALETTE COLOR' }), eight);
  assert.equal((await rendering.decodeNative(header, '/lib/m.dcm', 0)).skipWindowLevel, true);
});

test('the backend frame merged with the header: the layout each syntax delivers, stored bits, a rescale to ignore', async () => {
  await hydrateWith({});
  const headerOf = (options, syntax = SYNTAX.explicitLittle, extra = []) => dicom.parseDicomHeaderDataSet(writeDicom({
    transferSyntax: syntax, elements: imageElements({ rows: 2, cols: 2, ...options, extra }), pixelSamples: new Uint8Array(0) }));
  const rgb = Uint8Array.from({ length: 12 }, (_, i) => i * 20);
  const colourCases = [
    ['1.2.840.10008.1.2.4.90', 'YBR_RCT', 0], ['1.2.840.10008.1.2.4.91', 'YBR_ICT', 0], ['1.2.840.10008.1.2.4.92', 'YBR_RCT', 1],
    ['1.2.840.10008.1.2.4.201', 'YBR_RCT', 0], ['1.2.840.10008.1.2.4.203', 'YBR_ICT', 1], ['1.2.840.10008.1.2.4.90', 'RGB', 1],
  ];
  for (const [syntax, photometric, planar] of colourCases) {
    // OpenJPEG undoes the colour transform and interleaves, whatever the data set says.
    const header = await headerOf({ bitsAllocated: 8, samplesPerPixel: 3, planar, photometric }, syntax);
    desktop.files.set('/lib/c.dcm', { bytes: new Uint8Array(0), frame: () => ({
      metadata: frameMetadata(2, 2, { bitsAllocated: 8, samplesPerPixel: 3, planarConfiguration: planar, photometricInterpretation: photometric }),
      samples: rgb }) });
    const merged = await rendering.decodeNative(header, '/lib/c.dcm', 0);
    assert.deepEqual([merged.photometricInterpretation, merged.planarConfiguration], ['RGB', 0], `${syntax} ${photometric} planar ${planar}`);
  }
  // Native syntaxes: only the stored bits are the value; High Bit comes from the header.
  const words = Uint16Array.of(0xf000 | 5, 0x0fff, 0x1000 | 2048, 0x00ff);
  const storedCases = [
    { name: 'overlay bits above 12 stored bits', header: { bitsStored: 12 }, pr: 0, expect: [5, 4095, 2048, 255] },
    { name: 'signed, sign not extended', header: { bitsStored: 12, pixelRepresentation: 1 }, pr: 1, expect: [5, -1, -2048, 255] },
    { name: 'High Bit 15', header: { bitsStored: 12, highBit: 15 }, pr: 0, expect: [3840, 255, 384, 15] },
    { name: 'High Bit 15 from the study model\'s header', header: { bitsStored: 12, highBit: 15 }, pr: 0, expect: [3840, 255, 384, 15], kept: true },
    { name: 'encapsulated uncompressed', header: { bitsStored: 8 }, pr: 0, expect: [5, 255, 0, 255], syntax: SYNTAX.encapsulatedUncompressed },
  ];
  for (const c of storedCases) {
    const parsed = await headerOf(c.header, c.syntax);
    const header = c.kept ? JSON.parse(JSON.stringify(dicom.readRenderHeader(parsed))) : parsed;
    desktop.files.set('/lib/s.dcm', { bytes: new Uint8Array(0), frame: () => ({
      metadata: frameMetadata(2, 2, { pixelRepresentation: c.pr }), samples: Uint16Array.from(words) }) });
    const merged = await rendering.decodeNative(header, '/lib/s.dcm', 0);
    assert.deepEqual(Array.from(merged.pixelData), c.expect, c.name);
  }
  assert.equal(dicom.readRenderHeader(await headerOf({ bitsStored: 12 })).highBit, undefined, 'the usual High Bit is not kept');
  assert.equal(dicom.readRenderHeader(await headerOf({ bitsStored: 12, highBit: 15 })).highBit, 15);
  assert.equal(dicom.toRenderHeader({ texts: {}, bitsStored: 12, highBit: 'x' }), null);
  // A JPEG 2000 frame is the codec's output: its samples are never masked.
  const j2kHeader = await headerOf({ bitsStored: 8 }, '1.2.840.10008.1.2.4.90');
  desktop.files.set('/lib/j.dcm', { bytes: new Uint8Array(0), frame: () => ({ metadata: frameMetadata(2, 2), samples: Uint16Array.from(words) }) });
  assert.deepEqual(Array.from((await rendering.decodeNative(j2kHeader, '/lib/j.dcm', 0)).pixelData), Array.from(words));
  // A Rescale Slope of 0 is ignored with its intercept, from the backend's pair or the header's.
  const zeroSlope = await headerOf({}, SYNTAX.explicitLittle, [
    { tag: 'x00281052', vr: 'DS', value: '-1024' }, { tag: 'x00281053', vr: 'DS', value: '0' }]);
  for (const metadata of [frameMetadata(2, 2, { rescaleSlope: 0, rescaleIntercept: -1024 }), frameMetadata(2, 2)]) {
    desktop.files.set('/lib/z.dcm', { bytes: new Uint8Array(0), frame: () => ({ metadata, samples: Uint16Array.of(1, 2, 3, 4) }) });
    const merged = await rendering.decodeNative(zeroSlope, '/lib/z.dcm', 0);
    assert.deepEqual([merged.rescaleSlope, merged.rescaleIntercept, merged.isBlank], [1, 0, false]);
  }
});

test('trace: nothing is sent while it is off; when on, every path inside a text keeps its last component only', async () => {
  await hydrateWith({});
  desktop.calls.length = 0;
  await rendering.emitDesktopDecodeTrace('decode-route', { path: '/scans/2024/img.dcm' });
  assert.equal(desktop.calls.filter((c) => c.command === 'log_frontend_decode_event').length, 0);

  globalThis.__KORVALE_DEBUG__.frontendDecodeTrace = true;
  desktop.traces.length = 0;
  await rendering.emitDesktopDecodeTrace('decode-route', {
    path: '/scans/2024/img.dcm',
    windows: 'C:\\data\\x.dcm',
    relative: 'relative/x.dcm',
    message: 'Failed to read /Users/Ann Lee/Head CT/img 1.dcm: denied',
    fraction: 'slice 2/3 done',
    nested: { list: ['/a/b/c.dcm', 7, true, null] },
    missing: undefined,
    when: new Date(0),
  });
  await rendering.emitDesktopDecodeTrace('decode-result', { outcome: 'success' });
  globalThis.__KORVALE_DEBUG__.frontendDecodeTrace = false;
  const [first, second] = desktop.traces;
  assert.equal(second.seq, first.seq + 1);
  assert.deepEqual({ ...first, seq: 0 }, {
    seq: 0,
    event: 'decode-route',
    path: '.../img.dcm',
    windows: '.../x.dcm',
    relative: 'relative/x.dcm',
    message: 'Failed to read .../img 1.dcm: denied',
    fraction: 'slice 2/3 done',
    nested: { list: ['.../c.dcm', 7, true, null] },
    missing: null,
    when: new Date(0).toString(),
  });
  assert.equal(second.event, 'decode-result');
});

test('console lines of the decode road cut folders too, whatever the position of the path', () => {
  const cases = [
    ['Desktop header decode fell back to full file read for /home/ann/Smith John/ct/1.dcm:', 'Desktop header decode fell back to full file read for .../1.dcm:'],
    ['(2/3) for /a/b.dcm: busy', '(2/3) for .../b.dcm: busy'],
    ['worker at quillora://localhost/js/app/decode-worker.js failed', 'worker at quillora:.../decode-worker.js failed'],
    ['open "~/DICOM/Jane Roe/x.dcm"', 'open ".../x.dcm"'],
    ['share \\\\server\\Patients\\Roe\\x.dcm', 'share .../x.dcm'],
    ['no path here', 'no path here'],
  ];
  for (const [input, output] of cases) assert.equal(rendering.cutPathsInText(input), output, input);
  const error = Object.assign(new Error('Path is outside the allowed folders: /srv/Doe/scan.dcm'), { stage: 'scan-header' });
  assert.equal(rendering.toLogText(error), 'Path is outside the allowed folders: .../scan.dcm [scan-header]');
});
