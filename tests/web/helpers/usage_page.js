// A page-like context for the usage-statistics script: timers and a clock the test moves, web
// storage, a recorded fetch, the consent dialog and help panel elements from the real index.html
// (in a happy-dom document), captured console warnings and, in mode "desktop", the real
// host-bridge script over a scripted low-level IPC object whose SQL plugin keeps one
// `instrumentation` row the way the real table does.
'use strict';
const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');
const { runPageScriptIn } = require('./page.js');
const { Window } = require('happy-dom');
const { MemoryStorage } = require('./persistence_page.js');

const WEB = path.resolve(__dirname, '..', '..', '..', 'web');
const INDEX_HTML = fs.readFileSync(path.join(WEB, 'index.html'), 'utf8');
const DIALOG_HTML = INDEX_HTML.match(/<dialog id="usageStatsConsentDialog"[\s\S]*?<\/dialog>/)[0];

const LOCATIONS = {
  desktop: 'quillora://localhost/index.html',
  personal: 'http://127.0.0.1:8080/index.html',
  demo: 'https://viewer.pages.quillora.invalid/index.html',
};

const COLUMNS = ['version', 'revision', 'installation_id', 'first_seen', 'sessions', 'studies_imported',
  'share_enabled', 'consent_decision_at'];

// Timers that run only when the test moves the clock. Callbacks run in due order; between them the
// promise reactions they started are allowed to settle.
function createClock(start = Date.UTC(2026, 0, 15, 12, 0, 0)) {
  let now = start;
  let nextId = 1;
  const timers = new Map();
  const settle = async () => {
    for (let i = 0; i < 20; i += 1) await new Promise((resolve) => setImmediate(resolve));
  };
  const add = (fn, ms, repeat) => {
    const id = nextId++;
    timers.set(id, { fn, at: now + Math.max(0, Number(ms) || 0), every: repeat ? Math.max(1, Number(ms) || 0) : 0 });
    return id;
  };
  return {
    now: () => now,
    settle,
    pending: () => timers.size,
    api: {
      setTimeout: (fn, ms) => add(fn, ms, false),
      setInterval: (fn, ms) => add(fn, ms, true),
      clearTimeout: (id) => timers.delete(id),
      clearInterval: (id) => timers.delete(id),
      performance: { now: () => now },
    },
    async advance(ms) {
      const target = now + ms;
      await settle();
      for (;;) {
        let due = null;
        for (const [id, timer] of timers) {
          if (timer.at <= target && (!due || timer.at < due[1].at)) due = [id, timer];
        }
        if (!due) break;
        const [id, timer] = due;
        now = timer.at;
        if (timer.every) timer.at += timer.every;
        else timers.delete(id);
        timer.fn();
        await settle();
      }
      now = target;
      await settle();
    },
  };
}

// The SQL side of the low-level IPC object. `row` is the stored instrumentation row (column
// names as keys) or null; `failLoad`, `failSelect`, `failExecute` make those calls reject;
// `executeGate(n)` may return a promise that holds the n-th execute until it settles.
function createDesktopHost({ row = null, failLoad, failSelect, failExecute, executeGate } = {}) {
  const host = { row, calls: [], executes: 0 };
  const reject = (text) => Promise.reject(text);
  host.internals = {
    metadata: { currentWindow: { label: 'main' }, currentWebview: { label: 'main' } },
    transformCallback: () => 1,
    convertFileSrc: (p) => p,
    async invoke(command, args) {
      host.calls.push({ command, args });
      if (command === 'plugin:sql|load') {
        if (failLoad) return reject(failLoad);
        return args.db;
      }
      if (command === 'plugin:sql|select') {
        if (failSelect) return reject(failSelect);
        if (!/FROM instrumentation WHERE id = 1/.test(args.query)) return reject('unexpected select');
        return host.row ? [{ ...host.row }] : [];
      }
      if (command === 'plugin:sql|execute') {
        host.executes += 1;
        const n = host.executes;
        if (executeGate) await executeGate(n);
        if (failExecute) return reject(failExecute);
        if (!/^INSERT INTO instrumentation \(id, /.test(args.query) || !/ON CONFLICT\(id\) DO UPDATE/.test(args.query)) {
          return reject('unexpected statement');
        }
        if (args.values.length !== COLUMNS.length) return reject('values do not match the statement');
        host.row = Object.fromEntries(COLUMNS.map((column, i) => [column, args.values[i]]));
        return [1, 1];
      }
      return reject(`unknown command ${command}`);
    },
  };
  return host;
}

// Loads config.js, (in mode "desktop" runtime-compat.js) and instrumentation.js into a fresh
// context. `mode` is "desktop", "personal" or "demo"; `storage` seeds web storage.
function loadUsagePage({ mode = 'desktop', host, storage = {}, fetchReply, withDialog = true } = {}) {
  const clock = createClock();
  const warnings = [];
  const fetches = [];
  const listeners = {};
  const window = new Window({ url: 'http://localhost/' });
  window.document.body.innerHTML = (withDialog ? DIALOG_HTML : '') + '<div id="usageStatsPanel"></div>';
  const context = {
    console: { log() {}, info() {}, error: (...args) => warnings.push(args), warn: (...args) => warnings.push(args) },
    ...clock.api,
    URL,
    crypto: globalThis.crypto,
    localStorage: new MemoryStorage(storage),
    location: new URL(LOCATIONS[mode]),
    document: window.document,
    addEventListener: (type, fn) => (listeners[type] = listeners[type] || []).push(fn),
    fetch(url, options) {
      fetches.push({ url, method: options.method, headers: { ...options.headers }, body: JSON.parse(options.body) });
      return fetchReply ? fetchReply() : Promise.resolve({ ok: true, status: 204 });
    },
  };
  if (mode === 'desktop' && host) context.__RUNTIME_INTERNALS__ = host.internals;
  context.window = context;
  vm.createContext(context);
  vm.runInContext('Date.now = () => __now(); { const RealDate = Date; globalThis.Date = class extends RealDate { constructor(...a) { if (a.length === 0) super(__now()); else super(...a); } static now() { return __now(); } }; }',
    Object.assign(context, { __now: clock.now }));
  const scripts = mode === 'desktop' ? ['js/runtime-compat.js', 'js/config.js', 'js/instrumentation.js']
    : ['js/config.js', 'js/instrumentation.js'];
  for (const script of scripts) {
    runPageScriptIn(context, script);
  }
  return {
    context,
    window,
    document: window.document,
    clock,
    fetches,
    warnings,
    storage: context.localStorage,
    Instrumentation: context.Instrumentation,
    warned: (text) => warnings.some((args) => String(args[0]).includes(text)),
    fire: (type) => (listeners[type] || []).forEach((fn) => fn()),
    byId: (id) => window.document.getElementById(id),
  };
}

module.exports = { loadUsagePage, createDesktopHost, createClock, COLUMNS };
