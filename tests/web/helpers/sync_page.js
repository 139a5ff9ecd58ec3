// A page-like context for the sync outbox, sync engine, sync-status indicator and account
// interface: the real config.js, data layer and scripts; the header, banner and account-window
// markup of the real index.html in a happy-dom document; a clock whose timers run only when the
// test moves it; web storage; window events recorded in order; a scripted fetch; captured console
// lines; and, in mode "desktop", a host bridge whose SQL side keeps `sync_state` and `sync_outbox`
// rows in memory with the same keys and uniqueness as the real tables.
'use strict';
const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');
const { runPageScriptIn } = require('./page.js');
const { Window } = require('happy-dom');
const { MemoryStorage } = require('./persistence_page.js');
const { createClock } = require('./usage_page.js');

const WEB = path.resolve(__dirname, '..', '..', '..', 'web');
const INDEX_HTML = fs.readFileSync(path.join(WEB, 'index.html'), 'utf8');
const pick = (pattern) => {
  const match = INDEX_HTML.match(pattern);
  if (!match) throw new Error(`index.html lacks ${pattern}`);
  return match[0];
};
const MARKUP = [
  pick(/<div id="syncConflictBanner"[\s\S]*?<\/div>/),
  pick(/<div class="header-actions">[\s\S]*?<div id="accountStatus"[^>]*><\/div>\s*<\/div>/),
  pick(/<div id="accountModal"[\s\S]*?<p id="accountError"[^>]*><\/p>\s*<\/div>\s*<\/div>/),
].join('\n');

const LOCATIONS = {
  desktop: 'quillora://localhost/index.html',
  cloud: 'https://app.quillora.invalid/index.html',
  personal: 'http://127.0.0.1:8080/index.html',
};

const DATA_LAYER = ['js/persistence/local.js', 'js/persistence/server.js', 'js/persistence/sync.js',
  'js/persistence/desktop.js', 'js/persistence/dispatcher.js'];
const UI = ['js/app/sync-status-ui.js', 'js/app/sync-engine.js', 'js/app/account-ui.js'];

// The two sync tables, kept the way SQLite keeps them: `sync_state` keyed by key, `sync_outbox`
// with an autoincrement id and a unique operation_uuid. Only the statements the outbox sends are
// understood; anything else rejects so that a changed statement cannot pass unnoticed.
function createSyncTables({ state = {}, outbox = [] } = {}) {
  const tables = { state: new Map(Object.entries(state)), outbox: [], nextId: 1, statements: [] };
  const addRow = (row) => {
    if (tables.outbox.some((r) => r.operation_uuid === row.operation_uuid)) return 0;
    for (const column of ['operation_uuid', 'table_name', 'record_key', 'operation', 'created_at']) {
      if (row[column] === null || row[column] === undefined) throw new Error(`NOT NULL constraint failed: sync_outbox.${column}`);
    }
    tables.outbox.push({ id: tables.nextId++, synced_at: null, attempts: 0, last_error: null, ...row });
    return 1;
  };
  for (const row of outbox) addRow(row);
  tables.sql = (kind, query, values = []) => {
    tables.statements.push({ kind, query, values });
    const q = query.replace(/\s+/g, ' ').trim();
    if (kind === 'select' && /^SELECT key, value FROM sync_state$/.test(q)) {
      return Array.from(tables.state, ([key, value]) => ({ key, value: value.value }));
    }
    if (kind === 'select' && /^SELECT id, operation_uuid, .* FROM sync_outbox ORDER BY created_at$/.test(q)) {
      return tables.outbox.slice().sort((a, b) => a.created_at - b.created_at).map((row) => ({ ...row }));
    }
    if (kind === 'execute' && /^INSERT OR IGNORE INTO sync_state \(key, value, updated_at\) VALUES \(\?, \?, \?\)$/.test(q)) {
      if (tables.state.has(values[0])) return { rowsAffected: 0 };
      tables.state.set(values[0], { value: values[1], updated_at: values[2] });
      return { rowsAffected: 1 };
    }
    if (kind === 'execute' && /^INSERT OR REPLACE INTO sync_state \(key, value, updated_at\) VALUES \(\?, \?, \?\)$/.test(q)) {
      tables.state.set(values[0], { value: values[1], updated_at: values[2] });
      return { rowsAffected: 1 };
    }
    if (kind === 'execute' && /^INSERT OR IGNORE INTO sync_outbox \(operation_uuid, table_name, record_key, operation, base_sync_version, created_at\) VALUES \(\?, \?, \?, \?, \?, \?\)$/.test(q)) {
      const [operation_uuid, table_name, record_key, operation, base_sync_version, created_at] = values;
      return { rowsAffected: addRow({ operation_uuid, table_name, record_key, operation, base_sync_version, created_at }) };
    }
    if (kind === 'execute' && /^DELETE FROM sync_outbox WHERE operation_uuid IN \([?, ]+\)$/.test(q)) {
      const before = tables.outbox.length;
      tables.outbox = tables.outbox.filter((row) => !values.includes(row.operation_uuid));
      return { rowsAffected: before - tables.outbox.length };
    }
    if (kind === 'execute' && /^UPDATE sync_outbox SET attempts = \?, last_error = \? WHERE operation_uuid = \?$/.test(q)) {
      const row = tables.outbox.find((r) => r.operation_uuid === values[2]);
      if (row) Object.assign(row, { attempts: values[0], last_error: values[1] });
      return { rowsAffected: row ? 1 : 0 };
    }
    throw new Error(`unexpected statement: ${q}`);
  };
  return tables;
}

