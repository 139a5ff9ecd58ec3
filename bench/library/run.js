"use strict";
// Library benchmark in the real program, on generated libraries of small DICOM files (about 9 KB:
// a full header and 64x64 16-bit pixels), each figure beside its reference from the same run:
//   - first scan of the managed library (empty scan index) against dicom-parser in node reading
//     and parsing the same files;
//   - unchanged rescan (every file an index hit);
//   - import of a folder into the managed library against `cp -r` of the same folder;
//   - a scan-index save of as many rows as the library has files, straight to the data layer and
//     through the scan's batcher;
//   - the cost per file at each size, and the longest stretch the page's event loop was held
//     during each operation (a zero-delay timer chain measures the gaps), with how many gaps passed
//     16 and 50 ms; beside them, the longest gap of the same page while it does nothing, which is
//     what the machine itself adds to every hold;
//   - the processor time each operation took per file, per thread in nanoseconds from /proc
//     (bench/lib/cputime.js: the page's main thread, where the page runs; the header workers; the
//     web process's other threads; the backend's threads), read all through the operation, so
//     threads that start or end during it are counted: on a loaded machine these say more than the
//     wall time. The web process is found as the child of the program that runs the page's own
//     busy loop, the program as its parent;
//   - start-up of the filled library in a fresh program (BENCH_LIBRARY_PARTS with "startup"): the
//     time from the page's load until its rows are drawn, and until the start-up rescan ends.
// The page's calls to the backend are counted per command, so a rescan that reads files or makes
// a call per file shows in the report.
// The import's reference is `cp -r` of the same folder right before and right after it, and the
// machine's load average is shown beside both, so a figure taken on a busy machine says so.
// Run: node bench/library/run.js   (QUILLORA_BINARY names the program; BENCH_LIBRARY_SIZES the
// sizes, default 1000,10000,100000; imports run for sizes up to the import cap; BENCH_LIBRARY_PARTS
// "scan", "import" or both, the default, or "save" alone (the scan-index save by itself,
// BENCH_LIBRARY_SAVE_REPEAT times, default 3); BENCH_LIBRARY_KEEP keeps the generated libraries
// between runs; see PROFILE and WITHOUT below for the rest)
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const { execFileSync } = require("node:child_process");
const { launch, makeHome } = require("../../tests/e2e/lib/harness");
const { sampleThreads, threadMs, perItemUs, RESOLUTION_MS, HAS_SCHEDSTAT } = require("../lib/cputime.js");
const { writeDicom, imageElements } = require("../../tests/web/helpers/dicom-writer.js");
const dicomParser = require("dicom-parser");

const SIZES = (process.env.BENCH_LIBRARY_SIZES || "1000,10000,100000").split(",").map(Number);
const IMPORT_CAP = 12000;
const PARTS = new Set((process.env.BENCH_LIBRARY_PARTS || "scan,startup,import").split(",").map((p) => p.trim()));
const FILES_PER_SERIES = 100;
const SERIES_PER_STUDY = 5;

// UIDs of one fixed width, so that every file is the template with its UID bytes replaced.
const UID_WIDTH = 40;
const uid = (kind, n) => {
  const head = `1.2.826.0.1.3680043.9.7${kind}.`;
  return head + String(n).padStart(UID_WIDTH - head.length, "0");
};

function template() {
  const values = { x0020000d: uid(1, 0), x0020000e: uid(2, 0), x00080018: uid(3, 0) };
  const extra = [
    { tag: "x00100010", vr: "PN", value: "BENCH^PATIENT" },
    { tag: "x00100020", vr: "LO", value: "BENCH-0001" },
    { tag: "x00080020", vr: "DA", value: "20240101" },
    { tag: "x00081030", vr: "LO", value: "Library benchmark study" },
    { tag: "x0008103e", vr: "LO", value: "Axial" },
    { tag: "x00200013", vr: "IS", value: "1" },
    { tag: "x00201041", vr: "DS", value: "0" },
    { tag: "x00280030", vr: "DS", value: "0.5\\0.5" },
    { tag: "x00281050", vr: "DS", value: "40" },
    { tag: "x00281051", vr: "DS", value: "400" },
  ];
  const elements = imageElements({ rows: 64, cols: 64, extra }).map((el) => (el.tag in values ? { ...el, value: values[el.tag] } : el));
  const pixels = new Uint16Array(64 * 64);
  for (let i = 0; i < pixels.length; i += 1) pixels[i] = i & 0xfff;
  const bytes = Buffer.from(writeDicom({ elements, pixelSamples: pixels }));
  const offsets = {};
  for (const [tag, value] of Object.entries(values)) {
    offsets[tag] = [];
    let at = bytes.indexOf(value);
    while (at >= 0) {
      offsets[tag].push(at);
      at = bytes.indexOf(value, at + 1);
    }
  }
  return { bytes, offsets };
}

