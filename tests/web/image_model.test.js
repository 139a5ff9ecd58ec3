'use strict';
// The study model and its sources: series keys and collisions, one slice per frame, de-duplication,
// slice order, merging, decoded-frame cache keys, retried desktop reads, the viewer's header probes,
// scan-index adoption, the skip lists and the sample manifest checks.
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadImagePage, createFakeDesktop } = require('./helpers/image_page.js');
const { writeDicom, imageElements } = require('./helpers/dicom-writer.js');

const desktop = createFakeDesktop();
const { app } = loadImagePage({ runtime: desktop.runtime });
const { sources } = app;

function meta(overrides = {}) {
  return {
    patientName: 'Doe^Jane', studyDate: '20240131', studyDescription: 'Chest', studyInstanceUid: '1.2.3',
    seriesDescription: 'AP', seriesInstanceUid: 'U', seriesNumber: '3', modality: 'CT', sopInstanceUid: '',
    instanceNumber: 1, sliceLocation: 0, transferSyntax: '1.2.840.10008.1.2.1', sopClassUid: '1.2.840.10008.5.1.4.1.1.2',
    rows: 4, cols: 4, numberOfFrames: 1, hasPixelData: true, ...overrides,
  };
}

function build(metas) {
  const studies = new Map();
  metas.forEach((m, i) => sources.addSliceToStudies(studies, m, { kind: 'path', path: `/lib/f${i}.dcm` }));
  return sources.finalizeStudies(studies);
}

const seriesKeys = (study) => [...study.series.keys()];

test('series keys: one description per UID keeps the bare UID; a second description splits into UID|description', () => {
  const cases = [
    { name: 'conformant', descriptions: ['AP', 'AP'], keys: ['U'] },
    { name: 'collision', descriptions: ['AP', 'LAT'], keys: ['U|AP', 'U|LAT'] },
    { name: 'third description after a collision', descriptions: ['AP', 'LAT', 'OBL'], keys: ['U|AP', 'U|LAT', 'U|OBL'] },
    { name: 'later instance joins its split series', descriptions: ['AP', 'LAT', 'AP'], keys: ['U|AP', 'U|LAT'] },
    { name: 'empty description collides with a named one', descriptions: ['', 'AP'], keys: ['U|', 'U|AP'] },
  ];
  for (const c of cases) {
    const studies = build(c.descriptions.map((d, i) => meta({ seriesDescription: d, sopInstanceUid: `9.${i}` })));
    const study = studies.get('1.2.3');
    assert.deepEqual(seriesKeys(study), c.keys, c.name);
    for (const [key, series] of study.series) assert.equal(series.seriesInstanceUid, key, `${c.name}: ${key}`);
    const total = [...study.series.values()].reduce((n, s) => n + s.slices.length, 0);
    assert.equal(total, c.descriptions.length, c.name);
    assert.equal(study.seriesCount, c.keys.length, c.name);
    assert.equal(study.imageCount, c.descriptions.length, c.name);
  }
  const split = build([meta({ seriesDescription: 'AP', sopInstanceUid: 'a' }), meta({ seriesDescription: 'LAT', sopInstanceUid: 'b' }),
    meta({ seriesDescription: 'AP', sopInstanceUid: 'c' })]).get('1.2.3');
  assert.deepEqual(split.series.get('U|AP').slices.map((s) => s.sopInstanceUid), ['a', 'c']);
});

test('an instance without a Series Instance UID is filed under "default"; the study keeps its first instance\'s fields', () => {
  const studies = build([meta({ seriesInstanceUid: '', modality: 'MR' }), meta({ seriesInstanceUid: 'S2', modality: 'CT', sopInstanceUid: 'x' })]);
  const study = studies.get('1.2.3');
  assert.deepEqual(seriesKeys(study), ['default', 'S2']);
  assert.equal(study.modality, 'MR');
  assert.deepEqual(study.comments, []);
  assert.deepEqual(study.reports, []);
  for (const series of study.series.values()) assert.equal('seenSliceKeys' in series, false, 'key sets are dropped by finalize');
});

