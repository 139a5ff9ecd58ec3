'use strict';
// The library scan's first probes in batches: the rows and studies are those of probing one file
// at a time; a cut the parse does not confirm, a probe that needs more, a refused file and a failed
// batch fall back to the per-file read; a backend without batches is read one file at a time;
// batches keep the queue bound.
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadScanPage, createDesktop, createNotes, dicomImage, tick, deferred, endHeaderWorkers } = require('./helpers/scan_desktop.js');
const { until } = require('./helpers/turns.js');

const page = loadScanPage();
const { app } = page;

function fresh(options = {}) {
  const desktop = createDesktop({ batchHeaders: true, ...options });
  const notes = createNotes();
  desktop.manifest.mode = 'list-files';
  globalThis.__RUNTIME__ = desktop.runtime;
  globalThis.NotesAPI = notes.api;
  page.warnings.length = 0;
  return { desktop, notes };
}

function scan(roots, options = {}) {
  const reports = [];
  const promise = app.libraryScan.loadStudiesFromDesktopPaths(roots, { ...options, onProgress: (r) => reports.push(r), captureTiming: true });
  return { promise, reports };
}

const last = (list) => list[list.length - 1];
const singleProbes = (desktop) => desktop.calls.filter((c) => c.command === 'read_scan_header').map((c) => `${c.args.path}:${c.args.maxBytes}`);
const batchedPaths = (desktop) => desktop.calls.filter((c) => c.command === 'read_scan_headers').map((c) => c.args.paths);
const rowsOf = (notes) => [...notes.rows.values()].map(({ updated_at: _u, ...row }) => row).sort((a, b) => (a.path < b.path ? -1 : 1));
// The study model as the library shows it, slices in their final order.
const modelOf = (studies) => [...studies.entries()].map(([uid, study]) => ({
  uid,
  fields: Object.fromEntries(Object.entries(study).filter(([k]) => !['series', 'comments', 'reports'].includes(k))),
  series: [...study.series.entries()].map(([key, series]) => ({ key, slices: series.slices.map((s) => JSON.stringify(s)) })),
}));

// Where the element before Pixel Data ends: a cut there leaves a prefix that parses cleanly to its
// end, without Pixel Data.
function boundaryBeforePixelData(bytes) {
  const dataSet = globalThis.dicomParser.parseDicom(bytes, { untilTag: 'x7fe00010' });
  let end = 0;
  for (const [tag, element] of Object.entries(dataSet.elements)) {
    if (tag !== 'x7fe00010') end = Math.max(end, element.dataOffset + element.length);
  }
  return end;
}

function library(desktop) {
  desktop.put('/lib/s1/a.dcm', dicomImage({ sop: '1.1' }));
  desktop.put('/lib/s1/b.dcm', dicomImage({ sop: '1.2', description: 'COR' }));
  desktop.put('/lib/s2/c.dcm', dicomImage({ study: '2.1', series: '2.1.1', sop: '2.1.1.1', rows: 3, cols: 5 }));
  desktop.put('/lib/s2/long.dcm', dicomImage({ study: '2.1', series: '2.1.1', sop: '2.1.1.2', pad: 70000 }));
  desktop.put('/lib/s2/report.dcm', dicomImage({ sop: '9.9', pixels: false, pad: 100000 }));
  desktop.put('/lib/readme.bin', new Uint8Array(3000).fill(7));
  desktop.put('/lib/noise.bin', new Uint8Array(300000).fill(7));
  desktop.put('/lib/empty.dcm', new Uint8Array(0));
}