// BENCH_LIBRARY_KEEP=<folder>: the generated libraries are made there and kept for the next run,
// which takes them as they are when one of the same size and numbering is complete (a 100,000-file
// library takes a while to write); otherwise they are made in the run's own folder and removed.
const KEEP = process.env.BENCH_LIBRARY_KEEP ? path.resolve(process.env.BENCH_LIBRARY_KEEP) : null;
function generated(folder, n, base) {
  const done = `${folder}.complete`;
  const stamp = JSON.stringify({ n, base, files: FILES_PER_SERIES, series: SERIES_PER_STUDY });
  if (KEEP && fs.existsSync(done) && fs.readFileSync(done, "utf8") === stamp) return template().bytes.length;
  fs.rmSync(done, { force: true });
  fs.rmSync(folder, { recursive: true, force: true });
  const size = generate(folder, n, base);
  if (KEEP) fs.writeFileSync(done, stamp);
  return size;
}

// Writes n files below `folder` as <study>/<series>/<n>.dcm, UIDs numbered from `base`.
function generate(folder, n, base) {
  const { bytes, offsets } = template();
  for (let i = 0; i < n; i += 1) {
    const k = base + i;
    const series = Math.floor(k / FILES_PER_SERIES);
    const study = Math.floor(series / SERIES_PER_STUDY);
    const file = Buffer.from(bytes);
    const put = (tag, text) => { for (const at of offsets[tag]) file.write(text, at, "latin1"); };
    put("x0020000d", uid(1, study));
    put("x0020000e", uid(2, series));
    put("x00080018", uid(3, k));
    const dir = path.join(folder, `s${study}`, `r${series}`);
    if (i === 0 || k % FILES_PER_SERIES === 0) fs.mkdirSync(dir, { recursive: true });
    fs.writeFileSync(path.join(dir, `${k}.dcm`), file);
  }
  return bytes.length;
}

function listFiles(folder) {
  const out = [];
  const stack = [folder];
  while (stack.length) {
    const dir = stack.pop();
    for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
      const p = path.join(dir, e.name);
      if (e.isDirectory()) stack.push(p);
      else out.push(p);
    }
  }
  return out;
}

// The reference of the first scan: dicom-parser in node reading each file's first 64 KiB and
// parsing its header, as the page does, one file after another.
function nodeParseRate(files) {
  const buffer = Buffer.alloc(65536);
  const run = () => {
    const t0 = process.hrtime.bigint();
    let parsed = 0;
    for (const f of files) {
      const fd = fs.openSync(f, "r");
      const n = fs.readSync(fd, buffer, 0, buffer.length, 0);
      fs.closeSync(fd);
      const set = dicomParser.parseDicom(new Uint8Array(buffer.buffer, buffer.byteOffset, n), { untilTag: "x7fe00010" });
      if (set.string("x00080018")) parsed += 1;
    }
    const ms = Number(process.hrtime.bigint() - t0) / 1e6;
    if (parsed !== files.length) throw new Error(`node parsed ${parsed} of ${files.length}`);
    return ms;
  };
  run();
  const ms = Math.min(run(), run(), run());
  return { ms, rate: files.length / (ms / 1000) };
}

function cpReference(source, target) {
  fs.rmSync(target, { recursive: true, force: true });
  execFileSync("sync");
  const t0 = process.hrtime.bigint();
  execFileSync("cp", ["-r", source, target]);
  const ms = Number(process.hrtime.bigint() - t0) / 1e6;
  fs.rmSync(target, { recursive: true, force: true });
  return ms;
}

// BENCH_LIBRARY_PROFILE=1 times the first scan's and the import's page-side
// parts (the JSON texts of the backend calls, the metadata texts' decoding, the study model, the
// progress panel, each command's round trip and the index rows' save); the clocks cost a little.
// BENCH_LIBRARY_IMPORT_WITHOUT=progress,index leaves those parts out of the import (diagnostics).
// BENCH_LIBRARY_GAPS=1 lists each hold over 16 ms with the time it began, from the start of its
// operation; with JSC_logGC=1 beside it, the collector's pauses over 8 ms in the whole run follow.
const SAVE_REPEAT = Number(process.env.BENCH_LIBRARY_SAVE_REPEAT || 3);
const PROFILE = process.env.BENCH_LIBRARY_PROFILE === "1";
const GAPS = process.env.BENCH_LIBRARY_GAPS === "1";
const WITHOUT = new Set((process.env.BENCH_LIBRARY_IMPORT_WITHOUT || "").split(",").map((p) => p.trim()).filter(Boolean));

