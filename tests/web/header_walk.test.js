'use strict';
// The header parse's quick walk against the parser's own walk: for every case, and every prefix of
// it (the scan parses the first bytes of a file), the metadata record, the failure text and the
// Pixel Data offset are the same; the common files are walked quickly, the others by the parser.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { loadPageScripts, DECODE_SCRIPTS, GENERATED_WEB } = require('./helpers/page.js');
const { writeDicom, imageElements, encapsulatedItems, SYNTAX } = require('./helpers/dicom-writer.js');

const app = loadPageScripts(DECODE_SCRIPTS, { location: new URL('quillora://localhost/index.html') });
const dicom = app.dicom;
const parser = globalThis.dicomParser;

// The page's parser library with some of its exports replaced, while `run` runs.
function withParser(replaced, run) {
  globalThis.dicomParser = Object.create(parser, Object.fromEntries(
    Object.entries(replaced).map(([name, value]) => [name, { value }])));
  try {
    return run();
  } finally {
    globalThis.dicomParser = parser;
  }
}

// Both walks of the same bytes, and how many times the parser's own walk ran for the quick one.
function bothWalks(bytes, fileSize = bytes.length) {
  let parserWalks = 0;
  const counted = (name) => (...args) => {
    parserWalks += 1;
    return parser[name](...args);
  };
  const quick = withParser({
    parseDicom: counted('parseDicom'),
    parseDicomDataSetExplicit: counted('parseDicomDataSetExplicit'),
    parseDicomDataSetImplicit: counted('parseDicomDataSetImplicit'),
  }, () => dicom.parseHeaderBytesDetailed(bytes, { fileSize }));
  const own = dicom.parseHeaderBytesDetailed(bytes, { fileSize, quickWalk: false });
  const form = (r) => ({ meta: r.meta, error: r.error ? r.error.message : null, pixelDataOffset: r.pixelDataOffset });
  return { quick: form(quick), own: form(own), parserWalks };
}

function assertSameAtEveryCut(name, bytes, step = 1) {
  for (let cut = 0; cut <= bytes.length; cut += (cut < bytes.length && cut + step > bytes.length ? bytes.length - cut : step)) {
    const prefix = bytes.subarray(0, cut);
    const { quick, own } = bothWalks(prefix, bytes.length);
    assert.deepStrictEqual(quick, own, `${name}, first ${cut} of ${bytes.length} bytes`);
    if (cut === bytes.length) break;
  }
}

const latin = Buffer.from('M\u00fcller\u00a0^Ren\u00e9 ', 'latin1');
const recordElements = [
  { tag: 'x00100010', vr: 'PN', value: new Uint8Array([...latin, 0]) },
  { tag: 'x00080020', vr: 'DA', value: '20240131' },
  { tag: 'x00081030', vr: 'LO', value: '  HEAD\\NECK ' },
  { tag: 'x0008103e', vr: 'LO', value: 'AX\u0000IAL' },
  { tag: 'x00200011', vr: 'IS', value: '3 ' },
  { tag: 'x00200013', vr: 'IS', value: '12\\13' },
  { tag: 'x00201041', vr: 'DS', value: '-42.5' },
  { tag: 'x00280008', vr: 'IS', value: '2' },
  { tag: 'x00281050', vr: 'DS', value: '40\\50' },
  { tag: 'x00281051', vr: 'DS', value: '400' },
  { tag: 'x00281052', vr: 'DS', value: '-1024' },
  { tag: 'x00281053', vr: 'DS', value: '1' },
  { tag: 'x00180080', vr: 'DS', value: '500' },
  { tag: 'x00280030', vr: 'DS', value: '0.5\\0.5' },
  { tag: 'x00291010', vr: 'OB', value: new Uint8Array([0xfe, 0xff, 0x00, 0xe0, 1, 2, 3, 4]) },
];
// A sequence whose items hold attributes the record reads: they must not be taken for the data
// set's own.
const nested = { tag: 'x00081140', vr: 'SQ', items: [[{ tag: 'x0020000d', vr: 'UI', value: '9.9.9' }, { tag: 'x00280010', vr: 'US', value: 7 }]] };
const privateSequence = { tag: 'x00091001', vr: 'SQ', items: [[{ tag: 'x00080060', vr: 'CS', value: 'XX' }]] };
const image = (syntax, options = {}) => writeDicom({
  transferSyntax: syntax,
  elements: imageElements({ rows: 2, cols: 3, frames: null, extra: recordElements.concat(options.extra || []) })
    .filter((el) => !(options.without || []).includes(el.tag)),
  pixelSamples: options.pixels === false || options.frames ? undefined : new Uint16Array(12),
  frames: options.frames,
  ...options.write,
});

