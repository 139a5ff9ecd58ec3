// The page as the image road's tests see it: the real document (index.html) in happy-dom, canvases
// with a recording 2D context whose bitmap can be read back, the page scripts loaded in the page's
// order into this process's global scope, and a fake desktop (host bridge, backend commands and
// files) whose decode replies use the backend's byte format.
'use strict';
const fs = require('node:fs');
const path = require('node:path');
const { Window } = require('happy-dom');
const { SOURCE_WEB, runPageScript } = require('./page.js');

const IMAGE_SCRIPTS = [
  'js/vendor/dicomParser.js',
  'js/vendor/jpegLossless.js',
  'js/config.js',
  'js/app/state.js',
  'js/app/dom.js',
  'js/app/utils.js',
  'js/app/dicom.js',
  'js/app/tools.js',
  'js/app/rendering.js',
  'js/app/scan-changes.js',
  'js/app/sources.js',
  'js/app/desktop-decode.js',
  'js/app/viewer.js',
];

function parseColour(style) {
  const text = String(style || '').trim();
  let hex = text.startsWith('#') ? text.slice(1) : '';
  if (hex.length === 3) hex = hex.split('').map((c) => c + c).join('');
  if (hex.length !== 6) return [0, 0, 0, 255];
  return [parseInt(hex.slice(0, 2), 16), parseInt(hex.slice(2, 4), 16), parseInt(hex.slice(4, 6), 16), 255];
}

// A 2D context that keeps a real RGBA bitmap for fillRect and putImageData and records the rest.
class FakeContext2D {
  constructor(canvas) {
    this.canvas = canvas;
    this.calls = [];
    this.createdImageData = 0;
    this.fillStyle = '#000000';
    this.strokeStyle = '#000000';
    this.font = '10px sans-serif';
    this.textAlign = 'start';
    this.textBaseline = 'alphabetic';
    this.lineWidth = 1;
    this.lineCap = 'butt';
  }

  get bitmap() {
    return this.canvas.__bitmap;
  }

  createImageData(width, height) {
    this.createdImageData += 1;
    return { width, height, data: new Uint8ClampedArray(width * height * 4) };
  }

  putImageData(image, x, y) {
    const { width } = this.canvas;
    for (let row = 0; row < image.height; row += 1) {
      const from = row * image.width * 4;
      this.bitmap.set(image.data.subarray(from, from + image.width * 4), ((row + y) * width + x) * 4);
    }
    this.calls.push({ op: 'putImageData', width: image.width, height: image.height });
  }

  fillRect(x, y, w, h) {
    const rgba = parseColour(this.fillStyle);
    const { width, height } = this.canvas;
    for (let row = Math.max(0, Math.floor(y)); row < Math.min(height, Math.ceil(y + h)); row += 1) {
      for (let col = Math.max(0, Math.floor(x)); col < Math.min(width, Math.ceil(x + w)); col += 1) {
        this.bitmap.set(rgba, (row * width + col) * 4);
      }
    }
    this.calls.push({ op: 'fillRect', x, y, w, h, fillStyle: this.fillStyle });
  }

  clearRect(x, y, w, h) {
    const { width, height } = this.canvas;
    for (let row = Math.max(0, Math.floor(y)); row < Math.min(height, Math.ceil(y + h)); row += 1) {
      for (let col = Math.max(0, Math.floor(x)); col < Math.min(width, Math.ceil(x + w)); col += 1) {
        this.bitmap.fill(0, (row * width + col) * 4, (row * width + col) * 4 + 4);
      }
    }
    this.calls.push({ op: 'clearRect', args: [x, y, w, h] });
  }

  fillText(text, x, y, maxWidth) {
    this.calls.push({ op: 'fillText', text, x, y, maxWidth, font: this.font, fillStyle: this.fillStyle });
  }

  measureText(text) {
    return { width: String(text).length * 6 };
  }

  pixel(x, y) {
    const at = (y * this.canvas.width + x) * 4;
    return Array.from(this.bitmap.subarray(at, at + 4));
  }

  texts() {
    return this.calls.filter((call) => call.op === 'fillText');
  }
}
for (const op of ['beginPath', 'moveTo', 'lineTo', 'stroke', 'arc', 'fill', 'drawImage', 'save', 'restore']) {
  FakeContext2D.prototype[op] = function record(...args) {
    this.calls.push({ op, args });
  };
}