const PROFILE_HELPERS = `
  window.__profile = (() => {
    const parts = {};
    const undo = [];
    const started = performance.now();
    // Each part's time and the span from its first call to the end of its last, from the start.
    const add = (key, ms) => {
      const part = parts[key] || (parts[key] = { n: 0, ms: 0, from: Infinity, to: 0 });
      const end = performance.now() - started;
      part.n += 1;
      part.ms += ms;
      part.from = Math.min(part.from, end - ms);
      part.to = Math.max(part.to, end);
    };
    const wrap = (object, name, key, { wall = false, byLength = false } = {}) => {
      const original = object && object[name];
      if (typeof original !== 'function') return;
      object[name] = function (...args) {
        const t0 = performance.now();
        let value;
        try {
          value = original.apply(this, args);
        } finally {
          const size = byLength && typeof value === 'string' ? (value.length < 10000 ? ' (< 10 KB)' : ' (>= 10 KB)') : '';
          add(key + (typeof key === 'function' ? '' : size), performance.now() - t0);
        }
        if (wall && value && typeof value.then === 'function') {
          const label = typeof wall === 'function' ? wall(args) : key + ', wall';
          return value.finally(() => add(label, performance.now() - t0));
        }
        return value;
      };
      undo.push(() => { object[name] = original; });
    };
    wrap(JSON, 'stringify', 'JSON.stringify', { byLength: true });
    wrap(JSON, 'parse', 'JSON.parse');
    wrap(window.__RUNTIME__.core, 'invoke', 'invoke', { wall: (args) => 'round trip ' + String(args[0]) });
    wrap(KorvaleApp.library, 'updateImportProgress', 'updateImportProgress');
    wrap(KorvaleApp.sources, 'addDesktopPathSliceToStudies', 'addDesktopPathSliceToStudies');
    wrap(KorvaleApp.headerBatch, 'decodeReply', 'headerBatch.decodeReply');
    wrap(KorvaleApp.sources, 'saveDesktopScanCacheEntries', 'saveDesktopScanCacheEntries', { wall: true });
    wrap(KorvaleApp.importPipeline, 'importFromPaths', 'importFromPaths', { wall: true });
    wrap(window.NotesAPI, 'saveDesktopScanCacheEntries', 'NotesAPI.saveDesktopScanCacheEntries');
    wrap(KorvaleApp.sources, 'judgeHeaderProbe', 'judgeHeaderProbe');
    // What the scan's batcher and header pool do on the page's thread when called (their waits not).
    const made = (object, name, parts) => {
      const original = object && object[name];
      if (typeof original !== 'function') return;
      object[name] = function (...args) {
        const value = original.apply(this, args);
        for (const [method, key] of parts) wrap(value, method, key);
        return value;
      };
      undo.push(() => { object[name] = original; });
    };
    made(KorvaleApp.scanIndexBatcher, 'createScanCacheBatcher', [['add', 'batcher.add']]);
    made(KorvaleApp.headerBatch, 'createParsePool', [['parse', 'pool.parse (its call)']]);
    return {
      finish() {
        for (const u of undo.reverse()) u();
        return parts;
      },
    };
  })();`;

// BENCH_LIBRARY_TIMELINE=1 records when each backend call and each batch given to the header
// workers began and ended, and when each worker was made and said it was ready, from the start of
// its operation, and prints them for the first scan and the import (where a batch waits, and for
// what).
const TIMELINE = process.env.BENCH_LIBRARY_TIMELINE === "1";
const TIMELINE_HELPERS = `
  window.__timeline = (() => {
    const events = [];
    let t0 = performance.now();
    const mark = (label, start) => events.push([Math.round(start - t0), Math.round(performance.now() - t0), label]);
    const timedPromise = (label, start, value) => (value && typeof value.then === 'function'
      ? value.finally(() => mark(label, start)) : (mark(label, start), value));
    const core = window.__RUNTIME__.core;
    const invoke = core.invoke;
    core.invoke = function (command, ...rest) {
      return timedPromise(String(command), performance.now(), invoke.call(this, command, ...rest));
    };
    // Each worker the page makes, from its making until it says it is ready (the header workers
    // say so once their scripts are in).
    const PageWorker = window.Worker;
    window.Worker = function (url, options) {
      const start = performance.now();
      const worker = new PageWorker(url, options);
      const onReady = (event) => {
        if (!(event.data && event.data.ready)) return;
        worker.removeEventListener('message', onReady);
        mark('worker ' + String(url).split('/').pop() + ' ready', start);
      };
      worker.addEventListener('message', onReady);
      return worker;
    };
    const batches = KorvaleApp.headerBatch;
    const createParsePool = batches.createParsePool;
    batches.createParsePool = function (...args) {
      const pool = createParsePool.apply(this, args);
      for (const name of ['parse', 'settleImport']) {
        const original = pool[name];
        pool[name] = (...a) => timedPromise('pool.' + name, performance.now(), original(...a));
      }
      return pool;
    };
    return {
      restart() { t0 = performance.now(); events.length = 0; },
      take() { return events.splice(0).sort((a, b) => a[0] - b[0]); },
    };
  })();`;

