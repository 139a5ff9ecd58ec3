'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { createWorkerScope, InProcessWorker } = require('./helpers/worker-host.js');
const { encodeJpeg2000, haveEncoder } = require('./helpers/jpeg2000-fixtures.js');
const { loadPageScripts, DECODE_SCRIPTS } = require('./helpers/page.js');
const { writeDicom, imageElements, SYNTAX } = require('./helpers/dicom-writer.js');

const skip = haveEncoder() ? false : 'opj_compress (Debian libopenjp2-tools) is not installed';

// OpenJPEG prints its progress on the console; the tests keep only what they look at.
function quietly(fn) {
  const original = console.info;
  const originalLog = console.log;
  console.info = () => {};
  console.log = (...args) => { if (!String(args[0]).startsWith('[INFO]')) originalLog(...args); };
  return Promise.resolve().then(fn).finally(() => { console.info = original; console.log = originalLog; });
}

function scopeWithReplies(options = {}) {
  const replies = [];
  let notify = null;
  const scope = createWorkerScope({
    ...options,
    onReply: (message, transfer) => {
      replies.push({ message, transfer });
      if (notify) notify();
    },
  });
  const nextReply = (count = replies.length + 1) => new Promise((resolve) => {
    const check = () => (replies.length >= count ? resolve(replies[count - 1]) : (notify = check));
    check();
  });
  return { scope, replies, nextReply };
}

// Samples that walk through the whole range of `bits`, signed or not.
function sweep(Type, count, step, bits, signed) {
  const range = 2 ** bits;
  return Type.from({ length: count }, (_, i) => ((i * step) % range) - (signed ? range / 2 : 0));
}

function ramp(Type, count, start, step, modulo) {
  const out = new Type(count);
  for (let i = 0; i < count; i += 1) out[i] = modulo ? ((start + i * step) % modulo) : start + i * step;
  return out;
}

test('the worker decodes code streams sample for sample with OpenJPEG for the web view', { skip }, () => quietly(async () => {
  const width = 23;
  const height = 17;
  const n = width * height;
  const cases = [
    { label: '8-bit unsigned', bits: 8, signed: false, source: ramp(Uint8Array, n, 0, 7, 256), type: 'Uint8Array', ba: 8 },
    { label: '12-bit unsigned', bits: 12, signed: false, source: ramp(Uint16Array, n, 0, 131, 4096), type: 'Uint16Array', ba: 16 },
    { label: '16-bit unsigned', bits: 16, signed: false, source: ramp(Uint16Array, n, 1, 977, 65536), type: 'Uint16Array', ba: 16 },
    { label: '16-bit signed', bits: 16, signed: true, source: sweep(Int16Array, n, 157, 16, true), type: 'Int16Array', ba: 16 },
    { label: '12-bit signed', bits: 12, signed: true, source: sweep(Int16Array, n, 11, 12, true), type: 'Int16Array', ba: 16 },
  ];
  const { scope, nextReply } = scopeWithReplies();
  let requestId = 0;
  for (const c of cases) {
    const frameData = encodeJpeg2000(c.source, { width, height, bits: c.bits, signed: c.signed });
    requestId += 1;
    scope.send({ type: 'decode-j2k', requestId, frameData, bitsAllocated: c.ba, pixelRepresentation: c.signed ? 1 : 0,
      expectedRows: height, expectedCols: width });
    const { message, transfer } = await nextReply(requestId);
    assert.equal(message.type, 'decoded', `${c.label}: ${message.message}`);
    assert.equal(message.requestId, requestId);
    assert.equal(message.pixelData.constructor.name, c.type, c.label);
    assert.deepEqual(Array.from(message.pixelData), Array.from(c.source), c.label);
    assert.deepEqual([message.frameInfo.width, message.frameInfo.height], [width, height]);
    assert.ok(transfer.length === 1 && transfer[0] === message.pixelData.buffer, `${c.label}: samples handed over`);
  }
  // The decoder module is loaded once for the worker's life.
  assert.equal(scope.context.importedScripts.length, 1);
  assert.equal(scope.context.importedScripts[0], 'quillora://localhost/js/openjpegwasm_decode.js');
  assert.deepEqual(scope.context.fetchedUrls, ['quillora://localhost/js/openjpegwasm_decode.wasm']);
}));

