// Drives the real program under a private X server through WebKitWebDriver. Each test gets its
// own temporary HOME (so the data directory, lock file and grants are its own), its own Xvfb
// display and its own driver port.
"use strict";

const { spawn } = require("node:child_process");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const net = require("node:net");

const PROGRAM = process.env.QUILLORA_BINARY || path.resolve(__dirname, "../../../build/quillora");

function delay(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.unref();
    server.on("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// Starts Xvfb on a display it picks itself and resolves with ":N".
function startXvfb() {
  return new Promise((resolve, reject) => {
    const child = spawn("Xvfb", ["-displayfd", "3", "-screen", "0", "1600x1000x24", "-nolisten", "tcp"], {
      stdio: ["ignore", "ignore", "ignore", "pipe"],
    });
    let text = "";
    child.stdio[3].on("data", (chunk) => {
      text += chunk.toString();
      if (text.includes("\n")) resolve({ child, display: ":" + text.trim() });
    });
    child.on("error", reject);
    child.on("exit", (code) => reject(new Error("Xvfb exited with " + code)));
  });
}

// A temporary home with the per-user runtime directory inside it.
function makeHome() {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), "quillora-e2e-"));
  const runtime = path.join(home, "run");
  fs.mkdirSync(runtime, { mode: 0o700 });
  return { home, runtime, dataDir: path.join(home, ".local/share/org.quillora.desktop") };
}

// Tests turn the engine's accelerated compositing off with its own switch, which is also the
// program's own choice; with `compositing` the switch is left out, so that what runs is only what
// the program itself chose (the benchmarks and the idle memory test).
function programEnv(env, { compositing = false, extraEnv = {} } = {}) {
  const vars = {
    PATH: process.env.PATH,
    HOME: env.home,
    XDG_RUNTIME_DIR: env.runtime,
    DISPLAY: env.display,
    NO_AT_BRIDGE: "1",
    GDK_BACKEND: "x11",
    WEBKIT_DISABLE_COMPOSITING_MODE: "1",
    LANG: "C.UTF-8",
  };
  if (compositing) delete vars.WEBKIT_DISABLE_COMPOSITING_MODE;
  Object.assign(vars, extraEnv);
  // The engine's own switches (JSC_useJITDump=1 for a profiler's view of compiled script, say)
  // reach the program when the caller sets them.
  for (const [name, value] of Object.entries(process.env)) if (name.startsWith("JSC_")) vars[name] = value;
  return vars;
}

async function http(method, url, body) {
  const res = await fetch(url, {
    method,
    headers: body ? { "Content-Type": "application/json" } : {},
    body: body ? JSON.stringify(body) : undefined,
  });
  const json = await res.json();
  if (!res.ok && json.value && json.value.error) {
    const err = new Error(json.value.error + ": " + json.value.message);
    err.webdriver = json.value;
    throw err;
  }
  return json.value;
}

