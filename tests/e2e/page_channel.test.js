"use strict";
// The page's calls over the web-process extension: who can reach it, byte replies and uploads sample
// for sample, replies for a page that has gone, memory after many large replies, and the program
// without the extension (calls fall back to the IPC scheme).
const test = require("node:test");
const assert = require("node:assert/strict");
const crypto = require("node:crypto");
const fs = require("node:fs");
const path = require("node:path");
const { launch, programProcesses, processUsage, delay, PROGRAM } = require("./lib/harness");
const { PAGE_RAW_CALL } = require("./lib/raw_call");

const MiB = 1024 * 1024;
const sha256 = (bytes) => crypto.createHash("sha256").update(bytes).digest("hex");

// Page-side helper: SHA-256 of an ArrayBuffer as hex.
const PAGE_DIGEST = `const hex = async (b) => Array.from(new Uint8Array(await crypto.subtle.digest('SHA-256', b)))
  .map((x) => x.toString(16).padStart(2, '0')).join('');`;

// Bytes whose value depends on the position, so a shifted or repeated block shows.
function patterned(n, seed) {
  const out = Buffer.alloc(n);
  let x = seed >>> 0;
  for (let i = 0; i < n; i += 1) {
    if ((i & 3) === 0) x = (Math.imul(x, 1664525) + 1013904223) >>> 0;
    out[i] = (x >>> ((i & 3) * 8)) & 255;
  }
  return out;
}

