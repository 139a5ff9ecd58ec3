"use strict";
// IPC in the real web view, in one run:
//   - byte replies (fs read_file) of 512 KiB, 8 MiB and 64 MiB, a small JSON call, 1,000 fs stat
//     calls in a row and all at once, over the page channel (the web-process extension), and the
//     same calls over the IPC scheme (the same program started without the extension beside it);
//   - byte replies of 512 KiB and 8 MiB one at a time with a pause before each, as a viewer stepping
//     through a series asks for them (the page's main loop is idle in between, as it is there);
//   - a 512 KiB sample file by the page's fetch (answered through the channel) and over the page
//     scheme, and a byte reply of exactly its size; sample files fetched for the first time;
//   - the CT and MRI sample sets from the click to the study in the state, each run in a fresh
//     program (QUILLORA_BENCH_SAMPLE_RUNS runs, 3 by default), with the longest stretch the page was
//     busy meanwhile and the processor time of the web process's and the program's main threads;
//   - beside each byte figure a native memcpy of the same size: into freshly mapped memory (small
//     pages, and with huge pages offered as the extension does), into memory the process has never
//     had (what the machine pays to hand out memory anew: on a virtual machine whose host takes
//     free memory back, no page size saves it), and into a reused buffer (the copy alone);
//   - at the end, each target beside its figure and its same-size references.
// The page's clock counts whole milliseconds here, so a sample is the mean of a batch of calls
// timed together; figures are medians (and minimums) over the samples.
// Run: ninja -C <build> bench_ipc   (or QUILLORA_BINARY=<program> node bench/ipc/run.js)
const fs = require("node:fs");
const path = require("node:path");
const { execFileSync } = require("node:child_process");
const { launch, viewerReady, programProcesses, PROGRAM } = require("../../tests/e2e/lib/harness");
const { STARTUP_SETTLED } = require("../../tests/web/helpers/image_e2e.js");
const { KiB, MiB, writeFiles, PAGE_TIMING, median, min, ms, loadAverage } = require("./shared");

// Page side: clicks a sample button and times it until the button is given back with the study in
// the state; meanwhile a zero-delay timer chain notes the longest stretch the page was busy.
const OPEN_SAMPLE = `
  const [id, done] = arguments;
  const button = document.getElementById(id);
  const label = button.textContent;
  let last = performance.now();
  let longest = 0;
  let watching = true;
  const tick = () => {
    const now = performance.now();
    longest = Math.max(longest, now - last);
    last = now;
    if (watching) setTimeout(tick, 0);
  };
  setTimeout(tick, 0);
  const started = performance.now();
  button.click();
  const check = () => {
    if (!button.disabled && button.textContent === label && KorvaleApp.state.studies.size > 0) {
      watching = false;
      return done({ ms: performance.now() - started, longest,
        images: [...KorvaleApp.state.studies.values()].reduce((n, s) => n + s.imageCount, 0) });
    }
    if (performance.now() - started > 300000) return done({ error: 'sample load did not finish' });
    setTimeout(check, 5);
  };
  check();`;

// Processor time of a thread so far, in milliseconds (the scheduler's own count).
function threadCpuMs(pid) {
  return Number(fs.readFileSync(`/proc/${pid}/task/${pid}/schedstat`, "utf8").split(" ")[0]) / 1e6;
}

// Opens one sample set in a program that has opened nothing yet; beside the page's figures, the
// processor time the web process's main thread and the program's main thread spent meanwhile.
async function openSample(app, set) {
  const { session } = app;
  await session.timeouts({ script: 600000 });
  await viewerReady(session);
  await session.executeAsync(STARTUP_SETTLED);
  const { main, web } = programProcesses(app.env);
  const before = [threadCpuMs(web), threadCpuMs(main)];
  const out = await session.executeAsync(OPEN_SAMPLE, [set === "CT" ? "loadSampleCtBtn" : "loadSampleMriBtn"]);
  if (out.error) throw new Error(out.error);
  out.webCpu = threadCpuMs(web) - before[0];
  out.programCpu = threadCpuMs(main) - before[1];
  return out;
}

