'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadPageScripts, DECODE_SCRIPTS } = require('./helpers/page.js');
const { writeDicom, imageElements, encapsulatedItems, SYNTAX } = require('./helpers/dicom-writer.js');
const { encodeJpegLossless } = require('./helpers/jpeg-lossless-encoder.js');
const { encodeFlatBlockJpeg, rgbToYcbcr, JFIF_MARKER, adobeMarker } = require('./helpers/jpeg-baseline-encoder.js');

const app = loadPageScripts(DECODE_SCRIPTS, { location: new URL('quillora://localhost/index.html') });
const { dicom, rendering } = app;

async function decode(file, frameIndex = 0) {
  const dataSet = await dicom.parseDicomFileDataSet(file);
  return { dataSet, result: await rendering.decodeDicom(dataSet, frameIndex) };
}

function ramp(Type, count, start, step) {
  const out = new Type(count);
  for (let i = 0; i < count; i += 1) out[i] = start + i * step;
  return out;
}

function assertSamples(result, expected, label) {
  assert.ok(!result.error, `${label}: ${result.errorMessage} / ${result.errorDetails}`);
  assert.equal(result.pixelData.constructor, expected.constructor, label);
  assert.deepEqual(Array.from(result.pixelData), Array.from(expected), label);
}

test('uncompressed frames decode sample for sample in every byte order, width and offset', async () => {
  const rows = 3;
  const cols = 5;
  const kinds = [
    { bits: 8, pr: 0, samples: ramp(Uint8Array, 15, 3, 17) },
    { bits: 8, pr: 1, samples: ramp(Int8Array, 15, -100, 13) },
    { bits: 16, pr: 0, samples: ramp(Uint16Array, 15, 100, 4321) },
    { bits: 16, pr: 1, samples: ramp(Int16Array, 15, -30000, 4000) },
    { bits: 32, pr: 0, samples: ramp(Uint32Array, 15, 4000000000, -250000000) },
    { bits: 32, pr: 1, samples: ramp(Int32Array, 15, -2000000000, 270000000) },
  ];
  for (const syntax of [SYNTAX.explicitLittle, SYNTAX.implicitLittle, SYNTAX.explicitBig]) {
    for (const kind of kinds) {
      // 0, 1, 2 and 3 filler bytes move the Pixel Data value to every offset modulo 4.
      for (const filler of [0, 1, 2, 3]) {
        const extra = filler ? [{ tag: 'x00091001', vr: 'OB', value: new Uint8Array(filler) }] : [];
        const file = writeDicom({
          transferSyntax: syntax,
          elements: imageElements({ rows, cols, bitsAllocated: kind.bits, pixelRepresentation: kind.pr, extra }),
          pixelSamples: kind.samples,
        });
        const { dataSet, result } = await decode(file);
        const label = `${syntax} ${kind.bits}/${kind.pr} filler ${filler}`;
        assertSamples(result, kind.samples, label);
        assert.notEqual(result.pixelData.buffer, dataSet.byteArray.buffer, `${label}: must own its samples`);
        assert.equal(result.transferSyntax, syntax);
        assert.equal(result.skipWindowLevel, false);
      }
    }
  }
});

test('a 16-bit big-endian frame stored as 01 00 gives the sample 256', async () => {
  const file = writeDicom({
    transferSyntax: SYNTAX.explicitBig,
    elements: imageElements({ rows: 1, cols: 1 }),
    pixelBytes: Uint8Array.from([0x01, 0x00]),
  });
  const { result } = await decode(file);
  assert.deepEqual(Array.from(result.pixelData), [256]);
});

test('8-bit big-endian samples in a word value are packed two to a word, the first in the low byte', async () => {
  // Two frames of 1x3: the pairs run across the frame boundary, counted from the value's start.
  const samples = [11, 22, 33, 44, 55, 66];
  const stored = Uint8Array.from([22, 11, 44, 33, 66, 55]);
  const ow = writeDicom({
    transferSyntax: SYNTAX.explicitBig,
    elements: imageElements({ rows: 1, cols: 3, bitsAllocated: 8, frames: 2 }),
    pixelBytes: stored,
    pixelVr: 'OW',
  });
  const dataSet = await dicom.parseDicomFileDataSet(ow);
  for (const frame of [0, 1]) {
    const result = await rendering.decodeDicom(dataSet, frame);
    assertSamples(result, Uint8Array.from(samples.slice(frame * 3, frame * 3 + 3)), `OW frame ${frame}`);
  }
  // The same bytes as a byte value are single samples in stored order.
  const ob = writeDicom({
    transferSyntax: SYNTAX.explicitBig,
    elements: imageElements({ rows: 1, cols: 3, bitsAllocated: 8, frames: 2 }),
    pixelBytes: stored,
    pixelVr: 'OB',
  });
  const { result } = await decode(ob, 1);
  assertSamples(result, Uint8Array.from([33, 66, 55]), 'OB frame 1');
});