test('batched probes give the rows, studies and counts of probing each file; only what a batch cannot settle is read alone', async () => {
  const single = fresh({ batchHeaders: false });
  library(single.desktop);
  const oneRun = scan('/lib', { headerBatch: false });
  const one = await oneRun.promise;
  const oneRows = rowsOf(single.notes);

  const { desktop, notes } = fresh();
  library(desktop);
  const run = scan('/lib');
  const batched = await run.promise;
  assert.deepEqual(rowsOf(notes), oneRows);
  assert.deepEqual(modelOf(batched), modelOf(one));
  assert.equal(oneRows.length, 8);
  assert.equal(oneRows.filter((r) => r.renderable).length, 4);
  // One batch for the whole listing; the header past 64 KiB and the object without Pixel Data are
  // probed alone from the first probe on, and the empty file read whole, as before.
  assert.deepEqual(batchedPaths(desktop).map((p) => p.sort()), [['/lib/empty.dcm', '/lib/noise.bin', '/lib/readme.bin', '/lib/s1/a.dcm',
    '/lib/s1/b.dcm', '/lib/s2/c.dcm', '/lib/s2/long.dcm', '/lib/s2/report.dcm']]);
  assert.deepEqual(singleProbes(desktop).sort(), ['/lib/empty.dcm:65536', '/lib/s2/long.dcm:262144', '/lib/s2/long.dcm:65536',
    '/lib/s2/report.dcm:262144', '/lib/s2/report.dcm:65536']);
  assert.deepEqual(desktop.calls.filter((c) => c.command === 'fs.readFile').map((c) => c.args.path), ['/lib/empty.dcm']);
  const counts = (r) => ({ d: r.discovered, p: r.processed, v: r.valid, reads: r.headerReadCount, hits: r.headerHitCount,
    short: r.headerShortCount, rejected: r.headerRejectedCount, fallback: r.headerFallbackCount });
  assert.deepEqual(counts(last(run.reports)), counts(last(oneRun.reports)));
  assert.deepEqual(counts(last(run.reports)), { d: 8, p: 8, v: 4, reads: 9, hits: 5, short: 1, rejected: 1, fallback: 0 });
  assert.equal(page.warnings.length, 0, page.warnings.join('\n'));
});

test('a cut that the parse does not confirm, a refused probe and a failed batch are read file by file', async () => {
  const { desktop, notes } = fresh();
  const bytes = dicomImage({ sop: '1.1' });
  desktop.put('/lib/wrong-cut.dcm', bytes);
  desktop.put('/lib/refused.dcm', dicomImage({ sop: '1.2' }));
  desktop.put('/lib/fine.dcm', dicomImage({ sop: '1.3' }));
  desktop.cuts.set('/lib/wrong-cut.dcm', boundaryBeforePixelData(bytes));
  let refuse = true;
  desktop.fail.read_scan_header = (p) => refuse && p === '/lib/refused.dcm';
  const studies = await scan('/lib').promise;
  assert.deepEqual(singleProbes(desktop).sort(), ['/lib/refused.dcm:65536', '/lib/wrong-cut.dcm:65536']);
  assert.equal(studies.get('1.2.840.1').imageCount, 3, 'the refused file is read whole, its probe refused');
  assert.deepEqual(desktop.calls.filter((c) => c.command === 'fs.readFile').map((c) => c.args.path), ['/lib/refused.dcm']);
  assert.equal(notes.rows.get('/lib/wrong-cut.dcm').renderable, 1);
  assert.equal(JSON.parse(notes.rows.get('/lib/wrong-cut.dcm').meta_json).sopInstanceUid, '1.1');

  // A batch call that fails after batches have answered: its files are read one at a time.
  const second = fresh();
  for (let i = 0; i < 300; i += 1) second.desktop.put(`/lib/f${String(i).padStart(3, '0')}.dcm`, dicomImage({ sop: `5.${i}` }));
  let calls = 0;
  second.desktop.fail.read_scan_headers = () => { calls += 1; return calls === 2; };
  refuse = false;
  const many = await scan('/lib').promise;
  assert.equal(many.get('1.2.840.1').imageCount, 300);
  assert.equal(second.notes.rows.size, 300);
  assert.equal(second.desktop.count('read_scan_header'), 128);
  assert.deepEqual(page.warnings.filter((w) => w.startsWith('Desktop batch header read failed; reading its files one at a time:')).length, 1);
});

test('a backend without batch reads is asked once per scan, then every file is probed alone', async () => {
  const { desktop, notes } = fresh({ batchHeaders: false });
  for (let i = 0; i < 300; i += 1) desktop.put(`/lib/f${String(i).padStart(3, '0')}.dcm`, dicomImage({ sop: `6.${i}` }));
  const studies = await scan('/lib').promise;
  assert.equal(studies.get('1.2.840.1').imageCount, 300);
  assert.equal(notes.rows.size, 300);
  assert.equal(desktop.count('read_scan_header'), 300);
  assert.ok(desktop.count('read_scan_headers') >= 1 && desktop.count('read_scan_headers') <= 4, `${desktop.count('read_scan_headers')} batch calls`);
  assert.equal(page.warnings.filter((w) => w.startsWith('Desktop batch header reads unavailable, reading headers one file at a time:')).length, 1);
});

