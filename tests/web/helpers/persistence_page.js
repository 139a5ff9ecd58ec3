// A page-like context for the data-layer scripts: its own globals, a clock the test moves, web
// storage, captured console warnings, and (for desktop tests) a scripted host bridge with an
// in-memory file system and a SQL responder the test writes per statement.
'use strict';
const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');
const { runPageScriptIn } = require('./page.js');

const WEB = path.resolve(__dirname, '..', '..', '..', 'web');
const DATA_LAYER = ['js/persistence/local.js', 'js/persistence/server.js', 'js/persistence/sync.js',
  'js/persistence/desktop.js', 'js/persistence/dispatcher.js'];

class MemoryStorage {
  constructor(items = {}) {
    this.items = new Map(Object.entries(items));
  }
  getItem(key) {
    return this.items.has(key) ? this.items.get(key) : null;
  }
  setItem(key, value) {
    this.items.set(key, String(value));
  }
  removeItem(key) {
    this.items.delete(key);
  }
}

// The in-memory file system behind the fake bridge. `fail` maps an operation name to a predicate
// over its arguments; a matching call rejects, as the plugin would.
function createFiles() {
  const files = new Map();
  const dirs = new Set();
  const fail = {};
  const check = (op, ...args) => {
    if (fail[op] && fail[op](...args)) throw new Error(`${op} failed: ${args.join(' -> ')}`);
  };
  return {
    files,
    dirs,
    fail,
    api: {
      async exists(p) {
        check('exists', p);
        return files.has(p) || dirs.has(p);
      },
      async mkdir(p, options) {
        check('mkdir', p);
        if (!options || !options.recursive) throw new Error('mkdir without recursive');
        const parts = p.split('/');
        for (let i = 2; i <= parts.length; i += 1) dirs.add(parts.slice(0, i).join('/'));
      },
      async writeFile(p, data) {
        check('writeFile', p);
        if (!dirs.has(path.posix.dirname(p))) throw new Error(`no folder for ${p}`);
        files.set(p, Buffer.from(data));
      },
      async rename(from, to) {
        check('rename', from, to);
        if (!files.has(from)) throw new Error(`no such file ${from}`);
        files.set(to, files.get(from));
        files.delete(from);
      },
      async remove(p) {
        check('remove', p);
        if (!files.delete(p)) throw new Error(`no such file ${p}`);
      },
    },
  };
}

// A batch the data layer sent as bytes, read back as the plugin reads it ("QSB1", the connection
// string, the statement count, then each statement's query and values: tag 0 null, 1 f64, 2 UTF-8
// text; u32 lengths), written here apart from the page's own writer.
function readPackedBatch(bytes) {
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const decoder = new TextDecoder('utf-8', { fatal: true });
  if (decoder.decode(bytes.subarray(0, 4)) !== 'QSB1') throw new Error('not a packed batch');
  let at = 4;
  const u32 = () => {
    const value = view.getUint32(at, true);
    at += 4;
    return value;
  };
  const text = () => {
    const length = u32();
    const value = decoder.decode(bytes.subarray(at, at + length));
    at += length;
    return value;
  };
  const db = text();
  const statements = [];
  for (let n = u32(); statements.length < n;) {
    const query = text();
    const values = [];
    for (let i = u32(); i > 0; i -= 1) {
      const tag = bytes[at];
      at += 1;
      if (tag === 0) values.push(null);
      else if (tag === 1) {
        values.push(view.getFloat64(at, true));
        at += 8;
      } else if (tag === 2) values.push(text());
      else throw new Error(`unknown value tag ${tag}`);
    }
    statements.push({ query, values });
  }
  if (at !== bytes.length) throw new Error('bytes after the last statement');
  return { db, statements };
}