test("page channel", async (t) => {
  const app = await launch();
  const { session } = app;
  try {
    await session.timeouts({ script: 120000 });
    await session.waitFor(() => session.execute("return !!window.__RUNTIME_INTERNALS__;"));
    fs.mkdirSync(app.env.dataDir, { recursive: true });

    await t.test("calls take the channel, and its native function is not left on the window", async () => {
      assert.deepEqual(
        await session.execute(
          "return [window.__RUNTIME_INTERNALS__.transport, typeof window.__QUILLORA_CHANNEL__, " +
            "Object.getOwnPropertyNames(window).filter((n) => /CHANNEL/.test(n))];",
        ),
        ["channel", "undefined", []],
      );
      assert.deepEqual(await session.invoke("plugin:app|version"), { ok: true, value: "1.1.0-rc.14" });
    });

    await t.test("the JSON shapes, rejections and error texts are those of the IPC scheme", async () => {
      assert.deepEqual(await session.invoke("get_debug_setting"), { ok: false, error: "command get_debug_setting not found" });
      const refused = await session.invoke("plugin:window|set_title", { value: "x" });
      assert.equal(refused.ok, false);
      assert.match(refused.error, /^plugin:window\|set_title not allowed/);
      const results = await session.executeAsync(`
        const done = arguments[0];
        const i = window.__RUNTIME_INTERNALS__;
        ${PAGE_RAW_CALL}
        Promise.allSettled([
          rawCall('log_frontend_decode_event', text('{not json')),
          rawCall('log_frontend_decode_event', new Uint8Array([...text('{"message":"'), 0xff, ...text('"}')])),
          i.invoke('log_frontend_decode_event', [1, 2]),
          i.invoke('', {}),
          i.invoke('plugin:path|join', { paths: ['/a', 'b', 'c'] }),
          i.invoke('plugin:fs|stat', { path: '/nonexistent-quillora' }),
        ]).then((rs) => done(rs.map((r) => [r.status, r.reason ?? r.value])));`);
      assert.deepEqual(results.slice(0, 5), [
        ["rejected", "the request body is not valid JSON"],
        ["rejected", "the request body is not valid JSON"],
        ["rejected", "invalid args `message` for command `log_frontend_decode_event`: the arguments are not a JSON object"],
        ["rejected", "invalid command name"],
        ["fulfilled", "/a/b/c"],
      ]);
      assert.equal(results[5][0], "rejected");
      assert.equal(typeof results[5][1], "string");
    });

    await t.test("thousands of calls at once each get their own answer, and oversized calls still arrive", async () => {
      // Far more at once than the socket between the page and the program holds: the rest waits its
      // turn on either side, nothing is lost or answered to the wrong call.
      const answers = await session.executeAsync(`
        const done = arguments[0];
        const i = window.__RUNTIME_INTERNALS__;
        const calls = Array.from({ length: 3000 }, (_, k) =>
          i.invoke('missing_' + k, { pad: 'x'.repeat(k % 7 === 0 ? 3000 : 10) }).then(() => 'answered', (e) => e));
        Promise.all(calls).then((rs) => done(rs.filter((r, k) => r !== 'command missing_' + k + ' not found')),
          (e) => done(['failed ' + e]));`);
      assert.deepEqual(answers, []);
      // Arguments past the inline bound travel in shared memory, and headers past what one message on
      // the socket may hold take the other road; both answer as any call.
      const big = await session.executeAsync(`
        const done = arguments[0];
        const i = window.__RUNTIME_INTERNALS__;
        Promise.allSettled([
          i.invoke('plugin:path|join', { paths: ['/a', 'b'.repeat(100000)] }),
          i.invoke('plugin:path|join', { paths: ['/a', 'c'] }, { headers: { 'X-Pad': 'p'.repeat(300000) } }),
        ]).then((rs) => done(rs.map((r) => [r.status, String(r.reason ?? r.value).length])));`);
      assert.deepEqual(big, [["fulfilled", 100003], ["fulfilled", 4]]);
    });

    await t.test("the page's fetch of its own files answers as the page scheme does", async () => {
      const seen = await session.executeAsync(`
        const done = arguments[0];
        ${PAGE_DIGEST}
        // A Request object is passed on to the page scheme unchanged: the reference.
        const both = async (p) => {
          const [a, b] = await Promise.all([fetch(p), fetch(new Request(p))]);
          const body = async (r) => r.ok ? hex(await r.arrayBuffer()) : r.text();
          return [[a.status, a.ok, a.headers.get('Content-Type'), a.url, await body(a)],
                  [b.status, b.ok, b.headers.get('Content-Type'), b.url, await body(b)]];
        };
        (async () => {
          const names = await (await fetch('sample/manifest.json?v=12')).json();
          const mri = await (await fetch('sample-mri/manifest.json')).json();
          const out = {};
          for (const p of ['/sample/manifest.json', 'sample/' + names[0] + '?v=3', '/sample-mri/manifest.json',
                           '/sample-mri/' + mri[mri.length - 1],
                           '/js/runtime-compat.js', '/no/such/file.js', '/css/style.css']) out[p] = await both(p);
          // A body is taken once, whichever reader takes it; a clone made before keeps its own copy.
          const taken = async (r) => {
            const seen = [r.bodyUsed];
            const copy = r.clone();
            const bytes = await r.arrayBuffer();
            seen.push(bytes instanceof ArrayBuffer, await hex(bytes), r.bodyUsed, await hex(await copy.arrayBuffer()));
            for (const read of ['arrayBuffer', 'text', 'json', 'blob']) {
              seen.push(await r[read]().then(() => read + ' read again', (e) => read + ' ' + e.name));
            }
            try {
              r.clone();
              seen.push('cloned after use');
            } catch (e) {
              seen.push('clone ' + e.name);
            }
            return seen;
          };
          const sample = '/sample/' + names[1];
          out.taken = [await taken(await fetch(sample)), await taken(await fetch(new Request(sample)))];
          const text = await fetch('/sample/manifest.json');
          await text.text();
          out.afterText = await text.arrayBuffer().then(() => 'read again', (e) => e.name);
          // The page's fetch is the bridge's, not the engine's own.
          out.loaded = [String(window.fetch).includes('[native code]'), window.__RUNTIME_INTERNALS__.transport];
          return out;
        })().then(done, (e) => done(String(e)));`);
      assert.equal(typeof seen, "object", String(seen));
      assert.deepEqual(seen.loaded, [false, "channel"]);
      const [channelTaken, schemeTaken] = seen.taken;
      assert.deepEqual(channelTaken, schemeTaken);
      assert.deepEqual(channelTaken.slice(0, 2), [false, true]);
      assert.equal(channelTaken[2], channelTaken[4]);
      assert.deepEqual(channelTaken.slice(3), [true, channelTaken[2], "arrayBuffer TypeError", "text TypeError",
        "json TypeError", "blob TypeError", "clone TypeError"]);
      assert.equal(seen.afterText, "TypeError");
      delete seen.loaded;
      delete seen.taken;
      delete seen.afterText;
      for (const [p, [channel, scheme]] of Object.entries(seen)) assert.deepEqual(channel, scheme, p);
      assert.equal(seen["/no/such/file.js"][0][0], 404);
      assert.equal(seen["/css/style.css"][0][0], 200);
    });

    await t.test("frames other than the main frame get neither the channel nor the bridge", async () => {
      const seen = await session.executeAsync(`
        const done = arguments[0];
        const frames = [['about', 'about:blank'], ['own', '/css/style.css?frame']];
        const out = {};
        let left = frames.length;
        for (const [name, src] of frames) {
          const f = document.createElement('iframe');
          f.onload = () => {
            const w = f.contentWindow;
            out[name] = [typeof w.__QUILLORA_CHANNEL__, typeof w.__RUNTIME_INTERNALS__,
              Object.getOwnPropertyNames(w).filter((n) => /QUILLORA|RUNTIME_INTERNALS/.test(n)).length];
            f.remove();
            if (--left === 0) done(out);
          };
          f.src = src;
          document.body.appendChild(f);
        }
        setTimeout(() => done(out), 10000);`);
      assert.deepEqual(seen, { about: ["undefined", "undefined", 0], own: ["undefined", "undefined", 0] });
    });

    await t.test("the scheme road still refuses requests without the key, in plain text", async () => {
      const statuses = await session.executeAsync(`
        const done = arguments[0];
        const post = (headers) => fetch('ipc://localhost/get_debug_settings', { method: 'POST', body: '{}', headers })
          .then(async (r) => [r.status, await r.text()]);
        Promise.all([post({ 'Content-Type': 'application/json' }),
                     post({ 'Content-Type': 'application/json', 'X-Quillora-Invoke-Key': '0'.repeat(32) })])
          .then(done, (e) => done(String(e)));`);
      assert.deepEqual(statuses, [
        [403, "IPC request without the page's invoke key"],
        [403, "IPC request without the page's invoke key"],
      ]);
    });

    await t.test("byte replies of 0 B, 1 B, 64 KiB, 8 MiB and 64 MiB arrive sample for sample", async () => {
      const sizes = [0, 1, 65535, 65536, 65537, 8 * MiB, 64 * MiB];
      const digests = sizes.map((n, k) => {
        const bytes = patterned(n, k + 1);
        fs.writeFileSync(path.join(app.env.dataDir, "reply-" + n), bytes);
        return sha256(bytes);
      });
      const got = await session.executeAsync(`
        const [dir, sizes, done] = arguments;
        ${PAGE_DIGEST}
        const i = window.__RUNTIME_INTERNALS__;
        (async () => {
          const out = [];
          for (const n of sizes) {
            const b = await i.invoke('plugin:fs|read_file', { path: dir + '/reply-' + n });
            out.push([b instanceof ArrayBuffer, b.byteLength, await hex(b)]);
          }
          return out;
        })().then(done, (e) => done(String(e)));`, [app.env.dataDir, sizes]);
      assert.ok(Array.isArray(got), String(got));
      sizes.forEach((n, k) => assert.deepEqual(got[k], [true, n, digests[k]], "size " + n));
      // The page may write into what it received (its own copy).
      const written = await session.executeAsync(`
        const [p, done] = arguments;
        window.__RUNTIME_INTERNALS__.invoke('plugin:fs|read_file', { path: p }).then((b) => {
          const u = new Uint8Array(b); u[0] ^= 0xff; u[u.length - 1] ^= 0xff; done([u[0], u.length]);
        }, (e) => done(String(e)));`, [path.join(app.env.dataDir, "reply-" + 8 * MiB)]);
      assert.deepEqual(written, [patterned(8 * MiB, 6)[0] ^ 0xff, 8 * MiB]);
    });

    await t.test("a later reply never changes bytes the page holds, and replies in flight keep their own", async () => {
      // Same-sized replies share the program's reply buffers from one reply to the next.
      const names = Array.from({ length: 10 }, (_, k) => "shared-" + k);
      const digests = names.map((name, k) => {
        const bytes = patterned(MiB + 3, 40 + k);
        fs.writeFileSync(path.join(app.env.dataDir, name), bytes);
        return sha256(bytes);
      });
      const got = await session.executeAsync(`
        const [dir, names, done] = arguments;
        ${PAGE_DIGEST}
        const i = window.__RUNTIME_INTERNALS__;
        const read = (name) => i.invoke('plugin:fs|read_file', { path: dir + '/' + name });
        (async () => {
          const held = await read(names[0]);
          const next = [];
          for (const name of names.slice(1, 3)) next.push(await read(name));
          const together = await Promise.all(names.slice(3).map(read));
          const all = [held, ...next, ...together];
          const out = [];
          for (const b of all) out.push(await hex(b));
          return out;
        })().then(done, (e) => done(String(e)));`, [app.env.dataDir, names]);
      assert.ok(Array.isArray(got), String(got));
      names.forEach((name, k) => assert.equal(got[k], digests[k], name));
    });

    await t.test("uploads travel the channel sample for sample, typed-array views with their offset", async () => {
      const cases = [
        ["small", 100, 0],
        ["large", 8 * MiB + 3, 0],
        ["view", 3 * MiB, 17],
      ];
      const result = await session.executeAsync(`
        const [dir, cases, done] = arguments;
        ${PAGE_DIGEST}
        const i = window.__RUNTIME_INTERNALS__;
        (async () => {
          const out = {};
          for (const [name, n, offset] of cases) {
            const whole = new Uint8Array(n + offset + 5);
            for (let k = 0; k < whole.length; k += 1) whole[k] = (k * 131 + 7) & 255;
            const view = whole.subarray(offset, offset + n);
            await i.invoke('plugin:fs|write_file', view, {
              headers: { path: encodeURIComponent(dir + '/upload-' + name), options: '{}' } });
            out[name] = await hex(view.slice().buffer);
          }
          return out;
        })().then(done, (e) => done('error ' + JSON.stringify(e)));`, [app.env.dataDir, cases]);
      assert.equal(typeof result, "object", String(result));
      for (const [name, n] of cases) {
        const onDisk = fs.readFileSync(path.join(app.env.dataDir, "upload-" + name));
        assert.equal(onDisk.length, n, name);
        assert.equal(sha256(onDisk), result[name], name);
      }
    });

    await t.test("memory is released after 200 large replies", async () => {
      // Descriptors by what they are: the program's reply buffers (it keeps them for reuse, never
      // more than the pool's bound; the web process keeps none) apart, and the engine's
      // memory-pressure monitor, which opens its /proc and /sys files at a time of its own
      // choosing, left out.
      const descriptors = (pid, keepsPool) => {
        const out = { pool: 0, other: 0 };
        for (const fd of fs.readdirSync(`/proc/${pid}/fd`)) {
          let target = "";
          try {
            target = fs.readlinkSync(`/proc/${pid}/fd/${fd}`);
          } catch (_) {
            continue;
          }
          if (keepsPool && /memfd:quillora-reply/.test(target)) out.pool += 1;
          else if (!/^\/(proc|sys)\//.test(target)) out.other += 1;
        }
        return out;
      };
      const { main, web } = programProcesses(app.env);
      assert.ok(main && web, "program processes found: " + JSON.stringify({ main, web }));
      fs.writeFileSync(path.join(app.env.dataDir, "repeat"), patterned(2 * MiB, 99));
      const run = (count) =>
        session.executeAsync(`
          const [p, count, done] = arguments;
          const i = window.__RUNTIME_INTERNALS__;
          (async () => {
            let total = 0;
            for (let k = 0; k < count; k += 1) total += (await i.invoke('plugin:fs|read_file', { path: p })).byteLength;
            return total;
          })().then(done, (e) => done(String(e)));`, [path.join(app.env.dataDir, "repeat"), count]);
      assert.equal(await run(10), 10 * 2 * MiB);
      await delay(500);
      const before = { main: processUsage(main), web: processUsage(web) };
      const fdsBefore = { main: descriptors(main, true), web: descriptors(web, false) };
      assert.equal(await run(200), 200 * 2 * MiB);
      // Let the page's collector run on an idle page.
      await delay(3000);
      await run(1);
      await delay(1000);
      const after = { main: processUsage(main), web: processUsage(web) };
      const grownMiB = (k) => (after[k].rssKiB - before[k].rssKiB) / 1024;
      assert.ok(grownMiB("web") < 100, `web process grew by ${grownMiB("web")} MiB`);
      assert.ok(grownMiB("main") < 64, `program grew by ${grownMiB("main")} MiB`);
      const fdsAfter = { main: descriptors(main, true), web: descriptors(web, false) };
      assert.ok(fdsAfter.web.other <= fdsBefore.web.other + 4,
        `web process descriptors ${JSON.stringify(fdsBefore.web)} -> ${JSON.stringify(fdsAfter.web)}`);
      assert.ok(fdsAfter.main.other <= fdsBefore.main.other + 4,
        `program descriptors ${JSON.stringify(fdsBefore.main)} -> ${JSON.stringify(fdsAfter.main)}`);
      assert.ok(fdsAfter.main.pool <= 32, `reply buffers ${fdsAfter.main.pool}`);
    });

    await t.test("replies that arrive after the page navigated away reach nothing, and the next page works", async () => {
      const late = path.join(app.env.dataDir, "late");
      fs.writeFileSync(late, patterned(8 * MiB, 5));
      // Replies of one size again and again, as a viewer stepping through a series: buffers for the
      // next ones are made ahead, for this page only.
      const readTwice = `
        const [p, done] = arguments;
        ${PAGE_DIGEST}
        const i = window.__RUNTIME_INTERNALS__;
        (async () => {
          const out = [];
          for (let k = 0; k < 2; k += 1) {
            const b = await i.invoke('plugin:fs|read_file', { path: p });
            out.push([b instanceof ArrayBuffer, await hex(b)]);
          }
          return out;
        })().then(done, (e) => done(String(e)));`;
      const expected = [true, sha256(patterned(8 * MiB, 5))];
      assert.deepEqual(await session.executeAsync(readTwice, [late]), [expected, expected]);
      await delay(500);
      await session.execute(`
        window.__lateCalls = 0;
        for (let k = 0; k < 4; k += 1) {
          window.__RUNTIME_INTERNALS__.invoke('plugin:fs|read_file', { path: arguments[0] })
            .then(() => { window.name = 'late reply reached the old page'; });
        }
        location.href = 'about:blank';`, [late]);
      await session.waitFor(async () => (await session.execute("return location.href;")) === "about:blank");
      // The blank page has the injected bridge but no channel, and the program refuses it.
      const blank = await session.executeAsync(`
        const done = arguments[0];
        const i = window.__RUNTIME_INTERNALS__;
        if (!i) { done(['no bridge']); return; }
        i.invoke('get_debug_settings').then((v) => done(['answered', v]), (e) => done([i.transport, 'refused']));`);
      assert.deepEqual(blank, ["scheme", "refused"]);
      await delay(1500);
      assert.equal(await session.execute("return window.name;"), "");
      await session.execute("location.href = 'quillora://localhost/index.html';");
      await session.waitFor(() =>
        session.execute("return location.protocol === 'quillora:' && !!window.__RUNTIME_INTERNALS__;"),
      );
      assert.equal(await session.execute("return window.__RUNTIME_INTERNALS__.transport;"), "channel");
      assert.equal((await session.invoke("get_debug_settings")).ok, true);
      // Buffers made for the page that went are not this page's: its replies are its own ArrayBuffers.
      assert.deepEqual(await session.executeAsync(readTwice, [late]), [expected, expected]);
    });
  } finally {
    await app.stop();
  }
});

test("without the extension the program runs and calls use the IPC scheme", async () => {
  // A link to the program in a folder without the extension beside it.
  const dir = fs.mkdtempSync(path.join(path.dirname(PROGRAM), "test-tmp-noext-"));
  const binary = path.join(dir, path.basename(PROGRAM));
  try {
    fs.linkSync(PROGRAM, binary);
  } catch (_) {
    fs.copyFileSync(PROGRAM, binary);
    fs.chmodSync(binary, 0o755);
  }
  const app = await launch({ binary });
  const { session } = app;
  try {
    await session.waitFor(() => session.execute("return !!window.__RUNTIME_INTERNALS__;"));
    assert.equal(await session.execute("return window.__RUNTIME_INTERNALS__.transport;"), "scheme");
    fs.mkdirSync(app.env.dataDir, { recursive: true });
    const bytes = patterned(100000, 3);
    fs.writeFileSync(path.join(app.env.dataDir, "b"), bytes);
    const got = await session.executeAsync(`
      const [p, done] = arguments;
      ${PAGE_DIGEST}
      const i = window.__RUNTIME_INTERNALS__;
      Promise.all([i.invoke('plugin:app|version'), i.invoke('plugin:fs|read_file', { path: p }).then(hex),
        // A refusal in plain text rejects with its message, not with a parse error.
        i.invoke('get_debug_settings', {}, { headers: { 'x-quillora-invoke-key': 'wrong' } }).then(
          () => 'answered', (e) => e)])
        .then(done, (e) => done(String(e)));`, [path.join(app.env.dataDir, "b")]);
    assert.deepEqual(got, ["1.1.0-rc.14", sha256(bytes), "IPC request without the page's invoke key"]);
  } finally {
    await app.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