const PAGE_HELPERS = `
  window.__bench = {
    // Runs fn while a zero-delay timer chain measures how long the event loop is held at a time,
    // and counts the page's backend calls by command.
    async timed(fn) {
      const rt = window.__RUNTIME__;
      const calls = {};
      const wrap = (object, name, label) => {
        const original = object[name];
        object[name] = function (...args) {
          const key = label || (name === 'invoke' ? String(args[0]) : name);
          calls[key] = (calls[key] || 0) + 1;
          return original.apply(this, args);
        };
        return () => { object[name] = original; };
      };
      const restore = [wrap(rt.core, 'invoke')];
      for (const name of ['readFile', 'stat', 'readDir', 'exists', 'writeFile', 'mkdir']) {
        if (rt.fs[name]) restore.push(wrap(rt.fs, name, 'fs.' + name));
      }
      let last = performance.now();
      let maxGap = 0;
      const over = { 16: 0, 50: 0 };
      // Where each gap over 16 ms began, from the start of fn, and how long it was (BENCH_LIBRARY_GAPS).
      const gaps = [];
      let running = true;
      const tick = () => {
        const now = performance.now();
        const gap = now - last;
        maxGap = Math.max(maxGap, gap);
        if (gap > 16) {
          over[16] += 1;
          if (gaps.length < 200) gaps.push([Math.round(last - t0), Math.round(gap)]);
          // In the program's output beside the collector's log (BENCH_LIBRARY_LOG with JSC_logGC=1).
          if (window.__benchGapLog) console.warn('bench gap ' + Math.round(gap) + ' ms');
        }
        if (gap > 50) over[50] += 1;
        last = now;
        if (running) setTimeout(tick, 0);
      };
      const t0 = performance.now();
      setTimeout(tick, 0);
      let value;
      try {
        value = await fn();
      } finally {
        running = false;
        for (const undo of restore) undo();
      }
      const ms = performance.now() - t0;
      maxGap = Math.max(maxGap, performance.now() - last);
      return { ms, maxGap, over, gaps, value, calls };
    },
    // The page doing nothing for ms: its longest gap is the machine's share of any hold.
    idle(ms) {
      return this.timed(() => new Promise((resolve) => setTimeout(resolve, ms)));
    },
    async clearIndex() {
      const db = await _NotesDesktop.getDesktopDb();
      await db.execute('DELETE FROM desktop_scan_cache', []);
    },
    // A scan-index save of n rows as a scan makes them (paths under their own root, the metadata
    // text of a real file), straight to the data layer and through the scan's batcher; each road
    // is a call of its own, so that the processor time sampled around it is its own.
    async prepareSave(n) {
      const db = await _NotesDesktop.getDesktopDb();
      const [row] = await db.select('SELECT meta_json FROM desktop_scan_cache WHERE renderable = 1 LIMIT 1', []);
      const metaJson = row.meta_json;
      const root = '/bench-save/library';
      // Each path a flat text, as a listing's decoder makes them: a path joined with "+" would be a
      // rope that the save's first read of it flattens, garbage a scan's rows do not carry.
      window.__benchSave = Array.from({ length: n }, (_, i) => ({ path: [root, '/s', i % 97, '/', String(i).padStart(7, '0'), '.dcm'].join(''),
        rootPath: root, size: 8904, modifiedMs: 1700000000000 + i, renderable: true, metaJson }));
      // Making 100,000 rows here calls for a collection of the page's heap soon after: the page is
      // left idle for a while first, so that collection is not counted as the save's.
      await new Promise((resolve) => setTimeout(resolve, 1000));
    },
    async saveDirect() {
      const r = await this.timed(() => NotesAPI.saveDesktopScanCacheEntries(window.__benchSave, 1));
      return { ms: r.ms, maxGap: r.maxGap, over: r.over, gaps: r.gaps, saved: r.value };
    },
    async saveBatched() {
      const r = await this.timed(async () => {
        const batcher = KorvaleApp.desktopLibrary.createScanCacheBatcher((rows) => KorvaleApp.sources.saveDesktopScanCacheEntries(rows));
        for (const entry of window.__benchSave) await batcher.add(entry);
        return (await batcher.finish()).savedRows;
      });
      return { ms: r.ms, maxGap: r.maxGap, over: r.over, gaps: r.gaps, saved: r.value };
    },
    async clearSave(last) {
      const db = await _NotesDesktop.getDesktopDb();
      const { rowsAffected } = await db.execute('DELETE FROM desktop_scan_cache WHERE root_path = ?', ['/bench-save/library']);
      if (last) window.__benchSave = null;
      return rowsAffected;
    },
    async count() {
      const db = await _NotesDesktop.getDesktopDb();
      return (await db.select('SELECT COUNT(*) AS n FROM desktop_scan_cache', []))[0].n;
    },
  };`;

async function inPage(session, fn, ...args) {
  const reply = await session.executeAsync(
    `const args = Array.from(arguments); const done = args.pop();
     (${fn.toString()})(...args).then((v) => done({ ok: true, v: v === undefined ? null : v }),
       (e) => done({ ok: false, e: String((e && e.stack) || (e && e.message) || e) }));`,
    args,
  );
  if (!reply.ok) throw new Error("page: " + reply.e);
  return reply.v;
}

