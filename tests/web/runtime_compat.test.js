'use strict';
// The host-bridge completion script, run in a fresh page-like context per test with a scripted
// low-level IPC object (and once with the shell's real one over a recorded fetch).
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');

const REPO = path.resolve(__dirname, '..', '..');
const SCRIPT_FILE = path.join(REPO, 'web', 'js', 'runtime-compat.js');
const SCRIPT = fs.readFileSync(SCRIPT_FILE, 'utf8');
const SHELL_INTERNALS_FILE = path.join(REPO, 'src', 'shell', 'scripts', 'internals.js');

const READY_TIMEOUT_MS = 1200 * 25;
const PUBLISHED_GLOBALS = [
  'KorvaleRuntimeCompat', '__KORVALE_RUNTIME_READY__', '__KORVALE_RUNTIME_STORAGE_READY__', '__RUNTIME_EVENT_PLUGIN_INTERNALS__',
  '__RUNTIME__',
];

// Timers and the clock are looked up at call time so that mock.timers, once enabled, drives them.
function newContext({ withWindow = true } = {}) {
  const context = {
    console,
    TextEncoder,
    setTimeout: (fn, ms) => setTimeout(fn, ms),
    clearTimeout: (id) => clearTimeout(id),
    performance: { now: () => Date.now() },
  };
  if (withWindow) context.window = context;
  vm.createContext(context);
  return context;
}

function runScript(context, file = SCRIPT_FILE, source = SCRIPT) {
  vm.runInContext(source, context, { filename: file });
  return context;
}

function loadCompat(globals = {}) {
  const context = newContext();
  Object.assign(context, globals);
  return runScript(context);
}

// A low-level IPC object whose replies the test scripts per command. A reply that is a function is
// called with (args, options); one that is an Error-like {reject} rejects with its value.
function fakeInternals(replies = {}, metadata = { currentWindow: { label: 'main' }, currentWebview: { label: 'main' } }) {
  const calls = [];
  const callbacks = new Map();
  let nextId = 1;
  return {
    calls,
    callbacks,
    invoke(command, args, options) {
      calls.push({ command, args, options });
      const reply = replies[command];
      if (typeof reply === 'function') return Promise.resolve().then(() => reply(args, options));
      if (reply && reply.reject !== undefined) return Promise.reject(reply.reject);
      return Promise.resolve(reply === undefined ? null : reply);
    },
    transformCallback(callback, once) {
      const id = nextId;
      nextId += 1;
      callbacks.set(id, { callback, once });
      return id;
    },
    unregisterCallback(id) {
      callbacks.delete(id);
    },
    runCallback(id, data) {
      const entry = callbacks.get(id);
      if (entry) entry.callback(data);
    },
    convertFileSrc(filePath, protocol) {
      return `${protocol || 'asset'}://localhost/${encodeURIComponent(filePath)}`;
    },
    metadata,
  };
}