// Canvas size setters clear the bitmap, as in a browser, and are counted.
function patchCanvas(canvas, box) {
  let width = 300;
  let height = 150;
  canvas.__bitmap = new Uint8ClampedArray(width * height * 4);
  canvas.__resizes = 0;
  Object.defineProperty(canvas, 'width', {
    get: () => width,
    set: (value) => {
      width = Number(value);
      canvas.__bitmap = new Uint8ClampedArray(width * height * 4);
      canvas.__resizes += 1;
    },
  });
  Object.defineProperty(canvas, 'height', {
    get: () => height,
    set: (value) => {
      height = Number(value);
      canvas.__bitmap = new Uint8ClampedArray(width * height * 4);
      canvas.__resizes += 1;
    },
  });
  const context = new FakeContext2D(canvas);
  canvas.getContext = () => context;
  canvas.getBoundingClientRect = () => box(canvas);
  return context;
}

/**
 * Loads the page. Options:
 *   url: the page's address (default the shell's own scheme, so the mode is "desktop")
 *   runtime: the host bridge installed as __RUNTIME__ before any script runs
 *   debug: the page global __KORVALE_DEBUG__
 *   userAgent: navigator.userAgent
 *   box(canvas): the image canvas's on-screen box (default: its bitmap at 0,0)
 *   scripts: extra page scripts after the viewer (main.js for the start-up tests)
 *   preset: namespaces of later modules (library, desktop library...) placed on KorvaleApp first
 *   globals: further page globals (NotesAPI, Instrumentation...)
 */
function loadImagePage(options = {}) {
  const url = options.url || 'quillora://localhost/index.html';
  const window = new Window({
    url,
    settings: { disableJavaScriptEvaluation: true, disableJavaScriptFileLoading: true, disableCSSFileLoading: true },
  });
  const html = fs.readFileSync(path.join(SOURCE_WEB, 'index.html'), 'utf8');
  window.document.write(html);
  const document = window.document;
  const box = options.box || ((canvas) => ({ left: 0, top: 0, width: canvas.width, height: canvas.height }));
  const imageContext = patchCanvas(document.getElementById('imageCanvas'), box);
  const overlayContext = patchCanvas(document.getElementById('measurementCanvas'), box);
  const alerts = [];
  const logs = { warn: [], error: [], log: [] };
  for (const level of Object.keys(logs)) {
    console[level] = (...parts) => logs[level].push(parts.map((p) => (typeof p === 'string' ? p : String(p))).join(' '));
  }
  Object.assign(globalThis, {
    window: globalThis,
    self: globalThis,
    document,
    location: window.location,
    localStorage: window.localStorage,
    sessionStorage: window.sessionStorage,
    navigator: { userAgent: options.userAgent || 'Mozilla/5.0 (X11; Linux x86_64)' },
    requestAnimationFrame: (callback) => setTimeout(callback, 0),
    addEventListener: window.addEventListener.bind(window),
    alert: (message) => alerts.push(message),
  });
  if (options.preset) globalThis.KorvaleApp = { ...options.preset };
  // The data layer as far as the image modules use it: its fetch is the page's own, and it takes
  // the page's turns.
  globalThis.NotesAPI = { authenticatedFetch: (url, init) => globalThis.fetch(url, init) };
  globalThis._NotesDesktop = { usePageTurn() {} };
  globalThis._NotesInternals = { useStudyModel() {} };
  if (options.globals) Object.assign(globalThis, options.globals);
  if (options.runtime) globalThis.__RUNTIME__ = options.runtime;
  if (options.debug) globalThis.__KORVALE_DEBUG__ = options.debug;
  if (options.compat) globalThis.KorvaleRuntimeCompat = options.compat;
  for (const script of [...IMAGE_SCRIPTS, ...(options.scripts || [])]) runPageScript(script);
  return { app: globalThis.KorvaleApp, window, document, imageContext, overlayContext, alerts, logs };
}