test('colour code streams come back as interleaved RGB', { skip }, () => quietly(async () => {
  const width = 5;
  const height = 4;
  const n = width * height;
  const planes = [ramp(Uint8Array, n, 10, 9), ramp(Uint8Array, n, 200, -7), ramp(Uint8Array, n, 3, 5)];
  const planar = new Uint8Array(n * 3);
  planes.forEach((plane, c) => planar.set(plane, c * n));
  const frameData = encodeJpeg2000(planar, { width, height, components: 3, bits: 8 });
  const { scope, nextReply } = scopeWithReplies();
  scope.send({ type: 'decode-j2k', requestId: 7, frameData, bitsAllocated: 8, pixelRepresentation: 0,
    expectedRows: height, expectedCols: width });
  const { message } = await nextReply();
  const interleaved = [];
  for (let i = 0; i < n; i += 1) interleaved.push(planes[0][i], planes[1][i], planes[2][i]);
  assert.deepEqual(Array.from(message.pixelData), interleaved);
}));

test('messages of other types get no reply; broken streams get one error reply each', { skip }, () => quietly(async () => {
  const { scope, replies, nextReply } = scopeWithReplies();
  scope.send({ type: 'ping', requestId: 1 });
  scope.send(null);
  scope.send({ type: 'decode-j2k', requestId: 2, frameData: Uint8Array.from([0xff, 0x4f, 0xff, 0x51, 0, 1]),
    bitsAllocated: 16, pixelRepresentation: 0, expectedRows: 2, expectedCols: 2 });
  const frameData = encodeJpeg2000(new Uint16Array(4), { width: 2, height: 2, bits: 16 });
  scope.send({ type: 'decode-j2k', requestId: 3, frameData, bitsAllocated: 16, pixelRepresentation: 0,
    expectedRows: 2, expectedCols: 2 });
  await nextReply(2);
  assert.equal(replies.length, 2);
  assert.deepEqual([replies[0].message.type, replies[0].message.requestId, replies[0].message.stage,
    replies[0].message.message], ['error', 2, 'decode', 'JPEG 2000 decoder produced no image data.']);
  assert.deepEqual([replies[1].message.type, replies[1].message.requestId], ['decoded', 3], 'the worker goes on after a failure');
}));

test('a code stream the codec throws on is answered with the codec\'s own words, never the number it threw', { skip }, () => quietly(async () => {
  const { scope, replies, nextReply } = scopeWithReplies();
  // Two components: the codec's wrapper throws a C++ exception, which reaches the script as the
  // bare address of the exception object.
  const frameData = encodeJpeg2000(new Uint8Array(32 * 32 * 2), { width: 32, height: 32, components: 2, bits: 8 });
  scope.send({ type: 'decode-j2k', requestId: 7, frameData, bitsAllocated: 8, pixelRepresentation: 0, expectedRows: 32, expectedCols: 32 });
  await nextReply(1);
  const { type, requestId, stage, message } = replies[0].message;
  assert.deepEqual([type, requestId, stage], ['error', 7, 'decode']);
  assert.equal(message, 'OpenJPEG: unsupported J2K component count');
}));