// A defined-length sequence: written as an OB element, then named SQ.
function withDefinedLengthSequence(syntax) {
  const item = writeDicom({ transferSyntax: syntax, elements: [{ tag: 'x0020000e', vr: 'UI', value: '8.8' }], withoutPart10Header: true });
  const items = new Uint8Array(8 + item.length);
  const view = new DataView(items.buffer);
  view.setUint16(0, 0xfffe, true);
  view.setUint16(2, 0xe000, true);
  view.setUint32(4, item.length, true);
  items.set(item, 8);
  const bytes = image(syntax, { extra: [{ tag: 'x00082112', vr: 'OB', value: items }] });
  const at = Buffer.from(bytes).indexOf(Buffer.from([0x08, 0x00, 0x12, 0x21, 0x4f, 0x42]));
  bytes[at + 4] = 0x53;
  bytes[at + 5] = 0x51;
  return bytes;
}

function duplicateTag() {
  const bytes = image(SYNTAX.explicitLittle, { extra: [{ tag: 'x00080061', vr: 'CS', value: 'MR' }] });
  // The element after Modality takes Modality's tag.
  const at = Buffer.from(bytes).indexOf(Buffer.from([0x08, 0x00, 0x61, 0x00, 0x43, 0x53]));
  bytes[at + 2] = 0x60;
  return bytes;
}

function paddedSyntax() {
  const bytes = image(SYNTAX.explicitLittle);
  const at = Buffer.from(bytes).indexOf(Buffer.from('1.2.840.10008.1.2.1\0', 'latin1'));
  bytes[at + 19] = 0x20;
  return bytes;
}

// Texts past the length read in one piece, and one that a NUL cuts short.
function longTexts(syntax) {
  const values = { x00081030: 'D'.repeat(5000), x0008103e: `${'S'.repeat(1500)}\0TAIL`, x00100010: 'AB\0CD' };
  const extra = recordElements.map((el) => (el.tag in values ? { ...el, vr: 'LT', value: values[el.tag] } : el));
  return writeDicom({
    transferSyntax: syntax,
    elements: imageElements({ rows: 2, cols: 3, frames: null, extra }),
    pixelSamples: new Uint16Array(12),
  });
}

function nulVr() {
  const bytes = image(SYNTAX.explicitLittle);
  const at = Buffer.from(bytes).indexOf(Buffer.from([0x08, 0x00, 0x60, 0x00, 0x43, 0x53]));
  bytes[at + 5] = 0;
  return bytes;
}

const frames = [[Uint8Array.from([1, 2, 3, 4])], [Uint8Array.from([5, 6])]];
const CASES = [
  // [name, bytes, walk]
  ['explicit little endian, sequences of both lengths, a private one', image(SYNTAX.explicitLittle, { extra: [nested, privateSequence] }), 'quick'],
  ['implicit little endian, sequences of both lengths, a private one', image(SYNTAX.implicitLittle, { extra: [nested, privateSequence] }), 'quick'],
  ['explicit, defined-length sequence', withDefinedLengthSequence(SYNTAX.explicitLittle), 'quick'],
  ['implicit, defined-length sequence', withDefinedLengthSequence(SYNTAX.implicitLittle), 'quick'],
  ['encapsulated Pixel Data', image(SYNTAX.jpeg2000, { frames, extra: [{ tag: 'x00280008', vr: 'IS', value: '2' }] }), 'quick'],
  ['encapsulated Pixel Data of a defined length', image(SYNTAX.encapsulatedUncompressed, { pixels: false, write: { pixelBytes: encapsulatedItems(frames), pixelVr: 'OB' } }), 'quick'],
  ['no Pixel Data, an element after where it would be', image(SYNTAX.explicitLittle, { pixels: false, write: { trailingElements: [{ tag: 'x7fe10010', vr: 'OB', value: new Uint8Array(4) }] } }), 'quick'],
  ['rows and columns absent', image(SYNTAX.implicitLittle, { without: ['x00280010', 'x00280011'] }), 'quick'],
  ['frames "0", binary rows', image(SYNTAX.explicitLittle, { extra: [{ tag: 'x00280008', vr: 'IS', value: '0' }] }), 'quick'],
  ['frames not a number', image(SYNTAX.implicitLittle, { extra: [{ tag: 'x00280008', vr: 'IS', value: 'abc' }] }), 'quick'],
  ['an element of undefined length that is no sequence', image(SYNTAX.explicitLittle, { extra: [{ tag: 'x00291020', vr: 'UN', items: [] }] }), 'quick'],
  ['one tag twice', duplicateTag(), 'quick'],
  ['long texts, and texts cut by a NUL (explicit)', longTexts(SYNTAX.explicitLittle), 'quick'],
  ['long texts, and texts cut by a NUL (implicit)', longTexts(SYNTAX.implicitLittle), 'quick'],
  ['explicit big endian', image(SYNTAX.explicitBig, { extra: [nested] }), 'parser'],
  ['deflated', image(SYNTAX.deflated), 'parser'],
  ['no transfer syntax in the meta information', image(SYNTAX.explicitLittle, { write: { withoutMeta: true } }), 'parser'],
  ['no Part 10 header', image(SYNTAX.implicitLittle, { write: { withoutPart10Header: true } }), 'parser'],
  ['meta says explicit, written implicit', image(SYNTAX.explicitLittle, { write: { writtenAs: SYNTAX.implicitLittle } }), 'parser'],
  ['meta says implicit, written explicit', image(SYNTAX.implicitLittle, { write: { writtenAs: SYNTAX.explicitLittle } }), 'parser'],
  ['transfer syntax padded with a blank', paddedSyntax(), 'parser'],
  ['a VR with a NUL byte', nulVr(), 'parser'],
  ['bytes that are no DICOM', new Uint8Array(300).fill(7), 'parser'],
];