test('multi-frame data with padding between frames is read with the padded stride', async () => {
  const frameSamples = [[1, 2, 3, 4], [5, 6, 7, 8], [9, 10, 11, 12]];
  const bytes = new Uint8Array(3 * 10);
  const view = new DataView(bytes.buffer);
  frameSamples.forEach((frame, f) => frame.forEach((v, i) => view.setUint16(f * 10 + i * 2, v, true)));
  const file = writeDicom({ elements: imageElements({ rows: 2, cols: 2, frames: 3 }), pixelBytes: bytes });
  const dataSet = await dicom.parseDicomFileDataSet(file);
  for (let f = 0; f < 3; f += 1) {
    const result = await rendering.decodeDicom(dataSet, f);
    assert.deepEqual(Array.from(result.pixelData), frameSamples[f], `frame ${f}`);
  }
  const outside = await rendering.decodeDicom(dataSet, 3);
  assert.equal(outside.error, true);
  assert.equal(outside.stage, 'pixel-conversion');
  assert.equal(outside.errorMessage, 'Native pixel data decode failed');
  assert.equal(outside.errorDetails, 'Frame index 3 is outside the available native frames (3).');
});

test('native data shorter than its header claims, however large the claim, fails cleanly', async () => {
  for (const [rows, cols] of [[4, 4], [8192, 8192]]) {
    const file = writeDicom({ elements: imageElements({ rows, cols }), pixelBytes: new Uint8Array(20) });
    const { result } = await decode(file);
    assert.equal(result.error, true);
    assert.equal(result.errorDetails, 'Native pixel data is shorter than the requested frame payload.');
    assert.equal(result.stage, 'pixel-conversion');
    assert.equal(result.tsInfo.name, 'Explicit VR Little Endian');
  }
});

test('packed Bits Allocated is refused in the page', async () => {
  const file = writeDicom({ elements: imageElements({ rows: 2, cols: 2, bitsAllocated: 12 }), pixelBytes: new Uint8Array(6) });
  const { result } = await decode(file);
  assert.equal(result.errorDetails, 'Native pixel data with Bits Allocated 12 is not byte-aligned.');
  assert.equal(result.stage, 'pixel-conversion');
});

test('encapsulated uncompressed frames are read from their fragments, never with item headers', async () => {
  const frames = [ramp(Uint16Array, 6, 1000, 7), ramp(Uint16Array, 6, 2000, -9)];
  const toBytes = (samples) => new Uint8Array(samples.buffer.slice(0));
  const file = writeDicom({
    transferSyntax: SYNTAX.encapsulatedUncompressed,
    elements: imageElements({ rows: 2, cols: 3, frames: 2 }),
    frames: frames.map((f) => [toBytes(f)]),
  });
  const dataSet = await dicom.parseDicomFileDataSet(file);
  for (let f = 0; f < 2; f += 1) assertSamples(await rendering.decodeDicom(dataSet, f), frames[f], `frame ${f}`);
  // The same fragments under a plain uncompressed syntax are still taken from the items.
  const mislabelled = writeDicom({ elements: imageElements({ rows: 2, cols: 3 }), frames: [[toBytes(frames[0])]] });
  assertSamples((await decode(mislabelled)).result, frames[0], 'encapsulated value under 1.2.1');
});

test('uncompressed samples are their stored bits alone, at High Bit, signed as Pixel Representation says', async () => {
  // Stored values, and the words a writer may put around them: set bits above the stored ones (an
  // overlay plane), a sign never extended, the stored bits at the top of the word.
  const unsigned12 = [0, 1, 2047, 2048, 4095, 1234];
  const signed12 = [-2048, -1, 0, 1, 2047, -1000];
  const cases = [
    { name: 'overlay bits above 12 stored bits', bits: 16, stored: 12, pr: 0, values: unsigned12,
      word: (v, i) => v | ((i % 15) + 1) << 12 },
    { name: 'signed 12 bits, sign not extended', bits: 16, stored: 12, pr: 1, values: signed12, word: (v) => v & 0xfff },
    { name: 'signed 12 bits, extended and with junk', bits: 16, stored: 12, pr: 1, values: signed12,
      word: (v, i) => ((v & 0xfff) | ((i % 2) ? 0xf000 : 0x5000)) << 16 >> 16 },
    { name: 'unsigned at High Bit 15', bits: 16, stored: 12, highBit: 15, pr: 0, values: unsigned12, word: (v, i) => (v << 4) | (i % 16) },
    { name: 'signed at High Bit 15', bits: 16, stored: 12, highBit: 15, pr: 1, values: signed12, word: (v) => (v << 4) << 16 >> 16 },
    { name: 'at High Bit 13, big endian', bits: 16, stored: 12, highBit: 13, pr: 1, values: signed12,
      word: (v) => ((v & 0xfff) << 2) | 0xc001, syntax: SYNTAX.explicitBig },
    { name: 'encapsulated uncompressed', bits: 16, stored: 10, pr: 0, values: [0, 1, 511, 512, 1023, 77],
      word: (v) => v | 0xfc00, syntax: SYNTAX.encapsulatedUncompressed },
    { name: '24 of 32 bits', bits: 32, stored: 24, pr: 1, values: [-8388608, -1, 0, 8388607, 5, -5], word: (v) => v & 0xffffff },
    { name: '7 of 8 bits', bits: 8, stored: 7, pr: 0, values: [0, 1, 64, 127, 100, 3], word: (v) => v | 0x80 },
    { name: 'a High Bit beyond the word counts as Bits Stored - 1', bits: 16, stored: 12, highBit: 20, pr: 0, values: unsigned12,
      word: (v) => v | 0xa000 },
    { name: 'all bits stored: the words are the values', bits: 16, stored: 16, pr: 1, values: [-32768, -1, 0, 32767, 4096, -4096],
      word: (v) => v },
  ];
  for (const c of cases) {
    const Type = { 8: [Uint8Array, Int8Array], 16: [Uint16Array, Int16Array], 32: [Uint32Array, Int32Array] }[c.bits][c.pr];
    const words = Type.from(c.values, (v, i) => c.word(v, i));
    const elements = imageElements({ rows: 2, cols: 3, bitsAllocated: c.bits, bitsStored: c.stored, highBit: c.highBit,
      pixelRepresentation: c.pr });
    const file = c.syntax === SYNTAX.encapsulatedUncompressed
      ? writeDicom({ transferSyntax: c.syntax, elements, frames: [[new Uint8Array(words.buffer.slice(0))]] })
      : writeDicom({ transferSyntax: c.syntax || SYNTAX.explicitLittle, elements, pixelSamples: words });
    assertSamples((await decode(file)).result, Type.from(c.values), c.name);
  }
  // A Rescale Slope of 0 would draw every sample as the intercept: the rescale is ignored.
  const zeroSlope = writeDicom({ elements: imageElements({ rows: 1, cols: 2, extra: [
    { tag: 'x00281052', vr: 'DS', value: '-1024' }, { tag: 'x00281053', vr: 'DS', value: '0' }] }), pixelSamples: Uint16Array.of(1, 2) });
  const { result } = await decode(zeroSlope);
  assert.deepEqual([result.rescaleSlope, result.rescaleIntercept, result.isBlank], [1, 0, false]);
});

