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