test('one slice per frame sharing one source; duplicates by SOP Instance UID and frame are dropped, files without one never', () => {
  const studies = new Map();
  const multi = meta({ sopInstanceUid: '5.5', numberOfFrames: 3, instanceNumber: 1, sliceLocation: 2 });
  sources.addSliceToStudies(studies, multi, { kind: 'path', path: '/a.dcm' });
  sources.addSliceToStudies(studies, multi, { kind: 'path', path: '/copy-of-a.dcm' });
  sources.addSliceToStudies(studies, meta({ sopInstanceUid: '' }), { kind: 'path', path: '/b.dcm' });
  sources.addSliceToStudies(studies, meta({ sopInstanceUid: '' }), { kind: 'path', path: '/b.dcm' });
  sources.finalizeStudies(studies);
  const slices = studies.get('1.2.3').series.get('U').slices;
  const framed = slices.filter((s) => s.sopInstanceUid === '5.5');
  assert.deepEqual(framed.map((s) => s.frameIndex), [0, 1, 2]);
  assert.ok(framed.every((s) => s.source === framed[0].source), 'frames share one source object');
  assert.equal(framed[0].source.path, '/a.dcm');
  assert.equal(slices.filter((s) => s.sopInstanceUid === '').length, 2);
  assert.deepEqual(sources.expandFrameSlices(meta({ numberOfFrames: 0 }), {}).length, 1);
});

test('slices sort by instance number, slice location, then frame, stably, with absent values as 0', () => {
  const order = build([
    meta({ sopInstanceUid: 'a', instanceNumber: 2, sliceLocation: 5 }),
    meta({ sopInstanceUid: 'b', instanceNumber: 1, sliceLocation: 9 }),
    meta({ sopInstanceUid: 'c', instanceNumber: 1, sliceLocation: 3 }),
    meta({ sopInstanceUid: 'd', instanceNumber: undefined, sliceLocation: undefined }),
    meta({ sopInstanceUid: 'e', instanceNumber: 0, sliceLocation: 0 }),
  ]).get('1.2.3').series.get('U').slices.map((s) => s.sopInstanceUid);
  assert.deepEqual(order, ['d', 'e', 'c', 'b', 'a']);
  const frames = build([meta({ sopInstanceUid: 'm', numberOfFrames: 2, instanceNumber: 1, sliceLocation: 1 }),
    meta({ sopInstanceUid: 'n', instanceNumber: 1, sliceLocation: 1 })]).get('1.2.3').series.get('U').slices;
  assert.deepEqual(frames.map((s) => `${s.sopInstanceUid}${s.frameIndex}`), ['m0', 'n0', 'm1']);
});

test('merging fills empty study fields, keeps set ones, joins split series and skips duplicate slices', () => {
  const target = build([meta({ patientName: '', studyDescription: 'Kept', seriesDescription: 'AP', sopInstanceUid: 'a' })]);
  const incoming = build([
    meta({ patientName: 'Incoming^Name', studyDescription: 'Other', seriesDescription: 'AP', sopInstanceUid: 'a' }),
    meta({ patientName: 'Incoming^Name', seriesDescription: 'LAT', sopInstanceUid: 'b' }),
  ]);
  // The incoming map was built with a collision, so its series are keyed U|AP and U|LAT.
  assert.deepEqual(seriesKeys(incoming.get('1.2.3')), ['U|AP', 'U|LAT']);
  const incomingLat = incoming.get('1.2.3').series.get('U|LAT');
  const merged = sources.mergeStudies(target, incoming);
  const study = merged.get('1.2.3');
  assert.equal(study.patientName, 'Incoming^Name');
  assert.equal(study.studyDescription, 'Kept');
  assert.deepEqual(seriesKeys(study).sort(), ['U|AP', 'U|LAT']);
  assert.deepEqual(study.series.get('U|AP').slices.map((s) => s.sopInstanceUid), ['a']);
  assert.equal(study.series.get('U|LAT'), incomingLat, 'a new series is moved in, not copied');
  assert.equal(study.imageCount, 2);
  const fresh = sources.mergeStudies(null, build([meta({ studyInstanceUid: '7.7' })]));
  assert.ok(fresh instanceof Map && fresh.has('7.7'));
});