test('batches keep the queue bound: four batches out, 512 queued, and the producer waits', async () => {
  const { desktop, notes } = fresh();
  for (let i = 0; i < 1200; i += 1) desktop.put(`/lib/f${String(i).padStart(4, '0')}.dcm`, dicomImage({ sop: `7.${i}` }));
  desktop.manifest.mode = 'refuse';
  desktop.gate('read_scan_headers');
  const run = scan('/lib');
  for (let i = 0; i < 50; i += 1) await tick();
  // The walk takes each file's status just before queuing it.
  assert.equal(desktop.count('fs.stat'), 4 * 128 + 512);
  assert.deepEqual(batchedPaths(desktop).map((p) => p.length), [128, 128, 128, 128]);
  desktop.openGate('read_scan_headers');
  const studies = await run.promise;
  assert.equal(studies.get('1.2.840.1').imageCount, 1200);
  assert.deepEqual(notes.saves, [1000, 200]);
  assert.ok(batchedPaths(desktop).every((p) => p.length <= 128));
  // Files reach the study map in listing order, batch after batch.
  const order = [...notes.rows.keys()];
  assert.deepEqual(order, [...order].sort());
});

// A stand-in for the header worker: it says it is ready a turn after it is made (unless told to
// stay silent), and answers a batch as the header worker does, a turn later; or fails as a worker
// whose script broke. With `holdFirst` the first batch's answer waits for `made.releaseHeld()`.
function fakeWorkers({ silent = false, holdFirst = false } = {}) {
  const made = [];
  let held = holdFirst ? [] : null;
  made.releaseHeld = () => {
    const answers = held || [];
    held = null;
    for (const answer of answers) answer();
  };
  class FakeWorker {
    constructor(url) {
      this.url = url;
      this.terminated = false;
      this.saidReady = false;
      this.received = 0;
      made.push(this);
      if (!silent) {
        setTimeout(() => {
          this.saidReady = true;
          this.onmessage({ data: { ready: true } });
        }, 0);
      }
    }
    postMessage(data) {
      this.received += 1;
      if (held && held.length === 0) {
        held.push(() => this.answer(data));
        return;
      }
      this.answer(data);
    }
    answer(data) {
      setTimeout(() => {
        if (this.breakNext) {
          this.onerror({ message: 'the worker stopped', preventDefault() {} });
          return;
        }
        const results = data.files.map((f) => {
          const parsed = app.dicom.parseHeaderBytesDetailed(new Uint8Array(data.buffer, f.offset, f.length), { fileSize: f.fileSize });
          return { metaJson: parsed.meta ? JSON.stringify(parsed.meta) : null, error: null, pixelDataOffset: parsed.pixelDataOffset };
        });
        this.onmessage({ data: { id: data.id, results } });
      }, 0);
    }
    terminate() {
      this.terminated = true;
    }
  }
  globalThis.Worker = FakeWorker;
  return made;
}