test('an odd-sized encapsulated uncompressed frame is read without its fragment\'s pad byte', async () => {
  const grey = ramp(Uint8Array, 15, 3, 17);
  const colour = ramp(Uint8Array, 45, 1, 5);
  const cases = [
    { name: '3x5 grey', elements: imageElements({ rows: 3, cols: 5, bitsAllocated: 8 }), bytes: grey, expected: grey },
    { name: '3x5 RGB, planar', elements: imageElements({ rows: 3, cols: 5, bitsAllocated: 8, samplesPerPixel: 3, planar: 1, photometric: 'RGB' }),
      bytes: colour, expected: colour },
  ];
  for (const c of cases) {
    const file = writeDicom({ transferSyntax: SYNTAX.encapsulatedUncompressed, elements: c.elements, frames: [[c.bytes]] });
    assertSamples((await decode(file)).result, c.expected, c.name);
  }
  // More than one byte beyond the frame is not padding: the frame does not fit its description.
  const long = writeDicom({ transferSyntax: SYNTAX.encapsulatedUncompressed,
    elements: imageElements({ rows: 3, cols: 5, bitsAllocated: 8 }), frames: [[ramp(Uint8Array, 17, 0, 1)]] });
  const { result } = await decode(long);
  assert.equal(result.errorMessage, 'Decoded pixel data is not renderable');
  assert.match(result.errorDetails, /returned 18 sample\(s\) for 3x5/);
});

test('missing Pixel Data and unsupported compression are failure records with the syntax', async () => {
  const noPixels = writeDicom({ elements: imageElements({ rows: 2, cols: 2 }) });
  const { result } = await decode(noPixels);
  assert.deepEqual(result, {
    error: true, errorMessage: 'No pixel data found', errorDetails: 'The DICOM file may be corrupted or incomplete',
    stage: 'frame-extraction', transferSyntax: SYNTAX.explicitLittle, modality: 'CT',
    tsInfo: { name: 'Explicit VR Little Endian', supported: true, unknown: false, uid: SYNTAX.explicitLittle },
  });
  for (const [syntax, name] of [[SYNTAX.htj2k, 'Unknown (1.2.840.10008.1.2.4.201)'], [SYNTAX.rle, 'RLE Lossless']]) {
    const file = writeDicom({ transferSyntax: syntax, elements: imageElements({ rows: 2, cols: 2 }), frames: [[new Uint8Array(4)]] });
    const failure = (await decode(file)).result;
    assert.deepEqual([failure.errorMessage, failure.errorDetails, failure.stage, failure.tsInfo.name],
      ['Unsupported compression format', name, 'decode', name], syntax);
  }
});

test('validation lets only monochrome and RGB data through', async () => {
  const rgb = ramp(Uint8Array, 2 * 2 * 3, 0, 20);
  const rgbFile = writeDicom({
    elements: imageElements({ rows: 2, cols: 2, bitsAllocated: 8, samplesPerPixel: 3, photometric: 'RGB', planar: 0 }),
    pixelSamples: rgb,
  });
  const rgbResult = (await decode(rgbFile)).result;
  assertSamples(rgbResult, rgb, 'RGB');
  assert.equal(rgbResult.samplesPerPixel, 3);
  const ybrFile = writeDicom({
    elements: imageElements({ rows: 2, cols: 2, bitsAllocated: 8, samplesPerPixel: 3, photometric: 'YBR_FULL', planar: 0 }),
    pixelSamples: rgb,
  });
  const ybr = (await decode(ybrFile)).result;
  assert.equal(ybr.errorMessage, 'Decoded pixel data is not renderable');
  assert.equal(ybr.stage, 'pixel-conversion');
  assert.match(ybr.errorDetails, /^Decoded image returned 3 sample\(s\) per pixel with photometric interpretation YBR_FULL/);

  const v = (fields) => () => rendering.validateRenderedPixelData({ pixelData: new Uint8Array(4), rows: 2, cols: 2,
    samplesPerPixel: 1, photometricInterpretation: 'MONOCHROME2', planarConfiguration: 0, ...fields }, 'Native decode');
  assert.equal(v({})(), true);
  assert.throws(v({ rows: 0 }), { message: 'Native decode returned invalid dimensions (0x2) or Samples Per Pixel (1).' });
  assert.throws(v({ pixelData: new Uint8Array(3) }),
    { message: 'Native decode returned 3 sample(s) for 2x2 with 1 sample(s) per pixel; expected 4.' });
  assert.throws(v({ samplesPerPixel: 3, pixelData: new Uint8Array(12), photometricInterpretation: '' }),
    { message: /with photometric interpretation unknown, but/ });
  assert.throws(v({ samplesPerPixel: 3, pixelData: new Uint8Array(12), photometricInterpretation: 'RGB', planarConfiguration: 2 }),
    { message: 'Native decode returned RGB data with unsupported Planar Configuration 2.', stage: 'pixel-conversion' });
});

