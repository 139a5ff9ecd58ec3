"use strict";
// Data-layer benchmark in the real web view, on the real library database:
//   - NotesAPI.loadNotes for libraries of 1,000 to 10,000 studies with notes on a tenth of them,
//     against its floor: the layer's own selects (the same statements, the same rows) with none
//     of the store built from them;
//   - a scan-index save of 10,000 to 100,000 rows, plain and replacing its root, against its floor:
//     the same packed calls' round trips alone.
// For each run it also reports the longest stretch the page's event loop was held (a zero-delay
// timer chain measures the gaps), which must stay within a frame (about 16 ms).
// Run: node bench/data_layer/run.js   (QUILLORA_BINARY names the program; default build/quillora)
const { launch } = require("../../tests/e2e/lib/harness");
const { PAGE_CLOCK_RESOLUTION, timeText } = require("../lib/figures.js");

const NOTE_SIZES = (process.env.BENCH_NOTE_SIZES || "1000,2500,5000,10000").split(",").map(Number);
const SCAN_SIZES = (process.env.BENCH_SCAN_SIZES || "10000,25000,50000,100000").split(",").map(Number);

const PAGE_HELPERS = `
  window.__bench = {
    // Runs fn while a zero-delay timer chain measures how long the event loop is held at a time.
    async timed(fn) {
      let last = performance.now();
      let maxGap = 0;
      let running = true;
      const tick = () => {
        const now = performance.now();
        maxGap = Math.max(maxGap, now - last);
        last = now;
        if (running) setTimeout(tick, 0);
      };
      setTimeout(tick, 0);
      const t0 = performance.now();
      const value = await fn();
      const ms = performance.now() - t0;
      running = false;
      maxGap = Math.max(maxGap, performance.now() - last);
      return { ms, maxGap, value };
    },
    // The median time and the median longest hold of five runs (the first run also pays for
    // compiling the code it runs).
    async repeat(fn, runs = 5) {
      const results = [];
      for (let i = 0; i < runs; i += 1) results.push(await this.timed(fn));
      const median = (key) => results.map((r) => r[key]).sort((a, b) => a - b)[Math.floor(runs / 2)];
      return { ms: median('ms'), maxGap: median('maxGap'), worstGap: Math.max(...results.map((r) => r.maxGap)), value: results[0].value };
    },
    meta(i) {
      return JSON.stringify({ transferSyntax: '1.2.840.10008.1.2.1', studyInstanceUid: '1.2.826.0.1.3680043.' + (i % 997),
        seriesInstanceUid: '1.2.826.0.1.3680043.2.' + (i % 4001), sopInstanceUid: '1.2.826.0.1.3680043.3.' + i,
        sopClassUid: '1.2.840.10008.5.1.4.1.1.2', patientName: 'Bench^Patient', studyDate: '20240101', modality: 'CT',
        rows: 512, columns: 512, bitsAllocated: 16, pixelRepresentation: 1, windowCenter: 40, windowWidth: 400,
        rescaleSlope: 1, rescaleIntercept: -1024, instanceNumber: i, sliceLocation: i * 0.5,
        imagePositionPatient: [-250, -250, i * 0.5], pixelSpacing: [0.7, 0.7], seriesDescription: 'Axial 0.5 mm' });
    },
  };`;