test('the parse pool parses a few files here; past its threshold it waits for its one worker, and parses here for good once the worker breaks; the worker outlives its pool', async () => {
  let made = fakeWorkers();
  try {
    await endHeaderWorkers(app);
    made.length = 0;
    const image = dicomImage({ sop: '8.1' });
    const noise = new Uint8Array(500).fill(3);
    const buffer = new Uint8Array(image.length + noise.length);
    buffer.set(image, 0);
    buffer.set(noise, image.length);
    const files = [{ offset: 0, length: image.length, fileSize: image.length }, { offset: image.length, length: 500, fileSize: 500 }];

    // Up to the threshold, here, and no worker is started.
    const few = app.headerBatch.createParsePool({ workersAfter: 3 });
    const here = await few.parse(buffer.buffer, files);
    assert.equal(JSON.parse(here[0].metaJson).sopInstanceUid, '8.1');
    assert.equal(here[1].metaJson, null);
    assert.match(here[1].error, /DICM/);
    assert.deepEqual(few.stats, { inWorkers: 0, here: 2 });
    assert.equal(made.length, 0, 'no worker for the first two files');
    // Past it, one worker starts, and the batch waits for it instead of being parsed here.
    const past = await few.parse(buffer.buffer, files);
    assert.equal(made.length, 1, 'one worker');
    assert.deepEqual(few.stats, { inWorkers: 2, here: 2 }, 'the batch waited for the starting worker');
    assert.deepEqual(past.map((r) => r.metaJson), here.map((r) => r.metaJson));
    made[0].breakNext = true;
    const afterBreak = await few.parse(buffer.buffer, files);
    assert.deepEqual(afterBreak.map((r) => r.metaJson), here.map((r) => r.metaJson), 'the broken worker\'s batch is parsed here');
    assert.equal(made[0].terminated, true);
    await few.parse(buffer.buffer, files);
    assert.deepEqual(few.stats, { inWorkers: 4, here: 6 });
    assert.equal(made.length, 1, 'no worker is started again');
    few.close();

    // The worker outlives its pool: the next pool takes it at its first batch, whatever its
    // threshold, and it ends once no pool has used it for the pool's idle time.
    const first = app.headerBatch.createParsePool({ workersAfter: 0 });
    await first.parse(buffer.buffer, files);
    assert.equal(made.length, 2);
    first.close();
    const next = app.headerBatch.createParsePool({ workersAfter: 1000, idleMs: 5 });
    const reused = await next.parse(buffer.buffer, files);
    assert.deepEqual(reused.map((r) => r.metaJson), here.map((r) => r.metaJson));
    assert.deepEqual(next.stats, { inWorkers: 2, here: 0 });
    assert.equal(made.length, 2, 'no worker is started for the next pool');
    next.close();
    assert.equal(made[1].terminated, false);
    await until(() => made[1].terminated, 'the idle worker to be ended');

    // A worker that never says it is ready is waited for its start time, then the batch is
    // parsed here. The wait's timer is held here and let go by the test, not by the clock.
    made = fakeWorkers({ silent: true });
    const waiting = app.headerBatch.createParsePool({ workersAfter: 0, startWaitMs: 40 });
    const realSetTimeout = globalThis.setTimeout;
    const startWaits = [];
    globalThis.setTimeout = (fn, ms, ...rest) => {
      if (ms !== 40) return realSetTimeout(fn, ms, ...rest);
      startWaits.push(fn);
      return {};
    };
    let late = null;
    let parsing = null;
    try {
      parsing = waiting.parse(buffer.buffer, files).then((results) => { late = results; });
      await until(() => startWaits.length === 1, 'the wait for the worker to start');
    } finally {
      globalThis.setTimeout = realSetTimeout;
    }
    await tick();
    assert.equal(late, null, 'the batch waits for the worker while its start time runs');
    startWaits[0]();
    await parsing;
    assert.deepEqual(late.map((r) => r.metaJson), here.map((r) => r.metaJson));
    assert.deepEqual(waiting.stats, { inWorkers: 0, here: 2 });
    waiting.close();
  } finally {
    await endHeaderWorkers(app);
    delete globalThis.Worker;
  }
});

