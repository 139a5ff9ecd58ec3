"use strict";
// Slice stepping with real X input on the image canvas: wheel notches sent by the X server (which
// WebKit merges into fewer wheel events while the page is busy) step exactly one slice each, and
// arrow keys step one slice per press, one at a time or in a burst. One program launch serves every
// check.
const test = require("node:test");
const assert = require("node:assert/strict");
const path = require("node:path");
const { execFileSync } = require("node:child_process");
const { launch, viewerReady, makeHome, delay } = require("./lib/harness");
const { findWindow, focus } = require("./lib/xdo");
const { seriesFile, writeFile, LOAD_FOLDER, OPEN_SERIES, WAIT_IDLE } = require("../web/helpers/image_e2e.js");

const STUDY = "1.2.826.0.1.3680043.10.1511.81";
const SERIES = `${STUDY}.1`;
const SLICES = 60;

function writeSeries(dir) {
  for (let k = 0; k < SLICES; k += 1) {
    const samples = new Uint16Array(64 * 64).fill(10 * k + 5);
    samples[0] = 0;
    writeFile(dir, `s-${String(k).padStart(2, "0")}.dcm`, seriesFile({
      study: STUDY, series: SERIES, sop: `${SERIES}.${k}`, instance: k + 1, rows: 64, cols: 64, samples, modality: "OT",
      description: "wheel", extra: [{ tag: "x00281050", vr: "DS", value: "300" }, { tag: "x00281051", vr: "DS", value: "600" }],
    }));
  }
}

const xdotool = (display, args) =>
  execFileSync("xdotool", args, { env: { ...process.env, DISPLAY: display } }).toString().trim();

// Page side: counts the wheel events the page receives and the notches they carry.
const RECORD_WHEELS = `
  window.__wheels = [];
  if (!window.__wheelRecorder) {
    window.__wheelRecorder = (e) => window.__wheels.push({ deltaY: e.deltaY, deltaMode: e.deltaMode, wheelDeltaY: e.wheelDeltaY, h: innerHeight });
    document.addEventListener('wheel', window.__wheelRecorder, { capture: true, passive: true });
  }
  return true;`;

// Page side: the client position of the last pointer move, to place the pointer on the canvas.
const TRACK_POINTER = `
  window.__pointer = null;
  if (!window.__pointerTracker) {
    window.__pointerTracker = (e) => { window.__pointer = { x: e.clientX, y: e.clientY }; };
    document.addEventListener('mousemove', window.__pointerTracker, true);
  }
  const box = document.getElementById('imageCanvas').getBoundingClientRect();
  return { x: box.left + box.width / 2, y: box.top + box.height / 2 };`;

const CURRENT = "return { index: KorvaleApp.state.currentSliceIndex, counter: document.getElementById('sliceInfo').textContent };";

// Page side: makes every backend decode answer `ms` later (0: as it comes), so that wheel notches
// outrun the decoder.
const SLOW_DECODES = `
  window.__decodeDelayMs = arguments[0];
  if (!window.__slowInvoke) {
    const real = __RUNTIME__.core.invoke;
    window.__slowInvoke = async (command, args, options) => {
      const reply = await real.call(__RUNTIME__.core, command, args, options);
      if (window.__decodeDelayMs > 0 && command === 'decode_frame_with_pixels') await new Promise((r) => setTimeout(r, window.__decodeDelayMs));
      return reply;
    };
    __RUNTIME__.core.invoke = window.__slowInvoke;
  }
  return true;`;

