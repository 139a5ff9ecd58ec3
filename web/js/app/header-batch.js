// Header probes in batches for the library scan (app.headerBatch): the backend's batch reply read
// into one record per file, and a small pool of header workers that parse a batch off the page's
// thread with the page's own header parse. Where workers cannot run, the same parse runs here in
// slices that give the page its turn.
(function (global) {
  'use strict';
  const app = (global.KorvaleApp = global.KorvaleApp || {});
  app.utils.needs('headerBatch', 'sources', ['pageTurns']);

  // The header worker with the scripts it needs, joined into one at build time: a starting worker
  // makes one request where it made four (js/app/header-worker.js is its source).
  const WORKER_PATH = 'js/app/header-worker-bundle.js';
  // A scan's pool uses one worker: with the header walk in one loop a warm worker parses a header
  // in a few tens of microseconds, faster than the page takes the files in, while each worker pays
  // its own warm-up (the engine compiles the parse per worker), in processor time of the web
  // process. An import's pool uses two: there a batch waits for its settle (the parse and the copy
  // call's body) before it is copied, and one worker took as long as the copying itself (10,000
  // files: 45 us a file in the worker; the import 570-630 ms with two against 600-670 with one).
  const SCAN_WORKERS = 1;
  const IMPORT_WORKERS = 2;
  // How long the page's header workers are kept once no pool uses them.
  const WORKER_IDLE_MS = 30000;
  // Batches wait this long at most for a starting worker before they are parsed here: parsing them
  // on the page meanwhile would warm the parse up a second time, on the page's own thread.
  const WORKER_START_WAIT_MS = 2000;
  // A pool asked for no more files than this parses them here: for two batches, starting the
  // worker (it loads its scripts and warms its parse up anew) costs more than it saves.
  const WORKERS_AFTER_FILES = 256;
  const MAIN_THREAD_SLICE_MS = 8;
  const STATUS_READ = 0;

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

  // The page's header workers, shared by the pools one after another (a scan, then an import, then
  // the next scan): a worker that has compiled the parse is worth keeping, so they stay after the
  // last pool closes until none has been open for a while. Requests are known by an id of the page.
  const shared = { slots: null, users: 0, idleTimer: null, pending: new Map(), nextId: 1, readyListeners: new Set() };

  function endSharedWorkers() {
    const slots = shared.slots || [];
    shared.slots = null;
    for (const slot of slots) slot.worker.terminate();
    const waiting = Array.from(shared.pending.values());
    shared.pending.clear();
    return waiting;
  }

  // Starts workers until the page has `count`: the slots of the page's workers are one list, which
  // a pool that asks for more workers grows, so every pool holding the list sees the new ones.
  function startSharedWorkers(count) {
    const slots = shared.slots || [];
    shared.slots = slots;
    const url = workerUrl();
    while (slots.length < count) {
      const slot = { worker: new global.Worker(url), busy: 0, ready: false };
      slot.worker.onmessage = (event) => {
        const { id, results, failure, ready } = event.data || {};
        if (ready) {
          slot.ready = true;
          for (const listener of Array.from(shared.readyListeners)) listener();
          return;
        }
        const request = shared.pending.get(id);
        if (!request) return;
        shared.pending.delete(id);
        slot.busy -= 1;
        if (failure || !results || typeof results !== 'object') request.retry(failure || 'no results');
        else request.resolve(results);
      };
      // A worker that breaks ends them all: every waiting batch is parsed by its own pool on the
      // page, and those pools use no worker again.
      slot.worker.onerror = (event) => {
        if (event && typeof event.preventDefault === 'function') event.preventDefault();
        if (shared.slots !== slots) return;
        const reason = (event && event.message) || 'the header worker failed';
        for (const request of endSharedWorkers()) request.fail(reason);
      };
      slots.push(slot);
    }
    return slots;
  }

  // The page's workers for one more user, `count` of them at least. When they cannot be started,
  // the user is not counted, the page's workers are ended, and the failure is thrown.
  function acquireWorkers(count) {
    if (shared.idleTimer !== null) {
      clearTimeout(shared.idleTimer);
      shared.idleTimer = null;
    }
    shared.users += 1;
    try {
      return shared.slots && shared.slots.length >= count ? shared.slots : startSharedWorkers(count);
    } catch (error) {
      shared.users -= 1;
      endSharedWorkers();
      throw error;
    }
  }

  function releaseWorkers(idleMs) {
    shared.users -= 1;
    if (shared.users > 0 || !shared.slots) return;
    shared.idleTimer = setTimeout(() => {
      shared.idleTimer = null;
      if (shared.users === 0) endSharedWorkers();
    }, idleMs);
    // A test run in node does not wait for it.
    if (shared.idleTimer && typeof shared.idleTimer.unref === 'function') shared.idleTimer.unref();
  }

  // Starts the page's header workers ahead of a pool that will want them, and lets them go as any
  // pool does: a pool made meanwhile takes them as they are, and they end once none has used them
  // for `idleMs`. `workerCount` is what the pool to come will ask for.
  function warmUp({ idleMs = WORKER_IDLE_MS, workerCount = SCAN_WORKERS } = {}) {
    if (typeof global.Worker !== 'function') return;
    try {
      acquireWorkers(workerCount);
    } catch (_error) {
      return;
    }
    releaseWorkers(idleMs);
  }

  // Parses batches: `parse(buffer, files)` with `files` [{offset, length, fileSize}] into `buffer`
  // (an ArrayBuffer) resolves with one {metaJson, error, pixelDataOffset} per
  // file: the metadata as the scan index stores it (it crosses from a worker cheaper as text than
  // as an object), or null, and `error` a message text or null. `close()` lets the workers go: they
  // are ended once no pool has used them for `idleMs`.
  // A pool takes the page's workers once more than `workersAfter` files were asked for (at the
  // first batch when 0), at once when they are already running, so a small scan never starts a
  // worker for a few files. Once taken, batches wait for a worker to load its scripts (for
  // `WORKER_START_WAIT_MS` at most) rather than being parsed here. A worker that fails to start or
  // breaks turns the pool to the page's thread for good. `ready()` resolves once a worker can take
  // a batch (or none ever will); `stats` counts the files parsed in workers and here. The pool
  // starts `workerCount` workers where the page has fewer, and uses every worker the page has.
  function createParsePool({
    useWorkers = true, workersAfter = WORKERS_AFTER_FILES, idleMs = WORKER_IDLE_MS, startWaitMs = WORKER_START_WAIT_MS,
    workerCount = SCAN_WORKERS,
  } = {}) {
    const dicom = app.dicom;
    let asked = 0;
    let workers = null;
    let broken = !useWorkers || typeof global.Worker !== 'function';
    let closed = false;
    const mine = new Set();
    const stats = { inWorkers: 0, here: 0 };
    let announceReady = null;
    const readyOnce = new Promise((resolve) => { announceReady = resolve; });
    const onReady = () => announceReady();
    const letGo = () => {
      if (!workers) return;
      workers = null;
      shared.readyListeners.delete(onReady);
      releaseWorkers(idleMs);
    };

    function breakPool() {
      broken = true;
      letGo();
      announceReady();
    }

    function takeWorkers() {
      try {
        workers = acquireWorkers(workerCount);
      } catch (_error) {
        // No worker is used by this pool.
        workers = null;
        breakPool();
        return;
      }
      shared.readyListeners.add(onReady);
      if (workers.some((slot) => slot.ready)) announceReady();
    }

    // A slice ends with the page's turn as a posted task: a zero-delay timer set from a timer waits
    // at least 4 ms, half as long again as a slice.
    const turns = app.sources.pageTurns(0);
    const giveTurn = () => turns.pause();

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
          await giveTurn();
          sliceStart = now();
        }
      }
      return results;
    }

    // Until a worker has loaded, or the pool has given up on them.
    let startWait = null;
    function waitForStart() {
      if (!startWait) {
        startWait = new Promise((resolve) => {
          const timer = setTimeout(resolve, startWaitMs);
          readyOnce.then(() => {
            clearTimeout(timer);
            resolve();
          });
        });
      }
      return startWait;
    }

    // An import's batch settled here as a header worker settles it (app.importPipeline).
    async function settleImportHere(buffer, options) {
      stats.here += options.count;
      return app.importPipeline.settleImportBatch(buffer, options);
    }

    // `settleImport(buffer, options)`: a batch of "read_import_headers" (`options.count` files)
    // settled by app.importPipeline.settleImportBatch, in a worker as `parse` parses, or here.
    function settleImport(buffer, options) {
      return dispatch(options.count, (slot, id) => slot.worker.postMessage({ id, kind: 'import', buffer, options }),
        () => settleImportHere(buffer, options));
    }

    function parse(buffer, files) {
      return dispatch(files.length, (slot, id) => slot.worker.postMessage({ id, buffer, files }),
        () => parseHere(buffer, files));
    }

    // Sends one batch of `count` files to a ready worker with `post(slot, id)`, or runs `here()`
    // when no worker can take it (none started, or one broke meanwhile).
    async function dispatch(count, post, here) {
      asked += count;
      if (!broken && !workers && (asked > workersAfter || shared.slots)) takeWorkers();
      // Workers that were ended under this pool (one broke) are not taken again.
      if (workers && shared.slots !== workers) breakPool();
      if (!broken && workers && !workers.some((w) => w.ready)) {
        await waitForStart();
        if (workers && shared.slots !== workers) breakPool();
      }
      const ready = broken || !workers ? [] : workers.filter((w) => w.ready);
      if (ready.length === 0) return here();
      // The worker gets a copy of the buffer; the page keeps its own for a parse here should the
      // worker fail.
      const slot = ready.reduce((best, w) => (w.busy < best.busy ? w : best), ready[0]);
      stats.inWorkers += count;
      const id = shared.nextId;
      shared.nextId += 1;
      return new Promise((resolve) => {
        const settle = (value) => {
          mine.delete(id);
          resolve(value);
        };
        const request = {
          resolve: settle,
          retry: () => settle(here()),
          fail: () => {
            breakPool();
            settle(here());
          },
        };
        shared.pending.set(id, request);
        mine.add(id);
        slot.busy += 1;
        try {
          post(slot, id);
        } catch (_error) {
          shared.pending.delete(id);
          slot.busy -= 1;
          breakPool();
          settle(here());
        }
      });
    }

    // Batches still out are parsed here; the workers carry on with whatever they were given.
    function close() {
      if (closed) return;
      closed = true;
      for (const id of Array.from(mine)) {
        const request = shared.pending.get(id);
        shared.pending.delete(id);
        if (request) request.retry('closed');
      }
      broken = true;
      letGo();
      announceReady();
    }

    function ready() {
      if (!broken && !workers) takeWorkers();
      return readyOnce;
    }

    return { parse, settleImport, close, ready, stats };
  }

  app.headerBatch = { decodeReply, createParsePool, warmUp, STATUS_READ, WORKERS_AFTER_FILES, IMPORT_WORKERS };
})(typeof window !== 'undefined' ? window : globalThis);