// An import's pool asks for two workers, a scan's for one; the page's workers are one list, which
// the pool asking for more grows, and every pool uses all that the page has.
test('a pool starts the workers it asks for where the page has fewer, shares its batches among them, and uses every worker the page has', async () => {
  const made = fakeWorkers();
  try {
    await endHeaderWorkers(app);
    made.length = 0;
    const image = dicomImage({ sop: '8.3' });
    const files = [{ offset: 0, length: image.length, fileSize: image.length }];
    const parseAll = async (pool, count) => {
      const answers = await Promise.all(Array.from({ length: count }, () => pool.parse(image.buffer, files)));
      for (const answer of answers) assert.equal(JSON.parse(answer[0].metaJson).sopInstanceUid, '8.3');
    };

    const pair = app.headerBatch.createParsePool({ workersAfter: 0, idleMs: 5, workerCount: 2 });
    await pair.ready();
    assert.equal(made.length, 2, 'two workers for a pool that asks for two');
    await until(() => made.every((w) => w.saidReady), 'both workers to be ready');
    await parseAll(pair, 4);
    assert.deepEqual(made.map((w) => w.received), [2, 2], 'batches out at once go to the least busy worker');
    assert.deepEqual(pair.stats, { inWorkers: 4, here: 0 });
    pair.close();
    // A scan's pool takes both as they are.
    const scan = app.headerBatch.createParsePool({ workersAfter: 0, idleMs: 5 });
    await parseAll(scan, 2);
    assert.equal(made.length, 2, 'no worker is started for a pool that asks for fewer');
    assert.deepEqual(made.map((w) => w.received), [3, 3]);
    scan.close();
    await until(() => made.every((w) => w.terminated), 'the idle workers to be ended');

    // Alone, a scan's pool starts one; a pool asking for two beside it adds one, which the scan's
    // pool then uses too.
    made.length = 0;
    const alone = app.headerBatch.createParsePool({ workersAfter: 0, idleMs: 5 });
    await parseAll(alone, 1);
    assert.equal(made.length, 1, 'one worker for a scan');
    const more = app.headerBatch.createParsePool({ workersAfter: 0, idleMs: 5, workerCount: 2 });
    await parseAll(more, 1);
    assert.equal(made.length, 2, 'the page\'s workers grown to two');
    await until(() => made[1].saidReady, 'the added worker to be ready');
    await parseAll(alone, 2);
    assert.deepEqual(made.map((w) => w.received), [3, 1]);
    alone.close();
    more.close();
    assert.ok(made.every((w) => !w.terminated), 'the workers outlive their pools');
  } finally {
    await endHeaderWorkers(app);
    delete globalThis.Worker;
  }
});

test('a header worker that cannot be made leaves the batch to the page and counts no user: the next worker still ends once idle', async () => {
  const image = dicomImage({ sop: '8.2' });
  const files = [{ offset: 0, length: image.length, fileSize: image.length }];
  try {
    await endHeaderWorkers(app);
    globalThis.Worker = class {
      constructor() {
        throw new Error('workers are not allowed here');
      }
    };
    app.headerBatch.warmUp({ idleMs: 5 });
    const refused = app.headerBatch.createParsePool({ workersAfter: 0, idleMs: 5 });
    const here = await refused.parse(image.buffer, files);
    assert.equal(JSON.parse(here[0].metaJson).sopInstanceUid, '8.2');
    assert.deepEqual(refused.stats, { inWorkers: 0, here: 1 });
    refused.close();

    const made = fakeWorkers();
    const pool = app.headerBatch.createParsePool({ workersAfter: 0, idleMs: 5 });
    await pool.parse(image.buffer, files);
    assert.deepEqual(pool.stats, { inWorkers: 1, here: 0 });
    pool.close();
    await until(() => made[0].terminated, 'the idle worker to be ended');
    assert.equal(made.length, 1);
  } finally {
    await endHeaderWorkers(app);
    delete globalThis.Worker;
  }
});

test('a first scan of more files than the threshold starts the header worker before any batch has answered; a scan of fewer parses here', async () => {
  const made = fakeWorkers();
  const put = (desktop, from, to) => {
    for (let i = from; i < to; i += 1) desktop.put(`/lib/f${String(i).padStart(4, '0')}.dcm`, dicomImage({ sop: `6.${i}` }));
  };
  const threshold = app.headerBatch.WORKERS_AFTER_FILES;
  try {
    // A first scan: every listed file is a first read.
    for (const [files, workers] of [[threshold, 0], [threshold + 1, 1]]) {
      await endHeaderWorkers(app);
      made.length = 0;
      const { desktop } = fresh({ batchHeaders: true });
      desktop.manifest.mode = 'packed';
      put(desktop, 0, files);
      desktop.gate('read_scan_headers');
      const run = scan('/lib');
      for (let i = 0; i < 50; i += 1) await tick();
      assert.equal(made.length, workers, `${files} files: workers started while the reads are held`);
      desktop.openGate('read_scan_headers');
      const studies = await run.promise;
      assert.equal(studies.get('1.2.840.1').imageCount, files);
      assert.equal(made.length, workers, `${files} files`);
    }
    // With an index, the worker starts once more new files than the threshold were queued.
    for (const [added, workers] of [[threshold, 0], [threshold + 1, 1]]) {
      await endHeaderWorkers(app);
      made.length = 0;
      const { desktop } = fresh({ batchHeaders: true });
      desktop.manifest.mode = 'packed';
      put(desktop, 0, 10);
      await scan('/lib').promise;
      put(desktop, 10, 10 + added);
      made.length = 0;
      await scan('/lib').promise;
      assert.equal(made.length, workers, `${added} new files`);
    }
  } finally {
    await endHeaderWorkers(app);
    delete globalThis.Worker;
  }
});