class Session {
  constructor(base, id) {
    this.base = base;
    this.id = id;
  }
  url(p) {
    return `${this.base}/session/${this.id}${p}`;
  }
  title() {
    return http("GET", this.url("/title"));
  }
  execute(script, args = []) {
    return http("POST", this.url("/execute/sync"), { script, args });
  }
  // `script` receives its arguments and a callback `done` as the last argument.
  executeAsync(script, args = []) {
    return http("POST", this.url("/execute/async"), { script, args });
  }
  // Calls a command through the page's low-level bridge; resolves {ok, value} or {ok:false, error}.
  invoke(command, args = {}) {
    return this.executeAsync(
      `const [cmd, a, done] = arguments;
       window.__RUNTIME_INTERNALS__.invoke(cmd, a).then(
         (v) => done({ ok: true, value: v instanceof ArrayBuffer ? Array.from(new Uint8Array(v)) : v }),
         (e) => done({ ok: false, error: e }));`,
      [command, args],
    );
  }
  // As invoke, with the reply as the page's JSON text (keeps the key order the backend sent).
  invokeText(command, args = {}) {
    return this.executeAsync(
      `const [cmd, a, done] = arguments;
       window.__RUNTIME_INTERNALS__.invoke(cmd, a).then(
         (v) => done("ok " + JSON.stringify(v)), (e) => done("error " + JSON.stringify(e)));`,
      [command, args],
    );
  }
  timeouts(t) {
    return http("POST", this.url("/timeouts"), t);
  }
  findElement(css) {
    return http("POST", this.url("/element"), { using: "css selector", value: css });
  }
  click(element) {
    // The W3C key of an element reference; a driver that answers with another key names it alone.
    const id = element["element-6066-11e4-a52f-4a616e616d65"] || Object.values(element)[0];
    return http("POST", this.url(`/element/${id}/click`), {});
  }
  // The driver's screenshot waits for the web view's next paint, which never comes on a still
  // page; a one-pixel mark in the top-left corner that changes at every frame keeps the page
  // painting while the picture is taken (that pixel is not to be read).
  async screenshot() {
    await this.execute(`window.__repaintUntil = performance.now() + 15000;
      if (!window.__repainting) {
        window.__repainting = true;
        const mark = document.createElement('div');
        mark.style.cssText = 'position:fixed;left:0;top:0;width:1px;height:1px;z-index:2147483647;pointer-events:none';
        document.documentElement.appendChild(mark);
        let odd = false;
        const tick = () => {
          odd = !odd;
          mark.style.background = odd ? 'rgba(0, 0, 0, 0.02)' : 'rgba(0, 0, 0, 0.04)';
          if (performance.now() < window.__repaintUntil) requestAnimationFrame(tick);
          else { mark.remove(); window.__repainting = false; }
        };
        requestAnimationFrame(tick);
      }`);
    try {
      return await http("GET", this.url("/screenshot"));
    } finally {
      await this.execute("window.__repaintUntil = 0;");
    }
  }
  refresh() {
    return http("POST", this.url("/refresh"), {});
  }
  async waitFor(fn, { timeoutMs = 15000, intervalMs = 100 } = {}) {
    const deadline = Date.now() + timeoutMs;
    let last;
    while (Date.now() < deadline) {
      last = await fn();
      if (last) return last;
      await delay(intervalMs);
    }
    throw new Error("condition not met in " + timeoutMs + " ms; last value: " + JSON.stringify(last));
  }
  close() {
    return http("DELETE", this.url(""));
  }
}

