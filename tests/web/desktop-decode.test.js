'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadPageScripts, DECODE_SCRIPTS } = require('./helpers/page.js');

const app = loadPageScripts(DECODE_SCRIPTS, { location: new URL('quillora://localhost/index.html') });
const client = app.desktopDecode;

// Builds a reply in the backend's byte format: 32-bit LE header length, JSON metadata, samples.
function frameReply(metadata, pixelBytes, { padBefore = 0 } = {}) {
  const header = Buffer.from(JSON.stringify(metadata), 'utf8');
  const out = new Uint8Array(padBefore + 4 + header.length + pixelBytes.length);
  new DataView(out.buffer).setUint32(padBefore, header.length, true);
  out.set(header, padBefore + 4);
  out.set(pixelBytes, padBefore + 4 + header.length);
  return padBefore ? out.subarray(padBefore) : out;
}

function metadataFor(bitsAllocated, pixelRepresentation, pixelDataLength, extra = {}) {
  return {
    decodeId: null, rows: 1, cols: pixelDataLength / (bitsAllocated / 8), bitsAllocated, pixelRepresentation,
    samplesPerPixel: 1, planarConfiguration: 0, photometricInterpretation: 'MONOCHROME2', windowCenter: 40,
    windowWidth: 400, rescaleSlope: 1, rescaleIntercept: -1024, pixelDataLength, ...extra,
  };
}

// A host bridge whose invoke calls the test answers by hand, in any order.
function installBridge() {
  const calls = [];
  globalThis.__RUNTIME__ = {
    core: {
      invoke(command, args) {
        return new Promise((resolve, reject) => calls.push({ command, args, resolve, reject }));
      },
    },
  };
  return calls;
}

const tick = () => new Promise((resolve) => setImmediate(resolve));

test('overlapping identical requests share one backend call and get separate sample arrays', async () => {
  const calls = installBridge();
  const a = client.decodeFrameWithPixels('/data/a.dcm', 0);
  const b = client.decodeFrameWithPixels('/data/a.dcm', 0);
  const other = client.decodeFrameWithPixels('/data/a.dcm', 1);
  await tick();
  assert.equal(calls.length, 2, 'one call for the shared frame, one for the other');
  assert.deepEqual([calls[0].command, calls[0].args], ['decode_frame_with_pixels', { path: '/data/a.dcm', frameIndex: 0 }]);
  assert.deepEqual(calls[1].args, { path: '/data/a.dcm', frameIndex: 1 });
  const samples = Uint8Array.from([0x00, 0x01, 0x34, 0x12, 0xff, 0xff]);
  calls[0].resolve(frameReply(metadataFor(16, 0, 6), samples).buffer);
  const [frameA, frameB] = await Promise.all([a, b]);
  assert.deepEqual(Array.from(frameA.pixelData), [256, 0x1234, 65535]);
  assert.ok(frameA.pixelData instanceof Uint16Array);
  assert.notEqual(frameA.pixelData, frameB.pixelData);
  assert.notEqual(frameA.pixelData.buffer, frameB.pixelData.buffer);
  assert.deepEqual({ ...frameA, pixelData: null }, { ...frameB, pixelData: null });
  assert.equal('decodeId' in frameA, false);
  assert.equal(frameA.rescaleIntercept, -1024);
  assert.equal(frameA.pixelDataLength, 6);
  await tick();
  assert.equal(calls.length, 2);
  calls[1].resolve(frameReply(metadataFor(8, 0, 2), Uint8Array.from([7, 8])));
  assert.deepEqual(Array.from((await other).pixelData), [7, 8]);
});