test('a first scan starts the header worker on the listing\'s count, before its paths are decoded, only for more files than the threshold under the page\'s own roots with the index read and empty', async () => {
  const made = fakeWorkers();
  const threshold = app.headerBatch.WORKERS_AFTER_FILES;
  const pathOf = (i) => `/lib/f${String(i).padStart(4, '0')}.dcm`;
  const put = (desktop, from, to) => {
    for (let i = from; i < to; i += 1) desktop.put(pathOf(i), dicomImage({ sop: `8.${i}` }));
  };
  // `indexed` files are scanned first, so the index holds their rows; `listedRoot` is the form of
  // the root the listing names; `indexHeld` keeps the index's read waiting until the listing's
  // paths have been decoded. `start`: the worker made 'before' the paths were decoded, 'after'
  // it, or 'never'.
  const cases = [
    { name: 'more files than the threshold', files: threshold + 1, start: 'before' },
    { name: 'as many files as the threshold', files: threshold, start: 'never' },
    { name: 'a root the listing names in another form', files: threshold + 1, listedRoot: '/real/lib', start: 'after' },
    { name: 'an index that holds rows of the root', indexed: 10, files: threshold + 1, start: 'after' },
    { name: 'an index not yet read when the listing comes', files: threshold + 1, indexHeld: true, start: 'after' },
    { name: 'a scan without batches', files: threshold + 1, headerBatch: false, start: 'never' },
  ];
  const RealTextDecoder = globalThis.TextDecoder;
  try {
    for (const c of cases) {
      const indexed = c.indexed || 0;
      await endHeaderWorkers(app);
      const { desktop, notes } = fresh();
      desktop.manifest.mode = 'packed';
      put(desktop, 0, indexed);
      if (indexed > 0) await scan('/lib').promise;
      put(desktop, indexed, indexed + c.files);
      desktop.manifest.listedRoot = c.listedRoot || null;
      desktop.reset();
      made.length = 0;
      // How many workers had been made when the listing's paths were decoded.
      let madeAtDecode = null;
      globalThis.TextDecoder = class extends RealTextDecoder {
        decode(...args) {
          const text = super.decode(...args);
          if (madeAtDecode === null && text.includes(pathOf(0))) madeAtDecode = made.length;
          return text;
        }
      };
      const index = deferred();
      let indexAsked = false;
      notes.hooks.page = async () => {
        indexAsked = true;
        if (c.indexHeld) await index.promise;
      };
      desktop.gate('read_scan_manifest');
      const run = scan('/lib', { headerBatch: c.headerBatch !== false });
      // The listing answers once the index's one page has been answered (or, held, asked for).
      await until(() => indexAsked && desktop.count('read_scan_manifest') === 1, 'the index read and the listing asked for');
      await tick();
      desktop.openGate('read_scan_manifest');
      await until(() => madeAtDecode !== null, 'the listing\'s paths decoded');
      index.resolve();
      const studies = await run.promise;
      globalThis.TextDecoder = RealTextDecoder;
      assert.equal(studies.get('1.2.840.1').imageCount, indexed + c.files, c.name);
      const start = made.length === 0 ? 'never' : (madeAtDecode > 0 ? 'before' : 'after');
      assert.equal(start, c.start, c.name);
      assert.ok(made.length <= 1, c.name);
    }
  } finally {
    globalThis.TextDecoder = RealTextDecoder;
    await endHeaderWorkers(app);
    delete globalThis.Worker;
  }
});