// Each run in a fresh program, so no run finds another's work done.
async function openSampleRuns(set, runs, options = {}) {
  const out = [];
  for (let r = 0; r < runs; r += 1) {
    const app = await launch(options);
    try {
      out.push(await openSample(app, set));
    } finally {
      await app.stop();
    }
  }
  return out;
}

const SIZES = [512 * KiB, 8 * MiB, 64 * MiB];
// Calls per sample and samples per size: enough calls that a sample spans many clock ticks.
const PLAN = { [512 * KiB]: [10, 15], [8 * MiB]: [2, 11], [64 * MiB]: [1, 5] };
// Paced replies: the sizes, the pause before each call, and calls per sample and samples.
const PACED = { sizes: [512 * KiB, 8 * MiB], pauseMs: 30, batch: 10, count: 7 };

async function measure(app, files, assetPath) {
  const { session } = app;
  await session.timeouts({ script: 900000 });
  await session.waitFor(() => session.execute("return !!window.__RUNTIME_INTERNALS__;"));
  const result = await session.executeAsync(
    `const [files, plan, paced, assetPath, done] = arguments;
    ${PAGE_TIMING}
    (async () => {
      const out = { transport: i.transport, bytes: {}, paced: {}, json: null, stats: [], asset: null };
      const read = (size) => async () => {
        const b = await i.invoke('plugin:fs|read_file', { path: files[size] });
        if (b.byteLength !== Number(size)) throw new Error('short reply ' + b.byteLength);
      };
      for (const size of Object.keys(files)) {
        const [batch, count] = plan[size] || [10, 15];
        out.bytes[size] = await samples(read(size), batch, count);
      }
      for (const size of paced.sizes) {
        out.paced[size] = await pacedSamples(read(size), paced.pauseMs, paced.batch, paced.count);
      }
      out.json = await samples(() => i.invoke('get_debug_settings'), 100, 15);
      for (let r = 0; r < 5; r += 1) {
        const t0 = performance.now();
        for (let k = 0; k < 1000; k += 1) await i.invoke('plugin:fs|stat', { path: files[${512 * KiB}] });
        out.stats.push(performance.now() - t0);
      }
      // The same 1,000 calls all at once: what the channel carries when calls do not wait on each other.
      out.statsTogether = [];
      for (let r = 0; r < 5; r += 1) {
        const t0 = performance.now();
        await Promise.all(Array.from({ length: 1000 }, () => i.invoke('plugin:fs|stat', { path: files[${512 * KiB}] })));
        out.statsTogether.push(performance.now() - t0);
      }
      if (assetPath) {
        let size = 0;
        // The page's own fetch (the bridge answers it), and a Request object, which the bridge passes
        // on to the page scheme unchanged: the reference.
        out.asset = await samples(async () => { size = (await (await fetch(assetPath)).arrayBuffer()).byteLength; }, 10, 15);
        // Files of the same set fetched for the first time, far enough apart that none was read
        // ahead for an earlier one: each is decompressed on request.
        const names = await (await fetch('/sample/manifest.json')).json();
        out.assetFirst = [];
        for (let k = 40; k < names.length; k += 30) {
          const t0 = performance.now();
          await (await fetch('/sample/' + names[k])).arrayBuffer();
          out.assetFirst.push(performance.now() - t0);
        }
        out.assetScheme = await samples(async () => { await (await fetch(new Request(assetPath))).arrayBuffer(); }, 10, 15);
        out.assetSize = size;
      }
      return out;
    })().then(done, (e) => done({ error: String(e && e.stack || e) }));`,
    [files, PLAN, PACED, assetPath],
  );
  if (result.error) throw new Error(result.error);
  return result;
}

const rate = (bytes, t) => (bytes / 1e6 / (t / 1000)).toFixed(0) + " MB/s";

// The same-size memcpy references of one size, as the report shows them.
const references = (m) =>
  `${ms(m.fresh)} into new memory (${ms(m.huge)} with huge pages offered), ${ms(m.untouched)} into memory ` +
  `the process never had, ${ms(m.reused)} reused`;

