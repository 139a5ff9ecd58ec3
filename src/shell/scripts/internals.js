// The low-level bridge between the page and the backend, injected by the shell at document start
// into the top frame. Commands travel through the program's web-process extension, which hands the
// main frame a native send function; replies are JSON values or ArrayBuffers over shared memory.
// Without the extension, commands travel as POST requests on the IPC scheme; replies are JSON or
// raw bytes; a rejection carries the error value as JSON with an error status.
(function () {
  "use strict";
  // Taken before anything else can see it, and removed from the window.
  const channelSend = typeof window.__QUILLORA_CHANNEL__ === "function" ? window.__QUILLORA_CHANNEL__ : null;
  const channelGiveBack = channelSend && typeof channelSend.giveBack === "function" ? channelSend.giveBack : null;
  delete window.__QUILLORA_CHANNEL__;
  if (window.top !== window || window.__RUNTIME_INTERNALS__) return;

  const INVOKE_KEY = "__QUILLORA_INVOKE_KEY__";
  const IPC_BASE = "ipc://localhost/";
  const callbacks = new Map();
  let nextCallbackId = 1;

  function transformCallback(callback, once) {
    const id = nextCallbackId++;
    callbacks.set(id, { callback, once: Boolean(once) });
    return id;
  }

  function unregisterCallback(id) {
    callbacks.delete(id);
  }

  // Called by the shell to deliver an event or a callback value.
  function runCallback(id, data) {
    const entry = callbacks.get(id);
    if (!entry) return;
    if (entry.once) callbacks.delete(id);
    if (typeof entry.callback === "function") entry.callback(data);
  }

  // Large byte replies arrive as base64 text through deliverBytes, named by the reply's
  // X-Quillora-Bytes header; whichever of the two comes first waits for the other.
  const deliveredBytes = new Map();
  const waitingBytes = new Map();

  function decodeBase64(text) {
    if (typeof Uint8Array.fromBase64 === "function") return Uint8Array.fromBase64(text).buffer;
    const binary = atob(text);
    const out = new Uint8Array(binary.length);
    for (let i = 0; i < binary.length; i += 1) out[i] = binary.charCodeAt(i);
    return out.buffer;
  }

  function deliverBytes(id, text) {
    const buffer = decodeBase64(text);
    const waiter = waitingBytes.get(id);
    if (waiter) {
      waitingBytes.delete(id);
      waiter(buffer);
    } else {
      deliveredBytes.set(id, buffer);
    }
  }

  function takeBytes(id) {
    const ready = deliveredBytes.get(id);
    if (ready) {
      deliveredBytes.delete(id);
      return Promise.resolve(ready);
    }
    return new Promise((resolve) => waitingBytes.set(id, resolve));
  }

  function isBytes(value) {
    return value instanceof ArrayBuffer || ArrayBuffer.isView(value);
  }

  function requestHeaders(args, options) {
    const headers = {
      "Content-Type": isBytes(args) ? "application/octet-stream" : "application/json",
    };
    const extra = options && options.headers;
    if (extra) {
      const pairs = extra instanceof Headers ? Array.from(extra.entries()) : Object.entries(extra);
      for (const [name, value] of pairs) headers[name] = String(value);
    }
    return headers;
  }

  function invokeChannel(command, args, options) {
    return new Promise((resolve, reject) => {
      let body;
      if (args instanceof ArrayBuffer) body = args;
      else if (ArrayBuffer.isView(args)) body = new Uint8Array(args.buffer, args.byteOffset, args.byteLength);
      else body = JSON.stringify(args === undefined ? {} : args);
      channelSend(INVOKE_KEY, String(command), body, JSON.stringify(requestHeaders(args, options)), resolve, reject);
    });
  }

  async function invokeScheme(command, args, options) {
    const headers = requestHeaders(args, options);
    headers["X-Quillora-Invoke-Key"] = INVOKE_KEY;
    const body = isBytes(args) ? args : JSON.stringify(args === undefined ? {} : args);
    const response = await fetch(IPC_BASE + encodeURIComponent(command), { method: "POST", body, headers });
    const type = response.headers.get("Content-Type") || "";
    let value;
    const bytesId = response.headers.get("X-Quillora-Bytes");
    if (bytesId) {
      await response.arrayBuffer();
      value = await takeBytes(bytesId);
    } else if (type.startsWith("application/octet-stream")) {
      value = await response.arrayBuffer();
    } else if (type.startsWith("application/json")) {
      const text = await response.text();
      value = text.length ? JSON.parse(text) : null;
    } else {
      // A refusal before any command ran (a 403 or 405) is plain text: its message is the value.
      value = await response.text();
    }
    if (!response.ok) throw value;
    return value;
  }

  const invoke = channelSend ? invokeChannel : invokeScheme;

  // The page's own fetch of one of its addresses (the sample sets, their manifests) is answered from
  // the asset table through the channel: the page scheme hands WebKit a body in small pieces, one
  // main-loop turn each, which made a 512 KiB file take tens of milliseconds. The caller gets a
  // Response as from the scheme: the same status, text and content type.
  const ASSET_COMMAND = "quillora:page-asset";
  const PLAIN_FETCH_OPTIONS = ["method", "cache", "credentials", "mode", "redirect", "referrerPolicy"];

  function ownAssetPath(input, init) {
    if (location.protocol !== "quillora:") return null;
    if (init !== undefined && init !== null) {
      if (typeof init !== "object") return null;
      if (Object.keys(init).some((k) => !PLAIN_FETCH_OPTIONS.includes(k))) return null;
      if (init.method !== undefined && String(init.method).toUpperCase() !== "GET") return null;
    }
    let text;
    if (typeof input === "string") text = input;
    else if (input instanceof URL) text = input.href;
    else return null;
    let url;
    try {
      url = new URL(text, document.baseURI);
    } catch (_) {
      return null;
    }
    if (url.protocol !== location.protocol || url.host !== location.host) return null;
    // Pages come with their security policy, which only the page scheme sends.
    if (url.pathname.endsWith("/") || /\.html?$/i.test(url.pathname)) return null;
    return url;
  }

  const STATUS_TEXT = { 404: "Not Found", 500: "Internal Server Error" };

  // An asset's Response whose arrayBuffer() gives the very buffer the channel filled: the engine's
  // own would copy it once more into fresh memory, which for a 512 KiB file costs as much as the
  // whole road from the program. Like any body it can be taken once; after that every reader, and
  // clone(), fails as the engine's own would.
  function assetResponse(buffer, type) {
    const response = new Response(buffer, { status: 200, headers: { "Content-Type": type } });
    let taken = false;
    const used = () => Promise.reject(new TypeError("Body is disturbed or locked"));
    const own = (name, value) => Object.defineProperty(response, name, { value, configurable: true, writable: true });
    const bodyUsed = Object.getOwnPropertyDescriptor(Response.prototype, "bodyUsed");
    Object.defineProperty(response, "bodyUsed", {
      get: () => taken || bodyUsed.get.call(response),
      configurable: true,
    });
    own("arrayBuffer", function arrayBuffer() {
      if (taken || response.bodyUsed) return used();
      taken = true;
      return Promise.resolve(buffer);
    });
    for (const name of ["text", "json", "blob", "formData", "bytes"]) {
      const read = Response.prototype[name];
      if (typeof read !== "function") continue;
      own(name, function () {
        if (taken) return used();
        return read.call(response);
      });
    }
    const clone = Response.prototype.clone;
    own("clone", function () {
      if (taken) throw new TypeError("Body is disturbed or locked");
      return clone.call(response);
    });
    return response;
  }

  if (channelSend && typeof window.fetch === "function") {
    const schemeFetch = window.fetch;
    const fetchAsset = function fetch(input, init) {
      const url = ownAssetPath(input, init);
      if (url === null) return schemeFetch.call(this, input, init);
      // As from the scheme, the response names the address it came from.
      const answer = (response) => {
        Object.defineProperty(response, "url", { value: url.href, enumerable: false });
        return response;
      };
      return new Promise((resolve, reject) => {
        channelSend(
          INVOKE_KEY,
          ASSET_COMMAND,
          JSON.stringify({ path: url.pathname + url.search }),
          "{}",
          (buffer, type) => resolve(answer(assetResponse(buffer, type))),
          (error) => {
            if (error && typeof error.status === "number") {
              resolve(answer(new Response(String(error.text), {
                status: error.status,
                statusText: STATUS_TEXT[error.status] || "Error",
                headers: { "Content-Type": "text/plain; charset=utf-8" },
              })));
            } else {
              reject(new TypeError("Load failed"));
            }
          },
        );
      });
    };
    window.fetch = fetchAsset;
  }

  function convertFileSrc(filePath, protocol) {
    return (protocol || "asset") + "://localhost/" + encodeURIComponent(filePath);
  }

  const listeners = new Map();
  const eventInternals = window.__RUNTIME_EVENT_PLUGIN_INTERNALS__ || {};
  eventInternals.unregisterListener = function (event, eventId) {
    const handlerId = listeners.get(eventId);
    if (handlerId !== undefined) {
      unregisterCallback(handlerId);
      listeners.delete(eventId);
    }
  };
  eventInternals.registerListener = function (eventId, handlerId) {
    listeners.set(eventId, handlerId);
  };
  window.__RUNTIME_EVENT_PLUGIN_INTERNALS__ = eventInternals;

  Object.defineProperty(window, "__RUNTIME_INTERNALS__", {
    value: Object.freeze({
      invoke,
      transformCallback,
      unregisterCallback,
      runCallback,
      deliverBytes,
      // A large byte reply of the channel that nothing will read again: a later reply of its size
      // may be written into it. Without the channel its memory is the engine's to take back.
      giveBackBytes: (buffer) => {
        if (channelGiveBack) channelGiveBack(buffer);
      },
      convertFileSrc,
      // Which road calls take: "channel" (the web-process extension) or "scheme" (the IPC scheme).
      transport: channelSend ? "channel" : "scheme",
      metadata: Object.freeze({
        currentWindow: Object.freeze({ label: "main" }),
        currentWebview: Object.freeze({ label: "main" }),
      }),
    }),
    writable: false,
    configurable: false,
  });

  // The parts of the bridge that only the shell provides.
  const runtime = window.__RUNTIME__ || {};
  if (!runtime.process) {
    runtime.process = Object.freeze({
      relaunch: () => invoke("plugin:process|restart", {}),
    });
  }
  // The updater: check() gives null or an update object whose downloadAndInstall(onEvent) reports
  // {event: "Started" | "Progress" | "Finished", data} and resolves once the new version is in place.
  if (!runtime.updater) {
    runtime.updater = Object.freeze({
      check: async () => {
        const offer = await invoke("plugin:updater|check", {});
        if (!offer) return null;
        return Object.freeze({
          version: offer.version,
          currentVersion: offer.currentVersion,
          date: offer.date,
          body: offer.body,
          downloadAndInstall: async (onEvent) => {
            const id = transformCallback((event) => {
              if (typeof onEvent === "function") onEvent(event);
            }, false);
            try {
              await invoke("plugin:updater|download_and_install", { rid: offer.rid, onEvent: id });
            } finally {
              unregisterCallback(id);
            }
          },
        });
      },
    });
  }
  window.__RUNTIME__ = runtime;
})();