function deferred() {
  let resolve;
  let reject;
  const promise = new Promise((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

const flush = () => new Promise((resolve) => setImmediate(resolve));

// Moves the mocked clock forward in small steps, letting promise reactions run between steps so
// that timers scheduled from them are honoured.
async function advance(ms, step = 5) {
  for (let done = 0; done < ms; done += step) {
    mock.timers.tick(Math.min(step, ms - done));
    await flush();
  }
}

// Watches a promise without awaiting it, so a test can ask whether it has settled yet.
function watch(promise) {
  const state = { settled: false, value: undefined };
  promise.then((value) => {
    state.settled = true;
    state.value = value;
  });
  return state;
}

// The script's own built-ins live in its context, not in this test's realm.
const builtin = (context, name) => vm.runInContext(name, context);
const plain = (value) => JSON.parse(JSON.stringify(value));
const isDate = (value) => Object.prototype.toString.call(value) === '[object Date]';

let mock;
test.beforeEach((t) => {
  mock = t.mock;
});

function useFakeClock() {
  mock.timers.enable({ apis: ['setTimeout', 'Date'] });
}

test('outside a page the script publishes nothing', () => {
  const context = newContext({ withWindow: false });
  const before = Object.keys(context).sort();
  runScript(context);
  assert.deepEqual(Object.keys(context).sort(), before);
});

test('with the low-level object the bridge is completed and only the named globals appear', async () => {
  const internals = fakeInternals();
  const context = newContext();
  context.__RUNTIME_INTERNALS__ = internals;
  const before = Object.keys(context);
  runScript(context);
  const added = Object.keys(context).filter((key) => !before.includes(key)).sort();
  assert.deepEqual(added, [...PUBLISHED_GLOBALS].sort());

  const runtime = context.__RUNTIME__;
  const expected = {
    core: ['invoke', 'convertFileSrc'], dialog: ['open'], event: ['listen'],
    fs: ['exists', 'mkdir', 'readDir', 'readFile', 'remove', 'rename', 'stat', 'writeFile'],
    path: ['appDataDir', 'join', 'normalize'], sql: ['load'], webview: ['getCurrentWebview'],
  };
  for (const [area, names] of Object.entries(expected)) {
    for (const name of names) assert.equal(typeof runtime[area][name], 'function', `${area}.${name}`);
  }
  assert.deepEqual(plain(context.__RUNTIME_EVENT_PLUGIN_INTERNALS__), {});
  assert.equal(await context.__KORVALE_RUNTIME_READY__, runtime);
  assert.equal(await context.__KORVALE_RUNTIME_STORAGE_READY__, runtime);

  const compat = context.KorvaleRuntimeCompat;
  assert.ok(Object.isFrozen(compat));
  assert.deepEqual(Object.keys(compat).sort(), ['hasReadyDesktopApis', 'hasReadyDesktopStorageApis', 'waitForRuntime']);
  assert.equal(compat.hasReadyDesktopApis(runtime), true);
  assert.equal(compat.hasReadyDesktopStorageApis(runtime), true);
});

test('members the shell already provides are kept, sub-objects too, and a second install changes nothing', async () => {
  const internals = fakeInternals();
  const ownReadFile = async () => 'shell bytes';
  const ownProcess = Object.freeze({ relaunch() {} });
  const ownFs = { readFile: ownReadFile };
  const ownEventInternals = { unregisterListener() {} };
  const context = loadCompat({
    __RUNTIME_INTERNALS__: internals,
    __RUNTIME__: { fs: ownFs, process: ownProcess, sql: 'not an object' },
    __RUNTIME_EVENT_PLUGIN_INTERNALS__: ownEventInternals,
  });
  const runtime = context.__RUNTIME__;
  assert.equal(runtime.fs, ownFs);
  assert.equal(runtime.fs.readFile, ownReadFile);
  assert.equal(typeof runtime.fs.stat, 'function');
  assert.equal(runtime.process, ownProcess);
  assert.equal(typeof runtime.sql.load, 'function');
  assert.equal(context.__RUNTIME_EVENT_PLUGIN_INTERNALS__, ownEventInternals);
  assert.equal(await runtime.fs.readFile('/x'), 'shell bytes');
  assert.equal(internals.calls.length, 0);

  const snapshot = new Map();
  for (const area of ['core', 'dialog', 'event', 'fs', 'path', 'sql', 'webview']) {
    snapshot.set(area, { object: runtime[area], members: { ...runtime[area] } });
  }
  const again = await context.KorvaleRuntimeCompat.waitForRuntime();
  assert.equal(again, runtime);
  for (const [area, { object, members }] of snapshot) {
    assert.equal(runtime[area], object, area);
    assert.deepEqual({ ...runtime[area] }, members, area);
  }
});

test('a low-level object without invoke changes nothing', async () => {
  useFakeClock();
  const partial = { fs: {} };
  const context = loadCompat({ __RUNTIME_INTERNALS__: { transformCallback() {} }, __RUNTIME__: partial });
  assert.equal(context.__RUNTIME__, partial);
  assert.deepEqual(Object.keys(partial), ['fs']);
  assert.equal(context.__RUNTIME_EVENT_PLUGIN_INTERNALS__, undefined);
});

test('each operation sends its plugin command with its argument object and shapes the reply', async () => {
  const replies = {
    'plugin:fs|exists': true,
    'plugin:fs|mkdir': 'made',
    'plugin:fs|read_dir': [{ name: 'a.dcm', isFile: true }],
    'plugin:fs|remove': 'removed',
    'plugin:fs|rename': 'renamed',
    'plugin:path|resolve_directory': '/home/u/.local/share/app',
    'plugin:path|join': '/a/b/c',
    'plugin:path|normalize': '/a/c',
    'plugin:dialog|open': ['/picked/one', '/picked/two'],
    'custom_command': { ok: 1 },
  };
  const internals = fakeInternals(replies);
  const { __RUNTIME__: runtime } = loadCompat({ __RUNTIME_INTERNALS__: internals });
  const options = { recursive: true };
  const cases = [
    [() => runtime.fs.exists('/p', options), 'plugin:fs|exists', { path: '/p', options }, true],
    [() => runtime.fs.mkdir('/p', options), 'plugin:fs|mkdir', { path: '/p', options }, 'made'],
    [() => runtime.fs.readDir('/p'), 'plugin:fs|read_dir', { path: '/p', options: undefined }, replies['plugin:fs|read_dir']],
    [() => runtime.fs.remove('/p', options), 'plugin:fs|remove', { path: '/p', options }, 'removed'],
    [() => runtime.fs.rename('/a', '/b', options), 'plugin:fs|rename', { fromPath: '/a', toPath: '/b', options }, 'renamed'],
    [() => runtime.path.appDataDir(), 'plugin:path|resolve_directory', { directory: 14 }, replies['plugin:path|resolve_directory']],
    [() => runtime.path.join('/a', 'b', 'c'), 'plugin:path|join', { paths: ['/a', 'b', 'c'] }, '/a/b/c'],
    [() => runtime.path.normalize('/a/b/../c'), 'plugin:path|normalize', { path: '/a/b/../c' }, '/a/c'],
    [() => runtime.dialog.open({ directory: true, multiple: true }), 'plugin:dialog|open',
      { options: { directory: true, multiple: true } }, replies['plugin:dialog|open']],
    [() => runtime.dialog.open(), 'plugin:dialog|open', { options: {} }, replies['plugin:dialog|open']],
  ];
  for (const [call, command, args, result] of cases) {
    internals.calls.length = 0;
    const value = await call();
    assert.equal(internals.calls.length, 1, command);
    assert.equal(internals.calls[0].command, command);
    assert.deepEqual(plain({ a: internals.calls[0].args }), plain({ a: args }), command);
    assert.deepEqual(value, result, command);
  }

  internals.calls.length = 0;
  const invokeOptions = { headers: { x: '1' } };
  const body = new Uint8Array([1, 2]);
  assert.deepEqual(await runtime.core.invoke('custom_command', body, invokeOptions), { ok: 1 });
  assert.equal(internals.calls[0].args, body);
  assert.equal(internals.calls[0].options, invokeOptions);
  assert.equal(runtime.core.convertFileSrc('/data/reports/a b.pdf'), 'asset://localhost/%2Fdata%2Freports%2Fa%20b.pdf');
});

test('dialog.open freezes the options object before sending it', async () => {
  const internals = fakeInternals({ 'plugin:dialog|open': null });
  const { __RUNTIME__: runtime } = loadCompat({ __RUNTIME_INTERNALS__: internals });
  const options = { directory: true };
  assert.equal(await runtime.dialog.open(options), null);
  assert.ok(Object.isFrozen(options));
  assert.equal(internals.calls[0].args.options, options);
});

test('a plugin failure rejects with the shell error value', async () => {
  const failure = { message: 'forbidden path: x' };
  const internals = fakeInternals({
    'plugin:fs|exists': { reject: failure },
    'plugin:fs|read_file': { reject: failure },
    'plugin:sql|execute': { reject: 'no such table: t' },
  });
  const { __RUNTIME__: runtime } = loadCompat({ __RUNTIME_INTERNALS__: internals });
  await assert.rejects(runtime.fs.exists('/etc/passwd'), (error) => error === failure);
  await assert.rejects(runtime.fs.readFile('/etc/passwd'), (error) => error === failure);
  const db = await runtime.sql.load('sqlite:viewer.db');
  await assert.rejects(db.execute('DELETE FROM t'), (error) => error === 'no such table: t');
});

test('readFile wraps a byte buffer without copying and copies a list of numbers', async () => {
  const buffer = new Uint8Array([0, 1, 2, 250, 255]).buffer;
  const backing = new Uint8Array([9, 9, 7, 8, 9, 9]);
  const view = backing.subarray(2, 4);
  const replies = { '/buffer': buffer, '/view': view, '/list': [3, 4, 255], '/empty': new ArrayBuffer(0) };
  const internals = fakeInternals({ 'plugin:fs|read_file': (args) => replies[args.path] });
  const context = loadCompat({ __RUNTIME_INTERNALS__: internals });
  const { fs: bridgeFs } = context.__RUNTIME__;

  const fromBuffer = await bridgeFs.readFile('/buffer');
  assert.ok(fromBuffer instanceof builtin(context, 'Uint8Array'));
  assert.equal(fromBuffer.buffer, buffer);
  assert.deepEqual(Array.from(fromBuffer), [0, 1, 2, 250, 255]);
  new Uint8Array(buffer)[0] = 42;
  assert.equal(fromBuffer[0], 42, 'the result is a view of the reply, not a copy');

  const fromView = await bridgeFs.readFile('/view');
  assert.equal(fromView.buffer, backing.buffer);
  assert.deepEqual(Array.from(fromView), [7, 8]);

  const list = replies['/list'];
  const fromList = await bridgeFs.readFile('/list');
  assert.ok(fromList instanceof builtin(context, 'Uint8Array'));
  assert.deepEqual(Array.from(fromList), [3, 4, 255]);
  list[0] = 100;
  assert.equal(fromList[0], 3, 'a list reply is copied');

  assert.equal((await bridgeFs.readFile('/empty')).length, 0);
});

test('stat turns the three times into dates and keeps null or missing ones as null', async () => {
  const cases = [
    [{ isFile: true, size: 10, mtime: 1700000000123, atime: 1700000001000, birthtime: null },
      { mtime: 1700000000123, atime: 1700000001000, birthtime: null }],
    [{ isFile: true, size: 0, mtime: 5, atime: null }, { mtime: 5, atime: null, birthtime: null }],
    [{ isDirectory: true, mtime: 0, atime: 0, birthtime: 86400000 }, { mtime: 0, atime: 0, birthtime: 86400000 }],
  ];
  for (const [reply, times] of cases) {
    const internals = fakeInternals({ 'plugin:fs|stat': reply });
    const { __RUNTIME__: runtime } = loadCompat({ __RUNTIME_INTERNALS__: internals });
    const info = await runtime.fs.stat('/f');
    assert.notEqual(info, reply, 'a copy, not the reply itself');
    for (const [field, ms] of Object.entries(times)) {
      if (ms === null) {
        assert.equal(info[field], null, field);
      } else {
        assert.ok(isDate(info[field]), field);
        assert.equal(info[field].getTime(), ms, field);
      }
    }
    for (const field of Object.keys(reply).filter((key) => !(key in times))) assert.equal(info[field], reply[field]);
    assert.equal(typeof reply.mtime, 'number', 'the reply itself is left alone');
  }
});

test('writeFile sends the data as the raw body with the path and options headers', async () => {
  const internals = fakeInternals({ 'plugin:fs|write_file': null });
  const { __RUNTIME__: runtime } = loadCompat({ __RUNTIME_INTERNALS__: internals });
  const cases = [
    ['/data/reports/a b.pdf', { create: true }, '%2Fdata%2Freports%2Fa%20b.pdf', '{"create":true}'],
    ['/data/100%/ünï?#&.json', undefined, '%2Fdata%2F100%25%2F%C3%BCn%C3%AF%3F%23%26.json', '{}'],
    ['/x\n/y', { append: false, mode: 420 }, '%2Fx%0A%2Fy', '{"append":false,"mode":420}'],
  ];
  for (const [filePath, options, encodedPath, optionsText] of cases) {
    internals.calls.length = 0;
    const data = new Uint8Array([1, 2, 3]);
    assert.equal(await runtime.fs.writeFile(filePath, data, options), undefined);
    const [call] = internals.calls;
    assert.equal(call.command, 'plugin:fs|write_file');
    assert.equal(call.args, data, 'the data itself is the body');
    assert.deepEqual(plain(call.options), { headers: { path: encodedPath, options: optionsText } });
    assert.equal(decodeURIComponent(call.options.headers.path), filePath);
  }
});

test('writeFile sends text as UTF-8 bytes, a number list as bytes, and refuses anything else unsent', async () => {
  const internals = fakeInternals({ 'plugin:fs|write_file': null });
  const { __RUNTIME__: runtime } = loadCompat({ __RUNTIME_INTERNALS__: internals });
  const cases = [
    ['{"a":"é"}\n', [0x7b, 0x22, 0x61, 0x22, 0x3a, 0x22, 0xc3, 0xa9, 0x22, 0x7d, 0x0a]],
    [[1, 2, 255], [1, 2, 255]],
    [new ArrayBuffer(2), [0, 0]],
  ];
  for (const [data, bytes] of cases) {
    internals.calls.length = 0;
    await runtime.fs.writeFile('/f', data);
    const body = internals.calls[0].args;
    assert.ok(body instanceof ArrayBuffer || ArrayBuffer.isView(body), 'a raw body, never JSON text');
    assert.deepEqual(Array.from(new Uint8Array(ArrayBuffer.isView(body) ? body.buffer : body)), bytes);
  }
  internals.calls.length = 0;
  for (const bad of [undefined, null, { a: 1 }, 42]) {
    await assert.rejects(runtime.fs.writeFile('/f', bad), { name: 'TypeError', message: /writeFile expects bytes/ });
  }
  assert.equal(internals.calls.length, 0);
});

test('sql.load gives a connection that names the same database and maps the execute reply', async () => {
  const executeReplies = [[1, 7], [0, null], { rowsAffected: 3, lastInsertId: 9 }, null];
  const internals = fakeInternals({
    'plugin:sql|load': 'sqlite:viewer.db (dropped)',
    'plugin:sql|execute': () => executeReplies.shift(),
    'plugin:sql|select': [{ id: 1 }, { id: 2 }],
    'plugin:sql|close': true,
  });
  const { __RUNTIME__: runtime } = loadCompat({ __RUNTIME_INTERNALS__: internals });
  const db = await runtime.sql.load('sqlite:viewer.db');
  assert.deepEqual(Object.keys(db).sort(), ['close', 'execute', 'select']);
  assert.deepEqual(plain(internals.calls[0]), { command: 'plugin:sql|load', args: { db: 'sqlite:viewer.db' } });

  const expected = [
    { rowsAffected: 1, lastInsertId: 7 },
    { rowsAffected: 0, lastInsertId: null },
    { rowsAffected: 3, lastInsertId: 9 },
    null,
  ];
  for (const want of expected) assert.deepEqual(plain(await db.execute('INSERT INTO t VALUES (?)', ['x'])), want);
  await db.execute('DELETE FROM t');
  assert.deepEqual(await db.select('SELECT id FROM t WHERE a = ?', [5]), [{ id: 1 }, { id: 2 }]);
  await db.select('SELECT 1');
  assert.equal(await db.close(), true);

  const sent = internals.calls.slice(1).map((call) => plain({ command: call.command, args: call.args }));
  const insert = { command: 'plugin:sql|execute', args: { db: 'sqlite:viewer.db', query: 'INSERT INTO t VALUES (?)', values: ['x'] } };
  assert.deepEqual(sent, [
    insert, insert, insert, insert,
    { command: 'plugin:sql|execute', args: { db: 'sqlite:viewer.db', query: 'DELETE FROM t', values: [] } },
    { command: 'plugin:sql|select', args: { db: 'sqlite:viewer.db', query: 'SELECT id FROM t WHERE a = ?', values: [5] } },
    { command: 'plugin:sql|select', args: { db: 'sqlite:viewer.db', query: 'SELECT 1', values: [] } },
    { command: 'plugin:sql|close', args: { db: 'sqlite:viewer.db' } },
  ]);
});

test('event.listen turns the target option into the shell target and registers a lasting callback', async () => {
  const internals = fakeInternals({ 'plugin:event|listen': 31 });
  const { __RUNTIME__: runtime } = loadCompat({ __RUNTIME_INTERNALS__: internals });
  const webviewTarget = { kind: 'Webview', label: 'main' };
  const cases = [
    [{ target: 'main' }, { kind: 'AnyLabel', label: 'main' }],
    [{ target: webviewTarget }, webviewTarget],
    [{}, { kind: 'Any' }],
    [undefined, { kind: 'Any' }],
    [{ target: null }, { kind: 'Any' }],
  ];
  for (const [options, target] of cases) {
    internals.calls.length = 0;
    const received = [];
    const remove = await runtime.event.listen('desktop://open-folder', (event) => received.push(event), options);
    assert.equal(typeof remove, 'function');
    const [call] = internals.calls;
    assert.equal(call.command, 'plugin:event|listen');
    assert.deepEqual(plain(call.args), { event: 'desktop://open-folder', target: plain(target), handler: call.args.handler });
    if (options && typeof options.target === 'object' && options.target) assert.equal(call.args.target, options.target);
    const registered = internals.callbacks.get(call.args.handler);
    assert.equal(registered.once, false);

    const event = { event: 'desktop://open-folder', id: 31, payload: null };
    internals.runCallback(call.args.handler, event);
    internals.runCallback(call.args.handler, event);
    assert.deepEqual(received, [event, event]);
  }
});

test('the remove function unregisters locally first, then asks the shell to unlisten', async () => {
  const order = [];
  const unlistenReply = deferred();
  const internals = fakeInternals({
    'plugin:event|listen': 12,
    'plugin:event|unlisten': () => {
      order.push('unlisten');
      return unlistenReply.promise;
    },
  });
  const eventInternals = { unregisterListener: (event, eventId) => order.push(['unregisterListener', event, eventId]) };
  const { __RUNTIME__: runtime } = loadCompat({ __RUNTIME_INTERNALS__: internals, __RUNTIME_EVENT_PLUGIN_INTERNALS__: eventInternals });
  const remove = await runtime.event.listen('desktop://db-integrity-warning', () => {});
  const removal = watch(remove());
  await flush();
  assert.deepEqual(order, [['unregisterListener', 'desktop://db-integrity-warning', 12], 'unlisten']);
  assert.deepEqual(plain(internals.calls.at(-1)), { command: 'plugin:event|unlisten', args: { event: 'desktop://db-integrity-warning', eventId: 12 } });
  assert.equal(removal.settled, false, 'waits for the shell');
  unlistenReply.resolve(null);
  await flush();
  assert.equal(removal.settled, true);
});

test('without unregisterListener the remove function drops the page callback it registered', async () => {
  const internals = fakeInternals({ 'plugin:event|listen': 1 });
  const context = loadCompat({ __RUNTIME_INTERNALS__: internals, __RUNTIME_EVENT_PLUGIN_INTERNALS__: {} });
  const runtime = context.__RUNTIME__;
  // Another listener whose callback id equals the first listener's event id must survive.
  const keep = await runtime.event.listen('desktop://import-folder', () => {});
  const remove = await runtime.event.listen('desktop://open-folder', () => {});
  const ids = internals.calls.map((call) => call.args.handler);
  assert.deepEqual(ids, [1, 2]);
  await remove();
  assert.equal(internals.callbacks.has(2), false);
  assert.equal(internals.callbacks.has(1), true);
  assert.deepEqual(plain(internals.calls.at(-1).args), { event: 'desktop://open-folder', eventId: 1 });
  assert.equal(typeof keep, 'function');
});

test('a refused listen leaves no page callback behind and rejects with the shell error', async () => {
  const internals = fakeInternals({ 'plugin:event|listen': { reject: 'event name not allowed' } });
  const { __RUNTIME__: runtime } = loadCompat({ __RUNTIME_INTERNALS__: internals });
  await assert.rejects(runtime.event.listen('bad name', () => {}), (error) => error === 'event name not allowed');
  assert.equal(internals.callbacks.size, 0);
});

test('the current web view takes its label from the metadata, then the window, then "main"', () => {
  const cases = [
    [{ currentWebview: { label: 'viewer' }, currentWindow: { label: 'win' } }, 'viewer'],
    [{ currentWindow: { label: 'win' } }, 'win'],
    [{ currentWebview: {}, currentWindow: {} }, 'main'],
    [undefined, 'main'],
  ];
  for (const [metadata, label] of cases) {
    const internals = fakeInternals({}, metadata);
    const { __RUNTIME__: runtime } = loadCompat({ __RUNTIME_INTERNALS__: internals });
    const webview = runtime.webview.getCurrentWebview();
    assert.equal(webview.label, label);
    assert.equal(typeof webview.onDragDropEvent, 'function');
    assert.equal(internals.calls.length, 0, 'nothing is sent');
  }
});

// Listens for the drag events, answering each listen with its own event id, and returns a way to
// deliver a shell event to the registered page callback.
async function dragSetup(metadata) {
  let nextEventId = 100;
  const internals = fakeInternals({
    'plugin:event|listen': () => {
      nextEventId += 1;
      return nextEventId;
    },
    'plugin:event|unlisten': null,
  }, metadata);
  const { __RUNTIME__: runtime } = loadCompat({ __RUNTIME_INTERNALS__: internals });
  const received = [];
  const unlisten = await runtime.webview.getCurrentWebview().onDragDropEvent((event) => received.push(event));
  const handlerOf = (name) => internals.calls.find((call) => call.command === 'plugin:event|listen' && call.args.event === name).args.handler;
  const deliver = (name, payload) => internals.runCallback(handlerOf(name), { event: name, id: 7, payload });
  return { internals, received, unlisten, deliver };
}

test('onDragDropEvent listens to the four drag events on this web view and reshapes their payloads', async () => {
  const { internals, received, deliver } = await dragSetup({ currentWebview: { label: 'main' } });
  const listens = internals.calls.filter((call) => call.command === 'plugin:event|listen');
  assert.deepEqual(listens.map((call) => call.args.event),
    ['runtime://drag-enter', 'runtime://drag-over', 'runtime://drag-drop', 'runtime://drag-leave']);
  for (const call of listens) assert.deepEqual(plain(call.args.target), { kind: 'Webview', label: 'main' });

  const position = { x: 120, y: 48 };
  const paths = ['/home/u/scans/a.dcm', '/home/u/scans/b.dcm'];
  const cases = [
    ['runtime://drag-enter', { paths, position }, { type: 'enter', paths, position }],
    ['runtime://drag-over', { position, paths }, { type: 'over', position }],
    ['runtime://drag-drop', { paths, position }, { type: 'drop', paths, position }],
    ['runtime://drag-leave', { position }, { type: 'leave' }],
    ['runtime://drag-enter', { position }, { type: 'enter', position }],
    ['runtime://drag-drop', null, { type: 'drop' }],
    ['runtime://drag-over', undefined, { type: 'over' }],
  ];
  for (const [name, payload, shaped] of cases) {
    received.length = 0;
    deliver(name, payload);
    assert.equal(received.length, 1, name);
    assert.deepEqual({ ...received[0], payload: { ...received[0].payload } }, { event: name, id: 7, payload: shaped }, name);
    assert.deepEqual(Object.keys(received[0].payload).sort(), Object.keys(shaped).sort(), `${name}: absent fields stay absent`);
  }
});

test('a drop of two files reaches the handler with type "drop", both paths and the position', async () => {
  const { received, deliver } = await dragSetup();
  deliver('runtime://drag-drop', { paths: ['/tmp/one.dcm', '/tmp/two.dcm'], position: { x: 3, y: 4 } });
  assert.deepEqual(plain(received), [{
    event: 'runtime://drag-drop', id: 7, payload: { type: 'drop', paths: ['/tmp/one.dcm', '/tmp/two.dcm'], position: { x: 3, y: 4 } },
  }]);
});

test('onDragDropEvent waits for each listen before the next and its remover unlistens all four together', async () => {
  const pending = [];
  const unlistens = [];
  const internals = fakeInternals({
    'plugin:event|listen': () => {
      const reply = deferred();
      pending.push(reply);
      return reply.promise;
    },
    'plugin:event|unlisten': (args) => {
      const reply = deferred();
      unlistens.push({ args, reply });
      return reply.promise;
    },
  });
  const { __RUNTIME__: runtime } = loadCompat({ __RUNTIME_INTERNALS__: internals, __RUNTIME_EVENT_PLUGIN_INTERNALS__: {} });
  const setup = watch(runtime.webview.getCurrentWebview().onDragDropEvent(() => {}));
  for (let i = 0; i < 4; i += 1) {
    await flush();
    assert.equal(pending.length, i + 1, `listen ${i + 1} starts only after the one before it answered`);
    assert.equal(setup.settled, false);
    pending[i].resolve(200 + i);
  }
  await flush();
  assert.equal(setup.settled, true);

  const removal = watch(setup.value());
  await flush();
  assert.deepEqual(unlistens.map((u) => u.args.eventId).sort(), [200, 201, 202, 203], 'all four at once');
  assert.equal(internals.callbacks.size, 0);
  unlistens.slice(0, 3).forEach((u) => u.reply.resolve(null));
  await flush();
  assert.equal(removal.settled, false, 'waits for every unlisten');
  unlistens[3].reply.resolve(null);
  await flush();
  assert.equal(removal.settled, true);
});

test('a failed drag listen takes back the listeners already made', async () => {
  let count = 0;
  const internals = fakeInternals({
    'plugin:event|listen': () => {
      count += 1;
      if (count === 3) throw { message: 'listen refused' };
      return count;
    },
    'plugin:event|unlisten': null,
  });
  const { __RUNTIME__: runtime } = loadCompat({ __RUNTIME_INTERNALS__: internals, __RUNTIME_EVENT_PLUGIN_INTERNALS__: {} });
  await assert.rejects(runtime.webview.getCurrentWebview().onDragDropEvent(() => {}), { message: 'listen refused' });
  const unlistened = internals.calls.filter((call) => call.command === 'plugin:event|unlisten').map((call) => call.args.event);
  assert.deepEqual(unlistened.sort(), ['runtime://drag-enter', 'runtime://drag-over']);
  assert.equal(internals.callbacks.size, 0);
});

test('onDragDropEvent listens through a listen function the shell provides', async () => {
  const seen = [];
  const shellListen = async (event, handler, options) => {
    seen.push({ event, target: options.target });
    return async () => {};
  };
  const internals = fakeInternals();
  const { __RUNTIME__: runtime } = loadCompat({ __RUNTIME_INTERNALS__: internals, __RUNTIME__: { event: { listen: shellListen } } });
  assert.equal(runtime.event.listen, shellListen);
  await runtime.webview.getCurrentWebview().onDragDropEvent(() => {});
  assert.equal(seen.length, 4);
  assert.deepEqual(plain(seen[0].target), { kind: 'Webview', label: 'main' });
  assert.equal(internals.calls.length, 0);
});

test('in a browser without the low-level object both promises resolve to null after about 30 s and no bridge appears', async () => {
  useFakeClock();
  const context = loadCompat();
  const ready = watch(context.__KORVALE_RUNTIME_READY__);
  const storage = watch(context.__KORVALE_RUNTIME_STORAGE_READY__);
  await advance(READY_TIMEOUT_MS - 1, 25);
  assert.equal(ready.settled, false);
  assert.equal(storage.settled, false);
  await advance(1);
  assert.deepEqual([ready.settled, ready.value, storage.settled, storage.value], [true, null, true, null]);
  assert.equal(context.__RUNTIME__, undefined);
  assert.equal(context.__RUNTIME_EVENT_PLUGIN_INTERNALS__, undefined);
  assert.ok(Object.isFrozen(context.KorvaleRuntimeCompat));
});

test('a low-level object that appears later is picked up by the next retry', async () => {
  useFakeClock();
  const context = loadCompat();
  const ready = watch(context.__KORVALE_RUNTIME_READY__);
  const storage = watch(context.__KORVALE_RUNTIME_STORAGE_READY__);
  await advance(1000, 25);
  assert.equal(ready.settled, false);
  context.__RUNTIME_INTERNALS__ = fakeInternals();
  await advance(25);
  assert.equal(ready.value, context.__RUNTIME__);
  assert.equal(storage.value, context.__RUNTIME__);
  assert.ok(context.__RUNTIME__);
});

test('a complete bridge without the low-level object is accepted as it is; promises already present are kept', async () => {
  useFakeClock();
  const fn = () => {};
  const bridge = {
    core: { invoke: fn }, dialog: { open: fn }, fs: { readDir: fn, exists: fn, remove: fn, rename: fn, writeFile: fn },
    path: { appDataDir: fn, join: fn }, sql: { load: fn }, webview: { getCurrentWebview: fn },
  };
  const existing = Promise.resolve('kept');
  const context = loadCompat({ __RUNTIME__: bridge, __KORVALE_RUNTIME_READY__: existing });
  assert.equal(context.__KORVALE_RUNTIME_READY__, existing);
  assert.equal(await context.__KORVALE_RUNTIME_STORAGE_READY__, bridge);
  assert.equal(context.__RUNTIME__, bridge);
  assert.equal(bridge.fs.readFile, undefined, 'nothing is added without the low-level object');
  assert.equal(await context.KorvaleRuntimeCompat.waitForRuntime(), bridge);
});

test('the readiness tests need every listed member to be a function', () => {
  const context = loadCompat({ __RUNTIME_INTERNALS__: fakeInternals() });
  const { hasReadyDesktopApis, hasReadyDesktopStorageApis } = context.KorvaleRuntimeCompat;
  const full = () => context.__RUNTIME__;
  const without = (area, name) => ({ ...full(), [area]: { ...full()[area], [name]: 'not a function' } });
  const cases = [
    [full(), true, true],
    [null, false, false],
    [{}, false, false],
    [without('core', 'invoke'), false, false],
    [without('dialog', 'open'), false, true],
    [without('fs', 'readDir'), false, true],
    [without('webview', 'getCurrentWebview'), false, true],
    [without('fs', 'writeFile'), true, false],
    [without('fs', 'exists'), true, false],
    [without('path', 'join'), true, false],
    [without('path', 'appDataDir'), false, false],
    [without('sql', 'load'), false, false],
  ];
  for (const [runtime, desktop, storage] of cases) {
    assert.equal(hasReadyDesktopApis(runtime), desktop);
    assert.equal(hasReadyDesktopStorageApis(runtime), storage);
  }
});

test('waitForRuntime with a validator that never passes and no fallback gives null exactly at the time-out', async () => {
  useFakeClock();
  const context = loadCompat({ __RUNTIME_INTERNALS__: fakeInternals() });
  let calls = 0;
  const validator = () => {
    calls += 1;
    return false;
  };
  const cases = [[300, 40], [1000, undefined], [undefined, 200]];
  for (const [timeoutMs, pollMs] of cases) {
    calls = 0;
    const result = watch(context.KorvaleRuntimeCompat.waitForRuntime({ validator, timeoutMs, pollMs, fallbackRuntime: false, ready: [] }));
    const total = timeoutMs === undefined ? 5000 : timeoutMs;
    await advance(total - 5);
    assert.equal(result.settled, false, `still waiting before ${total} ms`);
    await advance(5);
    assert.deepEqual([result.settled, result.value], [true, null], `null at ${total} ms`);
    const interval = pollMs === undefined ? 50 : pollMs;
    assert.ok(calls >= Math.floor(total / interval) && calls <= Math.ceil(total / interval) + 2, `polled every ${interval} ms (${calls})`);
  }
});

test('at the time-out waitForRuntime falls back to the bridge as it is, or null without one', async () => {
  useFakeClock();
  const partial = { core: {} };
  const cases = [
    [{ __RUNTIME__: partial }, {}, partial],
    [{}, {}, null],
    [{ __RUNTIME__: partial }, { fallbackRuntime: false }, null],
  ];
  for (const [globals, options, expected] of cases) {
    const context = loadCompat(globals);
    const result = watch(context.KorvaleRuntimeCompat.waitForRuntime({ timeoutMs: 100, ...options }));
    await advance(100);
    assert.equal(result.settled, true);
    assert.equal(result.value, expected);
  }
});

test('waitForRuntime returns at once when the bridge is ready and polls with its interval otherwise', async () => {
  useFakeClock();
  const ready = loadCompat({ __RUNTIME_INTERNALS__: fakeInternals() });
  const immediate = watch(ready.KorvaleRuntimeCompat.waitForRuntime({ ready: [] }));
  await flush();
  assert.equal(immediate.value, ready.__RUNTIME__);

  const context = loadCompat();
  const start = Date.now();
  const found = watch(context.KorvaleRuntimeCompat.waitForRuntime({ ready: [], pollMs: 50 }));
  await advance(120);
  context.__RUNTIME_INTERNALS__ = fakeInternals();
  await advance(25);
  assert.equal(found.settled, false, 'not seen before the next poll');
  await advance(5);
  assert.equal(found.value, context.__RUNTIME__);
  assert.equal(Date.now() - start, 150);
});

test('waitForRuntime takes a bridge from a ready promise, passes over non-promises and ignores rejections', async () => {
  useFakeClock();
  const fn = () => {};
  const bridge = { sql: { load: fn } };
  const bySql = (runtime) => typeof runtime.sql.load === 'function';
  const context = loadCompat();
  const { waitForRuntime } = context.KorvaleRuntimeCompat;

  // Already settled: found after one microtask turn, without any time passing.
  const settled = watch(waitForRuntime({ validator: bySql, ready: [Promise.reject(new Error('x')), 'not a promise', Promise.resolve(bridge)] }));
  await flush();
  assert.equal(settled.value, bridge);

  // Settles later: found at the next poll.
  const later = deferred();
  const failing = deferred();
  const pending = watch(waitForRuntime({ validator: bySql, ready: [failing.promise, later.promise], timeoutMs: 1000 }));
  await advance(100);
  failing.reject(new Error('storage failed'));
  await advance(50);
  assert.equal(pending.settled, false);
  later.resolve(bridge);
  await advance(50);
  assert.equal(pending.value, bridge);

  // A single promise rather than a list; a value that fails the validator is not taken.
  const single = watch(waitForRuntime({ validator: bySql, ready: Promise.resolve({ sql: {} }), timeoutMs: 100, fallbackRuntime: false }));
  await advance(100);
  assert.deepEqual([single.settled, single.value], [true, null]);

  // A throwing validator counts as not ready and never rejects.
  const throwing = watch(waitForRuntime({ validator: () => { throw new Error('boom'); }, ready: [Promise.resolve(bridge)], timeoutMs: 60 }));
  await advance(60);
  assert.deepEqual([throwing.settled, throwing.value], [true, null]);
});

test('when a ready promise resolves to a bridge that fails the validator, the runtime is tried again', async () => {
  useFakeClock();
  const context = loadCompat();
  const gate = deferred();
  const result = watch(context.KorvaleRuntimeCompat.waitForRuntime({ ready: gate.promise, timeoutMs: 10000, pollMs: 5000 }));
  await advance(100);
  context.__RUNTIME_INTERNALS__ = fakeInternals();
  gate.resolve(null);
  await flush();
  await advance(5000);
  assert.equal(result.value, context.__RUNTIME__);
  assert.ok(context.KorvaleRuntimeCompat.hasReadyDesktopApis(result.value));
});

test('waitForRuntime waits on __KORVALE_RUNTIME_READY__ by default', async () => {
  useFakeClock();
  const fn = () => {};
  const bridge = { core: { invoke: fn } };
  const gate = deferred();
  const context = loadCompat({ __KORVALE_RUNTIME_READY__: gate.promise });
  const result = watch(context.KorvaleRuntimeCompat.waitForRuntime({ validator: (r) => typeof r.core.invoke === 'function', pollMs: 1000 }));
  await advance(10);
  gate.resolve(bridge);
  await advance(1000);
  assert.equal(result.value, bridge);
});

// The shell's own low-level object, over a fetch that records the request and answers like the
// IPC scheme: raw bytes for read_file, JSON otherwise.
test('through the shell\'s injected script, byte replies arrive as byte views and writeFile sends raw bytes with headers', async () => {
  const requests = [];
  const context = newContext();
  context.top = context;
  context.Headers = Headers;
  context.fetch = async (url, init) => {
    requests.push({ url, init });
    if (url.endsWith(encodeURIComponent('plugin:fs|read_file'))) {
      return new Response(new Uint8Array([5, 6, 7]), { headers: { 'Content-Type': 'application/octet-stream' } });
    }
    return new Response('null', { headers: { 'Content-Type': 'application/json' } });
  };
  runScript(context, SHELL_INTERNALS_FILE, fs.readFileSync(SHELL_INTERNALS_FILE, 'utf8'));
  runScript(context);
  const runtime = context.__RUNTIME__;
  assert.equal(await context.__KORVALE_RUNTIME_READY__, runtime);
  assert.equal(typeof runtime.process.relaunch, 'function', 'the shell\'s own member survives');

  const bytes = await runtime.fs.readFile('/data/a.dcm');
  assert.ok(bytes instanceof builtin(context, 'Uint8Array'));
  assert.deepEqual(Array.from(bytes), [5, 6, 7]);
  assert.deepEqual(JSON.parse(requests[0].init.body), { path: '/data/a.dcm' });

  await runtime.fs.writeFile('/data/reports/r 1.json', '{"k":1}', { create: true });
  const write = requests[1];
  assert.equal(write.url, `ipc://localhost/${encodeURIComponent('plugin:fs|write_file')}`);
  assert.equal(write.init.headers['Content-Type'], 'application/octet-stream');
  assert.equal(write.init.headers.path, '%2Fdata%2Freports%2Fr%201.json');
  assert.equal(write.init.headers.options, '{"create":true}');
  assert.equal(Buffer.from(write.init.body).toString('utf8'), '{"k":1}');
});
