// Header probes in batches for the library scan (app.headerBatch): the backend's batch reply read
// into one record per file, and a small pool of header workers that parse a batch off the page's
// thread with the page's own header parse. Where workers cannot run, the same parse runs here in
// slices that give the page its turn.
(function (global) {
  'use strict';
  const app = (global.KorvaleApp = global.KorvaleApp || {});

  const WORKER_PATH = 'js/app/header-worker.js';
  const MAX_WORKERS = 4;
  const MAIN_THREAD_SLICE_MS = 8;
  const STATUS_READ = 0;

  const delay = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  const now = () => (typeof performance !== 'undefined' && performance.now ? performance.now() : Date.now());

  // The reply of "read_scan_headers": u32 count, then per file u8 status, u32 probe length, u32
  // kept length and the kept bytes (little-endian). Offsets are into `bytes.buffer`. A reply that
  // does not hold exactly `expected` records is refused.
  function decodeReply(bytes, expected) {
    if (!(bytes instanceof Uint8Array)) throw new Error('read_scan_headers returned no bytes');
    const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
    const fail = () => {
      throw new Error('read_scan_headers returned a malformed reply');
    };
    if (bytes.byteLength < 4) fail();
    const count = view.getUint32(0, true);
    if (count !== expected) fail();
    const records = [];
    let at = 4;
    for (let i = 0; i < count; i += 1) {
      if (at + 9 > bytes.byteLength) fail();
      const status = view.getUint8(at);
      const probeLength = view.getUint32(at + 1, true);
      const length = view.getUint32(at + 5, true);
      at += 9;
      if (length > bytes.byteLength - at || length > probeLength) fail();
      records.push({ status, probeLength, offset: bytes.byteOffset + at, length });
      at += length;
    }
    if (at !== bytes.byteLength) fail();
    return records;
  }

  function workerUrl() {
    try {
      return new URL(WORKER_PATH, global.location.href).href;
    } catch (_error) {
      return WORKER_PATH;
    }
  }

  function workerCount() {
    const cores = global.navigator && Number(global.navigator.hardwareConcurrency);
    return Math.max(1, Math.min(MAX_WORKERS, (Number.isFinite(cores) && cores > 1 ? cores : 2) - 1));
  }

  // Parses batches: `parse(buffer, files)` with `files` [{offset, length, fileSize}] into `buffer`
  // (an ArrayBuffer) resolves with one {metaJson, error, pixelDataOffset} per
  // file: the metadata as the scan index stores it (it crosses from a worker cheaper as text than
  // as an object), or null, and `error` a message text or null. `close()` ends the workers.
  // Workers start once more than `workersAfter` files were asked for (at the first batch when 0);
  // until one has loaded its scripts, batches are parsed here, so a small scan never waits for a
  // worker to start, nor starts workers for a few files. A worker that fails to start or breaks turns
  // the pool to the page's thread for good. `ready()` resolves once a worker can take a batch (or
  // none ever will); `stats` counts the files parsed in workers and here.
  function createParsePool({ useWorkers = true, workersAfter = 0 } = {}) {
    const dicom = app.dicom;
    let asked = 0;
    let workers = null;
    let broken = !useWorkers || typeof global.Worker !== 'function';
    let nextId = 1;
    const pending = new Map();
    const stats = { inWorkers: 0, here: 0 };
    let announceReady = null;
    const readyOnce = new Promise((resolve) => { announceReady = resolve; });

    function breakPool(reason) {
      broken = true;
      announceReady();
      const waiting = Array.from(pending.values());
      pending.clear();
      for (const request of waiting) request.retry(reason);
      if (workers) for (const slot of workers) slot.worker.terminate();
      workers = [];
    }

    function startWorkers() {
      workers = [];
      const url = workerUrl();
      try {
        for (let i = 0; i < workerCount(); i += 1) {
          const slot = { worker: new global.Worker(url), busy: 0, ready: false };
          slot.worker.onmessage = (event) => {
            const { id, results, failure, ready } = event.data || {};
            if (ready) {
              slot.ready = true;
              announceReady();
              return;
            }
            const request = pending.get(id);
            if (!request) return;
            pending.delete(id);
            slot.busy -= 1;
            if (failure || !Array.isArray(results)) request.retry(failure || 'no results');
            else request.resolve(results);
          };
          slot.worker.onerror = (event) => {
            if (event && typeof event.preventDefault === 'function') event.preventDefault();
            breakPool((event && event.message) || 'the header worker failed');
          };
          workers.push(slot);
        }
      } catch (error) {
        breakPool(error && error.message);
      }
    }

    async function parseHere(buffer, files) {
      stats.here += files.length;
      const results = [];
      let sliceStart = now();
      for (const file of files) {
        const parsed = dicom.parseHeaderBytesDetailed(new Uint8Array(buffer, file.offset, file.length), { fileSize: file.fileSize });
        results.push({
          metaJson: parsed.meta ? JSON.stringify(parsed.meta) : null,
          error: parsed.error ? String(parsed.error.message || parsed.error) : null,
          pixelDataOffset: parsed.pixelDataOffset,
        });
        if (now() - sliceStart >= MAIN_THREAD_SLICE_MS) {
          await delay(0);
          sliceStart = now();
        }
      }
      return results;
    }

    function parse(buffer, files) {
      asked += files.length;
      if (!broken && !workers && asked > workersAfter) startWorkers();
      const ready = broken || !workers ? [] : workers.filter((w) => w.ready);
      if (ready.length === 0) return parseHere(buffer, files);
      // The worker gets a copy of the buffer; the page keeps its own for a parse here should the
      // worker fail.
      const slot = ready.reduce((best, w) => (w.busy < best.busy ? w : best), ready[0]);
      stats.inWorkers += files.length;
      const id = nextId;
      nextId += 1;
      return new Promise((resolve) => {
        pending.set(id, { resolve, retry: () => resolve(parseHere(buffer, files)) });
        slot.busy += 1;
        try {
          slot.worker.postMessage({ id, buffer, files });
        } catch (error) {
          pending.delete(id);
          slot.busy -= 1;
          breakPool(error && error.message);
          resolve(parseHere(buffer, files));
        }
      });
    }

    function close() {
      if (workers) for (const slot of workers) slot.worker.terminate();
      workers = null;
      broken = true;
      announceReady();
      for (const request of pending.values()) request.retry('closed');
      pending.clear();
    }

    function ready() {
      if (!broken && !workers) startWorkers();
      return readyOnce;
    }

    return { parse, close, ready, stats };
  }

  app.headerBatch = { decodeReply, createParsePool, STATUS_READ };
})(typeof window !== 'undefined' ? window : globalThis);