// Runs `run` with a clock whose every read is 20 ms after the last, so each check of a time budget
// finds it spent, and with the page's turns counted: `run` gets the count so far as a function.
async function withBudgetAlwaysSpent(run) {
  const realNow = Date.now;
  const realPerformanceNow = performance.now;
  let clock = realNow();
  const advance = () => {
    clock += 20;
    return clock;
  };
  let turnsGiven = 0;
  const sources = app.sources;
  const realTurns = sources.pageTurns;
  sources.pageTurns = (budgetMs) => {
    const inner = realTurns(budgetMs);
    return { due: () => inner.due(), pause: () => { turnsGiven += 1; return inner.pause(); } };
  };
  Date.now = advance;
  performance.now = advance;
  try {
    return await run(() => turnsGiven);
  } finally {
    Date.now = realNow;
    performance.now = realPerformanceNow;
    sources.pageTurns = realTurns;
  }
}

test('while a batch waits to be parsed, every loop reads its next batch, one each, and files still arrive in listing order', async () => {
  const made = fakeWorkers({ holdFirst: true });
  const { desktop, notes } = fresh();
  desktop.manifest.mode = 'packed';
  for (let i = 0; i < 1100; i += 1) desktop.put(`/lib/r/${String(i).padStart(4, '0')}.dcm`, dicomImage({ sop: `4.${i}` }));
  try {
    await endHeaderWorkers(app);
    made.length = 0;
    const run = scan('/lib/r');
    await until(() => batchedPaths(desktop).length >= 8, 'the next batch of every loop, the held one\'s too');
    for (let i = 0; i < 50; i += 1) await tick();
    // The first loop's batch waits for its parse: every loop has read its batch and one more, and
    // reads no further until the first batch is taken in.
    assert.equal(batchedPaths(desktop).length, 8);
    assert.equal(notes.rows.size, 0, 'nothing is taken in before the first batch');
    made.releaseHeld();
    const studies = await run.promise;
    assert.equal(studies.get('1.2.840.1').imageCount, 1100);
    assert.equal(made.length, 1);
    const order = [...notes.rows.keys()];
    assert.equal(order.length, 1100);
    assert.deepEqual(order, [...order].sort());
  } finally {
    await endHeaderWorkers(app);
    delete globalThis.Worker;
  }
});

test('while the index save is held, a scan takes in no more rows than its bound ahead of the save, on either road, and goes on once it is let go', async () => {
  const ahead = app.libraryScan.SCAN_ROWS_AHEAD_OF_SAVE;
  // Read file by file, each of the other nine per-file loops may hand on the file it holds before
  // it sees the bound (how many do depends on where each one is): up to nine more than on the
  // batch road, where the files are taken in one after another.
  for (const { batchHeaders, over } of [{ batchHeaders: true, over: 0 }, { batchHeaders: false, over: 9 }]) {
    const { desktop, notes } = fresh({ batchHeaders });
    desktop.manifest.mode = 'packed';
    const files = 1000 + ahead + 300;
    for (let i = 0; i < files; i += 1) desktop.put(`/lib/h/${String(i).padStart(4, '0')}.dcm`, dicomImage({ sop: `6.${i}` }));
    const saving = deferred();
    notes.hooks.save = () => saving.promise;
    const taken = [];
    const realAdd = app.sources.addDesktopPathSliceToStudies;
    app.sources.addDesktopPathSliceToStudies = (...args) => {
      taken.push(args[2]);
      return realAdd(...args);
    };
    try {
      const run = scan('/lib/h');
      await until(() => notes.saves.length === 1, `the first save (batches ${batchHeaders})`);
      for (let i = 0; i < 200; i += 1) await tick();
      // The first thousand rows went to the save; the batcher holds the next ones until it ends.
      assert.equal(notes.saves.length, 1, `batches ${batchHeaders}`);
      const held = taken.length;
      assert.ok(held >= 999 + ahead && held <= 999 + ahead + over,
        `batches ${batchHeaders}: ${held} files taken in while the save is held, bound ${999 + ahead} and ${over} more`);
      saving.resolve();
      const studies = await run.promise;
      assert.equal(studies.get('1.2.840.1').imageCount, files);
      assert.deepEqual(notes.saves, [1000, 1000, 1000, files - 3000]);
      assert.equal(notes.rows.size, files);
    } finally {
      app.sources.addDesktopPathSliceToStudies = realAdd;
      notes.hooks.save = null;
    }
  }
});

