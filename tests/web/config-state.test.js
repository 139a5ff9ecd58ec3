'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const vm = require('node:vm');
const fs = require('node:fs');
const { resolvePageFile } = require('./helpers/page.js');

// Each page load gets its own global object, so the mode constants fixed at script load can be
// checked for more than one origin in the same run.
function loadInFreshPage(location, extraGlobals = {}) {
  const context = vm.createContext({ location, console, ...extraGlobals });
  context.window = context;
  for (const script of ['js/config.js', 'js/app/state.js']) {
    const file = resolvePageFile(script);
    vm.runInContext(fs.readFileSync(file, 'utf8'), context, { filename: file });
  }
  return context;
}

const loc = (href) => {
  const url = new URL(href);
  return { href, protocol: url.protocol, hostname: url.hostname };
};

test('detectDeploymentMode applies its rules in order', () => {
  const page = loadInFreshPage(loc('http://127.0.0.1:8080/'));
  const detect = page.CONFIG.detectDeploymentMode;
  const cases = [
    ['bridge global of any value', { __RUNTIME__: null, location: loc('https://www.quillora.invalid/') }, 'desktop'],
    ['own scheme before the bridge exists', { location: loc('quillora://localhost/index.html') }, 'desktop'],
    ['own local host name', { location: loc('http://quillora.localhost/index.html') }, 'desktop'],
    ['low-level IPC object names a window', {
      location: loc('http://127.0.0.1:1420/'),
      __RUNTIME_INTERNALS__: { metadata: { currentWindow: { label: 'main' } } },
    }, 'desktop'],
    ['low-level IPC object without a window', {
      location: loc('http://127.0.0.1:1420/'), __RUNTIME_INTERNALS__: { metadata: {} },
    }, 'personal'],
    ['static page hosting', { location: loc('https://demo.pages.quillora.invalid/') }, 'demo'],
    ['preview hosting', { location: loc('https://pr-12.preview.quillora.invalid/') }, 'preview'],
    ['web domain itself', { location: loc('https://quillora.invalid/') }, 'cloud'],
    ['web subdomain', { location: loc('https://app.quillora.invalid/') }, 'cloud'],
    ['look-alike domain is not the web domain', { location: loc('https://notquillora.invalid/') }, 'personal'],
    ['self-hosted server', { location: loc('http://192.0.2.10:3000/') }, 'personal'],
    ['plain localhost is a self-hosted page', { location: loc('http://localhost:3000/') }, 'personal'],
    ['no location at all', {}, 'personal'],
  ];
  for (const [name, runtime, expected] of cases) assert.equal(detect(runtime), expected, name);
});

test('features follow the mode and are a new object at every read', () => {
  const expectations = {
    desktop: { notesServer: false, autoUpdate: true, cloudSync: false, userAccounts: false, libraryAutoLoad: true, instrumentation: true },
    personal: { notesServer: true, autoUpdate: false, cloudSync: false, userAccounts: false, libraryAutoLoad: true, instrumentation: true },
    cloud: { notesServer: true, autoUpdate: false, cloudSync: true, userAccounts: true, libraryAutoLoad: false, instrumentation: false },
    demo: { notesServer: false, autoUpdate: false, cloudSync: false, userAccounts: false, libraryAutoLoad: false, instrumentation: false },
  };
  const origins = {
    desktop: 'quillora://localhost/index.html',
    personal: 'http://127.0.0.1:8080/',
    cloud: 'https://app.quillora.invalid/',
    demo: 'https://x.pages.quillora.invalid/',
  };
  for (const [mode, flags] of Object.entries(expectations)) {
    const page = loadInFreshPage(loc(origins[mode]));
    assert.equal(page.CONFIG.deploymentMode, mode);
    assert.deepEqual({ ...page.CONFIG.features }, flags, mode);
    assert.notEqual(page.CONFIG.features, page.CONFIG.features);
    assert.ok(Object.isFrozen(page.CONFIG));
  }
});

test('the mode is read again at every access: a bridge installed later keeps the page on desktop', () => {
  const page = loadInFreshPage(loc('http://127.0.0.1:8080/'));
  assert.equal(page.CONFIG.deploymentMode, 'personal');
  page.__RUNTIME__ = {};
  assert.equal(page.CONFIG.deploymentMode, 'desktop');
});

// How many frames the page's slice cache keeps when many more are put in.
function framesKept(page) {
  const cache = page.KorvaleApp.state.sliceCache;
  cache.clear();
  for (let i = 0; i < 500; i += 1) cache.set(`frame${i}`, i);
  return cache.size;
}

test('the slice cache keeps the number of frames the mode fixes at load', () => {
  const desktop = loadInFreshPage(loc('quillora://localhost/index.html'));
  const hosted = loadInFreshPage(loc('https://app.quillora.invalid/'));
  assert.equal(framesKept(desktop), 24);
  assert.equal(framesKept(hosted), 100);
  // Fixed at load: a later change of origin does not resize the cache.
  desktop.location = loc('https://app.quillora.invalid/');
  assert.equal(framesKept(desktop), 24);
});

test('state starts with the documented values', () => {
  const { state } = loadInFreshPage(loc('quillora://localhost/')).KorvaleApp;
  assert.equal(state.studies.size, 0);
  assert.equal(state.currentStudy, null);
  assert.equal(state.currentSliceIndex, 0);
  assert.equal(state.libraryAbort, null);
  assert.equal(state.importInProgress, false);
  assert.equal(state.managedLibrary, false);
  assert.equal(state.currentTool, 'wl');
  assert.equal(JSON.stringify(state.studySort), JSON.stringify({ column: 'date', direction: 'desc' }));
  assert.equal(JSON.stringify(state.viewTransform), JSON.stringify({ panX: 0, panY: 0, zoom: 1 }));
  for (const key of ['windowLevel', 'baseWindowLevel', 'windowLevelAnchor']) {
    assert.equal(JSON.stringify(state[key]), JSON.stringify({ center: null, width: null }), key);
  }
  assert.equal(state.measurements.size, 0);
  assert.equal(state.pixelSpacing, null);
  assert.ok(!Object.keys(state).includes('LRUCache'));
});