test('decoded-frame cache keys by SOP Instance UID, path, server slice, and per-object ids for blobs and handles', () => {
  const blobA = new Blob(['a']);
  const blobB = new Blob(['b']);
  const handle = { kind: 'file' };
  assert.equal(sources.getSliceCacheKey({ sopInstanceUid: '1.2.3', frameIndex: 2, source: { kind: 'path', path: '/x' } }, 4), 'sop:1.2.3:2');
  assert.equal(sources.getSliceCacheKey({ sopInstanceUid: '', source: { kind: 'path', path: '/lib/a.dcm' } }, 4), 'path:/lib/a.dcm:0');
  assert.equal(sources.getSliceCacheKey({ source: { kind: 'api', apiBase: '/api', studyId: 's', seriesId: 'e', sliceIndex: 3 } }, 1),
    'api:/api|s|e|3|0');
  const keyA = sources.getSliceCacheKey({ source: { kind: 'blob', blob: blobA } }, 0);
  const keyB = sources.getSliceCacheKey({ source: { kind: 'blob', blob: blobB } }, 0);
  assert.match(keyA, /^blob:\d+:0$/);
  assert.notEqual(keyA, keyB);
  assert.equal(sources.getSliceCacheKey({ source: { kind: 'blob', blob: blobA } }, 9), keyA, 'ids are stable per object');
  const handleKey = sources.getSliceCacheKey({ frameIndex: 1, source: { kind: 'handle', handle } }, 0);
  assert.match(handleKey, /^handle:\d+:1$/);
  assert.notEqual(handleKey.split(':')[1], keyA.split(':')[1], 'one counter for blobs and handles');
  assert.equal(sources.getSliceCacheKey({ source: { kind: 'blob' } }, 6), 'blob:6:0');
  assert.equal(sources.getSliceCacheKey({ source: { kind: 'handle' } }), 'handle:unknown:0');
  assert.equal(sources.getSliceCacheKey({ source: { kind: 'other' } }, 5), 'slice:5:0');
  assert.equal(sources.getSliceDedupKey({ sopInstanceUid: '1.2', frameIndex: undefined }), '1.2|0');
  assert.equal(sources.getSliceDedupKey({ sopInstanceUid: '' }), null);
});

test('a desktop read that fails twice succeeds on the third try after waits of 50 and 100 ms; the log cuts the folders', async () => {
  const waits = [];
  const realSetTimeout = globalThis.setTimeout;
  globalThis.setTimeout = (fn, ms, ...rest) => {
    if (ms) waits.push(ms);
    return realSetTimeout(fn, 0, ...rest);
  };
  let attempts = 0;
  const realRead = desktop.runtime.fs.readFile;
  desktop.runtime.fs.readFile = async () => {
    attempts += 1;
    if (attempts < 3) throw new Error('busy');
    return Uint8Array.from([7, 8, 9]);
  };
  const warned = [];
  const realWarn = console.warn;
  console.warn = (...parts) => warned.push(parts.join(' '));
  try {
    const bytes = await sources.readSliceBuffer({ source: { kind: 'path', path: '/Users/Ann Lee/scans/img.dcm' } });
    assert.deepEqual(Array.from(bytes), [7, 8, 9]);
    assert.deepEqual(waits, [50, 100]);
    assert.deepEqual(warned, ['Retrying desktop file read (2/3) for .../img.dcm: busy', 'Retrying desktop file read (3/3) for .../img.dcm: busy']);
    attempts = -10;
    await assert.rejects(sources.readSliceBuffer({ source: { kind: 'path', path: '/p' } }), /busy/);
  } finally {
    globalThis.setTimeout = realSetTimeout;
    desktop.runtime.fs.readFile = realRead;
    console.warn = realWarn;
  }
  await assert.rejects(sources.readSliceBuffer({ source: { kind: 'floppy' } }), /Unknown source kind: floppy/);
});