test('at most a few calls are in flight, started in arrival order; a waiting twin joins its request', async () => {
  const calls = installBridge();
  const limit = client.MAX_CALLS_IN_FLIGHT;
  assert.ok(limit >= 2, 'calls overlap');
  const order = [];
  const paths = Array.from({ length: limit + 2 }, (_, i) => `/x/${i}.dcm`);
  const frames = paths.map((p, i) => client.decodeFrameWithPixels(p).then(() => order.push(i)));
  const twin = client.decodeFrameWithPixels(paths[limit + 1]).then(() => order.push('twin'));
  await tick();
  assert.deepEqual(calls.map((c) => c.args.path), paths.slice(0, limit), 'the bound is reached, the rest wait');
  // Answers out of order: each free place goes to the oldest waiting request.
  calls[1].resolve(frameReply(metadataFor(8, 0, 1), Uint8Array.from([1])));
  await tick();
  assert.deepEqual(calls.map((c) => c.args.path), paths.slice(0, limit + 1));
  calls[0].resolve(frameReply(metadataFor(8, 0, 1), Uint8Array.from([0])));
  await tick();
  assert.deepEqual(calls.map((c) => c.args.path), paths, 'the twin made no call of its own');
  for (let i = 2; i < calls.length; i += 1) calls[i].resolve(frameReply(metadataFor(8, 0, 1), Uint8Array.from([i])));
  await Promise.all([...frames, twin]);
  assert.deepEqual(order.slice(0, 2), [1, 0]);
  // After the queue ran dry a new request is sent at once.
  const again = client.decodeFrameWithPixels('/x/0.dcm');
  await tick();
  assert.equal(calls.length, paths.length + 1);
  calls[paths.length].resolve(frameReply(metadataFor(8, 0, 1), Uint8Array.from([9])));
  assert.deepEqual(Array.from((await again).pixelData), [9]);
});

test('the frame on screen is sent before the read-ahead requests waiting with it, the newest step first', async () => {
  const calls = installBridge();
  const limit = client.MAX_CALLS_IN_FLIGHT;
  const reply = (i) => frameReply(metadataFor(8, 0, 1), Uint8Array.from([i]));
  const busy = Array.from({ length: limit }, (_, i) => client.decodeFrameWithPixels(`/busy/${i}.dcm`));
  const ahead = ['/ahead/a.dcm', '/ahead/b.dcm', '/ahead/c.dcm'].map((p) => client.decodeFrameWithPixels(p));
  const older = client.decodeFrameWithPixels('/shown/older.dcm', 0, { urgent: true });
  const newer = client.decodeFrameWithPixels('/shown/newer.dcm', 0, { urgent: true });
  await tick();
  assert.equal(calls.length, limit, 'nothing waiting is sent while the bound is reached');
  // A step onto a slice whose read-ahead request still waits: that request goes first.
  assert.equal(client.prioritizeFrame('/ahead/c.dcm', 0), true);
  assert.equal(client.prioritizeFrame('/busy/0.dcm', 0), false, 'one in flight is not moved');
  assert.equal(client.prioritizeFrame('/nowhere.dcm', 0), false);
  // An urgent twin of a waiting read-ahead request moves it to the front as well, without a call
  // of its own.
  const twin = client.decodeFrameWithPixels('/ahead/b.dcm', 0, { urgent: true });
  // Places free one at a time; each goes to the front of the queue.
  for (let answered = 0; answered < calls.length; answered += 1) {
    calls[answered].resolve(reply(answered));
    await tick();
  }
  assert.deepEqual(calls.slice(limit).map((c) => c.args.path),
    ['/ahead/b.dcm', '/ahead/c.dcm', '/shown/newer.dcm', '/shown/older.dcm', '/ahead/a.dcm']);
  await Promise.all([...busy, ...ahead, older, newer, twin]);
  assert.equal(calls.length, limit + 5, 'the twin shared its request');
});

test('a backend rejection reaches every waiter with its stage and message; the queue goes on', async () => {
  const calls = installBridge();
  const a = client.decodeFrameWithPixels('/slow.dcm');
  const b = client.decodeFrameWithPixels('/slow.dcm');
  const next = client.decodeFrameWithPixels('/next.dcm');
  await tick();
  calls[0].reject({ stage: 'decode-timeout', message: 'Native decode timed out after 30s' });
  for (const p of [a, b]) {
    await assert.rejects(p, (error) => error instanceof Error && error.stage === 'decode-timeout'
      && error.message === 'Native decode timed out after 30s');
  }
  await tick();
  calls[1].reject('plain text failure');
  await assert.rejects(next, { stage: 'decode', message: 'plain text failure' });
});