// The header workers' threads, by the engine's name for a worker thread.
const WORKER_THREAD = /^WebCore: Worker/;
// The program's processes, found without their names: of the processes of this run's home, the web
// process is the one whose main thread runs the page's busy loops, and the backend is that
// process's parent (read from its stat, and checked to belong to the same home).
function parentOf(pid) {
  const stat = fs.readFileSync(`/proc/${pid}/stat`, "utf8");
  return Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
}
async function findProgramProcesses(session, env) {
  const homeOf = (id) => {
    try {
      return fs.readFileSync(`/proc/${id}/environ`, "utf8").split("\0").includes("HOME=" + env.home);
    } catch (_) {
      return false;
    }
  };
  const ours = fs.readdirSync("/proc").filter((d) => /^\d+$/.test(d) && Number(d) !== process.pid && homeOf(d)).map(Number);
  const mainThreadMs = (id) => {
    const ms = threadMs(id, id);
    return ms === null ? -Infinity : ms;
  };
  const before = new Map(ours.map((id) => [id, mainThreadMs(id)]));
  // On a busy machine a loop of 300 ms may get a fraction of that time: it is run again until one
  // process has run at least 150 ms of it and three times as much as any other.
  let ran = [];
  for (let round = 0; round < 20; round += 1) {
    await session.execute("const end = performance.now() + 300; let x = 0; while (performance.now() < end) x += 1; return x;");
    ran = ours.map((id) => [id, mainThreadMs(id) - before.get(id)]).sort((a, b) => b[1] - a[1]);
    if (ran.length && ran[0][1] >= 150 && (ran.length === 1 || ran[0][1] >= 3 * ran[1][1])) break;
  }
  if (!ran.length || ran[0][1] < 150 || (ran.length > 1 && ran[0][1] < 3 * ran[1][1])) {
    throw new Error(`no process of this run alone ran the page's busy loop (${JSON.stringify(ran)})`);
  }
  const web = ran[0][0];
  const main = parentOf(web);
  if (!homeOf(main)) throw new Error(`the web process ${web} has a parent ${main} outside this run`);
  return { main, web };
}
// Runs `run` while the threads of both processes are sampled (bench/lib/cputime.js): the page's
// main thread, the header workers, the web process's other threads and the backend's.
async function withCpu(procs, run) {
  const stop = sampleThreads({ web: procs.web, backend: procs.main });
  const r = await run();
  const { web, backend } = stop();
  // Null where no header worker ran: a figure of none, not a time of 0.
  const workerTimes = Object.entries(web.threads).filter(([name]) => WORKER_THREAD.test(name)).map(([, ms]) => ms);
  const workers = workerTimes.length ? workerTimes.reduce((sum, ms) => sum + ms, 0) : null;
  r.cpu = { webMain: web.main, webOther: web.total - web.main, backend: backend.total, workers,
    webThreads: web.threads, backendThreads: backend.threads, ended: web.ended + backend.ended };
  return r;
}
// Threads that took at least 1 ms, busiest first.
const fmtThreads = (threads, n) => Object.entries(threads).sort((a, b) => b[1] - a[1]).filter(([, ms]) => ms >= 1)
  .map(([name, ms]) => `${name} ${(1000 * ms / n).toFixed(1)}`).join(", ") || "none";

const fmtCalls = (calls) => Object.entries(calls).map(([k, v]) => `${k} ${v}`).join(", ") || "none";

// The scan-index save of n rows, straight to the data layer and through the scan's batcher, each
// with the processor time it took.
async function saveRows(session, procs, n) {
  await inPage(session, (rows) => __bench.prepareSave(rows), n);
  const direct = await withCpu(procs, () => inPage(session, () => __bench.saveDirect()));
  direct.stored = await inPage(session, () => __bench.clearSave(false));
  const batched = await withCpu(procs, () => inPage(session, () => __bench.saveBatched()));
  batched.stored = await inPage(session, () => __bench.clearSave(true));
  return { direct, batched };
}