test('the viewer\'s header probe: 64 KiB, then 256 KiB only after a full read that did not parse', async () => {
  const elements = imageElements({ rows: 2, cols: 2 });
  const good = writeDicom({ elements, pixelSamples: new Uint16Array(4) });
  // A header larger than 64 KiB: the first probe ends inside a long private element.
  const bigHeader = writeDicom({
    elements: [...elements, { tag: 'x00091010', vr: 'OB', value: new Uint8Array(100000) }], pixelSamples: new Uint16Array(4),
  });
  const notDicom = new Uint8Array(20000).fill(0x41);
  desktop.files.set('/h/good.dcm', { bytes: good });
  desktop.files.set('/h/big.dcm', { bytes: bigHeader });
  desktop.files.set('/h/text.dcm', { bytes: notDicom });
  const probes = () => desktop.calls.filter((c) => c.command === 'read_scan_header').map((c) => `${c.args.path}:${c.args.maxBytes}`);
  const cases = [
    { path: '/h/good.dcm', ok: true, probes: ['/h/good.dcm:65536'] },
    { path: '/h/big.dcm', ok: true, probes: ['/h/big.dcm:65536', '/h/big.dcm:262144'] },
    { path: '/h/text.dcm', ok: false, probes: ['/h/text.dcm:65536'] },
    { path: '/h/missing.dcm', ok: false, probes: ['/h/missing.dcm:65536'] },
  ];
  for (const c of cases) {
    desktop.calls.length = 0;
    const dataSet = await sources.readDesktopRenderHeaderDataSet({ source: { kind: 'path', path: c.path } });
    assert.equal(Boolean(dataSet), c.ok, c.path);
    assert.deepEqual(probes(), c.probes, c.path);
    if (c.ok) assert.ok(dataSet.elements.x7fe00010, `${c.path}: Pixel Data reached`);
  }
  assert.equal(await sources.readDesktopRenderHeaderDataSet({ source: { kind: 'blob' } }), null);
});

test('scan-index adoption pages by path, keeps rows inside the roots only, and stops at a short page', async () => {
  const requests = [];
  const row = (p, extra = {}) => ({ path: p, renderable: 1, meta_json: JSON.stringify(meta({ sopInstanceUid: p })), ...extra });
  const pages = [
    [row('/lib/a.dcm'), row('/LIB/b.dcm'), row('/other/c.dcm'), row('/lib/d.dcm', { meta_json: '{bad' }),
      row('/lib/e.dcm', { renderable: 0 }), row('/lib/f.dcm', { meta_json: JSON.stringify({ rows: 1 }) })],
    [row('/lib/g.dcm'), row('/library-two/h.dcm')],
  ];
  const dataLayer = globalThis.NotesAPI;
  globalThis.NotesAPI = {
    ...dataLayer,
    async loadDesktopScanCachePage(roots, options) {
      requests.push({ roots, ...options });
      return pages[requests.length - 1] || [];
    },
  };
  try {
    const studies = await sources.loadStudiesFromDesktopScanCache(['/lib', ''], { pageSize: 6 });
    assert.deepEqual(requests.map((r) => [r.afterPath, r.limit, r.scannerVersion]), [['', 6, 1], ['/lib/f.dcm', 6, 1]]);
    assert.deepEqual(requests[0].roots, ['/lib']);
    const paths = studies.get('1.2.3').series.get('U').slices.map((s) => s.source.path).sort();
    // Linux compares paths with case: /LIB/b.dcm is not inside /lib.
    assert.deepEqual(paths, ['/lib/a.dcm', '/lib/g.dcm']);
    requests.length = 0;
    pages.splice(0, 2, Array.from({ length: 3 }, (_, i) => row(`/lib/p${i}.dcm`)), []);
    await sources.loadStudiesFromDesktopScanCache('/lib', { pageSize: 3 });
    assert.equal(requests.length, 2, 'a full page asks for one more page');
  } finally {
    globalThis.NotesAPI = dataLayer;
  }
});