test('byte replies are checked before their samples are typed', async () => {
  const header = (n) => { const b = new Uint8Array(4); new DataView(b.buffer).setUint32(0, n, true); return b; };
  const cases = [
    ['null', null, 'pixel-conversion', 'Unexpected decoded frame payload shape: null'],
    ['text', 'abc', 'pixel-conversion', 'Unexpected decoded frame payload shape: string'],
    ['object', { a: 1, b: 2 }, 'pixel-conversion', 'Unexpected decoded frame payload shape: [object Object] keys=a,b'],
    ['empty object', {}, 'pixel-conversion', 'Unexpected decoded frame payload shape: [object Object]'],
    ['3 bytes', Uint8Array.from([1, 2, 3]), 'pixel-transfer', 'Native decode payload was too short to include a metadata header.'],
    ['zero header', header(0), 'pixel-transfer', 'Native decode payload declared an invalid metadata header length: 0.'],
    ['header past the end', Uint8Array.from([...header(50), 1, 2]), 'pixel-transfer', 'Native decode payload declared an invalid metadata header length: 50.'],
    ['bad JSON', Uint8Array.from([...header(3), 0x7b, 0x7b, 0x7d]), 'pixel-transfer', /^Failed to parse native decoded frame metadata: /],
    ['length mismatch', frameReply(metadataFor(8, 0, 1000), new Uint8Array(999)), 'pixel-conversion',
      'Decoded frame payload length mismatch: expected 1000 byte(s), received 999.'],
    ['12-bit', frameReply(metadataFor(8, 0, 4, { bitsAllocated: 12 }), new Uint8Array(4)), 'pixel-conversion',
      'Native decode returned a non-byte-aligned Bits Allocated value: 12'],
    ['odd 16-bit length', frameReply(metadataFor(16, 0, 4, { pixelDataLength: 3 }), new Uint8Array(3)), 'pixel-conversion',
      'Decoded frame payload length 3 is not aligned to 16-bit samples.'],
    ['64-bit', frameReply(metadataFor(8, 0, 8, { bitsAllocated: 64 }), new Uint8Array(8)), 'pixel-conversion',
      'Unsupported Bits Allocated value from native decode: 64'],
  ];
  for (const [label, reply, stage, message] of cases) {
    const calls = installBridge();
    const pending = client.decodeFrameWithPixels(`/${label}.dcm`);
    await tick();
    calls[0].resolve(reply);
    await assert.rejects(pending, (error) => {
      assert.equal(error.stage, stage, label);
      if (message instanceof RegExp) assert.match(error.message, message, label);
      else assert.equal(error.message, message, label);
      return true;
    });
  }
});

test('a reply for a frame above the viewer\'s bound is refused by its size before its samples are typed', async () => {
  const cases = [[8193, 8192, true], [20000, 20000, true], [8192, 8192, false]];
  for (const [rows, cols, refused] of cases) {
    const calls = installBridge();
    const pending = client.decodeFrameWithPixels(`/large-${rows}.dcm`);
    await tick();
    calls[0].resolve(frameReply(metadataFor(8, 0, 4, { rows, cols }), new Uint8Array(4)));
    if (!refused) {
      assert.equal((await pending).rows, rows);
      continue;
    }
    await assert.rejects(pending, (error) => {
      assert.deepEqual([error.stage, error.frameSize], ['decode', { rows, cols }]);
      assert.equal(error.message, `Decoded frame of ${cols} x ${rows} pixels is above the viewer's bound.`);
      return true;
    });
  }
});

test('the backend\'s refusal of a frame above the bound reaches every waiter with the frame\'s size', async () => {
  const cases = [
    ['Image too large to display: the frame is 8192 x 8193 pixels, more than the 8192 x 8192 the viewer shows.',
      { rows: 8193, cols: 8192 }],
    ['Image too large to display: the frame is 1025 x 65535 pixels, more than the 8192 x 8192 the viewer shows.',
      { rows: 65535, cols: 1025 }],
    // Any other decode failure, naming sizes or not, is no refusal by size.
    ['Failed to decode frame 0 from /x.dcm: the frame is 8192 x 8193 pixels', undefined],
  ];
  for (const [message, frameSize] of cases) {
    const calls = installBridge();
    const waiters = [client.decodeFrameWithPixels('/refused.dcm'), client.decodeFrameWithPixels('/refused.dcm')];
    await tick();
    calls[0].reject({ stage: 'decode', message });
    for (const pending of waiters) {
      await assert.rejects(pending, (error) => {
        assert.deepEqual([error.stage, error.message, error.frameSize], ['decode', message, frameSize]);
        return true;
      });
    }
  }
});

