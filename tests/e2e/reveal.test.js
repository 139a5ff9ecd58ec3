"use strict";
// Showing the library in the file manager from the real program: "Show Library in Files" (chosen
// with the keyboard) opens the library folder, a file is shown by its folder, and a path outside
// the allowed folders is refused before anything is started, whichever road it takes (a folder
// elsewhere, "..", a link planted in the data directory). With nothing on the desktop that can
// show a folder the request is refused, not answered as done.
//
// The desktop here has no file manager on the session bus, so the folder's default program is
// what shows it: a script registered for folders in the test's own home, which notes each request.
const test = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const { launch, makeHome, delay } = require("./lib/harness");
const { findWindow, focus, keys } = require("./lib/xdo");

const OUTSIDE_REFUSAL = "reveal: path is outside allowed scope";

function installFolderHandler(home, shownLog) {
  const script = path.join(home, "show-folder");
  fs.writeFileSync(script, `#!/bin/sh\nprintf '%s\\n' "$@" >> '${shownLog}'\n`, { mode: 0o755 });
  const apps = path.join(home, ".local/share/applications");
  fs.mkdirSync(apps, { recursive: true });
  fs.writeFileSync(
    path.join(apps, "quillora-test-folders.desktop"),
    `[Desktop Entry]\nType=Application\nName=Test Folders\nExec=${script} %u\nMimeType=inode/directory;\nNoDisplay=true\n`,
  );
  fs.mkdirSync(path.join(home, ".config"), { recursive: true });
  fs.writeFileSync(path.join(home, ".config/mimeapps.list"), "[Default Applications]\ninode/directory=quillora-test-folders.desktop\n");
}

function shown(shownLog) {
  return fs.existsSync(shownLog) ? fs.readFileSync(shownLog, "utf8").split("\n").filter(Boolean) : [];
}

test("reveal in the file manager", async (t) => {
  const env = makeHome();
  const shownLog = path.join(env.home, "shown.log");
  const outside = fs.mkdtempSync(path.join(path.dirname(env.home), "quillora-reveal-outside-"));
  fs.writeFileSync(path.join(outside, "elsewhere.dcm"), "DICM");
  const app = await launch({ env });
  const { session } = app;
  try {
    await session.waitFor(() => session.execute("return document.readyState === 'complete' && !!window.__RUNTIME_INTERNALS__;"));
    const library = path.join(env.dataDir, "library");
    fs.mkdirSync(path.join(library, "S1"), { recursive: true });
    fs.writeFileSync(path.join(library, "S1/a.dcm"), "DICM");

    await t.test("with nothing that can show a folder, the reveal is refused", async () => {
      const r = await session.invoke("reveal_in_finder", { path: library });
      assert.equal(r.ok, false);
      const escaped = library.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
      assert.match(r.error, new RegExp(`^reveal: nothing could show ${escaped}: the file manager failed \\(.+\\) and so did the folder's default program \\(.+\\)$`));
    });

    installFolderHandler(env.home, shownLog);

    await t.test("Show Library in Files opens the library folder", async () => {
      const win = await findWindow(env.display, "^quillora$");
      focus(env.display, win);
      // The menu bar by the keyboard: the program's menu, then File; its second item.
      keys(env.display, "F10");
      await delay(300);
      keys(env.display, "Right");
      await delay(300);
      keys(env.display, "Down", "Down");
      await delay(200);
      keys(env.display, "Return");
      const got = await session.waitFor(() => (shown(shownLog).length ? shown(shownLog) : null), { timeoutMs: 10000 });
      assert.deepEqual(got, [library]);
    });

    await t.test("a file is shown by its folder, never opened itself", async () => {
      const before = shown(shownLog).length;
      const r = await session.invoke("reveal_in_finder", { path: path.join(library, "S1/a.dcm") });
      assert.deepEqual(r, { ok: true, value: null });
      const got = await session.waitFor(() => (shown(shownLog).length > before ? shown(shownLog) : null), { timeoutMs: 10000 });
      assert.deepEqual(got.slice(before), [path.join(library, "S1")]);
    });

    await t.test("a path outside the allowed folders is refused and nothing is started", async () => {
      fs.symlinkSync(outside, path.join(env.dataDir, "link-out"));
      fs.symlinkSync(path.join(outside, "elsewhere.dcm"), path.join(library, "S1/link.dcm"));
      const before = shown(shownLog).length;
      const cases = [
        ["a folder elsewhere", outside],
        ["a file elsewhere", path.join(outside, "elsewhere.dcm")],
        ["the home folder above the data directory", env.home],
        ["the root", "/"],
        ["out by ..", env.dataDir + "/../../../../" + path.basename(outside)],
        ["a linked folder in the data directory", path.join(env.dataDir, "link-out")],
        ["a linked file in the library", path.join(library, "S1/link.dcm")],
      ];
      for (const [name, target] of cases) {
        assert.deepEqual(await session.invoke("reveal_in_finder", { path: target }), { ok: false, error: OUTSIDE_REFUSAL }, name);
      }
      // A start would have reached the script by now (the reveals above took well under this).
      await delay(1000);
      assert.deepEqual(shown(shownLog).slice(before), []);
    });
  } finally {
    await app.stop();
    fs.rmSync(outside, { recursive: true, force: true });
  }
});