// The backend's byte reply: 32-bit little-endian header length, JSON metadata, raw samples.
function decodeReply(metadata, samples) {
  const pixelBytes = new Uint8Array(samples.buffer, samples.byteOffset, samples.byteLength);
  const header = Buffer.from(JSON.stringify({ ...metadata, pixelDataLength: pixelBytes.length }), 'utf8');
  const out = new Uint8Array(4 + header.length + pixelBytes.length);
  new DataView(out.buffer).setUint32(0, header.length, true);
  out.set(header, 4);
  out.set(pixelBytes, 4 + header.length);
  return out.buffer;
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

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

async function settleAll(rounds = 20) {
  for (let i = 0; i < rounds; i += 1) await settle();
}

/**
 * A fake desktop: files by path, each {bytes, frame: (frameIndex) => {metadata, samples}} where the
 * frame function stands in for the backend's decode (absent: the backend refuses it like a syntax
 * it does not decode). `hold(path, frame)` returns a deferred that a decode of that frame waits for.
 */
function createFakeDesktop({ settings = {}, manifest = null } = {}) {
  const files = new Map();
  const calls = [];
  const traces = [];
  const holds = new Map();
  const holdKey = (p, f) => `${p}#${f}`;
  const invoke = async (command, args = {}) => {
    calls.push({ command, args });
    switch (command) {
      case 'get_debug_settings':
        return { decodeMode: 'auto', preloadMode: 'auto', frontendDecodeTrace: false, nativeDecodeDebug: false, ...settings };
      case 'log_frontend_decode_event':
        traces.push(JSON.parse(args.message));
        return null;
      case 'read_scan_header': {
        const file = files.get(args.path);
        if (!file) throw { stage: 'scan-header', message: `Path is outside the allowed folders: ${path.basename(args.path)}` };
        return file.bytes.slice(0, args.maxBytes).buffer;
      }
      case 'read_scan_manifest':
        if (!manifest) throw { stage: 'manifest', message: 'Folder is outside the granted scope' };
        return manifest(args);
      case 'decode_frame_with_pixels': {
        const hold = holds.get(holdKey(args.path, args.frameIndex));
        if (hold) await hold.promise;
        const file = files.get(args.path);
        if (!file) throw { stage: 'decode', message: 'No such file' };
        if (!file.frame) throw { stage: 'decode', message: file.refusal || 'Unsupported transfer syntax for native decode' };
        const { metadata, samples } = file.frame(args.frameIndex);
        return decodeReply(metadata, samples);
      }
      default:
        throw { stage: 'decode', message: `unknown command ${command}` };
    }
  };
  const runtime = {
    core: { invoke },
    fs: {
      async readFile(p) {
        calls.push({ command: 'fs.readFile', args: { path: p } });
        const file = files.get(p);
        if (!file) throw new Error(`No such file: ${p}`);
        return file.bytes.slice();
      },
      async readDir(p) {
        const prefix = p.endsWith('/') ? p : `${p}/`;
        const names = new Map();
        for (const filePath of files.keys()) {
          if (!filePath.startsWith(prefix)) continue;
          const rest = filePath.slice(prefix.length).split('/');
          names.set(rest[0], rest.length > 1);
        }
        if (names.size === 0) throw new Error(`Not a folder: ${p}`);
        return [...names].map(([name, isDirectory]) => ({ name, isDirectory, isFile: !isDirectory, isSymlink: false }));
      },
      async stat(p) {
        return files.has(p) ? { isFile: true, isDirectory: false, size: files.get(p).bytes.length } : null;
      },
    },
    path: {
      async normalize(p) {
        return p;
      },
      async join(...parts) {
        return parts.join('/').replace(/\/+/g, '/');
      },
    },
  };
  return {
    runtime,
    files,
    calls,
    traces,
    hold(p, frameIndex = 0) {
      const d = deferred();
      holds.set(holdKey(p, frameIndex), d);
      return d;
    },
    release(p, frameIndex = 0) {
      const d = holds.get(holdKey(p, frameIndex));
      holds.delete(holdKey(p, frameIndex));
      if (d) d.resolve();
    },
    decodeCalls: () => calls.filter((c) => c.command === 'decode_frame_with_pixels').map((c) => `${c.args.path}#${c.args.frameIndex}`),
  };
}

// The backend's metadata for a monochrome frame, as decode_frame_with_pixels reports it.
function frameMetadata(rows, cols, extra = {}) {
  return {
    rows, cols, bitsAllocated: 16, pixelRepresentation: 0, samplesPerPixel: 1, planarConfiguration: 0,
    photometricInterpretation: 'MONOCHROME2', windowCenter: null, windowWidth: null, rescaleSlope: null,
    rescaleIntercept: null, ...extra,
  };
}

module.exports = {
  IMAGE_SCRIPTS, loadImagePage, FakeContext2D, decodeReply, deferred, settle, settleAll, createFakeDesktop, frameMetadata,
};