// Page side: what the canvas shows, read once per animation frame: the grey of a pixel that differs
// from slice to slice, noted with the time whenever it changes, and the time of each wheel event.
const WATCH_CANVAS = `
  const w = window;
  w.__shown = [];
  w.__wheelTimes = [];
  w.__watching = true;
  if (!w.__wheelTimer) {
    w.__wheelTimer = () => { if (w.__watching) w.__wheelTimes.push(performance.now()); };
    document.addEventListener('wheel', w.__wheelTimer, { capture: true, passive: true });
  }
  const ctx = document.getElementById('imageCanvas').getContext('2d');
  let last = ctx.getImageData(5, 5, 1, 1).data[0];
  const tick = () => {
    if (!w.__watching) return;
    const grey = ctx.getImageData(5, 5, 1, 1).data[0];
    if (grey !== last) {
      last = grey;
      w.__shown.push({ t: performance.now(), grey, counter: Number(document.getElementById('sliceInfo').textContent.split(' / ')[0]) - 1 });
    }
    requestAnimationFrame(tick);
  };
  requestAnimationFrame(tick);
  return last;`;

const greyOf = (k) => Math.round(((10 * k + 5) / 600) * 255);

test("wheel and arrow keys on the canvas", async (t) => {
  const env = makeHome();
  const dir = path.join(env.dataDir, "fixtures-wheel");
  writeSeries(dir);
  const app = await launch({ env });
  const { session } = app;
  try {
    await viewerReady(session);
    await session.timeouts({ script: 60000 });
    const loaded = await session.executeAsync(LOAD_FOLDER, [dir]);
    assert.deepEqual(loaded.summary, { [STUDY]: { [SERIES]: SLICES } });
    assert.equal((await session.executeAsync(OPEN_SERIES, [STUDY, SERIES])).ok, true);
    // The first start asks about usage statistics over the whole window; it is declined first.
    for (let i = 0; i < 40; i += 1) {
      const asked = await session.execute(`const d = document.getElementById('usageStatsConsentDialog');
        if (d && !d.hidden && getComputedStyle(d).display !== 'none') { document.getElementById('usageStatsConsentDecline').click(); return true; }
        return false;`);
      if (asked) break;
      await delay(50);
    }
    const win = await findWindow(env.display, "^quillora$");
    focus(env.display, win);

    // The window's client origin on the screen: move the pointer into the window and read back
    // where the page saw it.
    const centre = await session.execute(TRACK_POINTER);
    xdotool(env.display, ["mousemove", "--window", win, "200", "200"]);
    let seen = null;
    for (let i = 0; i < 50 && !seen; i += 1) {
      await delay(50);
      seen = await session.execute("return window.__pointer;");
    }
    assert.ok(seen, "the page sees the pointer");
    const geometry = xdotool(env.display, ["getwindowgeometry", "--shell", win]);
    const origin = Object.fromEntries(geometry.split("\n").map((line) => line.split("=")));
    const toScreen = (p) => [Math.round(Number(origin.X) + 200 - seen.x + p.x), Math.round(Number(origin.Y) + 200 - seen.y + p.y)];
    const [cx, cy] = toScreen(centre);
    xdotool(env.display, ["mousemove", String(cx), String(cy)]);
    await delay(100);
    const onCanvas = await session.execute(`const p = window.__pointer; const e = document.elementFromPoint(p.x, p.y);
      return e ? e.id : null;`);
    assert.equal(onCanvas, "imageCanvas", "the pointer rests on the image canvas");

    await t.test("20 wheel notches 15 ms apart step exactly 20 slices", async () => {
      await session.execute(RECORD_WHEELS);
      assert.deepEqual(await session.execute(CURRENT), { index: 0, counter: `1 / ${SLICES}` });
      xdotool(env.display, ["click", "--repeat", "20", "--delay", "15", "5"]);
      await delay(300);
      assert.equal((await session.executeAsync(WAIT_IDLE)).ok, true);
      const wheels = await session.execute("return window.__wheels;");
      assert.ok(wheels.length > 0 && wheels.every((w) => w.deltaY > 0), JSON.stringify(wheels));
      assert.deepEqual(await session.execute(CURRENT), { index: 20, counter: `21 / ${SLICES}` }, JSON.stringify(wheels));
    });

    await t.test("10 notches up step back 10 slices; the drawn slice is the one counted", async () => {
      await session.execute(RECORD_WHEELS);
      xdotool(env.display, ["click", "--repeat", "10", "--delay", "15", "4"]);
      await delay(300);
      assert.equal((await session.executeAsync(WAIT_IDLE)).ok, true);
      assert.deepEqual(await session.execute(CURRENT), { index: 10, counter: `11 / ${SLICES}` });
      // Slice k is filled with 10k + 5 under the window 300/600: grey round((105 - 0) / 600 * 255) for k = 10.
      const grey = await session.execute(`const c = document.getElementById('imageCanvas');
        return c.getContext('2d').getImageData(5, 5, 1, 1).data[0];`);
      assert.equal(grey, Math.round(((105 - 0) / 600) * 255));
    });

    await t.test("sideways notches do nothing", async () => {
      xdotool(env.display, ["click", "--repeat", "5", "--delay", "15", "6"]);
      xdotool(env.display, ["click", "--repeat", "5", "--delay", "15", "7"]);
      await delay(300);
      assert.equal((await session.executeAsync(WAIT_IDLE)).ok, true);
      assert.deepEqual(await session.execute(CURRENT), { index: 10, counter: `11 / ${SLICES}` });
    });

    await t.test("a fast burst of notches keeps the image moving while decodes lag behind", async (t) => {
      // Each decode answers 120 ms late, while notches come every 16 ms: the wheel outruns the
      // decoder by far. The image must still change about once per decode (100 ms of slack beyond
      // it, and as much again thrice over for a loaded machine; a viewer that waits for the wheel to
      // stop stands still for the whole second of the burst), the counter must follow the wheel,
      // and the end must be the slice the notches lead to.
      const DECODE_DELAY = 120;
      const BOUND = 100 + DECODE_DELAY + 300;
      await session.execute(SLOW_DECODES, [DECODE_DELAY]);
      for (const [button, from, notches] of [["5", 10, 45], ["4", 55, 45]]) {
        await session.execute("KorvaleApp.state.sliceCache.clear(); window.__KORVALE_DEBUG__.preloadMode = 'off';");
        assert.deepEqual(await session.execute(CURRENT), { index: from, counter: `${from + 1} / ${SLICES}` });
        await session.execute(WATCH_CANVAS);
        const sent = Date.now();
        xdotool(env.display, ["click", "--repeat", String(notches), "--delay", "16", button]);
        const sendMs = Date.now() - sent;
        const to = button === "5" ? from + notches : from - notches;
        await session.waitFor(async () => (await session.execute(CURRENT)).index === to, { timeoutMs: 20000, intervalMs: 20 });
        await session.waitFor(() => session.execute(
          "return window.__shown.length > 0 && window.__shown[window.__shown.length - 1].grey === arguments[0];", [greyOf(to)]),
        { timeoutMs: 20000, intervalMs: 50 });
        assert.equal((await session.executeAsync(WAIT_IDLE)).ok, true);
        const { shown, wheels } = await session.execute(
          "window.__watching = false; return { shown: window.__shown, wheels: window.__wheelTimes };");
        assert.deepEqual(await session.execute(CURRENT), { index: to, counter: `${to + 1} / ${SLICES}` });
        // From the first notch to the last slice on screen, no still image longer than the bound.
        const times = [wheels[0], ...shown.map((e) => e.t)];
        const gaps = times.slice(1).map((t, i) => t - times[i]);
        const longest = Math.max(...gaps);
        const label = `${notches} notches sent in ${sendMs} ms, ${shown.length} frames drawn, longest still ${longest.toFixed(0)} ms`;
        t.diagnostic(label);
        assert.ok(longest <= BOUND, `${label} (bound ${BOUND} ms)`);
        assert.ok(sendMs < 3 * BOUND || shown.length >= 3, label);
        // Every frame shown is a slice on the way, in the way the wheel went.
        const slices = shown.map((e) => [...Array(SLICES).keys()].find((k) => greyOf(k) === e.grey));
        assert.ok(slices.every((k) => k !== undefined), JSON.stringify(shown));
        const ordered = slices.every((k, i) => i === 0 || (button === "5" ? k > slices[i - 1] : k < slices[i - 1]));
        assert.ok(ordered, `frames in order: ${slices}`);
        // The counter follows the wheel, not the decodes: whenever a frame came up, the counter
        // already stood at that slice or beyond it, and during the burst ahead of it.
        const ahead = shown.map((e, i) => (button === "5" ? e.counter - slices[i] : slices[i] - e.counter));
        assert.ok(ahead.every((d) => d >= 0), `counter minus slice at each frame: ${ahead}`);
        assert.ok(ahead.some((d) => d > 0), `the counter ran ahead of the image: ${ahead}`);
      }
      await session.execute(SLOW_DECODES, [0]);
      await session.execute("window.__KORVALE_DEBUG__.preloadMode = 'auto';");
    });

    await t.test("the arrow keys pressed 10 times step 10 slices, however fast they come", async () => {
      await session.execute(`window.__keydowns = 0;
        if (!window.__keyCounter) {
          window.__keyCounter = (e) => { if (e.key.startsWith('Arrow')) window.__keydowns += 1; };
          document.addEventListener('keydown', window.__keyCounter, true);
        }`);
      focus(env.display, win);
      await delay(200);
      // Every slice's decode answers 250 ms late here, so that presses land while steps are still
      // loading (WebKit hands the page one key at a time, tens of ms apart even in a burst).
      await session.execute(SLOW_DECODES, [250]);
      // From slice 11: one press at a time 100 ms apart, then ten presses in one burst (one X call,
      // no delay between them), then ten calls back to back; each way forward and back again.
      const sends = [
        ["separate, 100 ms apart, Right", async () => {
          for (let i = 0; i < 10; i += 1) {
            xdotool(env.display, ["key", "Right"]);
            await delay(100);
          }
        }, 20],
        ["one burst, Up", async () => xdotool(env.display, ["key", "--delay", "0", ...Array(10).fill("Up")]), 10],
        ["one burst, Down", async () => xdotool(env.display, ["key", "--delay", "0", ...Array(10).fill("Down")]), 20],
        ["back to back, Left", async () => {
          for (let i = 0; i < 10; i += 1) xdotool(env.display, ["key", "Left"]);
        }, 10],
      ];
      for (const [label, send, index] of sends) {
        // Nothing read ahead yet: every step has to load.
        await session.execute("window.__keydowns = 0; KorvaleApp.state.sliceCache.clear();");
        await send();
        // Every press is handled before the page is idle again.
        let seen = 0;
        for (let i = 0; i < 100 && seen < 10; i += 1) {
          await delay(50);
          seen = await session.execute("return window.__keydowns;");
        }
        await delay(200);
        assert.equal((await session.executeAsync(WAIT_IDLE)).ok, true, label);
        assert.equal(await session.execute("return window.__keydowns;"), 10, `${label}: every press reached the page`);
        assert.deepEqual(await session.execute(CURRENT), { index, counter: `${index + 1} / ${SLICES}` }, label);
      }
      await session.execute(SLOW_DECODES, [0]);
    });

    await t.test("under the zoom tool 5 notches down zoom out by 5 steps", async () => {
      await session.execute("KorvaleApp.tools.setTool('zoom');");
      xdotool(env.display, ["click", "--repeat", "5", "--delay", "15", "5"]);
      await delay(300);
      const zoom = await session.execute("return KorvaleApp.state.viewTransform.zoom;");
      assert.ok(Math.abs(zoom - 0.5) < 1e-9, String(zoom));
      assert.deepEqual(await session.execute(CURRENT), { index: 10, counter: `11 / ${SLICES}` });
      await session.execute("KorvaleApp.tools.setTool('wl'); KorvaleApp.tools.resetView();");
    });
  } finally {
    await app.stop();
  }
});