test('LRUCache drops exactly the least recently used entry and has() keeps recency', () => {
  const { state } = loadInFreshPage(loc('quillora://localhost/')).KorvaleApp;
  const cache = new state.LRUCache(3);
  cache.set('a', 1).set('b', 2).set('c', 3);
  assert.equal(cache.get('a'), 1); // a is now the most recent
  assert.equal(cache.has('b'), true); // membership only
  cache.set('d', 4);
  assert.deepEqual([...cache.map.keys()], ['c', 'a', 'd']);
  cache.set('c', 30); // an existing key moves to the recent end
  cache.set('e', 5);
  assert.deepEqual([...cache.map.keys()], ['d', 'c', 'e']);
  assert.equal(cache.get('missing'), undefined);
  cache.clear();
  assert.equal(cache.size, 0);
});

test('the slice cache is bounded in bytes too: frames and the bytes held beside them', () => {
  const { state } = loadInFreshPage(loc('quillora://localhost/index.html')).KorvaleApp;
  assert.equal(state.sliceCache.maxBytes, state.SLICE_CACHE_MAX_BYTES);
  const frame = (bytes) => ({ pixelData: new Uint8Array(bytes) });
  const make = () => new state.LRUCache(4, { maxBytes: 100, sizeOf: (v) => v.pixelData.byteLength });
  const cases = [
    { name: 'within both bounds', sets: [['a', 30], ['b', 30], ['c', 30]], held: 0, kept: ['a', 'b', 'c'], bytes: 90 },
    { name: 'over the bytes: the oldest go first', sets: [['a', 40], ['b', 40], ['c', 40]], held: 0, kept: ['b', 'c'], bytes: 80 },
    { name: 'the held bytes count', sets: [['a', 30], ['b', 30], ['c', 30]], held: 40, kept: ['b', 'c'], bytes: 60 },
    { name: 'the count still binds', sets: [['a', 1], ['b', 1], ['c', 1], ['d', 1], ['e', 1]], held: 0, kept: ['b', 'c', 'd', 'e'], bytes: 4 },
    { name: 'a frame alone over the bound is kept, alone', sets: [['a', 10], ['b', 150]], held: 0, kept: ['b'], bytes: 150 },
    { name: 'a key stored again counts once', sets: [['a', 50], ['a', 60], ['b', 40]], held: 0, kept: ['a', 'b'], bytes: 100 },
  ];
  for (const c of cases) {
    const cache = make();
    cache.setHeldBytes(c.held);
    for (const [key, bytes] of c.sets) cache.set(key, frame(bytes));
    assert.deepEqual([...cache.map.keys()], c.kept, c.name);
    assert.equal(cache.bytes, c.bytes, c.name);
  }
  // Held bytes that grow let the oldest frames go at once; a delete and a clear give bytes back.
  const cache = make();
  cache.set('a', frame(40)).set('b', frame(40));
  cache.setHeldBytes(30);
  assert.deepEqual([...cache.map.keys()], ['b']);
  cache.delete('b');
  assert.equal(cache.bytes, 0);
  cache.set('c', frame(10));
  cache.clear();
  assert.deepEqual([cache.size, cache.bytes], [0, 0]);
});

test('keeps() tells whether a new entry would let a given one go', () => {
  const { state } = loadInFreshPage(loc('quillora://localhost/index.html')).KorvaleApp;
  const frame = (bytes) => ({ pixelData: new Uint8Array(bytes) });
  const cache = new state.LRUCache(3, { maxBytes: 100, sizeOf: (v) => v.pixelData.byteLength });
  cache.set('a', frame(30)).set('b', frame(30));
  const cases = [
    ['a', 40, true], // 100 bytes: nothing goes
    ['a', 41, false], // a, the oldest, would go
    ['b', 41, true], // a goes, b stays
    ['b', 71, false], // both would go
    ['missing', 500, true],
  ];
  for (const [key, bytes, expected] of cases) assert.equal(cache.keeps(key, frame(bytes)), expected, `${key} ${bytes}`);
  cache.set('c', frame(1));
  assert.equal(cache.keeps('a', frame(1)), false, 'the count bound: a fourth entry lets the oldest go');
  assert.deepEqual([...cache.map.keys()], ['a', 'b', 'c'], 'asking changes nothing');
});

test('roomBeside() counts the entries as large as a given one that fit beside it', () => {
  const { state } = loadInFreshPage(loc('quillora://localhost/index.html')).KorvaleApp;
  const frame = (bytes) => ({ pixelData: new Uint8Array(bytes) });
  const cache = new state.LRUCache(4, { maxBytes: 100, sizeOf: (v) => v.pixelData.byteLength });
  cache.set('a', frame(30)).set('b', frame(10));
  const cases = [
    ['a', 0, 2], // 100 - 30 leaves two more of 30
    ['b', 0, 3], // nine more of 10, but the count leaves three
    ['a', 45, 0], // 100 - 45 - 30 leaves none
    ['missing', 0, 3],
  ];
  for (const [key, held, expected] of cases) {
    cache.setHeldBytes(held);
    if (!cache.has(key) && key !== 'missing') cache.set(key, frame(key === 'a' ? 30 : 10));
    assert.equal(cache.roomBeside(key), expected, `${key} beside ${held} held bytes`);
  }
});