// A file manager on the test's own session bus that holds its reply until the test lets it go:
// while it holds, the program must go on answering the page, and the reveal must answer with the
// file manager's reply once it comes (a main thread that waited on the call would answer nothing
// until the call timed out, and would then fall back to a folder program that this desktop lacks).
test("a reveal waiting for the file manager's reply never holds up the program", async () => {
  const env = makeHome();
  const fm = path.join(env.home, "file-manager");
  fs.mkdirSync(fm, { recursive: true });
  const bus = require("node:child_process").spawn("dbus-daemon", ["--session", "--nofork", "--print-address=1"],
    { stdio: ["ignore", "pipe", "ignore"] });
  const address = await new Promise((resolve, reject) => {
    let text = "";
    bus.stdout.on("data", (d) => {
      text += d.toString();
      if (text.includes("\n")) resolve(text.trim());
    });
    bus.on("exit", (code) => reject(new Error("dbus-daemon exited with " + code)));
  });
  const manager = require("node:child_process").spawn("/usr/bin/python3", [path.join(__dirname, "lib/fake_file_manager.py"), fm],
    { env: { ...process.env, DBUS_SESSION_BUS_ADDRESS: address }, stdio: "ignore" });
  const calls = () => (fs.existsSync(path.join(fm, "calls.log")) ? fs.readFileSync(path.join(fm, "calls.log"), "utf8").split("\n").filter(Boolean) : []);
  let app = null;
  try {
    for (let i = 0; i < 200 && !calls().includes("ready"); i += 1) await delay(25);
    assert.ok(calls().includes("ready"), "the file manager owns its name");
    app = await launch({ env, extraEnv: { DBUS_SESSION_BUS_ADDRESS: address } });
    const { session } = app;
    await session.waitFor(() => session.execute("return document.readyState === 'complete' && !!window.__RUNTIME_INTERNALS__;"));
    const library = path.join(env.dataDir, "library");
    fs.mkdirSync(path.join(library, "S1"), { recursive: true });
    fs.writeFileSync(path.join(library, "S1/a.dcm"), "DICM");
    await session.execute(`window.__reveal = null;
      __RUNTIME_INTERNALS__.invoke('reveal_in_finder', { path: arguments[0] }).then(
        (v) => { window.__reveal = { ok: true, v }; }, (e) => { window.__reveal = { ok: false, e }; });`, [path.join(library, "S1/a.dcm")]);
    await session.waitFor(() => calls().some((c) => c.startsWith("ShowItems ")));
    // The file manager holds its reply: the page's other calls are answered meanwhile.
    assert.deepEqual(await session.invoke("get_debug_settings"),
      { ok: true, value: { decodeMode: "auto", preloadMode: "auto", frontendDecodeTrace: false, nativeDecodeDebug: false } });
    assert.equal(await session.execute("return window.__reveal;"), null, "the reveal still waits for the file manager");
    fs.writeFileSync(path.join(fm, "release"), "");
    const answered = await session.waitFor(() => session.execute("return window.__reveal;"));
    assert.deepEqual(answered, { ok: true, v: null }, "answered by the file manager's reply");
    assert.deepEqual(calls().filter((c) => c !== "ready"), [`ShowItems file://${path.join(library, "S1/a.dcm")}`]);
  } finally {
    if (app) await app.stop();
    manager.kill("SIGKILL");
    bus.kill("SIGKILL");
  }
});