// A stand-in decoder module, to reach the sample-typing rules for widths OpenJPEG's encoder
// cannot write from raw input.
function fakeLoader(frame, dir) {
  const file = path.join(dir, 'fake-loader.js');
  fs.writeFileSync(file, `
    var OpenJPEGWASM = function (options) {
      self.locatedWasm = options.locateFile('openjpegwasm_decode.wasm');
      return Promise.resolve({ J2KDecoder: function () {
        var input;
        this.getEncodedBuffer = function (n) { input = new Uint8Array(n); return input; };
        this.decode = function () {};
        this.getDecodedBuffer = function () { return new Uint8Array(${JSON.stringify(frame.bytes)}); };
        this.getFrameInfo = function () { return ${JSON.stringify(frame.info)}; };
        this.delete = function () { self.deleted = (self.deleted || 0) + 1; };
      } });
    };`);
  return file;
}

test('samples are typed from the decoder description, or from the request when it says nothing', async () => {
  const dir = fs.mkdtempSync(path.join(process.env.QUILLORA_TEST_TMP || os.tmpdir(), 'j2k-fake-'));
  const cases = [
    { label: '32-bit signed stays 32-bit', info: { width: 1, height: 2, bitsPerSample: 32, isSigned: true },
      bytes: [0xff, 0xff, 0xff, 0xff, 0x00, 0x00, 0x00, 0x80], expect: { type: 'Int32Array', samples: [-1, -2147483648] } },
    { label: '24-bit is refused', info: { width: 1, height: 2, bitsPerSample: 24, isSigned: false },
      bytes: [1, 2, 3, 4, 5, 6], expect: { stage: 'pixel-conversion', message: 'Unsupported JPEG 2000 sample width: 3 bytes' } },
    { label: 'misaligned buffer', info: { width: 1, height: 2, bitsPerSample: 16, isSigned: false },
      bytes: [1, 2, 3], expect: { stage: 'pixel-conversion', message: 'Decoded JPEG 2000 buffer length is not aligned to the sample width.' } },
    { label: 'no description: request decides', info: { width: 1, height: 2 },
      bytes: [0xfe, 0xff, 0x02, 0x00], expect: { type: 'Int16Array', samples: [-2, 2] } },
    { label: '8-bit signed copy', info: { width: 2, height: 1, bitsPerSample: 8, isSigned: true },
      bytes: [0xff, 0x05], expect: { type: 'Int8Array', samples: [-1, 5] } },
    // The decoder's word on signedness wins over the request's pixel representation either way.
    { label: 'unsigned description, signed request', info: { width: 1, height: 2, bitsPerSample: 16, isSigned: false },
      bytes: [0xfe, 0xff, 0x02, 0x00], expect: { type: 'Uint16Array', samples: [65534, 2] } },
    { label: 'signed description, unsigned request', pixelRepresentation: 0,
      info: { width: 1, height: 2, bitsPerSample: 16, isSigned: true },
      bytes: [0xfe, 0xff, 0x02, 0x00], expect: { type: 'Int16Array', samples: [-2, 2] } },
    { label: 'no description, unsigned request', pixelRepresentation: 0, info: { width: 1, height: 2 },
      bytes: [0xfe, 0xff, 0x02, 0x00], expect: { type: 'Uint16Array', samples: [65534, 2] } },
  ];
  const warnings = [];
  const originalWarn = console.warn;
  console.warn = (...args) => warnings.push(args.join(' '));
  try {
    for (const c of cases) {
      const loader = fakeLoader(c, dir);
      const { scope, nextReply } = scopeWithReplies({ loaderOverride: () => loader });
      scope.send({ type: 'decode-j2k', requestId: 1, frameData: Uint8Array.from([1, 2]), bitsAllocated: 16,
        pixelRepresentation: c.pixelRepresentation ?? 1, expectedRows: 2, expectedCols: 1 });
      const { message } = await nextReply();
      if (c.expect.stage) {
        assert.deepEqual([message.type, message.stage, message.message], ['error', c.expect.stage, c.expect.message], c.label);
      } else {
        assert.equal(message.type, 'decoded', `${c.label}: ${message.message}`);
        assert.equal(message.pixelData.constructor.name, c.expect.type, c.label);
        assert.deepEqual(Array.from(message.pixelData), c.expect.samples, c.label);
      }
      assert.equal(scope.context.deleted, 1, `${c.label}: decoder released`);
      assert.equal(scope.context.locatedWasm, 'quillora://localhost/js/openjpegwasm_decode.wasm');
    }
  } finally {
    console.warn = originalWarn;
    fs.rmSync(dir, { recursive: true, force: true });
  }
  assert.ok(warnings.some((w) => w.startsWith('JPEG 2000 worker decoded unexpected height: 1 2')));
  assert.ok(warnings.some((w) => w.startsWith('JPEG 2000 worker decoded unexpected width: 2 1')));
});