async function benchSize(n, work) {
  const env = makeHome();
  const library = path.join(env.dataDir, "library");
  const source = path.join(KEEP || work, `import-${n}`);
  const scanned = path.join(KEEP || work, `scan-${n}`);
  const scans = PARTS.has("scan");
  // "save" alone: the scan-index save of n rows without scanning a library of n files first (a
  // handful of files give it a real file's metadata text), repeated, to follow the save by itself.
  const savesOnly = PARTS.has("save") && !scans;
  // "startup" without "scan": the library of n files is scanned once to fill the index (and its
  // adoption measured), and only its start-up is reported.
  const startupOnly = PARTS.has("startup") && !scans;
  const fileSize = scans || startupOnly ? generated(scanned, n, 0) : savesOnly ? generated(scanned, 3, 0) : template().bytes.length;
  const importable = PARTS.has("import") && n <= IMPORT_CAP;
  if (importable) generated(source, n, 10000000);
  // The import source is granted as if picked in the folder chooser.
  const grants = path.join(path.dirname(env.dataDir), "org.quillora.desktop.grants", "grants.json");
  fs.mkdirSync(path.dirname(grants), { recursive: true });
  fs.writeFileSync(grants, JSON.stringify({ version: 1, grants: [work, KEEP].filter(Boolean)
    .map((folder) => ({ path: fs.realpathSync(folder), recursive: true })) }));
  // The home is kept across the start-up part's second start, and removed at the end.
  let app = await launch({ env, keepHome: true });
  const out = { n, fileSize };
  try {
    let { session } = app;
    const ready = async () => {
      await session.timeouts({ script: 3600000 });
      await session.waitFor(() => session.execute(
        "return document.readyState === 'complete' && !!(window.KorvaleApp && KorvaleApp.desktopLibrary && KorvaleApp.desktopLibrary.loadStudies && window._NotesDesktop);"), { timeoutMs: 60000 });
      await session.execute(PAGE_HELPERS);
      if (process.env.BENCH_LIBRARY_LOG) await session.execute("window.__benchGapLog = true;");
    };
    await ready();
    // BENCH_TIMING=1 adds the scan's own timing record (its clocks cost a little).
    if (process.env.BENCH_TIMING) await session.execute("localStorage.setItem('korvale-debug-scan-timing', '1'); window.__benchTiming = true;");
    // The start-up scan of the still empty library finishes first (it is one library operation);
    // then the generated library is put in place.
    await session.waitFor(() => session.execute("return !!(KorvaleApp.state && KorvaleApp.state.libraryStartup);"), { timeoutMs: 60000 });
    await inPage(session, () => KorvaleApp.state.libraryStartup);
    let procs = await findProgramProcesses(session, env);
    // `handed`: "adopted", the rescan is handed the studies adopted from the index just before, as
    // the start-up's rescan is; "shown", the studies of the scan before it, as the library view's
    // refresh hands the library it shows; otherwise nothing (a rescan of everything against the index).
    const scan = (handed = null) => withCpu(procs, () => inPage(session, async (handed) => {
      const folder = await KorvaleApp.importPipeline.getLibraryPath();
      const adopted = handed === "adopted" ? window.__benchAdopted : (handed === "shown" ? window.__benchShown : null);
      const r = await __bench.timed(async () => {
        const studies = await KorvaleApp.desktopLibrary.loadStudies(folder, { captureTiming: !!window.__benchTiming,
          onProgress: (p) => { window.__benchLast = p; }, adopted });
        window.__benchShown = studies;
        let images = 0;
        for (const s of studies.values()) images += s.imageCount;
        return images;
      });
      if (window.__benchTiming) r.timing = window.__benchLast;
      window.__benchAdopted = null;
      return r;
    }, handed));
    // The start-up's adoption of the index: its studies drawn before the rescan (kept for it).
    const adopt = () => withCpu(procs, () => inPage(session, async () => {
      const folder = await KorvaleApp.importPipeline.getLibraryPath();
      return __bench.timed(async () => {
        window.__benchAdopted = await KorvaleApp.sources.loadStudiesFromDesktopScanCache([folder]);
        let images = 0;
        for (const s of window.__benchAdopted.values()) images += s.imageCount;
        return images;
      });
    }));
    await inPage(session, () => __bench.clearIndex());
    out.idle = await inPage(session, () => __bench.idle(3000));
    if (scans) {
      execFileSync("cp", ["-r", scanned, path.join(library, "bench")]);
      out.node = nodeParseRate(listFiles(path.join(library, "bench")));
      if (TIMELINE) await session.execute(TIMELINE_HELPERS + "__timeline.restart();");
      if (PROFILE) await session.execute(PROFILE_HELPERS);
      out.first = await scan();
      if (PROFILE) out.first.profile = await session.execute("return __profile.finish();");
      if (TIMELINE) out.first.timeline = await session.execute("return __timeline.take();");
      out.rows = await inPage(session, () => __bench.count());
      out.rescan = await scan("shown");
      out.rescanPlain = await scan();
      out.adoption = await adopt();
      out.rescanAdopted = await scan("adopted");
      out.save = await saveRows(session, procs, n);
      // A second first scan in the same page, after the index was emptied.
      if (n <= IMPORT_CAP) {
        await inPage(session, () => __bench.clearIndex());
        out.secondFirst = await scan();
      }
    }
    if (startupOnly) {
      execFileSync("cp", ["-r", scanned, path.join(library, "bench")]);
      await scan();
      out.rows = await inPage(session, () => __bench.count());
      out.adoption = await adopt();
    }
    // Start-up of the filled library: a fresh program over the same home; the page marks on its own
    // clock (which starts at the page's load) when the index's rows are drawn and when the
    // start-up rescan has ended. BENCH_LIBRARY_TRACE=1 lists the page's backend calls of that
    // start up to its rows drawn, from the start-up trace, in ms from the page's commit.
    if (PARTS.has("startup")) {
      await app.stop();
      const tracing = process.env.BENCH_LIBRARY_TRACE === "1";
      app = await launch({ env, keepHome: true, args: tracing ? ["--startup-trace"] : [] });
      session = app.session;
      await ready();
      await session.waitFor(() => session.execute("return !!(KorvaleApp.state && KorvaleApp.state.libraryStartup);"), { timeoutMs: 60000 });
      await inPage(session, () => KorvaleApp.state.libraryStartup);
      const seen = await session.execute(`const at = (name) => { const m = performance.getEntriesByName(name, 'mark')[0]; return m ? m.startTime : null; };
        return { rows: at('library-index-drawn'), rescanned: at('library-rescan-ended'),
          shown: document.querySelectorAll('#studiesBody tr').length, studies: KorvaleApp.state.studies ? KorvaleApp.state.studies.size : null };`);
      if (process.env.BENCH_DEBUG) out.startupIndex = await inPage(session, async () => {
        const folder = await KorvaleApp.importPipeline.getLibraryPath();
        const m = await KorvaleApp.sources.loadStudiesFromDesktopScanCache([folder]);
        return { folder, size: m.size, rows: await __bench.count() };
      });
      out.startup = seen;
      // The same page doing nothing for a while: the saves below run in it, beside the start-up's
      // studies, and its longest gap is their reference.
      out.idleAfterStartup = await inPage(session, () => __bench.idle(3000));
      if (tracing) out.startupTrace = app.driverLog.join("").split("\n").map((line) => /^\[startup-trace\] (\S+) (\d+)$/.exec(line))
        .filter(Boolean).map((m) => [m[1], Number(m[2]) / 1000]);
      procs = await findProgramProcesses(session, env);
    }
    if (savesOnly) {
      if (!startupOnly) {
        execFileSync("cp", ["-r", scanned, path.join(library, "bench")]);
        await scan();
      }
      out.saves = [];
      for (let i = 0; i < SAVE_REPEAT; i += 1) out.saves.push(await saveRows(session, procs, n));
      out.save = out.saves[out.saves.length - 1];
    }
    if (importable) {
      fs.rmSync(path.join(library, "bench"), { recursive: true, force: true });
      await inPage(session, () => __bench.clearIndex());
      const load = () => os.loadavg()[0];
      out.cpBefore = { ms: cpReference(source, path.join(work, `cp-${n}`)), load: load() };
      execFileSync("sync");
      out.importLoad = load();
      if (PROFILE) await session.execute(PROFILE_HELPERS);
      // BENCH_LIBRARY_PIDS=<file>: the program's process ids are written there before the import,
      // which starts once <file>.go exists (for a profiler attached to the import alone).
      if (process.env.BENCH_LIBRARY_PIDS) {
        const file = process.env.BENCH_LIBRARY_PIDS;
        fs.writeFileSync(file, JSON.stringify(procs));
        for (let waited = 0; !fs.existsSync(file + ".go") && waited < 60000; waited += 100) await new Promise((r) => setTimeout(r, 100));
      }
      // Diagnostics: the import with a part of its work left out (the panel's drawing, the index
      // rows' save), to see what that part costs; the figures are then not the import's.
      if (WITHOUT.has("progress")) await session.execute("KorvaleApp.library.updateImportProgress = () => {};");
      if (WITHOUT.has("index")) await session.execute("KorvaleApp.sources.saveDesktopScanCacheEntries = async () => 0;");
      if (TIMELINE) await session.execute("if (!window.__timeline) {" + TIMELINE_HELPERS + "} __timeline.restart();");
      out.import = await withCpu(procs, () => inPage(session, async (folder) => __bench.timed(async () => {
        const r = await KorvaleApp.desktopLibrary.runImport([folder]);
        return { imported: r.imported, skipped: r.skipped, invalid: r.invalid, errors: r.errors };
      }), fs.realpathSync(source)));
      if (TIMELINE) out.import.timeline = await session.execute("return __timeline.take();");
      if (PROFILE) out.importProfile = await session.execute("return __profile.finish();");
      out.cpAfter = { ms: cpReference(source, path.join(work, `cp-${n}`)), load: load() };
      out.cp = (out.cpBefore.ms + out.cpAfter.ms) / 2;
    }
  } finally {
    await app.stop();
    fs.rmSync(env.home, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
    // BENCH_LIBRARY_LOG=<file>: the program's own output of the run (the collector's log with
    // JSC_logGC=1) is written there.
    if (process.env.BENCH_LIBRARY_LOG) fs.writeFileSync(`${process.env.BENCH_LIBRARY_LOG}.${n}`, app.driverLog.join(""));
    if (process.env.JSC_logGC) {
      out.gcPauses = [];
      for (const m of app.driverLog.join("").matchAll(/ p=([0-9.]+)ms \(max/g)) {
        if (Number(m[1]) > 8) out.gcPauses.push(Number(m[1]).toFixed(0));
      }
    }
    if (!KEEP) {
      fs.rmSync(scanned, { recursive: true, force: true });
      fs.rmSync(source, { recursive: true, force: true });
    }
  }
  return out;
}

(async () => {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), "quillora-bench-library-"));
  if (KEEP) fs.mkdirSync(KEEP, { recursive: true });
  const results = [];
  console.log(`processor time read per thread ${HAS_SCHEDSTAT ? "in nanoseconds (schedstat)" : `in clock ticks of ${RESOLUTION_MS} ms (no schedstat here)`}`);
  try {
    for (const n of SIZES) {
      const r = await benchSize(n, work);
      results.push(r);
      const rate = (ms) => n / (ms / 1000);
      const holds = (m) => `gaps over 16 ms: ${m.over[16]}, over 50 ms: ${m.over[50]}`
        + (GAPS && m.gaps && m.gaps.length ? ` [at ms, length: ${m.gaps.map(([at, len]) => `${at}+${len}`).join(" ")}]` : "");
      console.log(`\n== ${n} files of ${r.fileSize} B`);
      if (r.node) console.log(`dicom-parser in node (read 64 KiB + parse): ${r.node.ms.toFixed(0)} ms, ${r.node.rate.toFixed(0)} files/s`);
      console.log(`idle page for ${r.idle.ms.toFixed(0)} ms: longest gap ${r.idle.maxGap.toFixed(0)} ms (${holds(r.idle)})`);
      const line = (label, m) => {
        console.log(`${label}: ${m.ms.toFixed(0)} ms, ${rate(m.ms).toFixed(0)} files/s, `
        + `${(1000 * m.ms / n).toFixed(1)} us/file, longest hold ${m.maxGap.toFixed(0)} ms (${holds(m)}), images ${JSON.stringify(m.value)}; `
        + `calls: ${fmtCalls(m.calls)}\n`
        + `  processor time per file: page main thread ${perItemUs(m.cpu.webMain, n)}, header workers `
        + `${m.cpu.workers === null ? "none ran" : perItemUs(m.cpu.workers, n)}, other web-process threads (workers included) `
        + `${perItemUs(m.cpu.webOther, n)}, backend ${perItemUs(m.cpu.backend, n)}`
        + (m.cpu.ended ? ` (${m.cpu.ended} threads ended during it, each counted to its last reading)` : ""));
        if (m.profile) {
          console.log("  page script time by part (ms, calls; a call's wall time runs while other work goes on):");
          for (const [k, v] of Object.entries(m.profile).sort((a, b) => b[1].ms - a[1].ms)) {
            console.log(`    ${k}: ${v.ms.toFixed(0)} ms, ${v.n}, from ${v.from.toFixed(0)} to ${v.to.toFixed(0)} ms`);
          }
        }
        if (m.timeline) console.log(`  timeline (start-end ms, call): ${m.timeline.map(([a, b, label]) => `${a}-${b} ${label}`).join("; ")}`);
      };
      if (r.first) {
        line("first scan", r.first);
        if (r.first.timing) console.log("  timing", JSON.stringify(r.first.timing));
        console.log(`  = ${(rate(r.first.ms) / r.node.rate).toFixed(2)}x dicom-parser in node; index rows ${r.rows}`);
        line("unchanged rescan (refresh, handed the library shown)", r.rescan);
        line("unchanged rescan handed nothing (compared with the whole index on the page)", r.rescanPlain);
        line("index adoption (start-up, before its rescan)", r.adoption);
        line("unchanged rescan over the adopted index (start-up)", r.rescanAdopted);
      }
      if (r.idleAfterStartup) {
        console.log(`idle page after the start-up (where the saves below run) for ${r.idleAfterStartup.ms.toFixed(0)} ms: longest gap `
          + `${r.idleAfterStartup.maxGap.toFixed(0)} ms (${holds(r.idleAfterStartup)})`);
      }
      for (const save of r.saves || (r.save ? [r.save] : [])) {
        const cpu = (m) => `page main thread ${perItemUs(m.cpu.webMain, n)}/row, backend ${perItemUs(m.cpu.backend, n)}/row`;
        console.log(`scan-index save of ${n} rows: ${save.direct.ms.toFixed(0)} ms, longest hold ${save.direct.maxGap.toFixed(1)} ms `
          + `(${holds(save.direct)}), ${cpu(save.direct)}; through the scan's batcher: ${save.batched.ms.toFixed(0)} ms, longest hold `
          + `${save.batched.maxGap.toFixed(1)} ms (${holds(save.batched)}), ${cpu(save.batched)}`
          + (save.direct.stored !== n || save.batched.stored !== n ? `; ROWS STORED ${save.direct.stored} and ${save.batched.stored}, not ${n}` : ""));
      }
      if (r.secondFirst) line("second first scan in the same page", r.secondFirst);
      if (r.adoption && !r.first) line("index adoption (start-up, before its rescan)", r.adoption);
      if (r.startup) {
        const at = (t) => (t === null ? "not seen" : `${t.toFixed(0)} ms`);
        console.log(`start-up with the filled index: rows drawn from the index ${at(r.startup.rows)} after the page's load, `
          + `start-up rescan ended ${at(r.startup.rescanned)}; studies then ${r.startup.studies}, table rows shown ${r.startup.shown}`
          + (r.startupIndex ? ` ${JSON.stringify(r.startupIndex)}` : ""));
        if (r.startupTrace) {
          const commit = (r.startupTrace.find(([name]) => name === "page-committed") || [null, NaN])[1];
          console.log("  start-up trace (ms from the page's commit): "
            + r.startupTrace.map(([name, ms]) => `${name} ${(ms - commit).toFixed(0)}`).join(", "));
        }
      }
      if (r.import) {
        console.log(`cp -r: ${r.cpBefore.ms.toFixed(0)} ms before the import (load ${r.cpBefore.load.toFixed(2)}), `
          + `${r.cpAfter.ms.toFixed(0)} ms after it (load ${r.cpAfter.load.toFixed(2)})`);
        line(`import (load ${r.importLoad.toFixed(2)})`, r.import);
        console.log(`  by thread (us/file): web process: ${fmtThreads(r.import.cpu.webThreads, n)}; backend: ${fmtThreads(r.import.cpu.backendThreads, n)}`);
        if (r.importProfile) {
          console.log("  page script time by part (ms, calls; a call's wall time runs while other work goes on):");
          for (const [k, v] of Object.entries(r.importProfile).sort((a, b) => b[1].ms - a[1].ms)) {
            console.log(`    ${k}: ${v.ms.toFixed(0)} ms, ${v.n}, from ${v.from.toFixed(0)} to ${v.to.toFixed(0)} ms`);
          }
        }
        console.log(`  = ${(r.cp / r.import.ms).toFixed(2)}x cp -r (their mean)${WITHOUT.size ? ` WITHOUT ${[...WITHOUT].join(", ")}` : ""}`);
      }
      if (r.gcPauses) console.log(`collector pauses over 8 ms (ms): ${r.gcPauses.join(", ") || "none"}`);
    }
    console.log("\nper-file cost (us/file) and longest hold (ms): size, first scan, unchanged rescan, import, save; idle page's longest gap");
    for (const r of results) {
      const per = (m) => (m ? `${(1000 * m.ms / r.n).toFixed(1)} (${m.maxGap.toFixed(0)})` : "-");
      console.log(`${r.n}\t${per(r.first)}\t${per(r.rescan)}\t${per(r.import)}\t${r.save ? per(r.save.direct) : "-"}\t${r.idle.maxGap.toFixed(0)}`);
    }
  } finally {
    fs.rmSync(work, { recursive: true, force: true });
  }
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
