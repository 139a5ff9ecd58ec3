// The page's road to the backend's native decode. A few "decode_frame_with_pixels" calls are in
// flight at a time, identical requests share one call, and the byte reply (32-bit little-endian
// header length, JSON metadata, raw samples) is checked before its samples are typed.
(function (global) {
  'use strict';
  const app = (global.KorvaleApp = global.KorvaleApp || {});
  const utils = app.utils;

  // A reply reaches the page only after the web view has drawn its next frame when the page has just
  // drawn, so one call at a time would hold stepping through a series at the display's rate; a few
  // overlapping calls let the viewer's read-ahead keep replies coming while a frame is drawn. The
  // bound keeps the backend's helpers and the reply memory to a handful of frames.
  const MAX_CALLS_IN_FLIGHT = 4;
  const queue = { active: [], pending: [] };

  function getRuntime() {
    const runtime = global.__RUNTIME__;
    if (runtime && runtime.core && typeof runtime.core.invoke === 'function') return runtime;
    throw utils.createStagedError('codec-init',
      'Desktop decode runtime is not ready. Quit and reopen the app if this persists.');
  }

  function describePayload(value) {
    if (value === null) return 'null';
    if (typeof value !== 'object') return typeof value;
    const tag = Object.prototype.toString.call(value);
    const keys = Object.keys(value);
    return keys.length ? `${tag} keys=${keys.join(',')}` : tag;
  }

  function parseDecodedFrameReply(reply) {
    const bytes = utils.normalizeBinaryResponse(reply);
    if (!bytes) {
      throw utils.createStagedError('pixel-conversion', `Unexpected decoded frame payload shape: ${describePayload(reply)}`);
    }
    if (bytes.length < 4) {
      throw utils.createStagedError('pixel-transfer', 'Native decode payload was too short to include a metadata header.');
    }
    const headerLength = new DataView(bytes.buffer, bytes.byteOffset, 4).getUint32(0, true);
    if (headerLength === 0 || 4 + headerLength > bytes.length) {
      throw utils.createStagedError('pixel-transfer',
        `Native decode payload declared an invalid metadata header length: ${headerLength}.`);
    }
    let metadata;
    try {
      metadata = JSON.parse(new TextDecoder('utf-8').decode(bytes.subarray(4, 4 + headerLength)));
    } catch (error) {
      throw utils.createStagedError('pixel-transfer',
        `Failed to parse native decoded frame metadata: ${utils.getErrorMessage(error)}`);
    }
    if (!metadata || typeof metadata !== 'object' || Array.isArray(metadata)) {
      throw utils.createStagedError('pixel-transfer', 'Failed to parse native decoded frame metadata: not an object');
    }
    return { metadata, pixelBytes: bytes.subarray(4 + headerLength) };
  }

  // A reply whose frame the page has let go for good goes back to the bridge, which writes a later
  // reply of its size into it: the engine would take its memory back only in a full collection.
  function giveBackReply(buffer) {
    const internals = global.__RUNTIME_INTERNALS__;
    if (internals && internals.giveBackBytes) internals.giveBackBytes(buffer);
  }

  function typeDecodedSamples(bytes, bitsAllocated, pixelRepresentation, owned = false) {
    if (!Number.isFinite(bitsAllocated) || bitsAllocated <= 0 || bitsAllocated % 8 !== 0) {
      throw utils.createStagedError('pixel-conversion',
        `Native decode returned a non-byte-aligned Bits Allocated value: ${bitsAllocated}`);
    }
    const width = bitsAllocated / 8;
    if (bytes.length % width !== 0) {
      throw utils.createStagedError('pixel-conversion',
        `Decoded frame payload length ${bytes.length} is not aligned to ${bitsAllocated}-bit samples.`);
    }
    const Type = utils.getPixelDataArrayType(bitsAllocated, pixelRepresentation,
      'Unsupported Bits Allocated value from native decode');
    // The reply's samples are little-endian, which is every platform the web view runs on.
    if (owned) {
      // A reply no one else reads is the result's own storage: the samples are moved down over the
      // metadata's last bytes (read already) to the element size's alignment, in place. A fresh
      // copy per frame would cost an allocation the size of the frame on every step.
      const shift = bytes.byteOffset % Type.BYTES_PER_ELEMENT;
      const start = bytes.byteOffset - shift;
      if (shift !== 0) new Uint8Array(bytes.buffer).copyWithin(start, bytes.byteOffset, bytes.byteOffset + bytes.length);
      return app.state.frames.ownSamples(new Type(bytes.buffer, start, bytes.length / Type.BYTES_PER_ELEMENT),
        giveBackReply);
    }
    // Each waiter of a shared reply gets a copy of its own.
    const copy = new Uint8Array(bytes.length);
    copy.set(bytes);
    return app.state.frames.ownSamples(new Type(copy.buffer, 0, bytes.length / Type.BYTES_PER_ELEMENT));
  }

  // `owned`: this caller is the only one the reply was given to. Only a reply that is a buffer of
  // its own (as the bridge gives it) can become the frame's storage; a view may share its buffer.
  function buildDecodedFrame(reply, owned) {
    const { metadata, pixelBytes } = parseDecodedFrameReply(reply);
    const exclusive = owned && Object.prototype.toString.call(reply) === '[object ArrayBuffer]';
    const declared = metadata.pixelDataLength;
    if (typeof declared === 'number' && Number.isFinite(declared) && declared !== pixelBytes.length) {
      throw utils.createStagedError('pixel-conversion',
        `Decoded frame payload length mismatch: expected ${declared} byte(s), received ${pixelBytes.length}.`);
    }
    // A frame above the viewer's bound is refused before its samples are typed (or copied).
    const rows = Number(metadata.rows);
    const cols = Number(metadata.cols);
    if (rows * cols > app.dicom.MAX_FRAME_PIXELS) {
      const error = utils.createStagedError('decode', `Decoded frame of ${cols} x ${rows} pixels is above the viewer's bound.`);
      error.frameSize = { rows, cols };
      throw error;
    }
    const pixelData = typeDecodedSamples(pixelBytes, Number(metadata.bitsAllocated), Number(metadata.pixelRepresentation),
      exclusive);
    const frame = { ...metadata, pixelData };
    delete frame.decodeId;
    return frame;
  }

  // The backend refuses a frame above the viewer's bound before decoding any of it; its text names
  // the frame's size, which the page's card shows.
  const BACKEND_REFUSAL = /^Image too large to display: the frame is (\d+) x (\d+) pixels/;

  function withRefusedFrameSize(error) {
    const refused = BACKEND_REFUSAL.exec(error && typeof error.message === 'string' ? error.message : '');
    if (refused) error.frameSize = { rows: Number(refused[2]), cols: Number(refused[1]) };
    return error;
  }

  function findRequest(path, frameIndex) {
    const same = (request) => request && request.path === path && request.frameIndex === frameIndex;
    return queue.active.find(same) || queue.pending.find(same) || null;
  }

  function settle(request, outcome, error) {
    const index = queue.active.indexOf(request);
    if (index >= 0) queue.active.splice(index, 1);
    const owned = request.waiters.length === 1;
    for (const waiter of request.waiters) {
      if (error) waiter.reject(error);
      else waiter.resolve({ reply: outcome, owned });
    }
  }

  // Starts waiting requests in queue order (arrival order, the frame on screen first), while fewer
  // than the bound are in flight.
  function pump(runtime) {
    while (queue.active.length < MAX_CALLS_IN_FLIGHT && queue.pending.length > 0) {
      const request = queue.pending.shift();
      queue.active.push(request);
      let call;
      try {
        call = Promise.resolve(runtime.core.invoke('decode_frame_with_pixels', {
          path: request.path,
          frameIndex: request.frameIndex,
        }));
      } catch (error) {
        call = Promise.reject(error);
      }
      call.then(
        (reply) => settle(request, reply, null),
        (error) => settle(request, null, withRefusedFrameSize(utils.normalizeStagedError(error, 'decode'))),
      ).finally(() => pump(getRuntimeOr(runtime)));
    }
  }

  function getRuntimeOr(fallback) {
    try {
      return getRuntime();
    } catch (_error) {
      return fallback;
    }
  }

  // A waiting request for the frame on screen goes before the read-ahead ones waiting with it: the
  // newest such request first, since a later step has overtaken the earlier ones.
  function moveToFront(request) {
    const index = queue.pending.indexOf(request);
    if (index > 0) {
      queue.pending.splice(index, 1);
      queue.pending.unshift(request);
    }
  }

  function enqueue(runtime, path, frameIndex, urgent) {
    return new Promise((resolve, reject) => {
      const existing = findRequest(path, frameIndex);
      if (existing) {
        existing.waiters.push({ resolve, reject });
        if (urgent) moveToFront(existing);
        return;
      }
      const request = { path, frameIndex, waiters: [{ resolve, reject }] };
      if (urgent) queue.pending.unshift(request);
      else queue.pending.push(request);
      pump(runtime);
    });
  }

  // The frame has become the one on screen while its request (made for reading ahead) still waits
  // for a place: it is sent next. Nothing happens when it is in flight already or not asked for.
  function prioritizeFrame(path, frameIndex = 0) {
    const request = queue.pending.find((r) => r.path === path && r.frameIndex === frameIndex);
    if (request) moveToFront(request);
    return Boolean(request);
  }

  // `urgent`: the frame is the one on screen, sent before the waiting read-ahead requests.
  async function decodeFrameWithPixels(path, frameIndex = 0, { urgent = false } = {}) {
    const runtime = getRuntime();
    const { reply, owned } = await enqueue(runtime, path, frameIndex, urgent);
    try {
      return buildDecodedFrame(reply, owned);
    } catch (error) {
      throw utils.normalizeStagedError(error, 'pixel-conversion');
    }
  }

  async function decodeFrame(path, frameIndex = 0) {
    const runtime = getRuntime();
    try {
      return await runtime.core.invoke('decode_frame', { path, frameIndex });
    } catch (error) {
      throw utils.normalizeStagedError(error, 'decode');
    }
  }

  async function takeDecodedFrame(decodeId) {
    const runtime = getRuntime();
    let reply;
    try {
      reply = await runtime.core.invoke('take_decoded_frame', { decodeId });
    } catch (error) {
      throw utils.normalizeStagedError(error, 'pixel-transfer');
    }
    const bytes = utils.normalizeBinaryResponse(reply);
    if (!bytes) {
      throw utils.createStagedError('pixel-conversion', `Unexpected decoded frame payload shape: ${describePayload(reply)}`);
    }
    return bytes;
  }

  const DesktopDecode = {
    MAX_CALLS_IN_FLIGHT,
    getRuntime,
    decodeFrameWithPixels,
    prioritizeFrame,
    decodeFrame,
    takeDecodedFrame,
  };
  app.desktopDecode = DesktopDecode;
  app.rendering.decodeNativelyWith(decodeFrameWithPixels);
})(typeof window !== 'undefined' ? window : globalThis);