test('the scan and the parse on the page give the page its turn as a posted task, never as a zero-delay timer', async () => {
  const { desktop } = fresh();
  for (let i = 0; i < 300; i += 1) desktop.put(`/lib/t/${String(i).padStart(3, '0')}.dcm`, dicomImage({ sop: `7.${i}` }));
  const realSetTimeout = globalThis.setTimeout;
  let zeroDelayTimers = 0;
  let turnsGiven = 0;
  globalThis.setTimeout = (fn, ms, ...rest) => {
    if (!ms) zeroDelayTimers += 1;
    return realSetTimeout(fn, ms, ...rest);
  };
  try {
    await withBudgetAlwaysSpent(async (turns) => {
      const studies = await scan('/lib/t').promise;
      turnsGiven = turns();
      assert.equal([...studies.values()].reduce((n, s) => n + s.imageCount, 0), 300);
    });
  } finally {
    globalThis.setTimeout = realSetTimeout;
    endHeaderWorkers(app);
  }
  assert.ok(turnsGiven > 300, `turns given: ${turnsGiven}`);
  // The page's turn in this test process falls back to a timer itself, so count those apart:
  // a yield of the scan or the parse that sets its own zero-delay timer shows as a surplus.
  assert.ok(zeroDelayTimers <= turnsGiven, `zero-delay timers ${zeroDelayTimers}, turns ${turnsGiven}`);
});

test('files that a batch settles are taken in with the page\'s turn between them, whoever parsed them', async () => {
  const made = fakeWorkers();
  const { desktop } = fresh();
  desktop.manifest.mode = 'packed';
  for (let i = 0; i < 600; i += 1) desktop.put(`/lib/w/${String(i).padStart(3, '0')}.dcm`, dicomImage({ sop: `5.${i}` }));
  const sources = app.sources;
  // The turns given so far as each file reaches the study model.
  const turnsAtFile = [];
  const realAdd = sources.addDesktopPathSliceToStudies;
  try {
    await endHeaderWorkers(app);
    made.length = 0;
    await withBudgetAlwaysSpent(async (turnsGiven) => {
      sources.addDesktopPathSliceToStudies = (...args) => {
        turnsAtFile.push(turnsGiven());
        return realAdd(...args);
      };
      const studies = await scan('/lib/w').promise;
      assert.equal([...studies.values()].reduce((n, s) => n + s.imageCount, 0), 600);
    });
  } finally {
    sources.addDesktopPathSliceToStudies = realAdd;
    await endHeaderWorkers(app);
    delete globalThis.Worker;
  }
  assert.equal(made.length, 1, 'the files were parsed in the worker');
  assert.equal(turnsAtFile.length, 600);
  const withoutTurn = turnsAtFile.findIndex((turns, i) => i > 0 && turns === turnsAtFile[i - 1]);
  assert.equal(withoutTurn, -1, `file ${withoutTurn} was taken in right after the one before, with no turn between`);
});

test('the studies are put in their final order one at a time, with the page\'s turn between them', async () => {
  const { desktop } = fresh();
  desktop.manifest.mode = 'packed';
  // Slices listed against their instance order, so the final order is the sort's work.
  for (let s = 0; s < 6; s += 1) {
    for (let i = 0; i < 3; i += 1) {
      desktop.put(`/lib/f/${s}/${i}.dcm`, dicomImage({ study: `7.${s}`, series: `7.${s}.1`, sop: `7.${s}.1.${i}` }));
    }
  }
  const sources = app.sources;
  // The turns given so far as each study is put in order.
  const turnsAtStudy = [];
  const realFinalize = sources.finalizeStudy;
  let studies;
  try {
    studies = await withBudgetAlwaysSpent(async (turnsGiven) => {
      sources.finalizeStudy = (study) => {
        turnsAtStudy.push(turnsGiven());
        return realFinalize(study);
      };
      return scan('/lib/f').promise;
    });
  } finally {
    sources.finalizeStudy = realFinalize;
    await endHeaderWorkers(app);
  }
  assert.equal(turnsAtStudy.length, 6, 'each study put in order once');
  const withoutTurn = turnsAtStudy.findIndex((turns, i) => i > 0 && turns === turnsAtStudy[i - 1]);
  assert.equal(withoutTurn, -1, `study ${withoutTurn} was put in order right after the one before, with no turn between`);
  for (const [uid, study] of studies) {
    assert.equal(study.imageCount, 3, uid);
    assert.equal(study.seriesCount, 1, uid);
  }
});