test('a scan-index row that claims more frames than its file can hold adopts no more slices than that', async () => {
  const claim = meta({ sopInstanceUid: '9.9', numberOfFrames: 3000000, rows: 10, cols: 10, transferSyntax: '1.2.840.10008.1.2.1' });
  const dataLayer = globalThis.NotesAPI;
  globalThis.NotesAPI = {
    ...dataLayer,
    async loadDesktopScanCachePage(_roots, { afterPath }) {
      return afterPath ? [] : [{ path: '/lib/claim.dcm', size: 5000, renderable: 1, meta_json: JSON.stringify(claim) }];
    },
  };
  try {
    const studies = await sources.loadStudiesFromDesktopScanCache('/lib');
    assert.equal(studies.get('1.2.3').series.get('U').slices.length, 50, 'at least 100 bytes per 10x10 frame');
  } finally {
    globalThis.NotesAPI = dataLayer;
  }
});

test('adopted slices with equal render headers share one header object; each keeps the values of its own row', async () => {
  const base = { texts: { x00080060: 'CT', x00020010: '1.2.840.10008.1.2.1', x00281050: '40', x00281051: '400' }, bitsStored: 12 };
  const cases = [
    { name: 'first', header: base, shares: 'first' },
    { name: 'equal', header: { ...base, texts: { ...base.texts } }, shares: 'first' },
    { name: 'keys in another order', header: { bitsStored: 12, texts: { x00281051: '400', x00281050: '40', x00020010: '1.2.840.10008.1.2.1', x00080060: 'CT' } }, shares: 'first' },
    { name: 'another window', header: { ...base, texts: { ...base.texts, x00281050: '50' } }, shares: 'another window' },
    { name: 'a text more', header: { ...base, texts: { ...base.texts, x00280030: '0.5\\0.5' } }, shares: 'a text more' },
    { name: 'a text less', header: { ...base, texts: { x00080060: 'CT', x00020010: '1.2.840.10008.1.2.1', x00281050: '40' } }, shares: 'a text less' },
    { name: 'other bits stored', header: { ...base, bitsStored: 16 }, shares: 'other bits stored' },
    { name: 'a high bit', header: { ...base, highBit: 15 }, shares: 'a high bit' },
    { name: 'equal after others', header: { ...base, texts: { ...base.texts } }, shares: 'first' },
  ];
  const rows = cases.map((c, i) => ({ path: `/lib/h${i}.dcm`, size: 9000, renderable: 1,
    meta_json: JSON.stringify(meta({ sopInstanceUid: `7.${i}`, instanceNumber: i, renderHeader: c.header })) }));
  const dataLayer = globalThis.NotesAPI;
  globalThis.NotesAPI = { ...dataLayer, async loadDesktopScanCachePage(_roots, { afterPath }) { return afterPath ? [] : rows; } };
  try {
    const studies = await sources.loadStudiesFromDesktopScanCache('/lib');
    const slices = studies.get('1.2.3').series.get('U').slices;
    assert.equal(slices.length, cases.length);
    const byName = new Map(cases.map((c, i) => [c.name, slices[i]]));
    cases.forEach((c, i) => {
      assert.equal(slices[i].source.path, `/lib/h${i}.dcm`);
      assert.deepEqual(slices[i].renderHeader, c.header, `${c.name}: the row's own values`);
      assert.equal(slices[i].renderHeader, byName.get(c.shares).renderHeader, `${c.name}: shares the header of "${c.shares}"`);
    });
    assert.equal(new Set(slices.map((s) => s.renderHeader)).size, new Set(cases.map((c) => c.shares)).size, 'unequal headers stay apart');
  } finally {
    globalThis.NotesAPI = dataLayer;
  }
});

test('paths inside a scan root: separators and trailing slashes normalised, case kept on Linux and folded on macOS', () => {
  const cases = [
    ['/lib/a.dcm', '/lib', true], ['/lib', '/lib/', true], ['/library/a.dcm', '/lib', false], ['C:\\lib\\a.dcm', 'C:/lib', true],
    ['/LIB/a.dcm', '/lib', false], ['/lib/a.dcm', '', false],
  ];
  for (const [p, root, inside] of cases) assert.equal(sources.isPathInsideScanRoot(p, root), inside, `${p} in ${root}`);
  const realNavigator = globalThis.navigator;
  globalThis.navigator = { userAgent: 'Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7)' };
  try {
    assert.equal(sources.isPathInsideScanRoot('/LIB/a.dcm', '/lib'), true);
  } finally {
    globalThis.navigator = realNavigator;
  }
});