const NOTES_RUN = `
  const [size, done] = arguments;
  (async () => {
    const db = await _NotesDesktop.getDesktopDb();
    await NotesAPI.loadNotes(['warm-up']);
    for (const table of ['study_notes', 'series_notes', 'comments', 'reports']) await db.execute('DELETE FROM ' + table);
    const uids = Array.from({ length: size }, (_, i) => '1.2.826.0.1.' + size + '.' + i);
    const statements = [];
    for (let i = 0; i < size; i += 10) {
      const uid = uids[i];
      statements.push({ query: 'INSERT INTO study_notes (study_uid, description, updated_at) VALUES (?, ?, 1)', values: [uid, 'Study note ' + i] });
      statements.push({ query: 'INSERT INTO series_notes (study_uid, series_uid, description, updated_at) VALUES (?, ?, ?, 1)', values: [uid, '1.2.3|Axial', 'Series note'] });
      for (let c = 0; c < 2; c += 1) {
        statements.push({ query: "INSERT INTO comments (study_uid, series_uid, text, time, record_uuid) VALUES (?, ?, ?, ?, lower(hex(randomblob(16))))",
          values: [uid, c ? '1.2.3|Axial' : '', 'Comment ' + c + ' on ' + i, 1000 + c] });
      }
      statements.push({ query: "INSERT INTO reports (id, study_uid, name, type, size, file_path, added_at, updated_at) VALUES (?, ?, 'r.pdf', 'pdf', 10, ?, 1, 1)",
        values: ['rep-' + size + '-' + i, uid, '/reports/' + uid + '/r.pdf'] });
    }
    await db.executeBatch(statements);
    // The floor: the layer's own selects (its chunks of 500 study UIDs, four selects a chunk, one
    // chunk in flight) and nothing of the store it builds from their rows.
    const floor = async () => {
      const rows = [0, 0, 0, 0];
      for (let i = 0; i < uids.length; i += 500) {
        const chunk = uids.slice(i, i + 500);
        const inList = 'study_uid IN (' + chunk.map(() => '?').join(',') + ')';
        const results = await Promise.all([
          db.select('SELECT study_uid, description FROM study_notes WHERE ' + inList, chunk),
          db.select('SELECT study_uid, series_uid, description FROM series_notes WHERE ' + inList, chunk),
          db.select('SELECT id, record_uuid, study_uid, series_uid, text, time, created_at, updated_at, deleted_at FROM comments WHERE ' + inList + ' ORDER BY time ASC, id ASC', chunk),
          db.select('SELECT id, study_uid, name, type, size, content_hash, added_at, updated_at, deleted_at, file_path FROM reports WHERE ' + inList + ' AND file_path IS NOT NULL ORDER BY added_at ASC, id ASC', chunk),
        ]);
        results.forEach((list, k) => { rows[k] += list.length; });
      }
      return rows;
    };
    const layer = async () => {
      const store = await NotesAPI.loadNotes(uids);
      const rows = [0, 0, 0, 0];
      for (const study of Object.values(store.studies)) {
        if (study.description) rows[0] += 1;
        const series = Object.values(study.series || {});
        rows[1] += series.filter((s) => s.description).length;
        rows[2] += study.comments.length + series.reduce((n, s) => n + s.comments.length, 0);
        rows[3] += study.reports.length;
      }
      return { rows, studies: Object.keys(store.studies).length };
    };
    // In turns, so that both see the same machine, and each first in every other round: the one
    // that runs second also collects what the first left behind. The first round of each also
    // compiles its code and is not counted.
    const rounds = { floor: [], layer: [] };
    for (let i = 0; i < 6; i += 1) {
      const order = i % 2 ? ['layer', 'floor'] : ['floor', 'layer'];
      for (const kind of order) rounds[kind].push(await __bench.timed(kind === 'floor' ? floor : layer));
    }
    rounds.floor.shift();
    rounds.layer.shift();
    return { floor: rounds.floor, layer: rounds.layer };
  })().then(done, (e) => done({ error: String(e && e.message || e) }));`;

