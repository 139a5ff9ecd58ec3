"use strict";
// The page scheme serves the embedded asset table: every file byte for byte, queries ignored,
// unknown paths 404, the security policy with a fresh nonce on each HTML load, and nothing inline
// or foreign runs.
const test = require("node:test");
const assert = require("node:assert/strict");
const crypto = require("node:crypto");
const fs = require("node:fs");
const path = require("node:path");
const { launch } = require("./lib/harness");
const { joinScriptParts } = require("../web/helpers/page");

const ROOT = path.resolve(__dirname, "../..");
const GENERATED = process.env.QUILLORA_GENERATED_WEB || path.join(ROOT, "build/generated-web");

function listFiles(dir, base = dir, out = []) {
  if (!fs.existsSync(dir)) return out;
  for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
    const full = path.join(dir, entry.name);
    if (entry.isDirectory()) listFiles(full, base, out);
    else if (entry.isFile()) out.push("/" + path.relative(base, full));
  }
  return out;
}

function sha256(file) {
  return crypto.createHash("sha256").update(fs.readFileSync(file)).digest("hex");
}

// A script written as parts ("<script>.js.d/") is served joined under its script's name; its parts
// are never served alone.
const JOINED_PART = /^(.*\.js)\.d\/[^/]+$/;

function pageFileExpectations(webRoot) {
  const joined = new Map();
  const out = [];
  for (const p of listFiles(webRoot)) {
    const part = JOINED_PART.exec(p);
    if (!part) {
      out.push({ p, digest: sha256(path.join(webRoot, p)) });
      continue;
    }
    out.push({ p, digest: "status 404" });
    if (p.endsWith(".js")) joined.set(part[1], path.join(webRoot, part[1] + ".d"));
  }
  for (const [p, dir] of joined) {
    const text = joinScriptParts(dir, p.slice(1));
    out.push({ p, digest: crypto.createHash("sha256").update(text).digest("hex") });
  }
  return out;
}

const digestInPage = `
  const [paths, done] = arguments;
  (async () => {
    const out = {};
    for (const p of paths) {
      const res = await fetch(p);
      if (!res.ok) { out[p] = "status " + res.status; continue; }
      const digest = await crypto.subtle.digest("SHA-256", await res.arrayBuffer());
      out[p] = Array.from(new Uint8Array(digest)).map((b) => b.toString(16).padStart(2, "0")).join("");
    }
    return out;
  })().then(done, (e) => done({ error: String(e) }));`;

test("asset scheme", async (t) => {
  const app = await launch();
  const { session } = app;
  await session.timeouts({ script: 120000 });
  try {
    await session.waitFor(() => session.execute("return document.readyState === 'complete';"));

    await t.test("every page file comes back byte for byte, also behind a cache-busting query", async () => {
      const files = pageFileExpectations(path.join(ROOT, "web"));
      assert.ok(files.some(({ digest }) => digest === "status 404"), "a script written as parts is covered");
      // The generated sample sets are large; a spread of them is enough to show the table holds them.
      const generated = listFiles(GENERATED).map((p) => ({ p, file: path.join(GENERATED, p) }));
      const sampled = generated
        .filter((_, i) => i % 25 === 0 || !generated[i].p.startsWith("/sample"))
        .map(({ p, file }) => ({ p, digest: sha256(file) }));
      const all = files.concat(sampled);
      assert.ok(all.length > 0);
      const requests = all.map(({ p }, i) => (i % 2 ? p + "?v=20260329-memoryfix2" : p));
      const got = await session.executeAsync(digestInPage, [requests]);
      all.forEach(({ p, digest }, i) => assert.equal(got[requests[i]], digest, p));
    });

    await t.test("the build's own files are not served", async () => {
      const paths = ["/cmake/copy-vendor.cmake", "/CMakeLists.txt", "/web/cmake/copy-vendor.cmake", "/cmake/WebVendor.cmake"];
      const statuses = await session.executeAsync(
        "const [paths, done] = arguments; Promise.all(paths.map((p) => fetch(p).then((r) => r.status))).then(done, (e) => done(String(e)));",
        [paths]);
      assert.deepEqual(statuses, [404, 404, 404, 404]);
    });

    await t.test("an unknown path is 404", async () => {
      const status = await session.executeAsync(
        "const done = arguments[0]; fetch('/no/such/file.js').then((r) => done(r.status), (e) => done(String(e)));",
      );
      assert.equal(status, 404);
    });

    await t.test("each HTML load carries the policy with a fresh nonce in script-src only", async () => {
      const policies = await session.executeAsync(`
        const done = arguments[0];
        Promise.all([fetch('/index.html'), fetch('/?x=1')]).then(
          (rs) => done(rs.map((r) => r.headers.get('Content-Security-Policy'))), (e) => done(String(e)));`);
      assert.equal(policies.length, 2);
      const nonces = policies.map((p) => {
        const script = p.split(";").map((d) => d.trim()).find((d) => d.startsWith("script-src"));
        assert.ok(script.includes("'self'") && script.includes("'wasm-unsafe-eval'"), p);
        assert.match(script, /'sha256-[A-Za-z0-9+/]{43}='/);
        const style = p.split(";").map((d) => d.trim()).find((d) => d.startsWith("style-src"));
        assert.ok(!style.includes("nonce"), "no nonce in style-src");
        return script.match(/'nonce-([^']+)'/)[1];
      });
      assert.notEqual(nonces[0], nonces[1]);
    });

    await t.test("an inline script and a script from another origin do not run", async () => {
      const result = await session.executeAsync(`
        const done = arguments[0];
        const violations = [];
        document.addEventListener('securitypolicyviolation', (e) => violations.push(e.violatedDirective));
        window.__inlineRan = false;
        window.__foreignRan = false;
        const inline = document.createElement('script');
        inline.textContent = 'window.__inlineRan = true;';
        document.head.appendChild(inline);
        const foreign = document.createElement('script');
        foreign.src = 'https://scripts.example.invalid/x.js';
        foreign.onerror = () => setTimeout(() => done({ inline: window.__inlineRan, foreign: window.__foreignRan, violations }), 200);
        document.head.appendChild(foreign);`);
      assert.equal(result.inline, false);
      assert.equal(result.foreign, false);
      assert.ok(result.violations.some((d) => d.startsWith("script-src")), JSON.stringify(result.violations));
    });
  } finally {
    await app.stop();
  }
});
