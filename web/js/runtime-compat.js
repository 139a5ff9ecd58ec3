// Completes the page's host bridge `__RUNTIME__` from the low-level IPC object the shell injects
// (`__RUNTIME_INTERNALS__`), and publishes how the other page scripts wait for it: the two
// readiness promises and `KorvaleRuntimeCompat`. The shell may hand us a bridge that is missing
// members, or none at all, when the page's scripts start; we only ever add what is missing and
// never replace a member the shell provides.
(function () {
  'use strict';

  // Outside a page (a worker, a test runner without a window) there is no bridge to complete.
  if (typeof window === 'undefined') return;
  const global = window;

  // The shell's code for the application data directory.
  const APP_DATA_DIRECTORY = 14;
  // About 30 s of retries before a readiness promise gives up.
  const MAX_ATTEMPTS = 1200;
  const RETRY_DELAY_MS = 25;
  const DEFAULT_RUNTIME_WAIT_MS = 5000;
  const DEFAULT_RUNTIME_POLL_MS = 50;

  const DRAG_EVENTS = Object.freeze({
    enter: 'runtime://drag-enter',
    over: 'runtime://drag-over',
    drop: 'runtime://drag-drop',
    leave: 'runtime://drag-leave',
  });

  const SUB_OBJECTS = ['core', 'dialog', 'event', 'fs', 'path', 'sql', 'webview'];

  const DESKTOP_API_MEMBERS = [
    ['core', 'invoke'], ['dialog', 'open'], ['fs', 'readDir'], ['path', 'appDataDir'], ['sql', 'load'],
    ['webview', 'getCurrentWebview'],
  ];
  const DESKTOP_STORAGE_API_MEMBERS = [
    ['core', 'invoke'], ['fs', 'exists'], ['fs', 'remove'], ['fs', 'rename'], ['fs', 'writeFile'],
    ['path', 'appDataDir'], ['path', 'join'], ['sql', 'load'],
  ];

  function isObjectLike(value) {
    return value !== null && (typeof value === 'object' || typeof value === 'function');
  }

  function isThenable(value) {
    return isObjectLike(value) && typeof value.then === 'function';
  }

  function hasFunctions(runtime, members) {
    if (!isObjectLike(runtime)) return false;
    return members.every(([area, name]) => isObjectLike(runtime[area]) && typeof runtime[area][name] === 'function');
  }

  function hasReadyDesktopApis(runtime) {
    return hasFunctions(runtime, DESKTOP_API_MEMBERS);
  }

  function hasReadyDesktopStorageApis(runtime) {
    return hasFunctions(runtime, DESKTOP_STORAGE_API_MEMBERS);
  }

  // A validator that throws counts as "not ready": waiting must never fail because of it.
  function passes(validator, runtime) {
    if (!isObjectLike(runtime)) return false;
    try {
      return Boolean(validator(runtime));
    } catch (_error) {
      return false;
    }
  }

  function monotonicNow() {
    const clock = global.performance;
    return clock && typeof clock.now === 'function' ? clock.now() : Date.now();
  }

  function delay(ms) {
    return new Promise((resolve) => setTimeout(resolve, ms));
  }

  // Type tags rather than instanceof, so buffers made in another realm (a frame, a test context)
  // are still recognised.
  function isArrayBuffer(value) {
    return Object.prototype.toString.call(value) === '[object ArrayBuffer]';
  }

  function toDateOrNull(value) {
    return value === null || value === undefined ? null : new Date(value);
  }

  // The shell writes the request body as it arrives. Anything that is not already bytes would be
  // sent as JSON text and end up in the file with quotes around it, so text is sent as its UTF-8
  // bytes, a list of numbers as the bytes it names, and anything else is refused before sending.
  function toRequestBody(data) {
    if (isArrayBuffer(data) || ArrayBuffer.isView(data)) return data;
    if (typeof data === 'string') return new TextEncoder().encode(data);
    if (Array.isArray(data)) return Uint8Array.from(data);
    throw new TypeError('writeFile expects bytes (ArrayBuffer, typed array, list of numbers) or text');
  }

  function listenTarget(target) {
    if (typeof target === 'string') return { kind: 'AnyLabel', label: target };
    if (isObjectLike(target)) return target;
    return { kind: 'Any' };
  }

  function currentWebviewLabel(internals) {
    const metadata = isObjectLike(internals.metadata) ? internals.metadata : {};
    const webview = metadata.currentWebview;
    if (isObjectLike(webview) && webview.label) return webview.label;
    const windowMeta = metadata.currentWindow;
    if (isObjectLike(windowMeta) && windowMeta.label) return windowMeta.label;
    return 'main';
  }

  // Copies only what the shell's payload carries, so a missing field stays absent.
  function pick(type, payload, fields) {
    const shaped = { type };
    const source = isObjectLike(payload) ? payload : {};
    for (const field of fields) {
      if (source[field] !== undefined) shaped[field] = source[field];
    }
    return shaped;
  }

  const DRAG_LISTENERS = [
    [DRAG_EVENTS.enter, (payload) => pick('enter', payload, ['paths', 'position'])],
    [DRAG_EVENTS.over, (payload) => pick('over', payload, ['position'])],
    [DRAG_EVENTS.drop, (payload) => pick('drop', payload, ['paths', 'position'])],
    [DRAG_EVENTS.leave, (payload) => pick('leave', payload, [])],
  ];

  // The operations filled in from one low-level object, by sub-object.
  function buildOperations(internals, runtime) {
    const invoke = (command, args, options) => internals.invoke(command, args, options);

    async function listen(event, handler, options = {}) {
      const target = listenTarget(isObjectLike(options) ? options.target : undefined);
      const handlerId = internals.transformCallback(handler, false);
      let eventId;
      try {
        eventId = await invoke('plugin:event|listen', { event, target, handler: handlerId });
      } catch (error) {
        // The shell never learnt of this handler; drop it so it does not linger in the page.
        if (typeof internals.unregisterCallback === 'function') internals.unregisterCallback(handlerId);
        throw error;
      }
      return async function unlisten() {
        const eventInternals = global.__RUNTIME_EVENT_PLUGIN_INTERNALS__;
        if (isObjectLike(eventInternals) && typeof eventInternals.unregisterListener === 'function') {
          eventInternals.unregisterListener(event, eventId);
        } else if (typeof internals.unregisterCallback === 'function') {
          // The callback table is keyed by our own handler id, not by the shell's event id.
          internals.unregisterCallback(handlerId);
        }
        await invoke('plugin:event|unlisten', { event, eventId });
      };
    }

    async function onDragDropEvent(handler) {
      const target = { kind: 'Webview', label: currentWebviewLabel(internals) };
      const events = isObjectLike(runtime.event) ? runtime.event : {};
      const listenOne = typeof events.listen === 'function' ? events.listen.bind(events) : listen;
      const removers = [];
      try {
        for (const [name, shape] of DRAG_LISTENERS) {
          const remove = await listenOne(name, (event) => {
            handler(Object.assign({}, event, { payload: shape(event && event.payload) }));
          }, { target });
          removers.push(remove);
        }
      } catch (error) {
        // Half a set of drag listeners is worse than none: take back the ones already made.
        await Promise.allSettled(removers.map((remove) => remove()));
        throw error;
      }
      return async function unlistenAll() {
        await Promise.all(removers.map((remove) => remove()));
      };
    }

    function connection(db) {
      return {
        async execute(query, values = []) {
          const reply = await invoke('plugin:sql|execute', { db, query, values });
          if (Array.isArray(reply)) return { rowsAffected: reply[0], lastInsertId: reply[1] };
          return reply;
        },
        select(query, values = []) {
          return invoke('plugin:sql|select', { db, query, values });
        },
        close() {
          return invoke('plugin:sql|close', { db });
        },
      };
    }

    return {
      core: {
        invoke: async (command, args, options) => invoke(command, args, options),
        convertFileSrc(filePath, protocol) {
          if (typeof internals.convertFileSrc !== 'function') {
            throw new TypeError('The shell provides no convertFileSrc');
          }
          return internals.convertFileSrc(filePath, protocol);
        },
      },
      dialog: {
        async open(options = {}) {
          return invoke('plugin:dialog|open', { options: Object.freeze(options) });
        },
      },
      event: { listen },
      fs: {
        exists: async (path, options) => invoke('plugin:fs|exists', { path, options }),
        mkdir: async (path, options) => invoke('plugin:fs|mkdir', { path, options }),
        readDir: async (path, options) => invoke('plugin:fs|read_dir', { path, options }),
        async readFile(path, options) {
          const reply = await invoke('plugin:fs|read_file', { path, options });
          if (isArrayBuffer(reply)) return new Uint8Array(reply);
          if (ArrayBuffer.isView(reply)) return new Uint8Array(reply.buffer, reply.byteOffset, reply.byteLength);
          return Uint8Array.from(reply);
        },
        remove: async (path, options) => invoke('plugin:fs|remove', { path, options }),
        rename: async (fromPath, toPath, options) => invoke('plugin:fs|rename', { fromPath, toPath, options }),
        async stat(path, options) {
          const reply = await invoke('plugin:fs|stat', { path, options });
          const info = isObjectLike(reply) ? reply : {};
          return Object.assign({}, info, {
            mtime: toDateOrNull(info.mtime),
            atime: toDateOrNull(info.atime),
            birthtime: toDateOrNull(info.birthtime),
          });
        },
        async writeFile(path, data, options) {
          const body = toRequestBody(data);
          await invoke('plugin:fs|write_file', body, {
            headers: {
              path: encodeURIComponent(path),
              options: JSON.stringify(options === undefined ? {} : options),
            },
          });
        },
      },
      path: {
        appDataDir: async () => invoke('plugin:path|resolve_directory', { directory: APP_DATA_DIRECTORY }),
        join: async (...paths) => invoke('plugin:path|join', { paths }),
        normalize: async (path) => invoke('plugin:path|normalize', { path }),
      },
      sql: {
        async load(db) {
          await invoke('plugin:sql|load', { db });
          return connection(db);
        },
      },
      webview: {
        getCurrentWebview() {
          return { label: currentWebviewLabel(internals), onDragDropEvent };
        },
      },
    };
  }

  function installCompatFromInternals(internals) {
    if (!isObjectLike(internals) || typeof internals.invoke !== 'function') return global.__RUNTIME__ || null;
    if (!isObjectLike(global.__RUNTIME_EVENT_PLUGIN_INTERNALS__)) global.__RUNTIME_EVENT_PLUGIN_INTERNALS__ = {};

    const runtime = isObjectLike(global.__RUNTIME__) ? global.__RUNTIME__ : {};
    const operations = buildOperations(internals, runtime);
    for (const area of SUB_OBJECTS) {
      if (!isObjectLike(runtime[area])) runtime[area] = {};
      const target = runtime[area];
      for (const [name, operation] of Object.entries(operations[area])) {
        if (typeof target[name] !== 'function') target[name] = operation;
      }
    }
    global.__RUNTIME__ = runtime;
    return runtime;
  }

  function resolveDesktopRuntime(validator = hasReadyDesktopApis) {
    const check = typeof validator === 'function' ? validator : hasReadyDesktopApis;
    const internals = global.__RUNTIME_INTERNALS__;
    if (isObjectLike(internals) && typeof internals.invoke === 'function') {
      const runtime = installCompatFromInternals(internals);
      return passes(check, runtime) ? runtime : null;
    }
    const runtime = global.__RUNTIME__;
    return passes(check, runtime) ? runtime : null;
  }

  // Never throws: a failed attempt (for example a bridge object the page cannot extend) is simply
  // not a success.
  function tryResolve(validator) {
    try {
      return resolveDesktopRuntime(validator);
    } catch (_error) {
      return null;
    }
  }

  function createReadyPromise(validator) {
    return new Promise((resolve) => {
      let retries = 0;
      const attempt = () => {
        const runtime = tryResolve(validator);
        if (runtime) {
          resolve(runtime);
        } else if (retries >= MAX_ATTEMPTS) {
          resolve(null);
        } else {
          retries += 1;
          setTimeout(attempt, RETRY_DELAY_MS);
        }
      };
      attempt();
    });
  }

  function nonNegativeNumber(value, fallback) {
    return typeof value === 'number' && Number.isFinite(value) && value >= 0 ? value : fallback;
  }

  async function waitForRuntime(options = {}) {
    const settings = isObjectLike(options) ? options : {};
    const validator = typeof settings.validator === 'function' ? settings.validator : hasReadyDesktopApis;
    const readyOption = settings.ready === undefined ? global.__KORVALE_RUNTIME_READY__ : settings.ready;
    const readyList = Array.isArray(readyOption) ? readyOption : [readyOption];
    const timeoutMs = nonNegativeNumber(settings.timeoutMs, DEFAULT_RUNTIME_WAIT_MS);
    const pollMs = nonNegativeNumber(settings.pollMs, DEFAULT_RUNTIME_POLL_MS) || DEFAULT_RUNTIME_POLL_MS;
    const fallbackRuntime = settings.fallbackRuntime !== false;
    const deadline = monotonicNow() + timeoutMs;

    const immediate = tryResolve(validator);
    if (immediate) return immediate;

    let readyRuntime = null;
    let watched = 0;
    for (const entry of readyList) {
      if (!isThenable(entry)) continue;
      watched += 1;
      const onResolved = (value) => {
        if (readyRuntime) return;
        readyRuntime = passes(validator, value) ? value : tryResolve(validator);
      };
      try {
        entry.then(onResolved, () => {});
      } catch (_error) {
        // A thenable whose then throws is passed over like a rejection.
      }
    }
    if (watched > 0) {
      // Lets the reactions of promises that have already settled run before we look.
      await Promise.resolve();
      if (readyRuntime) return readyRuntime;
    }

    for (let now = monotonicNow(); now < deadline; now = monotonicNow()) {
      if (readyRuntime) return readyRuntime;
      const runtime = tryResolve(validator);
      if (runtime) return runtime;
      await delay(Math.min(pollMs, deadline - now));
    }
    return fallbackRuntime ? global.__RUNTIME__ || null : null;
  }

  if (!isThenable(global.__KORVALE_RUNTIME_STORAGE_READY__)) {
    global.__KORVALE_RUNTIME_STORAGE_READY__ = createReadyPromise(hasReadyDesktopStorageApis);
  }
  if (!isThenable(global.__KORVALE_RUNTIME_READY__)) {
    global.__KORVALE_RUNTIME_READY__ = createReadyPromise(hasReadyDesktopApis);
  }
  global.KorvaleRuntimeCompat = Object.freeze({ waitForRuntime, hasReadyDesktopApis, hasReadyDesktopStorageApis });
  if (!tryResolve(hasReadyDesktopStorageApis)) tryResolve(hasReadyDesktopApis);
})();
