// The page's road to the backend's native decode. One "decode_frame_with_pixels" call is in flight
// at a time, identical requests share that call, and the byte reply (32-bit little-endian header
// length, JSON metadata, raw samples) is checked before its samples are typed.
(function (global) {
  'use strict';
  const app = (global.KorvaleApp = global.KorvaleApp || {});
  const utils = app.utils;

  const queue = { activeDrain: null, activeRequest: null, pending: [] };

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

  function typeDecodedSamples(bytes, bitsAllocated, pixelRepresentation) {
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
    let source = bytes;
    if (source.byteOffset % Type.BYTES_PER_ELEMENT !== 0) {
      source = new Uint8Array(bytes.length);
      source.set(bytes);
    }
    // The reply's samples are little-endian, which is every platform the web view runs on; the copy
    // lets the result own its storage instead of keeping the whole reply alive.
    const view = new Type(source.buffer, source.byteOffset, source.length / Type.BYTES_PER_ELEMENT);
    return view.slice();
  }

  function buildDecodedFrame(reply) {
    const { metadata, pixelBytes } = parseDecodedFrameReply(reply);
    const declared = metadata.pixelDataLength;
    if (typeof declared === 'number' && Number.isFinite(declared) && declared !== pixelBytes.length) {
      throw utils.createStagedError('pixel-conversion',
        `Decoded frame payload length mismatch: expected ${declared} byte(s), received ${pixelBytes.length}.`);
    }
    const pixelData = typeDecodedSamples(pixelBytes, Number(metadata.bitsAllocated), Number(metadata.pixelRepresentation));
    const frame = { ...metadata, pixelData };
    delete frame.decodeId;
    return frame;
  }

  function findRequest(path, frameIndex) {
    const same = (request) => request && request.path === path && request.frameIndex === frameIndex;
    if (same(queue.activeRequest)) return queue.activeRequest;
    return queue.pending.find(same) || null;
  }

  async function drain(runtime) {
    while (queue.pending.length > 0) {
      const request = queue.pending.shift();
      queue.activeRequest = request;
      try {
        const reply = await runtime.core.invoke('decode_frame_with_pixels', {
          path: request.path,
          frameIndex: request.frameIndex,
        });
        for (const waiter of request.waiters) waiter.resolve(reply);
      } catch (error) {
        const failure = utils.normalizeStagedError(error, 'decode');
        for (const waiter of request.waiters) waiter.reject(failure);
      } finally {
        queue.activeRequest = null;
      }
    }
  }

  function startDrain(runtime) {
    const task = drain(runtime).finally(() => {
      if (queue.activeDrain === task) queue.activeDrain = null;
      if (queue.pending.length > 0 && !queue.activeDrain) startDrain(getRuntimeOr(runtime));
    });
    queue.activeDrain = task;
  }

  function getRuntimeOr(fallback) {
    try {
      return getRuntime();
    } catch (_error) {
      return fallback;
    }
  }

  function enqueue(runtime, path, frameIndex) {
    return new Promise((resolve, reject) => {
      const existing = findRequest(path, frameIndex);
      if (existing) {
        existing.waiters.push({ resolve, reject });
        return;
      }
      queue.pending.push({ path, frameIndex, waiters: [{ resolve, reject }] });
      if (!queue.activeDrain) startDrain(runtime);
    });
  }

  async function decodeFrameWithPixels(path, frameIndex = 0) {
    const runtime = getRuntime();
    const reply = await enqueue(runtime, path, frameIndex);
    try {
      return buildDecodedFrame(reply);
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
    getRuntime,
    decodeFrameWithPixels,
    decodeFrame,
    takeDecodedFrame,
  };
  app.desktopDecode = DesktopDecode;
})(typeof window !== 'undefined' ? window : globalThis);