test('skip lists: extensions from the last dot but not a leading one, names, folders and .app bundles, in any case', () => {
  const files = { 'README.TXT': true, 'scan.Jpg': true, '.ds_store': true, 'Thumbs.db': true, '.png': false, 'IM0001': false,
    'DICOMDIR': false, 'image.dcm': false, 'a.b.xml': true };
  for (const [name, skipped] of Object.entries(files)) assert.equal(sources.isSkippedFileName(name), skipped, name);
  const folders = { __MACOSX: true, 'Viewer.app': true, '$RECYCLE.BIN': true, Libraries: true, DICOM: false, 'app': false };
  for (const [name, skipped] of Object.entries(folders)) assert.equal(sources.isSkippedFolderName(name), skipped, name);
  assert.equal(sources.joinPathSegments('C:\\data', 'x.dcm'), 'C:\\data\\x.dcm');
  assert.equal(sources.joinPathSegments('/data/', 'x.dcm'), '/data/x.dcm');
});

test('the recursive desktop listing skips links, skip-listed folders and files, and folders past the depth limit', async () => {
  const fsEntries = {
    '/drop': [
      { name: 'A', isDirectory: true }, { name: '__MACOSX', isDirectory: true }, { name: 'link', isSymlink: true },
      { name: 'notes.txt', isFile: true }, { name: 'IM1', isFile: true },
    ],
    '/drop/A': [{ name: 'B', isDirectory: true }, { name: 'IM2', isFile: true }],
    '/drop/A/B': [{ name: 'IM3', isFile: true }],
  };
  const realFs = desktop.runtime.fs;
  desktop.runtime.fs = {
    ...realFs,
    async readDir(p) {
      if (!fsEntries[p]) throw new Error('not a folder');
      return fsEntries[p];
    },
    async stat(p) {
      return p === '/single.dcm' ? { isFile: true } : { isDirectory: true };
    },
  };
  try {
    const all = await sources.collectPathSources('/drop');
    assert.deepEqual(all.map((e) => e.source.path), ['/drop/A/B/IM3', '/drop/A/IM2', '/drop/IM1']);
    const shallow = await sources.collectPathSources('/drop', { maxDepth: 1 });
    assert.deepEqual(shallow.map((e) => e.source.path), ['/drop/A/IM2', '/drop/IM1']);
    assert.deepEqual((await sources.collectPathSources('/single.dcm')).map((e) => e.name), ['single.dcm']);
    await assert.rejects(sources.collectPathSources('/unreadable-folder'), /Failed to read directory: \/unreadable-folder/);
  } finally {
    desktop.runtime.fs = realFs;
  }
});

test('sample manifests: not a list, an empty name or a failed answer stop the load with their message; the button comes back', async () => {
  const realFetch = globalThis.fetch;
  const button = document.getElementById('loadSampleCtBtn');
  const answers = [
    { body: { files: [] }, message: 'Sample manifest is invalid.' },
    { body: ['a.dcm', ''], message: 'Sample manifest is invalid.' },
    { status: 404, statusText: 'Not Found', message: 'Unable to load sample manifest from sample/manifest.json (404 Not Found).' },
    { status: 500, statusText: '', message: 'Unable to load sample manifest from sample/manifest.json (HTTP 500).' },
  ];
  try {
    for (const answer of answers) {
      globalThis.fetch = async () => ({
        ok: !answer.status, status: answer.status || 200, statusText: 'statusText' in answer ? answer.statusText : 'OK', json: async () => answer.body,
      });
      await assert.rejects(sources.loadSampleStudies('sample', button, 'CT Scan'), { message: answer.message });
      assert.equal(button.textContent, 'CT Scan');
      assert.equal(button.disabled, false);
      assert.equal(document.getElementById('uploadProgress').hidden, true);
    }
    const file = writeDicom({ elements: imageElements({ rows: 2, cols: 2 }), pixelSamples: new Uint16Array(4) });
    globalThis.fetch = async (url) => (url.endsWith('manifest.json')
      ? { ok: true, status: 200, json: async () => ['one.dcm', 'two.dcm'] }
      : { ok: true, status: 200, arrayBuffer: async () => file.buffer.slice(0) });
    const studies = await sources.loadSampleStudies('sample', button, 'CT Scan');
    const series = [...studies.values()][0].series.values().next().value;
    // Both files carry one SOP Instance UID, so they are one slice; its source is the blob, one
    // object however often it is asked for, holding the file's bytes. The bytes are read in place,
    // the same array at every read, without a blob.
    assert.equal(series.slices.length, 1);
    const { source } = series.slices[0];
    assert.equal(source.kind, 'blob');
    const first = await sources.readSliceBuffer(series.slices[0]);
    assert.deepEqual(first, new Uint8Array(file.buffer));
    assert.equal(await sources.readSliceBuffer(series.slices[0]), first);
    assert.ok(source.blob instanceof Blob);
    assert.equal(source.blob, source.blob);
    assert.deepEqual(new Uint8Array(await source.blob.arrayBuffer()), new Uint8Array(file.buffer));
    assert.deepEqual(await sources.readSliceBuffer(series.slices[0]), new Uint8Array(file.buffer));
    assert.equal(sources.getSliceCacheKey({ source }, 0), sources.getSliceCacheKey({ source }, 1));
  } finally {
    globalThis.fetch = realFetch;
  }
});