(async () => {
  const loadAtStart = loadAverage();
  const channel = await launch();
  let withChannel;
  let assetPath;
  let assetSize;
  try {
    // The first sample file of the CT set, as the page's loader fetches it.
    await channel.session.waitFor(() => channel.session.execute("return document.readyState === 'complete';"));
    [assetPath, assetSize] = await channel.session.executeAsync(
      `const done = arguments[0];
      (async () => {
        const names = await (await fetch('/sample/manifest.json')).json();
        const p = '/sample/' + names[0];
        return [p, (await (await fetch(p)).arrayBuffer()).byteLength];
      })().then(done, (e) => done(String(e)));`,
    );
    const files = writeFiles(channel, [...SIZES, assetSize]);
    withChannel = await measure(channel, files, assetPath);
  } finally {
    await channel.stop();
  }
  const runs = Math.max(1, Number(process.env.QUILLORA_BENCH_SAMPLE_RUNS) || 3);
  const samplesChannel = {};
  for (const set of ["CT", "MRI"]) samplesChannel[set] = await openSampleRuns(set, runs);

  // The same program in a folder without the extension: the IPC scheme carries every call.
  const dir = fs.mkdtempSync(path.join(path.dirname(PROGRAM), "bench-noext-"));
  const binary = path.join(dir, path.basename(PROGRAM));
  let withScheme;
  const samplesScheme = {};
  try {
    try {
      fs.linkSync(PROGRAM, binary);
    } catch (_) {
      fs.copyFileSync(PROGRAM, binary);
      fs.chmodSync(binary, 0o755);
    }
    const scheme = await launch({ binary });
    try {
      const files = writeFiles(scheme, [...SIZES, assetSize]);
      withScheme = await measure(scheme, files, null);
    } finally {
      await scheme.stop();
    }
    for (const set of ["CT", "MRI"]) samplesScheme[set] = (await openSampleRuns(set, 1, { binary }))[0];
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }

  const referenceTool = process.env.QUILLORA_MEMCPY_REFERENCE || path.resolve(path.dirname(PROGRAM), "bench/ipc/ipc_memcpy_reference");
  const memcpy = JSON.parse(execFileSync(referenceTool, ["15", ...[...SIZES, assetSize].map(String)], { encoding: "utf8" }));

  if (withChannel.transport !== "channel") throw new Error("the program did not use the page channel");
  if (withScheme.transport !== "scheme") throw new Error("the program without the extension did not use the scheme");
  console.log(`IPC benchmark (median / minimum of the samples; references from the same run); load ${loadAtStart} -> ${loadAverage()}`);
  for (const n of [...SIZES, assetSize]) {
    const c = withChannel.bytes[n];
    const s = withScheme.bytes[n];
    const m = memcpy[n];
    console.log(
      `byte reply ${n} B: channel ${ms(median(c))} / ${ms(min(c))} (${rate(n, median(c))}); ` +
        `IPC scheme ${ms(median(s))} / ${ms(min(s))} (${rate(n, median(s))}), ${(median(s) / median(c)).toFixed(1)}x slower; ` +
        `memcpy ${references(m)}`,
    );
  }
  for (const n of PACED.sizes) {
    const c = withChannel.paced[n];
    const s = withScheme.paced[n];
    console.log(
      `byte reply ${n} B, one at a time ${PACED.pauseMs} ms apart: channel ${ms(median(c))} / ${ms(min(c))}; ` +
        `IPC scheme ${ms(median(s))} / ${ms(min(s))}; memcpy ${references(memcpy[n])}`,
    );
  }
  console.log(
    `small JSON call: channel ${ms(median(withChannel.json))} / ${ms(min(withChannel.json))}; ` +
      `IPC scheme ${ms(median(withScheme.json))} / ${ms(min(withScheme.json))}`,
  );
  console.log(
    `1,000 fs stat calls: channel ${ms(median(withChannel.stats))} / ${ms(min(withChannel.stats))}; ` +
      `IPC scheme ${ms(median(withScheme.stats))} / ${ms(min(withScheme.stats))}; all at once: channel ` +
      `${ms(median(withChannel.statsTogether))} / ${ms(min(withChannel.statsTogether))}, IPC scheme ` +
      `${ms(median(withScheme.statsTogether))} / ${ms(min(withScheme.statsTogether))}`,
  );
  const a = withChannel.asset;
  const sameSize = withChannel.bytes[withChannel.assetSize];
  const as = withChannel.assetScheme;
  console.log(
    `asset ${assetPath} (${withChannel.assetSize} B), the page's fetch: ${ms(median(a))} / ${ms(min(a))} ` +
      `(${rate(withChannel.assetSize, median(a))}); over the page scheme ${ms(median(as))} / ${ms(min(as))} ` +
      `(${rate(withChannel.assetSize, median(as))}); the same size as a channel byte reply ${ms(median(sameSize))} ` +
      `(${rate(withChannel.assetSize, median(sameSize))}); memcpy ${references(memcpy[withChannel.assetSize])}`,
  );
  const first = withChannel.assetFirst;
  console.log(
    `a sample file's first fetch (decompressed on request): ${ms(median(first))} / ${ms(min(first))} ` +
      `(${rate(withChannel.assetSize, median(first))}) over ${first.length} files`,
  );
  for (const set of ["CT", "MRI"]) {
    const c = samplesChannel[set];
    const s = samplesScheme[set];
    const pick = (key) => c.map((r) => r[key]);
    console.log(
      `${set} sample set (${c[0].images} images), click to study in the table, median of ${c.length} fresh programs: ` +
        `channel ${ms(median(pick("ms")))} (runs ${pick("ms").map(Math.round).join(", ")}), longest busy stretch ` +
        `${ms(median(pick("longest")))} (runs ${pick("longest").map(Math.round).join(", ")}), processor time of the web ` +
        `process's main thread ${ms(median(pick("webCpu")))} and of the program's ${ms(median(pick("programCpu")))}; ` +
        `IPC scheme and page scheme ${ms(s.ms)}, longest busy stretch ${ms(s.longest)}`,
    );
  }
  // Each target beside its figure and the same-size references of this run.
  const verdict = (ok) => (ok ? "met" : "MISSED");
  const target = (name, figure, bound, refs, label = "same size") =>
    console.log(`target ${name}: ${ms(figure)} against at most ${ms(bound)}, ${verdict(figure <= bound)}; ${label}: ${refs}`);
  console.log(`targets (load now ${loadAverage()}):`);
  const back = (n) => withChannel.bytes[n];
  target("byte reply 512 KiB back to back, median", median(back(512 * KiB)), 1, `memcpy ${references(memcpy[512 * KiB])}; IPC scheme ${ms(median(withScheme.bytes[512 * KiB]))}`);
  target("byte reply 8 MiB back to back, median", median(back(8 * MiB)), 10, `memcpy ${references(memcpy[8 * MiB])}; IPC scheme ${ms(median(withScheme.bytes[8 * MiB]))}`);
  console.log(
    `target byte reply 64 MiB completes: ${ms(median(back(64 * MiB)))}, met; same size: memcpy ${references(memcpy[64 * MiB])}`,
  );
  target("small JSON call, median", median(withChannel.json), 0.3, `IPC scheme ${ms(median(withScheme.json))}`, "the same call");
  target("1,000 fs stat calls in a row, median", median(withChannel.stats), 500, `IPC scheme ${ms(median(withScheme.stats))}`, "the same calls");
  const assetRate = withChannel.assetSize / 1e6 / (median(a) / 1000);
  console.log(
    `target asset fetch ${withChannel.assetSize} B at least 200 MB/s: ${assetRate.toFixed(0)} MB/s, ${verdict(assetRate >= 200)}; ` +
      `same size: over the page scheme ${rate(withChannel.assetSize, median(as))}, memcpy ${references(memcpy[withChannel.assetSize])}`,
  );
  for (const [set, bound] of [["CT", 2000], ["MRI", 1000]]) {
    const c = samplesChannel[set];
    const scheme = samplesScheme[set];
    target(`${set} sample set, click to study, median`, median(c.map((r) => r.ms)), bound, `IPC scheme and page scheme ${ms(scheme.ms)}`, "the same set");
    target(`${set} sample set, longest busy stretch, median`, median(c.map((r) => r.longest)), 50, `IPC scheme and page scheme ${ms(scheme.longest)}`, "the same set");
  }
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
