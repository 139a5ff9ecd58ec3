"use strict";
// When the page's web process dies (kill -9) or stops answering, the window comes back: a new web
// process loads the page, the library comes back from the database, and one line above the page
// says what happened.
const test = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const { launchAttached, makeHome, delay, programProcesses } = require("./lib/harness");
const { writeDicom, imageElements } = require("../web/helpers/dicom-writer.js");

const STUDY = "1.2.840.99.26";

function image() {
  const values = { x0020000d: STUDY, x0020000e: `${STUDY}.1`, x00080018: `${STUDY}.1.1`, x00100010: "Recovery^Test" };
  const elements = imageElements({ rows: 2, cols: 2 }).map((el) => (el.tag in values ? { ...el, value: values[el.tag] } : el));
  if (!elements.some((el) => el.tag === "x00100010")) elements.push({ tag: "x00100010", vr: "PN", value: values.x00100010 });
  elements.sort((a, b) => (a.tag < b.tag ? -1 : 1));
  return Buffer.from(writeDicom({ elements, pixelSamples: Uint16Array.from([1, 2, 3, 4]) }));
}

function read(p) {
  try {
    return fs.readFileSync(p, "utf8");
  } catch (_) {
    return "";
  }
}

// The program's web content process: its child whose executable is the engine's web process,
// found by parent pid.
function webProcess(main) {
  for (const id of fs.readdirSync("/proc").filter((d) => /^\d+$/.test(d))) {
    const stat = read(`/proc/${id}/stat`);
    const ppid = Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
    if (ppid !== main) continue;
    let exe = "";
    try {
      exe = fs.readlinkSync(`/proc/${id}/exe`);
    } catch (_) {
      continue;
    }
    if (path.basename(exe) === "WebKitWebProcess") return Number(id);
  }
  return null;
}

// The library as the page shows it, or null while the page cannot answer.
async function shownLibrary(session) {
  try {
    return await session.execute(`if (document.readyState !== 'complete') return null;
      const row = document.querySelector('#studiesBody tr.study-row');
      return row ? { patient: row.children[1].textContent, height: window.innerHeight } : null;`);
  } catch (_) {
    return null;
  }
}

async function startWithLibrary() {
  const env = makeHome();
  const folder = path.join(env.dataDir, "library", STUDY, `${STUDY}.1`);
  fs.mkdirSync(folder, { recursive: true });
  fs.writeFileSync(path.join(folder, `${STUDY}.1.1.dcm`), image());
  const app = await launchAttached({ env });
  const session = await app.newSession();
  await session.timeouts({ script: 5000 });
  const before = await session.waitFor(() => shownLibrary(session), { timeoutMs: 60000 });
  assert.equal(before.patient, "Recovery^Test");
  return { app, session, before };
}

// After the old web process has gone: a new one shows the page with the library, below the notice.
async function comesBack(app, oldWeb, notice, before) {
  const main = app.child.pid;
  await waitUntil(() => {
    const web = webProcess(main);
    return web !== null && web !== oldWeb;
  });
  await waitUntil(() => notice.test(app.child.output));
  // The driver ended the session of the page that went; a new one reaches the page now shown.
  const session = await app.newSession();
  await session.timeouts({ script: 5000 });
  const after = await session.waitFor(() => shownLibrary(session), { timeoutMs: 60000 });
  assert.equal(after.patient, "Recovery^Test", "the library came back from the database");
  // The notice is one line above the page: the page's view is that much shorter.
  assert.ok(after.height < before.height - 20 && after.height > before.height - 80,
    `the page is below the notice (${before.height} px high before, ${after.height} px after)`);
  assert.equal(programProcesses(app.env).main, main, "the program itself stayed up");
}

async function waitUntil(fn, timeoutMs = 60000) {
  const until = Date.now() + timeoutMs;
  while (!fn()) {
    if (Date.now() > until) throw new Error("condition not met in " + timeoutMs + " ms");
    await delay(50);
  }
}

test("a web process killed with SIGKILL is replaced and the page comes back with the library", async () => {
  const { app, before } = await startWithLibrary();
  try {
    const web = webProcess(app.child.pid);
    assert.ok(web, "the web process is a child of the program");
    process.kill(web, "SIGKILL");
    await comesBack(app, web, /\[shell\] the page's web process crashed; the page is loaded again/, before);
  } finally {
    await app.stop();
  }
});

test("a web process that stops answering while nobody uses the window is replaced and the page comes back with the library", async () => {
  const { app, session, before } = await startWithLibrary();
  try {
    const web = webProcess(app.child.pid);
    // The page's own thread held for good, just after this script has answered. Nothing is sent to
    // the window or the page after it: the program notices on its own.
    await session.execute("setTimeout(() => { for (;;) {} }, 300); return true;");
    await comesBack(app, web, /\[shell\] the page's web process stopped responding and was ended; the page is loaded again/, before);
  } finally {
    await app.stop();
  }
});