test('sample types follow Bits Allocated and Pixel Representation, from any reply shape and offset', async () => {
  const bytes = Uint8Array.from([0x01, 0x80, 0xff, 0xff, 0x00, 0x00, 0x00, 0x80]);
  const cases = [
    [8, 0, Uint8Array, [1, 128, 255, 255, 0, 0, 0, 128]],
    [8, 1, Int8Array, [1, -128, -1, -1, 0, 0, 0, -128]],
    [16, 0, Uint16Array, [0x8001, 0xffff, 0, 0x8000]],
    [16, 1, Int16Array, [-32767, -1, 0, -32768]],
    [32, 1, Int32Array, [-32767, -2147483648]],
    [32, 0, Uint32Array, [0xffff8001, 0x80000000]],
  ];
  const shapes = [
    ['buffer', (r) => r.buffer.slice(r.byteOffset, r.byteOffset + r.byteLength)],
    ['odd offset view', (r) => { const copy = new Uint8Array(r.length + 1); copy.set(r, 1); return copy.subarray(1); }],
    ['number list', (r) => Array.from(r)],
    ['wrapped', (r) => ({ data: { data: r } })],
  ];
  for (const [bits, representation, Type, expected] of cases) {
    for (const [shape, wrap] of shapes) {
      const calls = installBridge();
      const pending = client.decodeFrameWithPixels('/typed.dcm');
      await tick();
      const reply = wrap(frameReply(metadataFor(bits, representation, 8), bytes, { padBefore: 1 }));
      calls[0].resolve(reply);
      const frame = await pending;
      const label = `${bits}/${representation} ${shape}`;
      assert.equal(frame.pixelData.constructor, Type, label);
      assert.deepEqual(Array.from(frame.pixelData), expected, label);
      if (shape === 'buffer') {
        // A reply buffer given to this caller alone becomes the frame's storage, aligned in place.
        assert.equal(frame.pixelData.buffer, reply, `${label}: no copy`);
      } else {
        // A view or a list may share its storage with others: the frame gets a copy of its own.
        assert.equal(frame.pixelData.byteOffset, 0, `${label}: owns its storage`);
        assert.equal(frame.pixelData.buffer.byteLength, 8, `${label}: a copy of the samples alone`);
      }
    }
  }
});

test('without the host bridge nothing is queued and the call fails at codec-init', async () => {
  delete globalThis.__RUNTIME__;
  await assert.rejects(client.decodeFrameWithPixels('/a.dcm'), {
    stage: 'codec-init', message: 'Desktop decode runtime is not ready. Quit and reopen the app if this persists.' });
  globalThis.__RUNTIME__ = { core: {} };
  assert.throws(() => client.getRuntime(), { stage: 'codec-init' });
  const calls = installBridge();
  const ok = client.decodeFrameWithPixels('/a.dcm');
  await tick();
  assert.equal(calls.length, 1, 'the earlier failures left nothing in the queue');
  calls[0].resolve(frameReply(metadataFor(8, 0, 1), Uint8Array.from([1])));
  await ok;
});

test('the two-step calls normalise their failures with their own stages', async () => {
  const calls = installBridge();
  const first = client.decodeFrame('/a.dcm', 2);
  assert.deepEqual([calls[0].command, calls[0].args], ['decode_frame', { path: '/a.dcm', frameIndex: 2 }]);
  calls[0].reject({ message: 'outside the allowed folders' });
  await assert.rejects(first, { stage: 'decode', message: 'outside the allowed folders' });
  const second = client.takeDecodedFrame('decode-3');
  assert.deepEqual([calls[1].command, calls[1].args], ['take_decoded_frame', { decodeId: 'decode-3' }]);
  calls[1].reject({ message: 'unknown decode id' });
  await assert.rejects(second, { stage: 'pixel-transfer', message: 'unknown decode id' });
  const third = client.takeDecodedFrame('decode-4');
  calls[2].resolve([1, 2, 3]);
  assert.deepEqual(Array.from(await third), [1, 2, 3]);
});