test('the decoded image carries rescale, MR attributes and the default window', async () => {
  const file = writeDicom({
    elements: imageElements({ rows: 1, cols: 2, modality: 'MR', extra: [
      { tag: 'x00281052', vr: 'DS', value: '-1024' },
      { tag: 'x00281053', vr: 'DS', value: '2\\3' },
      { tag: 'x00180080', vr: 'DS', value: '450.5' },
      { tag: 'x00180081', vr: 'DS', value: '12' },
      { tag: 'x00181030', vr: 'LO', value: 'BRAIN' },
      { tag: 'x00281050', vr: 'DS', value: '300\\40' },
      { tag: 'x00281051', vr: 'DS', value: '600\\80' },
    ] }),
    pixelSamples: Uint16Array.from([1, 2]),
  });
  const { result } = await decode(file);
  assert.deepEqual([result.rescaleSlope, result.rescaleIntercept], [2, -1024]);
  assert.deepEqual([result.windowCenter, result.windowWidth], [300, 600]);
  assert.equal(result.mrMetadata.repetitionTime, 450.5);
  assert.equal(result.mrMetadata.echoTime, 12);
  assert.equal(result.mrMetadata.flipAngle, 0);
  assert.equal(result.mrMetadata.protocolName, 'BRAIN');
  assert.deepEqual([result.modality, result.bitsStored, result.isBlank], ['MR', 16, false]);
  const plain = writeDicom({ elements: imageElements({ rows: 1, cols: 1, modality: 'CT' }), pixelSamples: Uint16Array.from([5]) });
  const defaults = (await decode(plain)).result;
  assert.deepEqual([defaults.windowCenter, defaults.windowWidth], [40, 400]);
});

function losslessFile({ frames, rows, cols, bitsAllocated = 16, bitsStored = bitsAllocated, pixelRepresentation = 0,
  emptyOffsetTable = false, definedLength = false, syntax = SYNTAX.jpegLosslessSv1 }) {
  const elements = imageElements({ rows, cols, bitsAllocated, bitsStored, pixelRepresentation,
    frames: frames.length > 1 ? frames.length : null });
  if (definedLength) {
    return writeDicom({ transferSyntax: syntax, elements, pixelVr: 'OB',
      pixelBytes: encapsulatedItems(frames, emptyOffsetTable) });
  }
  return writeDicom({ transferSyntax: syntax, elements, frames, emptyOffsetTable });
}

test('JPEG lossless frames decode sample for sample, signed data sign-extended from Bits Stored', async () => {
  const rows = 6;
  const cols = 9;
  const cases = [
    { label: '16-bit unsigned', bits: 16, stored: 16, pr: 0, samples: ramp(Uint16Array, 54, 40000, 431) },
    { label: '16-bit signed', bits: 16, stored: 16, pr: 1, samples: ramp(Int16Array, 54, -25536, 900) },
    { label: '12-bit signed in 16', bits: 16, stored: 12, pr: 1, samples: ramp(Int16Array, 54, -2048, 75) },
    { label: '12-bit unsigned in 16', bits: 16, stored: 12, pr: 0, samples: ramp(Uint16Array, 54, 0, 75) },
    { label: '8-bit unsigned', bits: 8, stored: 8, pr: 0, samples: ramp(Uint8Array, 54, 0, 4) },
    { label: '7-bit signed in 8', bits: 8, stored: 7, pr: 1, samples: ramp(Int8Array, 54, -64, 2) },
  ];
  for (const c of cases) {
    const jpeg = encodeJpegLossless(c.samples, rows, cols, c.stored);
    for (const syntax of [SYNTAX.jpegLosslessSv1, SYNTAX.jpegLossless]) {
      const file = losslessFile({ frames: [[jpeg]], rows, cols, bitsAllocated: c.bits, bitsStored: c.stored,
        pixelRepresentation: c.pr, syntax });
      const { result } = await decode(file);
      assertSamples(result, c.samples, `${c.label} ${syntax}`);
    }
  }
  // The same stored bits of 40000 read as -25536 once the data set says signed.
  const jpeg = encodeJpegLossless(Uint16Array.from([40000]), 1, 1, 16);
  const unsigned = (await decode(losslessFile({ frames: [[jpeg]], rows: 1, cols: 1 }))).result;
  const signed = (await decode(losslessFile({ frames: [[jpeg]], rows: 1, cols: 1, pixelRepresentation: 1 }))).result;
  assert.deepEqual([unsigned.pixelData[0], signed.pixelData[0]], [40000, -25536]);
});