// A host bridge over those tables. `failLoads` makes that many first `sql.load` calls reject.
function createSyncBridge(tables, { failLoads = 0, commands = {} } = {}) {
  const bridge = { loads: 0, invokes: [] };
  const answer = async (kind, query, values) => {
    const reply = tables.sql(kind, query, values);
    return reply;
  };
  bridge.core = {
    async invoke(command, args) {
      bridge.invokes.push({ command, args });
      const handler = commands[command];
      if (typeof handler === 'function') return handler(args);
      return handler === undefined ? null : handler;
    },
  };
  bridge.sql = {
    async load() {
      bridge.loads += 1;
      if (bridge.loads <= failLoads) throw new Error('database is locked');
      return { execute: (q, v) => answer('execute', q, v), select: (q, v) => answer('select', q, v) };
    },
  };
  return bridge;
}

// A fetch answered by `routes[path](request)`, which gives {status, body, headers} or throws to
// stand for a request that cannot be sent. Every request is recorded with its parsed body.
function createFetch(routes = {}) {
  const requests = [];
  const fetch = async (url, options = {}) => {
    const request = {
      url: String(url),
      method: options.method,
      headers: { ...(options.headers || {}) },
      body: options.body === undefined ? undefined : JSON.parse(options.body),
    };
    requests.push(request);
    const route = routes[request.url];
    if (!route) return new Response('{}', { status: 404 });
    const reply = await route(request, requests.filter((r) => r.url === request.url).length);
    const status = reply.status === undefined ? 200 : reply.status;
    const text = reply.body === undefined ? '' : JSON.stringify(reply.body);
    return new Response(status === 204 ? null : text, { status, headers: reply.headers || {} });
  };
  return { fetch, requests, routes };
}

// Loads config.js (or a given CONFIG), the data layer and the sync and account scripts into a
// fresh context. `mode` chooses the origin; `runtime` becomes `__RUNTIME__`.
function loadSyncPage({ mode = 'cloud', storage = {}, runtime, routes = {}, config, scripts = UI, markup = true,
  userAgent = 'Mozilla/5.0 (X11; Linux x86_64)', confirmAnswer = true } = {}) {
  const clock = createClock(Date.UTC(2026, 2, 1, 9, 0, 0));
  const lines = [];
  const events = [];
  const confirms = [];
  const window = new Window({ url: 'http://localhost/' });
  if (markup) window.document.body.innerHTML = MARKUP;
  const target = new EventTarget();
  const network = createFetch(routes);
  const context = {
    console: {
      log: (...args) => lines.push(args),
      info: (...args) => lines.push(args),
      error: (...args) => lines.push(args),
      warn: (...args) => lines.push(args),
    },
    ...clock.api,
    URL, Headers, Response, TextEncoder, TextDecoder, atob, btoa, Event, CustomEvent, FormData, File, Blob,
    crypto: globalThis.crypto,
    navigator: { userAgent },
    localStorage: new MemoryStorage(storage),
    location: new URL(LOCATIONS[mode] || LOCATIONS.cloud),
    document: window.document,
    fetch: network.fetch,
    confirm: (text) => {
      confirms.push(text);
      return confirmAnswer;
    },
    addEventListener: (type, fn) => target.addEventListener(type, fn),
    removeEventListener: (type, fn) => target.removeEventListener(type, fn),
    dispatchEvent: (event) => {
      events.push({ type: event.type, detail: event.detail === undefined ? undefined : event.detail });
      return target.dispatchEvent(event);
    },
  };
  if (runtime) context.__RUNTIME__ = runtime;
  // The runtime bridge as it answers once the host's bridge is in place (or is not there at all).
  context.KorvaleRuntimeCompat = { waitForRuntime: async () => context.__RUNTIME__ || null };
  if (config) context.CONFIG = config;
  context.window = context;
  vm.createContext(context);
  vm.runInContext('{ const RealDate = Date; globalThis.Date = class extends RealDate { constructor(...a) { if (a.length === 0) super(__now()); else super(...a); } static now() { return __now(); } }; }',
    Object.assign(context, { __now: clock.now }));
  const run = (script) => {
    runPageScriptIn(context, script);
  };
  const all = [...(config ? [] : ['js/config.js']), 'js/app/utils.js', ...DATA_LAYER, ...scripts];
  for (const script of all) run(script);
  const page = {
    context,
    window,
    document: window.document,
    clock,
    lines,
    events,
    confirms,
    requests: network.requests,
    routes: network.routes,
    storage: context.localStorage,
    outbox: context._SyncOutbox,
    byId: (id) => window.document.getElementById(id),
    logged: (text) => lines.some((args) => args.map(String).join(' ').includes(text)),
    // Every console line as one text, to show that no secret ever reached it.
    allLines: () => lines.map((args) => args.map((a) => (a && a.stack ? a.stack : String(a))).join(' ')).join('\n'),
    eventsOf: (type) => events.filter((event) => event.type === type),
    fire: (type, detail) => context.dispatchEvent(new CustomEvent(type, detail === undefined ? undefined : { detail })),
    settle: () => clock.settle(),
    notes: () => JSON.parse(context.localStorage.getItem('korvale-notes-v3') || '{"studies":{}}'),
    setNotes: (store) => context.localStorage.setItem('korvale-notes-v3', JSON.stringify(store)),
  };
  return page;
}

// An access token whose payload carries `claims`, as the hosting server issues them (the
// signature part is not checked by the page).
function makeToken(claims, tag = 'sig') {
  const encode = (value) => Buffer.from(JSON.stringify(value)).toString('base64url');
  return `${encode({ alg: 'HS256', typ: 'JWT' })}.${encode(claims)}.${tag}`;
}

module.exports = { loadSyncPage, createSyncTables, createSyncBridge, makeToken, MARKUP, LOCATIONS };