test('the quick walk and the parser\'s walk give the same record, failure and Pixel Data offset, at every cut of every case', () => {
  for (const [name, bytes, walk] of CASES) {
    const whole = bothWalks(bytes);
    assert.deepStrictEqual(whole.quick, whole.own, name);
    if (walk === 'quick') assert.equal(whole.parserWalks, 0, `${name}: walked quickly`);
    else assert.ok(whole.parserWalks > 0, `${name}: walked by the parser`);
    assertSameAtEveryCut(name, bytes);
  }
  // What the cases show of the record, so that a walk that loses an attribute shows here too.
  const { meta } = bothWalks(CASES[1][1]).quick;
  assert.equal(meta.patientName, 'M\u00fcller\u00a0^Ren\u00e9'.trim());
  assert.equal(meta.studyDescription, 'HEAD\\NECK');
  assert.equal(meta.seriesDescription, 'AX');
  assert.equal(meta.studyInstanceUid, '1.2.3.4.1');
  assert.equal(meta.modality, 'CT');
  assert.deepEqual([meta.rows, meta.cols, meta.instanceNumber, meta.numberOfFrames, meta.hasPixelData], [2, 3, 12, 2, true]);
  assert.equal(meta.renderHeader.texts.x00281050, '40\\50');
});

test('the generated fixtures of every transfer syntax and the broken ones parse the same either way', (t) => {
  const folder = path.join(GENERATED_WEB, '..', 'fixtures', 'dicom');
  if (!fs.existsSync(folder)) {
    t.skip(`no generated fixtures in ${folder}`);
    return;
  }
  const names = fs.readdirSync(folder).filter((n) => n.endsWith('.dcm'));
  assert.ok(names.length > 30, `${names.length} fixtures`);
  let quick = 0;
  for (const name of names) {
    const bytes = new Uint8Array(fs.readFileSync(path.join(folder, name)));
    const whole = bothWalks(bytes);
    assert.deepStrictEqual(whole.quick, whole.own, name);
    if (whole.parserWalks === 0) quick += 1;
    // Every cut through the header and the first bytes after it.
    const head = bytes.subarray(0, Math.min(bytes.length, (whole.own.pixelDataOffset || 2048) + 16));
    assertSameAtEveryCut(name, head);
  }
  assert.ok(quick > names.length / 2, `${quick} of ${names.length} fixtures walked quickly`);
});

test('the quick walk keeps every attribute the header record reads', () => {
  // Every element read from the data set while the record is built, met through the quick walk.
  const read = new Set();
  const DataSet = class extends parser.DataSet {
    constructor(byteArrayParser, byteArray, elements) {
      super(byteArrayParser, byteArray, new Proxy(elements, {
        get(target, key) {
          if (typeof key === 'string') read.add(key);
          return target[key];
        },
      }));
    }
  };
  withParser({ DataSet }, () => {
    for (const [, bytes, walk] of CASES) {
      if (walk === 'quick') dicom.parseHeaderBytesDetailed(bytes);
    }
  });
  assert.ok(read.has('x0020000d') && read.has('x7fe00010'), [...read].join(' '));
  for (const tag of read) assert.ok(dicom.HEADER_RECORD_TAGS.includes(tag), `${tag} is read but not kept by the quick walk`);
});

// Damaged headers: bytes changed at random (a fixed seed, so every run checks the same inputs)
// in the meta information, the element headers and the values the record reads. Wherever the
// quick walk answers it must answer as the parser's walk does, failures included.
test('the two walks agree on headers with bytes changed at random', () => {
  let seed = 0x2545f491;
  const next = () => {
    seed ^= seed << 13;
    seed ^= seed >>> 17;
    seed ^= seed << 5;
    return (seed >>> 0) / 0x100000000;
  };
  // Values that change how an element is read: lengths of zero or all ones, item and delimiter
  // tags, VR letters, a NUL.
  const telling = [0x00, 0xff, 0xfe, 0xe0, 0xdd, 0x0d, 0x53, 0x51, 0x4f, 0x42, 0x55, 0x4e, 0x02, 0x08, 0x7f];
  for (const [name, original] of CASES) {
    const end = Math.min(original.length, (bothWalks(original).own.pixelDataOffset || original.length) + 12);
    for (let round = 0; round < 150; round += 1) {
      const bytes = Uint8Array.from(original);
      const changes = 1 + Math.floor(next() * 3);
      for (let c = 0; c < changes; c += 1) {
        const at = Math.floor(next() * end);
        bytes[at] = next() < 0.5 ? telling[Math.floor(next() * telling.length)] : Math.floor(next() * 256);
      }
      const { quick, own } = bothWalks(bytes);
      assert.deepStrictEqual(quick, own, `${name}, round ${round}`);
    }
  }
});
