'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadPageScripts } = require('./helpers/page.js');

const app = loadPageScripts(['js/app/utils.js']);
const utils = app.utils;

test('escapeHtml replaces the five markup characters and maps null to empty text', () => {
  const cases = [
    [null, ''],
    [undefined, ''],
    ['', ''],
    ['plain', 'plain'],
    [`<img src="x" onerror='a&b'>`, '&lt;img src=&quot;x&quot; onerror=&#39;a&amp;b&#39;&gt;'],
    ['&amp;', '&amp;amp;'],
    [42, '42'],
  ];
  for (const [input, expected] of cases) assert.equal(utils.escapeHtml(input), expected, String(input));
});

test('formatDate turns YYYYMMDD into YYYY-MM-DD and leaves other values alone', () => {
  const cases = [
    ['20240131', '2024-01-31'],
    ['', '-'],
    [null, '-'],
    [undefined, '-'],
    ['2024-01-31', '2024-01-31'],
    ['2024013', '2024013'],
    ['2024O131', '2024O131'],
  ];
  for (const [input, expected] of cases) assert.equal(utils.formatDate(input), expected, String(input));
});

test('getPixelDataArrayType picks the sample width and signedness from the header', () => {
  const cases = [
    [1, 0, Uint8Array], [8, 0, Uint8Array], [8, 1, Int8Array],
    [12, 1, Int16Array], [12, 0, Uint16Array], [16, 0, Uint16Array], [16, 1, Int16Array],
    [24, 0, Uint32Array], [32, 1, Int32Array], [32, 0, Uint32Array],
  ];
  for (const [bits, representation, type] of cases) {
    assert.equal(utils.getPixelDataArrayType(bits, representation), type, `${bits}/${representation}`);
  }
  assert.throws(() => utils.getPixelDataArrayType(40, 0), { message: 'Unsupported Bits Allocated value: 40' });
  assert.throws(() => utils.getPixelDataArrayType(64, 1, 'Custom prefix'), { message: 'Custom prefix: 64' });
});