// The floor under the save: the same rows in the same statements and the same packed calls of
// four statements (one transaction each, as the layer sends them), each call's bytes written just
// before it is sent, into the same pooled writers the layer uses, and only the sends timed: the
// sum of the calls' round trips, the bridge and SQLite with none of the layer's work. The floor and
// the two saves are timed in turns, each on an emptied table, so that all three see the same
// machine. (Prebuilt copies of every call had made the floor slower than the layer: tens of
// megabytes of fresh buffers to copy and collect.)
const SCAN_RUN = `
  const [size, done] = arguments;
  (async () => {
    const db = await _NotesDesktop.getDesktopDb();
    const root = '/bench/library ' + size;
    const entries = Array.from({ length: size }, (_, i) => ({ path: root + '/study/series/' + String(i).padStart(7, '0') + '.dcm',
      rootPath: root, size: 526000 + i, modifiedMs: 1700000000000 + i, renderable: true, metaJson: __bench.meta(i) }));
    const queries = new Map();
    const query = (rows) => {
      if (!queries.has(rows)) {
        queries.set(rows, 'INSERT INTO desktop_scan_cache (path, root_path, size, modified_ms, scanner_version, renderable, meta_json, updated_at) VALUES '
          + new Array(rows).fill('(?, ?, ?, ?, ?, ?, ?, ?)').join(', ')
          + ' ON CONFLICT(path) DO UPDATE SET root_path = excluded.root_path, size = excluded.size, modified_ms = excluded.modified_ms, scanner_version = excluded.scanner_version, renderable = excluded.renderable, meta_json = excluded.meta_json, updated_at = excluded.updated_at');
      }
      return queries.get(rows);
    };
    const floor = async () => {
      let sentMs = 0;
      for (let start = 0; start < size; start += 1024) {
        const packer = db.batchPacker();
        if (!packer) throw new Error('the bridge takes no packed batches, so the floor cannot be built');
        for (let at = start; at < Math.min(size, start + 1024); at += 256) {
          const chunk = entries.slice(at, at + 256);
          packer.add(query(chunk.length), chunk.length * 8, (w) => chunk.every((e) => w.value(e.path) && w.value(e.rootPath)
            && w.value(e.size) && w.value(e.modifiedMs) && w.value(1) && w.value(1) && w.value(e.metaJson) && w.value(Date.now())));
        }
        const bytes = packer.finish();
        if (!bytes) throw new Error('a row had no packed form, so the floor cannot be built');
        const t0 = performance.now();
        try {
          await db.executeBatchPacked(bytes);
        } finally {
          packer.release();
        }
        sentMs += performance.now() - t0;
      }
      return sentMs;
    };
    const runs = size >= 50000 ? 3 : 5;
    const kinds = {
      raw: { run: floor, results: [] },
      plain: { run: () => NotesAPI.saveDesktopScanCacheEntries(entries, 1), results: [] },
      replace: { run: () => NotesAPI.saveDesktopScanCacheEntries(entries, 1, { replaceRoots: [root] }), results: [] },
    };
    for (let i = 0; i < runs; i += 1) {
      for (const kind of Object.values(kinds)) {
        await db.execute('DELETE FROM desktop_scan_cache');
        const result = await __bench.timed(kind.run);
        // The floor's time is its sends alone; its longest hold is the whole run's.
        if (kind === kinds.raw) Object.assign(result, { ms: result.value, value: size });
        kind.results.push(result);
      }
    }
    const summary = (results) => {
      const median = (key) => results.map((r) => r[key]).sort((a, b) => a - b)[Math.floor(results.length / 2)];
      return { ms: median('ms'), maxGap: median('maxGap'), values: results.map((r) => r.value) };
    };
    const out = Object.fromEntries(Object.entries(kinds).map(([name, k]) => [name, summary(k.results)]));
    // Per-run ratios of the layer's save to the floor's in the same round.
    out.plain.perRun = kinds.plain.results.map((r, i) => r.ms / kinds.raw.results[i].ms);
    out.replace.perRun = kinds.replace.results.map((r, i) => r.ms / kinds.plain.results[i].ms);
    const count = (await db.select('SELECT COUNT(*) AS n FROM desktop_scan_cache WHERE root_path = ?', [root]))[0].n;
    const bytes = entries.reduce((n, e) => n + e.metaJson.length + e.path.length, 0);
    return { ...out, count, mib: bytes / 1048576 };
  })().then(done, (e) => done({ error: String(e && e.message || e) }));`;

const f = (n) => n.toFixed(1).padStart(8);
const medianOf = (list) => [...list].sort((a, b) => a - b)[Math.floor(list.length / 2)];
// Each failure is printed at the end and makes the run exit 1: a figure that is not what it says
// is no figure.
const failures = [];

// The median of per-round ratios of a layer's time to its floor's. The floor does less than the
// layer in every way: rounds whose ratios straddle 1 say that the layer costs nothing measurable
// over its floor; a floor slower than the layer in the middle half of the rounds is no floor, and
// its ratio means nothing (the run fails).
function ratioAgainstFloor(perRound, what, floorMs, layerMs) {
  const sorted = [...perRound].sort((a, b) => a - b);
  const ratio = medianOf(sorted);
  const low = sorted[Math.floor(sorted.length / 4)];
  const high = sorted[Math.floor((3 * sorted.length) / 4)];
  if (!Number.isFinite(ratio)) return "ratio not measured";
  if (high < 1) {
    failures.push(`${what}: the floor (${floorMs.toFixed(1)} ms) was slower than the layer it bounds (${layerMs.toFixed(1)} ms) in most rounds, so no ratio was measured`);
    return "ratio not measured (the floor was slower)";
  }
  if (low <= 1) return `${ratio.toFixed(2)}x (at the floor within the rounds' spread ${low.toFixed(2)}..${high.toFixed(2)})`;
  return `${ratio.toFixed(2)}x`;
}