// Starts the program through the driver. `args` go to the program after "--automation"; `binary`
// replaces the built program (a copy the test may replace); `compositing` as for programEnv;
// `extraEnv` adds variables to the program's environment (a session bus of the test's own, say).
// Returns {session, env, stop()}; stop() ends everything and removes the temporary home unless
// keepHome.
async function launch({ args = [], env: given, keepHome = false, binary = PROGRAM, compositing = false, extraEnv = {} } = {}) {
  const env = given || makeHome();
  const xvfb = await startXvfb();
  env.display = xvfb.display;
  const port = await freePort();
  const driverLog = [];
  const driver = spawn("WebKitWebDriver", [`--port=${port}`, "--host=127.0.0.1"], {
    env: programEnv(env, { compositing, extraEnv }),
    stdio: ["ignore", "pipe", "pipe"],
  });
  driver.stdout.on("data", (d) => driverLog.push(d.toString()));
  driver.stderr.on("data", (d) => driverLog.push(d.toString()));
  const base = `http://127.0.0.1:${port}`;
  for (let i = 0; i < 100; i += 1) {
    try {
      await http("GET", `${base}/status`);
      break;
    } catch (_) {
      await delay(50);
    }
  }
  let session;
  try {
    const created = await http("POST", `${base}/session`, {
      capabilities: {
        alwaysMatch: {
          "webkitgtk:browserOptions": { binary, args: ["--automation", ...args] },
        },
      },
    });
    session = new Session(base, created.sessionId);
  } catch (err) {
    driver.kill("SIGKILL");
    xvfb.child.kill("SIGKILL");
    err.message += "\n" + driverLog.join("");
    throw err;
  }
  const stop = async () => {
    try {
      await session.close();
    } catch (_) {
      /* the program may already be gone */
    }
    driver.kill("SIGTERM");
    await delay(100);
    driver.kill("SIGKILL");
    // The program and its web process can go on writing their storage for a while after the
    // session closes (a shutdown waits for its threads): wait for every process started for this
    // home to end before its folder is removed, and end those that do not.
    await endHomeProcesses(env.home);
    xvfb.child.kill("SIGKILL");
    if (!keepHome) fs.rmSync(env.home, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
  };
  return { session, env, stop, driverLog };
}

// Starts the program itself with its automation server open, and a driver attached to that running
// program rather than starting one: when a session ends (the driver ends it when the page's web
// process dies or hangs), `newSession()` opens another on the same program. The program's output
// is collected in child.output. Returns {env, child, newSession(), stop()}.
async function launchAttached({ env: given, args = [], extraEnv = {} } = {}) {
  const env = given || makeHome();
  const xvfb = await startXvfb();
  env.display = xvfb.display;
  const automationPort = await freePort();
  const child = spawnProgram(env, ["--automation", ...args],
    { ...extraEnv, WEBKIT_INSPECTOR_SERVER: `127.0.0.1:${automationPort}` });
  const port = await freePort();
  const driverLog = [];
  const driver = spawn("WebKitWebDriver", [`--port=${port}`, "--host=127.0.0.1", `--target=127.0.0.1:${automationPort}`, "--replace-on-new-session"], {
    env: programEnv(env),
    stdio: ["ignore", "pipe", "pipe"],
  });
  driver.stdout.on("data", (d) => driverLog.push(d.toString()));
  driver.stderr.on("data", (d) => driverLog.push(d.toString()));
  const base = `http://127.0.0.1:${port}`;
  const sessions = [];
  // The program opens its automation server once it has started; until then a session is refused.
  const newSession = async (timeoutMs = 30000) => {
    const until = Date.now() + timeoutMs;
    for (;;) {
      try {
        const created = await http("POST", `${base}/session`, { capabilities: {} });
        const session = new Session(base, created.sessionId);
        sessions.push(session);
        return session;
      } catch (err) {
        if (Date.now() > until) {
          err.message += "\n" + driverLog.join("") + child.output;
          throw err;
        }
        await delay(100);
      }
    }
  };
  const stop = async () => {
    for (const session of sessions) {
      try {
        await session.close();
      } catch (_) {
        /* ended already */
      }
    }
    driver.kill("SIGKILL");
    child.kill("SIGTERM");
    await endHomeProcesses(env.home);
    xvfb.child.kill("SIGKILL");
    fs.rmSync(env.home, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
  };
  return { env, child, newSession, stop };
}

// Process ids of every process whose environment names this home.
function homeProcesses(home) {
  const mine = [];
  for (const id of fs.readdirSync("/proc")) {
    if (!/^\d+$/.test(id) || Number(id) === process.pid) continue;
    let environ = "";
    try {
      environ = fs.readFileSync(`/proc/${id}/environ`, "utf8");
    } catch (_) {
      continue;
    }
    if (environ.split("\0").includes("HOME=" + home)) mine.push(Number(id));
  }
  return mine;
}

async function endHomeProcesses(home, graceMs = 10000) {
  const until = Date.now() + graceMs;
  while (homeProcesses(home).length && Date.now() < until) await delay(50);
  for (const id of homeProcesses(home)) {
    try {
      process.kill(id, "SIGKILL");
    } catch (_) {
      /* gone meanwhile */
    }
  }
  const killedBy = Date.now() + 2000;
  while (homeProcesses(home).length && Date.now() < killedBy) await delay(20);
}

// Starts the program directly (no driver), for start-up behaviour. Resolves the child process;
// its output is collected in child.output.
function spawnProgram(env, args = [], extraEnv = {}) {
  const child = spawn(PROGRAM, args, { env: { ...programEnv(env), ...extraEnv }, stdio: ["ignore", "pipe", "pipe"] });
  child.output = "";
  child.stdout.on("data", (d) => (child.output += d.toString()));
  child.stderr.on("data", (d) => (child.output += d.toString()));
  child.exited = new Promise((resolve) => child.on("exit", (code, signal) => resolve({ code, signal })));
  return child;
}

// The program's processes for a test's home: the main process (found by the HOME it was started
// with) and its web content process. Values are process ids, or null while one is not running.
function programProcesses(env) {
  const ids = fs.readdirSync("/proc").filter((d) => /^\d+$/.test(d));
  const read = (p) => {
    try {
      return fs.readFileSync(p, "utf8");
    } catch (_) {
      return "";
    }
  };
  let main = null;
  for (const id of ids) {
    if (read(`/proc/${id}/comm`).trim() !== path.basename(PROGRAM).slice(0, 15)) continue;
    if (read(`/proc/${id}/environ`).split("\0").includes("HOME=" + env.home)) main = Number(id);
  }
  let web = null;
  if (main) {
    for (const id of ids) {
      const stat = read(`/proc/${id}/stat`);
      const ppid = Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
      if (ppid === main && read(`/proc/${id}/comm`).startsWith("WebKitWebProces")) web = Number(id);
    }
  }
  return { main, web };
}

// The program and every process under it (its web and network processes, the decode helpers),
// found by parent from the program found by its home, never by name: the kernel cuts names to 15
// characters ("WebKitWebProces"). Each with its name, its resident size in KiB and its
// proportional share of it (a page it shares with n processes counts 1/n: the decode helpers are
// the program's own image and libraries again); a process gone while it was read is left out.
function programTree(env) {
  const { main } = programProcesses(env);
  if (!main) return [];
  const children = new Map();
  const known = new Map();
  for (const id of fs.readdirSync("/proc").filter((d) => /^\d+$/.test(d))) {
    try {
      const stat = fs.readFileSync(`/proc/${id}/stat`, "utf8");
      const ppid = Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
      known.set(Number(id), stat.slice(stat.indexOf("(") + 1, stat.lastIndexOf(")")));
      if (!children.has(ppid)) children.set(ppid, []);
      children.get(ppid).push(Number(id));
    } catch (_) {
      /* gone */
    }
  }
  const out = [];
  const visit = (pid, ppid) => {
    try {
      const rss = Number(/VmRSS:\s+(\d+)/.exec(fs.readFileSync(`/proc/${pid}/status`, "utf8"))[1]);
      const pss = Number(/^Pss:\s+(\d+)/m.exec(fs.readFileSync(`/proc/${pid}/smaps_rollup`, "utf8"))[1]);
      out.push({ pid, ppid, name: known.get(pid) || "", rssKiB: rss, pssKiB: pss });
    } catch (_) {
      return;
    }
    for (const child of children.get(pid) || []) visit(child, pid);
  };
  visit(main, 0);
  return out;
}

// Resident memory of a process in KiB, and its count of open descriptors.
function processUsage(pid) {
  const status = fs.readFileSync(`/proc/${pid}/status`, "utf8");
  const rss = Number(/VmRSS:\s+(\d+)/.exec(status)[1]);
  return { rssKiB: rss, fds: fs.readdirSync(`/proc/${pid}/fd`).length };
}

// Runs an async page function with the given arguments and answers its value; a rejection in
// the page is thrown here with its message (and the error's name as `pageName`).
// Resolves once the page has loaded and the viewer is in place.
function viewerReady(session) {
  return session.waitFor(() => session.execute(
    "return document.readyState === 'complete' && !!(window.KorvaleApp && KorvaleApp.viewer);"));
}

async function inPage(session, fn, ...args) {
  const reply = await session.executeAsync(
    `const args = Array.from(arguments); const done = args.pop();
     (${fn.toString()})(...args).then((v) => done({ ok: true, v: v === undefined ? null : v }),
       (e) => done({ ok: false, e: String((e && e.message) || e), name: e && e.name }));`,
    args,
  );
  if (!reply.ok) throw Object.assign(new Error("page: " + reply.e), { pageName: reply.name });
  return reply.v;
}

module.exports = {
  inPage, viewerReady, launch, launchAttached, spawnProgram, startXvfb, makeHome, delay, programProcesses, programTree,
  processUsage, programEnv, PROGRAM,
};