test('generateUUID gives distinct version-4 UUIDs', () => {
  const seen = new Set();
  for (let i = 0; i < 200; i += 1) {
    const id = utils.generateUUID();
    assert.match(id, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    seen.add(id);
  }
  assert.equal(seen.size, 200);
});

test('getErrorMessage prefers message, then exception, then a printable form', () => {
  class CustomThing {}
  const cases = [
    [null, 'Unknown error'],
    [undefined, 'Unknown error'],
    ['', 'Unknown error'],
    ['boom', 'boom'],
    [new Error('bad file'), 'bad file'],
    [{ message: '   ', exception: 'buffer overrun' }, 'buffer overrun'],
    [{ exception: new Error('inner failure') }, 'inner failure'],
    [{}, 'Object'],
    [new CustomThing(), 'CustomThing'],
    [42, '42'],
  ];
  for (const [input, expected] of cases) assert.equal(utils.getErrorMessage(input), expected, String(input));
  assert.equal(utils.getErrorMessage(null, 'fallback'), 'fallback');
});

test('staged errors carry their stage, and normalisation keeps or supplies one', () => {
  const made = utils.createStagedError('pixel-transfer', 'short reply', { details: 'x', code: 7 });
  assert.ok(made instanceof Error);
  assert.equal(made.message, 'short reply');
  assert.equal(made.stage, 'pixel-transfer');
  assert.equal(made.code, 7);

  assert.equal(utils.normalizeStagedError(made), made);
  const plain = new Error('no stage');
  assert.equal(utils.normalizeStagedError(plain, 'pixel-conversion').stage, 'pixel-conversion');

  const fromObject = utils.normalizeStagedError({ stage: 'decode-timeout', message: 'took too long', details: 'd' });
  assert.ok(fromObject instanceof Error);
  assert.deepEqual([fromObject.stage, fromObject.message, fromObject.details], ['decode-timeout', 'took too long', 'd']);
  const bare = utils.normalizeStagedError({}, 'scan-header');
  assert.deepEqual([bare.stage, bare.message], ['scan-header', 'Unknown decode error']);
  const text = utils.normalizeStagedError('plain text');
  assert.deepEqual([text.stage, text.message], ['decode', 'plain text']);
  assert.equal(utils.normalizeStagedError(undefined).message, 'Unknown decode error');
});

test('normalizeBinaryResponse accepts the shapes a byte reply arrives in', () => {
  const bytes = Uint8Array.from([1, 2, 3, 4]);
  assert.equal(utils.normalizeBinaryResponse(bytes), bytes);
  const fromBuffer = utils.normalizeBinaryResponse(bytes.buffer);
  assert.equal(fromBuffer.buffer, bytes.buffer);
  const words = new Uint16Array([0x0201, 0x0403]);
  const fromView = utils.normalizeBinaryResponse(words.subarray(1));
  assert.deepEqual(Array.from(fromView), [3, 4]);
  assert.equal(fromView.buffer, words.buffer);
  assert.deepEqual(Array.from(utils.normalizeBinaryResponse([5, 6, 7])), [5, 6, 7]);
  assert.deepEqual(Array.from(utils.normalizeBinaryResponse({ data: { data: { data: [9] } } })), [9]);
  assert.equal(utils.normalizeBinaryResponse({ data: { data: { data: { data: [9] } } } }), null);
  for (const other of [null, undefined, 'text', 12, { other: 1 }]) {
    assert.equal(utils.normalizeBinaryResponse(other), null, String(other));
  }
});

test('platform names and reveal labels follow the user agent', () => {
  const cases = [
    ['Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X)', 'iOS', 'Finder', 'Reveal in Finder'],
    ['Mozilla/5.0 (Linux; Android 14)', 'Android', 'Finder', 'Reveal in Finder'],
    ['Mozilla/5.0 (Windows NT 10.0; Win64; x64)', 'Windows', 'File Explorer', 'Reveal in File Explorer'],
    ['Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0)', 'macOS', 'Finder', 'Reveal in Finder'],
    ['Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15', 'Linux', 'Finder', 'Show in Files'],
    ['SomethingElse/1.0', 'Web', 'Finder', 'Reveal in Finder'],
  ];
  const original = Object.getOwnPropertyDescriptor(globalThis, 'navigator');
  try {
    for (const [ua, platform, target, label] of cases) {
      Object.defineProperty(globalThis, 'navigator', { value: { userAgent: ua }, configurable: true });
      assert.equal(utils.detectPlatformName(), platform, ua);
      assert.equal(utils.getRevealTargetName(), target, ua);
      assert.equal(utils.getRevealActionLabel(), label, ua);
    }
  } finally {
    if (original) Object.defineProperty(globalThis, 'navigator', original);
  }
});

test('getString and getNumber read text values and fall back when unreadable', () => {
  const ds = {
    string(tag) {
      if (tag === 'throws') throw new Error('unreadable');
      return { a: ' 12.5\\7', b: 'abc', c: '' }[tag];
    },
  };
  assert.equal(utils.getString(ds, 'a'), ' 12.5\\7');
  assert.equal(utils.getString(ds, 'missing'), '');
  assert.equal(utils.getString(ds, 'throws'), '');
  assert.equal(utils.getNumber(ds, 'a'), 12.5);
  assert.equal(utils.getNumber(ds, 'b', 3), 3);
  assert.equal(utils.getNumber(ds, 'c', 4), 4);
  assert.equal(utils.getNumber(ds, 'throws'), 0);
});

test('hasLikelyDicomMetadata looks for any identifying field', () => {
  assert.equal(utils.hasLikelyDicomMetadata(null), false);
  assert.equal(utils.hasLikelyDicomMetadata({ patientName: 'X', rows: 5 }), false);
  for (const key of ['transferSyntax', 'studyInstanceUid', 'seriesInstanceUid', 'sopClassUid', 'sopInstanceUid']) {
    assert.equal(utils.hasLikelyDicomMetadata({ [key]: '1.2' }), true, key);
  }
});

test('path names, DICOMDIR names and file times as the scan and the import read them', () => {
  const names = [
    ['/lib/a/b.dcm', 'b.dcm'], ['C:\\lib\\a\\IM0001', 'IM0001'], ['mixed/dir\\x.dcm', 'x.dcm'], ['plain', 'plain'],
    // A path ending in a separator keeps its whole text, so it is never mistaken for a short name.
    ['/lib/DICOMDIR/', '/lib/DICOMDIR/'], ['', ''], [null, ''], [undefined, ''],
  ];
  for (const [path, name] of names) assert.equal(utils.baseName(path), name, String(path));
  for (const [name, yes] of [['DICOMDIR', true], ['dicomdir', true], ['DicomDir', true], ['DICOMDIR.bak', false],
    ['', false], [null, false], ['IM0001', false]]) {
    assert.equal(utils.isDicomDirName(name), yes, String(name));
  }
  const times = [
    [{ mtime: new Date(1700000000123) }, 1700000000123], [{ mtime: 1700000000456 }, 1700000000456], [{ mtime: 0 }, 0],
    [{ mtime: new Date(NaN) }, null], [{ mtime: NaN }, null], [{ mtime: Infinity }, null], [{ mtime: '1700000000000' }, null],
    [{ mtime: null }, null], [{}, null], [null, null],
  ];
  for (const [status, ms] of times) assert.equal(utils.statModifiedMs(status), ms, JSON.stringify(status));
});

test('delay resolves through the timer it was given the time for, not before', async () => {
  const saved = globalThis.setTimeout;
  const asked = [];
  let fire = null;
  globalThis.setTimeout = (fn, ms) => { asked.push(ms); fire = fn; return 1; };
  try {
    let done = false;
    const waiting = utils.delay(250).then(() => { done = true; });
    await Promise.resolve();
    assert.deepEqual(asked, [250]);
    assert.equal(done, false);
    fire();
    await waiting;
    assert.equal(done, true);
  } finally {
    globalThis.setTimeout = saved;
  }
});