test('JPEG lossless takes the requested frame, also when the parser lists no fragments', async () => {
  const frames = [ramp(Uint16Array, 12, 10, 3), ramp(Uint16Array, 12, 5000, 11), ramp(Uint16Array, 12, 60000, -7)];
  const jpegs = frames.map((f) => [encodeJpegLossless(f, 3, 4, 16)]);
  for (const definedLength of [false, true]) {
    const file = losslessFile({ frames: jpegs, rows: 3, cols: 4, definedLength });
    const dataSet = await dicom.parseDicomFileDataSet(file);
    assert.equal(Boolean(dataSet.elements.x7fe00010.fragments), !definedLength);
    for (let f = 0; f < frames.length; f += 1) {
      assertSamples(await rendering.decodeDicom(dataSet, f), frames[f], `frame ${f} defined length ${definedLength}`);
    }
  }
});

test('an empty offset table: one frame is joined from its fragments, frames in as many fragments are one each, others fail at extraction', async () => {
  const samples = ramp(Uint16Array, 30, 100, 999);
  const jpeg = encodeJpegLossless(samples, 5, 6, 16);
  const third = Math.floor(jpeg.length / 6) * 2; // fragments of even length, as stored
  const fragments = [jpeg.slice(0, third), jpeg.slice(third, 2 * third), jpeg.slice(2 * third)];
  const warnings = [];
  const originalWarn = console.warn;
  console.warn = (...args) => warnings.push(args.join(' '));
  try {
    for (const definedLength of [false, true]) {
      const single = losslessFile({ frames: [fragments], rows: 5, cols: 6, emptyOffsetTable: true, definedLength });
      assertSamples((await decode(single)).result, samples, `three fragments, defined length ${definedLength}`);
    }
  } finally {
    console.warn = originalWarn;
  }
  assert.ok(warnings.some((w) => w.includes('Falling back to fragment-concatenated encapsulated frame decode')));
  const otherSamples = ramp(Uint16Array, 30, 7, 3);
  const two = losslessFile({ frames: [[jpeg], [encodeJpegLossless(otherSamples, 5, 6, 16)]], rows: 5, cols: 6,
    emptyOffsetTable: true });
  assertSamples((await decode(two, 0)).result, samples, 'two frames, first');
  assertSamples((await decode(two, 1)).result, otherSamples, 'two frames, second');
  const split = losslessFile({ frames: [fragments, [jpeg]], rows: 5, cols: 6, emptyOffsetTable: true });
  const { result } = await decode(split, 1);
  assert.equal(result.errorMessage, 'JPEG Lossless decode failed');
  assert.equal(result.stage, 'frame-extraction');
});