test('server payloads become studies with one api slice per server slice, in list or object form', () => {
  const payload = [{ studyInstanceUid: 'S', patientName: 'P', seriesCount: 1, imageCount: 2, spineClass: 'lumbar',
    series: [{ seriesInstanceUid: 'E', seriesDescription: 'Sag', seriesNumber: '1', modality: 'MR', sliceCount: 2 }] }];
  const list = sources.normalizeStudiesPayload(payload, '/api/library');
  assert.equal(list.available, true);
  const slices = list.studies.get('S').series.get('E').slices;
  assert.deepEqual(slices.map((s) => [s.instanceNumber, s.sliceLocation, s.source.sliceIndex]), [[1, 0, 0], [2, 0, 1]]);
  assert.equal(slices[0].source.apiBase, '/api/library');
  const object = sources.normalizeStudiesPayload({ studies: payload, available: 0, folder: '/srv' }, '/api');
  assert.deepEqual([object.available, object.folder], [false, '/srv']);
});

test('a folder dropped in a browser: handles walked recursively, parsed as handle sources, clear failures', async () => {
  const file = (name, bytes) => ({ kind: 'file', name, getFile: async () => new Blob([bytes]) });
  const folder = (name, entries) => ({ kind: 'directory', name, async *values() { yield* entries; } });
  const image = (sop) => writeDicom({
    elements: imageElements({ rows: 2, cols: 2 }).filter((e) => e.tag !== 'x00080018')
      .concat([{ tag: 'x00080018', vr: 'UI', value: sop }]),
    pixelSamples: new Uint16Array(4),
  });
  const tree = folder('drop', [file('a.dcm', image('1.1')), folder('sub', [file('b.dcm', image('1.2')), file('notes.txt', Uint8Array.of(1))])]);
  const item = (handle) => ({ getAsFileSystemHandle: async () => handle });
  const studies = await sources.loadDroppedStudies([item(tree)]);
  const slices = [...studies.values()][0].series.values().next().value.slices;
  assert.deepEqual(slices.map((s) => [s.sopInstanceUid, s.source.kind, s.source.handle.name]), [['1.1', 'handle', 'a.dcm'], ['1.2', 'handle', 'b.dcm']]);
  assert.equal(document.getElementById('progressDetail').textContent, '3/3 files (2 viewable DICOM)');
  const failures = [
    [[{}], 'Please use Chrome or Edge for folder drop support'],
    [[item(file('x.dcm', image('9')))], 'Please drop a folder, not a file'],
    [[item(folder('empty', []))], 'No files found'],
  ];
  for (const [items, message] of failures) {
    await assert.rejects(sources.loadDroppedStudies(items), { message });
    assert.equal(document.getElementById('uploadProgress').hidden, true, message);
  }
});