async function main() {
  const app = await launch();
  const { session } = app;
  try {
    await session.timeouts({ script: 600000 });
    await session.waitFor(() => session.execute("return document.readyState === 'complete' && !!window.NotesAPI;"));
    await session.execute(PAGE_HELPERS);

    const idle = await session.executeAsync(`const done = arguments[0];
      __bench.repeat(() => new Promise((resolve) => setTimeout(resolve, 1000)), 3).then(done);`);
    console.log(`idle page: longest hold ${idle.maxGap.toFixed(1)} ms (median of 3 one-second runs; the timer chain's own floor)`);
    const resolution = await session.execute(PAGE_CLOCK_RESOLUTION);
    console.log(`loadNotes (notes on a tenth of the studies) against its floor, the layer's own selects returning the same`);
    console.log(`rows with no store built; floor and layer in turns, medians of 5 rounds; page clock step ${resolution.toFixed(3)} ms`);
    for (const size of NOTE_SIZES) {
      const r = await session.executeAsync(NOTES_RUN, [size]);
      if (r.error) throw new Error(r.error);
      const expected = [size / 10, size / 10, (2 * size) / 10, size / 10];
      for (const [i, run] of r.layer.entries()) {
        if (run.value.studies !== size / 10 || run.value.rows.join() !== expected.join()) {
          throw new Error(`loadNotes of ${size} studies returned ${JSON.stringify(run.value)}, expected ${size / 10} studies and rows ${expected}`);
        }
        if (r.floor[i].value.join() !== expected.join()) {
          throw new Error(`the floor's selects for ${size} studies returned rows ${r.floor[i].value}, expected ${expected}`);
        }
      }
      const floorMs = medianOf(r.floor.map((x) => x.ms));
      const layerMs = medianOf(r.layer.map((x) => x.ms));
      const text = (ms) => timeText(ms, { resolution, digits: 1 });
      console.log(`  ${String(size).padStart(6)} studies: floor ${text(floorMs)}, layer ${text(layerMs)}, `
        + `${ratioAgainstFloor(r.layer.map((x, i) => x.ms / r.floor[i].ms), `loadNotes of ${size} studies`, floorMs, layerMs)}; `
        + `layer per 1,000 studies ${text((layerMs / size) * 1000)}; longest hold floor ${text(medianOf(r.floor.map((x) => x.maxGap)))}, `
        + `layer ${text(medianOf(r.layer.map((x) => x.maxGap)))} (worst ${text(Math.max(...r.layer.map((x) => x.maxGap)))})`);
    }

    console.log("scan-index save (metaJson about 600 bytes a row; floor, plain and replace in turns; medians of 5 rounds,");
    console.log("3 from 50,000 rows; ratios are medians of the per-round ratios)");
    console.log("     rows   MiB floor ms  plain ms  ratio  replace ms  replace/plain  plain ms/10k  longest hold ms (floor, plain, replace)");
    for (const size of SCAN_SIZES) {
      const r = await session.executeAsync(SCAN_RUN, [size]);
      if (r.error) throw new Error(r.error);
      if (r.count !== size || r.plain.values.some((v) => v !== size) || r.replace.values.some((v) => v !== size)) {
        throw new Error("scan save count mismatch " + JSON.stringify({ count: r.count, plain: r.plain.values, replace: r.replace.values }));
      }
      const ratioText = ratioAgainstFloor(r.plain.perRun, `scan-index save of ${size} rows`, r.raw.ms, r.plain.ms);
      console.log(`  ${String(size).padStart(7)} ${r.mib.toFixed(1).padStart(5)} ${f(r.raw.ms)} ${f(r.plain.ms)} ${ratioText} ${f(r.replace.ms)}   ${medianOf(r.replace.perRun).toFixed(2).padStart(6)}      ${f(r.plain.ms / size * 10000)}    ${f(r.raw.maxGap)} ${f(r.plain.maxGap)} ${f(r.replace.maxGap)}`);
    }
  } finally {
    await app.stop();
  }
  if (failures.length) {
    for (const reason of failures) console.error(`bench_data_layer: FAILED: ${reason}`);
    process.exit(1);
  }
}

main().catch((e) => {
  console.error(`bench_data_layer: FAILED: ${e && e.stack || e}`);
  process.exit(1);
});
