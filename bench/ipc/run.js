"use strict";
// IPC round trips in the real web view: a JSON reply, and byte replies of 64 KiB, 512 KiB and 8 MiB,
// each beside the page scheme's delivery of an asset of about the same size in the same run.
// Usage: node bench/ipc/run.js [path of quillora]
const fs = require("node:fs");
const path = require("node:path");
if (process.argv[2]) process.env.QUILLORA_BINARY = path.resolve(process.argv[2]);
const { launch } = require("../../tests/e2e/lib/harness");

const SIZES = [65536, 524288, 8388608];

(async () => {
  const app = await launch();
  const { session } = app;
  try {
    await session.timeouts({ script: 600000 });
    await session.waitFor(() => session.execute("return !!window.__RUNTIME_INTERNALS__;"));
    fs.mkdirSync(app.env.dataDir, { recursive: true });
    for (const n of SIZES) fs.writeFileSync(path.join(app.env.dataDir, "bench-" + n), Buffer.alloc(n, 0x5a));
    const result = await session.executeAsync(`
      const [dir, sizes, done] = arguments;
      const i = window.__RUNTIME_INTERNALS__;
      // The page clock counts whole milliseconds here, so each figure is the mean of a run of calls.
      async function time(fn, reps) {
        await fn();
        const t0 = performance.now();
        for (let k = 0; k < reps; k += 1) await fn();
        return (performance.now() - t0) / reps;
      }
      (async () => {
        const out = { json: await time(() => i.invoke('get_debug_settings'), 200), bytes: {}, assets: {} };
        for (const n of sizes) {
          out.bytes[n] = await time(() => i.invoke('plugin:fs|read_file', { path: dir + '/bench-' + n }), n > 1e6 ? 9 : 41);
        }
        // The page's own assets: the sample files are 512 KiB, fonts and the codec a few hundred KiB.
        const manifest = await (await fetch('/sample/manifest.json')).json();
        const candidates = ['/fonts/inter-latin-ext-wght-normal.woff2', '/js/openjpegwasm_decode.wasm', '/sample/' + manifest[0]];
        for (const p of candidates) {
          let size = 0;
          const ms = await time(async () => { size = (await (await fetch(p)).arrayBuffer()).byteLength; }, 41);
          out.assets[p] = { size, ms };
        }
        return out;
      })().then(done, (e) => done({ error: String(e) }));`, [app.env.dataDir, SIZES]);
    if (result.error) throw new Error(result.error);
    const mbps = (bytes, ms) => bytes / 1048576 / (ms / 1000);
    console.log(`JSON round trip: ${result.json.toFixed(2)} ms (mean)`);
    const assetRates = Object.values(result.assets).map((a) => ({ ...a, rate: mbps(a.size, a.ms) }));
    for (const a of Object.entries(result.assets)) {
      console.log(`asset ${a[0]} (${a[1].size} B): ${a[1].ms.toFixed(2)} ms, ${mbps(a[1].size, a[1].ms).toFixed(1)} MiB/s`);
    }
    for (const n of SIZES) {
      const ms = result.bytes[n];
      // The reference is the asset nearest in size.
      const ref = assetRates.reduce((best, a) => (Math.abs(a.size - n) < Math.abs(best.size - n) ? a : best));
      const rate = mbps(n, ms);
      console.log(`byte reply ${n} B: ${ms.toFixed(2)} ms, ${rate.toFixed(1)} MiB/s, ${(rate / ref.rate).toFixed(2)}x the asset of ${ref.size} B`);
    }
  } finally {
    await app.stop();
  }
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