test('a JPEG lossless stream that claims a huge image fails before anything is allocated', async () => {
  const jpeg = encodeJpegLossless(Uint16Array.from([1, 2, 3, 4]), 2, 2, 16);
  const sof = jpeg.indexOf(0xc3) - 1;
  jpeg.set([0xff, 0xff, 0xff, 0xff], sof + 5); // height and width 65535
  const file = losslessFile({ frames: [[jpeg]], rows: 2, cols: 2 });
  const { result } = await decode(file);
  assert.equal(result.error, true);
  assert.equal(result.stage, 'pixel-conversion');
  assert.match(result.errorDetails, /exceed the page decoder's limit/);
  const broken = losslessFile({ frames: [[Uint8Array.from([0xff, 0xd8, 1, 2, 3, 4])]], rows: 2, cols: 2 });
  const failure = (await decode(broken)).result;
  assert.deepEqual([failure.errorMessage, failure.stage], ['JPEG Lossless decode failed', 'decode']);
});

// A stand-in for the web view's image decoder and canvas: the "bitmap" carries its RGBA pixels.
function installFakeImageDecoder(pixelsFor) {
  const created = [];
  globalThis.createImageBitmap = async (blob) => {
    assert.equal(blob.type, 'image/jpeg');
    const bytes = new Uint8Array(await blob.arrayBuffer());
    return { ...pixelsFor(bytes), close() { this.closed = true; } };
  };
  globalThis.OffscreenCanvas = class {
    constructor(width, height) {
      this.width = width;
      this.height = height;
      created.push(this);
    }
    getContext() {
      const canvas = this;
      return {
        drawImage(bitmap, x, y) { canvas.drawn = { bitmap, x, y }; },
        getImageData(x, y, w, h) {
          const data = new Uint8ClampedArray(w * h * 4);
          data.set(canvas.drawn.bitmap.rgba.subarray(0, data.length));
          return { data };
        },
      };
    }
  };
  return created;
}

test('JPEG baseline frames become grey or RGB from the decoded pixels', async () => {
  const rgbaOf = (triples) => Uint8Array.from(triples.flatMap(([r, g, b]) => [r, g, b, 255]));
  const cases = [
    { label: 'near-grey YBR', photometric: 'YBR_FULL_422', pixels: [[10, 12, 11], [200, 198, 199], [0, 2, 1], [90, 90, 90]],
      expect: { spp: 1, photometric: 'YBR_FULL_422', samples: [11, 199, 1, 90] } },
    { label: 'colour YBR', photometric: 'YBR_FULL_422', pixels: [[10, 12, 11], [200, 150, 199], [0, 2, 1], [90, 90, 90]],
      expect: { spp: 3, photometric: 'RGB', samples: [10, 12, 11, 200, 150, 199, 0, 2, 1, 90, 90, 90] } },
    { label: 'monochrome is grey without a scan', photometric: 'MONOCHROME2', pixels: [[30, 0, 0], [0, 60, 0], [0, 0, 90], [3, 3, 3]],
      expect: { spp: 1, photometric: 'MONOCHROME2', samples: [10, 20, 30, 3] } },
  ];
  for (const c of cases) {
    const created = installFakeImageDecoder(() => ({ width: 2, height: 2, rgba: rgbaOf(c.pixels) }));
    const file = writeDicom({
      transferSyntax: SYNTAX.jpegBaseline,
      elements: imageElements({ rows: 2, cols: 2, bitsAllocated: 8, photometric: c.photometric, samplesPerPixel: 3 }),
      frames: [[Uint8Array.from([0xff, 0xd8, 0xff, 0xd9])]],
    });
    const { result } = await decode(file);
    assert.ok(!result.error, `${c.label}: ${result.errorDetails}`);
    assert.deepEqual(Array.from(result.pixelData), c.expect.samples, c.label);
    assert.deepEqual([result.samplesPerPixel, result.photometricInterpretation, result.bitsAllocated,
      result.bitsStored, result.planarConfiguration, result.skipWindowLevel],
    [c.expect.spp, c.expect.photometric, 8, 8, 0, true], c.label);
    assert.deepEqual([created[0].drawn.x, created[0].drawn.y, created[0].drawn.bitmap.closed], [0, 0, true]);
  }
});

test('a JPEG baseline file that claims a huge image gets no scratch canvas', async () => {
  const created = installFakeImageDecoder(() => ({ width: 1, height: 1, rgba: new Uint8Array(4) }));
  const file = writeDicom({
    transferSyntax: SYNTAX.jpegBaseline,
    elements: imageElements({ rows: 65535, cols: 65535, bitsAllocated: 8 }),
    frames: [[Uint8Array.from([0xff, 0xd8, 0xff, 0xd9])]],
  });
  const { result } = await decode(file);
  assert.equal(result.errorMessage, 'Image too large to display');
  assert.equal(result.stage, 'decode');
  assert.match(result.errorDetails, /^This frame is 65535 x 65535 pixels/);
  assert.equal(created.length, 0);
  globalThis.createImageBitmap = async () => { throw new Error('The source image could not be decoded.'); };
  const failed = (await decode(writeDicom({
    transferSyntax: SYNTAX.jpegBaseline, elements: imageElements({ rows: 2, cols: 2, bitsAllocated: 8 }),
    frames: [[Uint8Array.from([0xff, 0xd8, 0xff, 0xd9])]],
  }))).result;
  assert.deepEqual([failed.errorMessage, failed.errorDetails, failed.stage],
    ['JPEG decode failed', 'The source image could not be decoded.', 'decode']);
});

// The stream the web view's decoder is given for a colour JPEG frame: an Adobe marker whose
// transform says what Photometric Interpretation says, before the frame header, every other byte
// as in the file; or the file's own stream where it already names its colour space.
test('a colour JPEG stream is handed to the web view with the colour space its data set names', () => {
  const flat = (markers, componentIds) => encodeFlatBlockJpeg({ width: 8, height: 8, sample: () => [200, 30, 40], markers,
    componentIds });
  const frameHeaderAt = (bytes) => bytes.findIndex((b, i) => b === 0xff && bytes[i + 1] === 0xc0);
  const cases = [
    // [label, photometric interpretation, stream, the transform expected in an inserted or rewritten marker, or null: unchanged]
    ['RGB without markers', 'RGB', flat([]), 0],
    ['RGB with R, G, B component ids', 'RGB', flat([], [0x52, 0x47, 0x42]), 0],
    ['YBR_FULL without markers', 'YBR_FULL', flat([]), 1],
    ['YBR_FULL_422 with R, G, B component ids', 'YBR_FULL_422', flat([], [0x52, 0x47, 0x42]), 1],
    ['RGB whose stream says YCbCr (Adobe)', 'RGB', flat([adobeMarker(1)]), null],
    ['RGB whose stream says YCbCr (JFIF)', 'RGB', flat([JFIF_MARKER]), null],
    ['RGB whose stream says RGB', 'RGB', flat([adobeMarker(0)]), null],
    ['YBR_FULL whose stream says RGB', 'YBR_FULL', flat([adobeMarker(0)]), 'rewritten'],
    ['YBR_FULL with JFIF', 'YBR_FULL', flat([JFIF_MARKER]), null],
    ['grey', 'MONOCHROME2', encodeFlatBlockJpeg({ width: 8, height: 8, components: 1, sample: () => [9] }), null],
    ['a label the decoder has no flag for', 'YBR_PARTIAL_422', flat([]), null],
    ['a stream that is not JPEG', 'RGB', Uint8Array.of(1, 2, 3, 4, 5, 6), null],
  ];
  for (const [label, photometric, stream, expected] of cases) {
    const given = app.dicom.markJpegColourTransform(stream, photometric);
    if (expected === null) {
      assert.equal(given, stream, label);
    } else if (expected === 'rewritten') {
      assert.equal(given.length, stream.length, label);
      const at = stream.findIndex((b, i) => b === 0xff && stream[i + 1] === 0xee);
      assert.deepEqual([...given].filter((_b, i) => i !== at + 15), [...stream].filter((_b, i) => i !== at + 15), label);
      assert.deepEqual([stream[at + 15], given[at + 15]], [0, 1], label);
    } else {
      const at = frameHeaderAt(stream);
      assert.deepEqual([...given.subarray(0, at)], [...stream.subarray(0, at)], `${label}: the bytes before the frame header`);
      assert.deepEqual([...given.subarray(at, at + 16)],
        [0xff, 0xee, 0, 14, 0x41, 0x64, 0x6f, 0x62, 0x65, 0, 100, 0, 0, 0, 0, expected], `${label}: the marker`);
      assert.deepEqual([...given.subarray(at + 16)], [...stream.subarray(at)], `${label}: frame header and entropy-coded data`);
    }
  }
  assert.deepEqual(rgbToYcbcr([255, 255, 255]), [255, 128, 128]);
});

// A web view decoder stand-in that reports, per decode, what the page asked and what it read back.
function installRecordingImageDecoder({ readBack }) {
  const log = { streams: [], inFlight: 0, mostInFlight: 0, decodes: 0 };
  globalThis.createImageBitmap = async (blob, options) => {
    log.inFlight += 1;
    log.mostInFlight = Math.max(log.mostInFlight, log.inFlight);
    log.options = options;
    log.streams.push(new Uint8Array(await blob.arrayBuffer()));
    await new Promise((resolve) => setImmediate(resolve));
    return { decode: log.decodes++, close() {} };
  };
  globalThis.OffscreenCanvas = class {
    constructor(width, height) {
      this.width = width;
      this.height = height;
    }
    getContext() {
      const canvas = this;
      return {
        drawImage(bitmap) { canvas.bitmap = bitmap; },
        getImageData(x, y, w, h) {
          log.inFlight -= 1;
          return { data: readBack(canvas.bitmap.decode, w * h) };
        },
      };
    }
  };
  return log;
}

const rgbJpegFile = () => writeDicom({
  transferSyntax: SYNTAX.jpegBaseline,
  elements: imageElements({ rows: 8, cols: 8, bitsAllocated: 8, photometric: 'RGB', samplesPerPixel: 3, planar: 0 }),
  frames: [[encodeFlatBlockJpeg({ width: 8, height: 8, sample: () => [200, 30, 40] })]],
});
const filled = (count, rgba) => {
  const data = new Uint8ClampedArray(count * 4);
  for (let i = 0; i < count; i += 1) data.set(rgba, i * 4);
  return data;
};

test('colour JPEG frames go to the web view one at a time, marked, without colour management', async () => {
  const log = installRecordingImageDecoder({ readBack: (_n, count) => filled(count, [200, 30, 40, 255]) });
  const results = await Promise.all(Array.from({ length: 9 }, () => decode(rgbJpegFile())));
  for (const { result } of results) {
    assert.deepEqual([result.error, result.samplesPerPixel, result.isBlank, Array.from(result.pixelData.subarray(0, 3))],
      [undefined, 3, false, [200, 30, 40]]);
  }
  assert.equal(log.mostInFlight, 1, 'one decode and read-back at a time');
  assert.deepEqual(log.options, { colorSpaceConversion: 'none', premultiplyAlpha: 'none' });
  assert.ok(log.streams.every((stream) => stream.some((b, i) => b === 0xff && stream[i + 1] === 0xee)), 'each stream carries the marker');
});

test('a JPEG read back empty is decoded again, and is a failure, never a blank slice, when it stays empty', async () => {
  installRecordingImageDecoder({ readBack: (n, count) => filled(count, n === 0 ? [0, 0, 0, 0] : [200, 30, 40, 255]) });
  const { result } = await decode(rgbJpegFile());
  assert.deepEqual([result.error, result.isBlank, Array.from(result.pixelData.subarray(0, 3))], [undefined, false, [200, 30, 40]]);
  installRecordingImageDecoder({ readBack: (_n, count) => new Uint8ClampedArray(count * 4) });
  const failed = (await decode(rgbJpegFile())).result;
  assert.deepEqual([failed.error, failed.errorMessage, failed.errorDetails, failed.stage],
    [true, 'JPEG decode failed', "The web view's image decoder gave no image for the 8x8 JPEG frame.", 'decode']);
});

// A worker stand-in that answers each request with the samples the test chose.
function installAnsweringWorker(answer) {
  const created = [];
  globalThis.Worker = class {
    constructor(url) {
      this.url = url;
      created.push(this);
    }
    postMessage(message) {
      setImmediate(() => this.onmessage && this.onmessage({ data: { type: 'decoded', requestId: message.requestId, ...answer(message) } }));
    }
    terminate() {}
  };
  return created;
}

test('colour JPEG 2000 decoded to RGB is described as RGB and renders', async () => {
  const rgb = ramp(Uint8Array, 2 * 2 * 3, 5, 19);
  for (const photometric of ['YBR_RCT', 'YBR_ICT', 'RGB']) {
    installAnsweringWorker(() => ({ pixelData: rgb.slice(), frameInfo: { width: 2, height: 2 } }));
    const file = writeDicom({
      transferSyntax: SYNTAX.jpeg2000Lossless,
      elements: imageElements({ rows: 2, cols: 2, bitsAllocated: 8, samplesPerPixel: 3, photometric, planar: 0 }),
      frames: [[Uint8Array.from([0xff, 0x4f, 0xff, 0x51])]],
    });
    const { result } = await decode(file);
    assertSamples(result, rgb, photometric);
    assert.deepEqual([result.photometricInterpretation, result.samplesPerPixel, result.planarConfiguration], ['RGB', 3, 0]);
  }
  dicom.disposeJpeg2000Worker();
});

test('a multi-frame JPEG 2000 file with an empty offset table and one fragment per frame sends each frame its fragment', async () => {
  const sent = [];
  installAnsweringWorker((message) => {
    sent.push(Array.from(message.frameData));
    return { pixelData: Uint16Array.from([message.frameData[4], 0, 0, 0]) };
  });
  const frames = [0, 1, 2].map((f) => [Uint8Array.from([0xff, 0x4f, 0xff, 0x51, 10 + f, 0])]);
  const file = writeDicom({
    transferSyntax: SYNTAX.jpeg2000Lossless,
    elements: imageElements({ rows: 2, cols: 2, frames: 3 }),
    frames,
    emptyOffsetTable: true,
  });
  const dataSet = await dicom.parseDicomFileDataSet(file);
  for (const f of [2, 0, 1]) {
    const result = await rendering.decodeDicom(dataSet, f);
    assertSamples(result, Uint16Array.from([10 + f, 0, 0, 0]), `frame ${f}`);
  }
  assert.deepEqual(sent, [2, 0, 1].map((f) => Array.from(frames[f][0])));
  dicom.disposeJpeg2000Worker();
});

test('JPEG 2000 samples are read as Pixel Representation says, also when the code stream disagrees', async () => {
  // 13 stored bits: 6192 is -2000 and 8191 is -1 when read signed.
  const cases = [
    { label: 'signed data, unsigned code stream', pr: 1, stored: 13, answer: Uint16Array.from([6192, 100, 8191, 0]),
      expected: Int16Array.from([-2000, 100, -1, 0]) },
    { label: 'unsigned data, signed code stream', pr: 0, stored: 13, answer: Int16Array.from([-2000, 100, -1, 0]),
      expected: Uint16Array.from([6192, 100, 8191, 0]) },
    { label: 'agreeing signedness stays as decoded', pr: 1, stored: 13, answer: Int16Array.from([-2000, 5, -1, 0]),
      expected: Int16Array.from([-2000, 5, -1, 0]) },
    { label: '32-bit signed data, unsigned code stream', pr: 1, stored: 32,
      answer: Uint32Array.from([4294967295, 7, 2147483648, 0]), expected: Int32Array.from([-1, 7, -2147483648, 0]) },
  ];
  for (const c of cases) {
    installAnsweringWorker(() => ({ pixelData: c.answer.slice() }));
    const bits = c.answer.BYTES_PER_ELEMENT * 8;
    const file = writeDicom({
      transferSyntax: SYNTAX.jpeg2000Lossless,
      elements: imageElements({ rows: 2, cols: 2, bitsAllocated: bits, bitsStored: c.stored, pixelRepresentation: c.pr }),
      frames: [[Uint8Array.from([0xff, 0x4f, 0xff, 0x51])]],
    });
    const { result } = await decode(file);
    assertSamples(result, c.expected, c.label);
    assert.equal(result.pixelRepresentation, c.pr, c.label);
    dicom.disposeJpeg2000Worker();
  }
});

test('JPEG 2000 frame extraction failures and a huge size claim never reach the worker', async () => {
  const created = installAnsweringWorker(() => ({ pixelData: new Uint16Array(4) }));
  const notEncapsulated = writeDicom({ transferSyntax: SYNTAX.jpeg2000, elements: imageElements({ rows: 2, cols: 2 }),
    pixelBytes: new Uint8Array(8) });
  const a = (await decode(notEncapsulated)).result;
  assert.deepEqual([a.errorMessage, a.errorDetails, a.stage],
    ['JPEG 2000 decode failed', 'JPEG 2000 pixel data is not encapsulated.', 'frame-extraction']);
  const noFragments = writeDicom({ transferSyntax: SYNTAX.jpeg2000, elements: imageElements({ rows: 2, cols: 2 }), frames: [] });
  const b = (await decode(noFragments)).result;
  assert.deepEqual([b.errorDetails, b.stage], ['No fragments found for JPEG 2000 pixel data.', 'frame-extraction']);
  // A code stream header (SOC, SIZ) that claims 60000 x 60000 pixels.
  const siz = new Uint8Array(4 + 38 + 3);
  const view = new DataView(siz.buffer);
  view.setUint16(0, 0xff4f);
  view.setUint16(2, 0xff51);
  view.setUint16(4, 41);
  view.setUint32(8, 60000);
  view.setUint32(12, 60000);
  view.setUint16(40, 1);
  const huge = writeDicom({ transferSyntax: SYNTAX.jpeg2000, elements: imageElements({ rows: 2, cols: 2 }), frames: [[siz]] });
  const c = (await decode(huge)).result;
  assert.equal(c.stage, 'pixel-conversion');
  assert.match(c.errorDetails, /60000x60000 exceed the page decoder's limit/);
  assert.equal(created.length, 0);
});

test('a frame above the viewer\'s bound in pixels is refused before its samples are read', async () => {
  const cases = [
    { rows: 20000, cols: 20000, refused: true },
    { rows: 8193, cols: 8192, refused: true },
    { rows: 8192, cols: 8192, refused: false },
    { rows: 1, cols: 65535, refused: false },
  ];
  for (const { rows, cols, refused } of cases) {
    // Four samples only: a frame that is read fails on its short data, one that is refused never gets there.
    const file = writeDicom({ elements: imageElements({ rows, cols }), pixelSamples: new Uint16Array(4) });
    const { result } = await decode(file);
    const label = `${cols} x ${rows}`;
    if (refused) {
      assert.deepEqual([result.errorMessage, result.stage, result.modality, result.transferSyntax],
        ['Image too large to display', 'decode', 'CT', SYNTAX.explicitLittle], label);
      assert.equal(result.errorDetails,
        `This frame is ${cols} x ${rows} pixels; the viewer shows frames of up to 67,108,864 pixels (8192 x 8192).`, label);
    } else {
      assert.equal(result.errorMessage, 'Native pixel data decode failed', label);
    }
  }
});