test('a decoder that cannot be loaded fails at codec-init, and the next message tries again', async () => {
  const dir = fs.mkdtempSync(path.join(process.env.QUILLORA_TEST_TMP || os.tmpdir(), 'j2k-empty-'));
  const empty = path.join(dir, 'empty.js');
  fs.writeFileSync(empty, '// no factory here\n');
  const good = fakeLoader({ info: { width: 1, height: 1, bitsPerSample: 8, isSigned: false }, bytes: [42] }, dir);
  let attempt = 0;
  const { scope, nextReply } = scopeWithReplies({ loaderOverride: () => (attempt++ === 0 ? empty : good) });
  const request = (requestId) => ({ type: 'decode-j2k', requestId, frameData: Uint8Array.from([1]), bitsAllocated: 8,
    pixelRepresentation: 0, expectedRows: 1, expectedCols: 1 });
  scope.send(request(1));
  const failed = (await nextReply(1)).message;
  assert.deepEqual([failed.type, failed.stage, failed.message], ['error', 'codec-init', 'OpenJPEGWASM not found in the decode worker.']);
  scope.send(request(2));
  const ok = (await nextReply(2)).message;
  assert.deepEqual([ok.type, Array.from(ok.pixelData)], ['decoded', [42]]);
  fs.rmSync(dir, { recursive: true, force: true });
});

test('the page decodes a JPEG 2000 file through the worker and its client', { skip }, () => quietly(async () => {
  const app = loadPageScripts(DECODE_SCRIPTS, { location: new URL('quillora://localhost/index.html'), Worker: InProcessWorker });
  const width = 40;
  const height = 30;
  const grey = sweep(Int16Array, width * height, 37, 12, true);
  const greyFile = writeDicom({
    transferSyntax: SYNTAX.jpeg2000Lossless,
    elements: imageElements({ rows: height, cols: width, bitsAllocated: 16, bitsStored: 12, pixelRepresentation: 1 }),
    frames: [[encodeJpeg2000(grey, { width, height, bits: 12, signed: true })]],
  });
  const greyResult = await app.rendering.decodeDicom(await app.dicom.parseDicomFileDataSet(greyFile));
  assert.ok(!greyResult.error, greyResult.errorDetails);
  assert.ok(greyResult.pixelData instanceof Int16Array);
  assert.deepEqual(Array.from(greyResult.pixelData), Array.from(grey));

  const n = width * height;
  const planar = ramp(Uint8Array, n * 3, 0, 13, 256);
  const colourFile = writeDicom({
    transferSyntax: SYNTAX.jpeg2000Lossless,
    elements: imageElements({ rows: height, cols: width, bitsAllocated: 8, samplesPerPixel: 3, photometric: 'YBR_RCT', planar: 0 }),
    frames: [[encodeJpeg2000(planar, { width, height, components: 3, bits: 8 })]],
  });
  const colour = await app.rendering.decodeDicom(await app.dicom.parseDicomFileDataSet(colourFile));
  assert.ok(!colour.error, colour.errorDetails);
  assert.equal(colour.photometricInterpretation, 'RGB');
  assert.deepEqual(Array.from(colour.pixelData.subarray(0, 6)), [planar[0], planar[n], planar[2 * n], planar[1], planar[n + 1], planar[2 * n + 1]]);
  app.dicom.disposeJpeg2000Worker();
}));