// A host bridge whose SQL answers come from `sql(kind, query, values)` (kind "select", "execute"
// or "batch"); a thrown error becomes the rejection. With `host` (helpers/sql_host.js) a statement
// for which `sql` gives no answer runs on the program's own SQL plugin against SQLite instead.
// Every call is recorded in order; a batch sent as bytes is recorded as a batch with `packed` set.
function createBridge({ sql = () => undefined, commands = {}, load, host } = {}) {
  const calls = [];
  const fileSystem = createFiles();
  const onHost = (kind, query, values, bytes) => {
    if (kind === 'batch') return host.call('plugin:sql|execute_batch', bytes || { db: 'sqlite:viewer.db', statements: values });
    const command = kind === 'select' ? 'plugin:sql|select' : 'plugin:sql|execute';
    return host.call(command, { db: 'sqlite:viewer.db', query, values: values || [] }).then((reply) => (
      // The page's bridge turns the execute reply [rowsAffected, lastInsertId] into an object.
      Array.isArray(reply) && kind === 'execute' ? { rowsAffected: reply[0], lastInsertId: reply[1] } : reply));
  };
  const answer = async (kind, query, values, packed = false, bytes = null) => {
    calls.push(packed ? { kind, query, values, packed } : { kind, query, values });
    const reply = await sql(kind, query, values);
    if (reply !== undefined) return reply;
    if (host) return onHost(kind, query, values, bytes);
    return kind === 'select' ? [] : { rowsAffected: 1, lastInsertId: 1 };
  };
  const bridge = {
    calls,
    fileSystem,
    loads: 0,
    core: {
      async invoke(command, args) {
        calls.push({ kind: 'invoke', command, args });
        if (command === 'plugin:sql|execute_batch' && ArrayBuffer.isView(args)) {
          // Read now, as the bridge takes the bytes before its invoke returns.
          const { db, statements } = readPackedBatch(args);
          if (db !== 'sqlite:viewer.db') throw new Error(`packed batch for ${db}`);
          return answer('batch', null, statements, true, host ? new Uint8Array(args) : null);
        }
        if (command === 'plugin:sql|execute_batch') return answer('batch', null, args.statements);
        const handler = commands[command];
        if (typeof handler === 'function') return handler(args);
        if (handler === undefined) return command === 'load_legacy_desktop_browser_stores' ? [] : null;
        return handler;
      },
      convertFileSrc: (p) => `asset://localhost/${encodeURIComponent(p)}`,
    },
    fs: fileSystem.api,
    path: {
      appDataDir: async () => '/data',
      join: async (...parts) => parts.join('/').replace(/\/+/g, '/'),
    },
    sql: {
      async load(db) {
        bridge.loads += 1;
        calls.push({ kind: 'load', db });
        if (load) await load(bridge.loads);
        if (host) await host.call('plugin:sql|load', { db });
        return {
          execute: (query, values) => answer('execute', query, values),
          select: (query, values) => answer('select', query, values),
        };
      },
    },
  };
  return bridge;
}

// Loads config.js and the five data-layer scripts into a fresh context. `runtime` becomes
// `__RUNTIME__` (which makes the mode "desktop"); `location` chooses a hosted mode otherwise.
function loadDataLayer({ runtime, location, storage = {}, fetch, extra = {} } = {}) {
  const warnings = [];
  const context = {
    console: {
      log() {},
      info() {},
      error: (...args) => warnings.push(args),
      warn: (...args) => warnings.push(args),
    },
    setTimeout, clearTimeout, URL, Headers, FormData, File, Blob, TextEncoder, crypto: globalThis.crypto,
    localStorage: new MemoryStorage(storage),
    ...extra,
  };
  if (runtime) context.__RUNTIME__ = runtime;
  // The runtime bridge as it answers once the host's bridge is in place (or is not there at all).
  context.KorvaleRuntimeCompat = { waitForRuntime: async () => context.__RUNTIME__ || null };
  if (location) context.location = new URL(location);
  if (fetch) context.fetch = fetch;
  context.window = context;
  vm.createContext(context);
  let now = 1_700_000_000_000;
  vm.runInContext('Date.now = () => __clock();', Object.assign(context, { __clock: () => now }));
  for (const script of ['js/config.js', ...DATA_LAYER]) {
    runPageScriptIn(context, script);
  }
  return {
    context,
    warnings,
    warned: (text) => warnings.some((args) => String(args[0]).includes(text)),
    advance(ms) {
      now += ms;
    },
    now: () => now,
  };
}

module.exports = { loadDataLayer, createBridge, MemoryStorage };
