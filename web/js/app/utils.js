// Shared page helpers: text escaping and formatting, data-set accessors, ids, staged errors for
// the decode paths, platform names, byte-reply normalisation, and the small path, time and delay
// helpers several modules share.
(function (global) {
  'use strict';
  const app = (global.KorvaleApp = global.KorvaleApp || {});

  const HTML_ESCAPES = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };

  function formatDate(s) {
    if (s === null || s === undefined || s === '') return '-';
    const text = String(s);
    if (/^\d{8}$/.test(text)) return `${text.slice(0, 4)}-${text.slice(4, 6)}-${text.slice(6, 8)}`;
    return text;
  }

  function escapeHtml(str) {
    if (str === null || str === undefined) return '';
    return String(str).replace(/[&<>"']/g, (ch) => HTML_ESCAPES[ch]);
  }

  function getString(ds, tag) {
    try {
      const value = ds && typeof ds.string === 'function' ? ds.string(tag) : undefined;
      return typeof value === 'string' ? value : '';
    } catch (_error) {
      return '';
    }
  }

  // Only for elements whose value is text (IS, DS): a binary element must be read by its VR.
  function getNumber(ds, tag, def = 0) {
    const text = getString(ds, tag).trim();
    if (!text) return def;
    const value = parseFloat(text);
    return Number.isFinite(value) ? value : def;
  }

  function randomBytes(count) {
    const bytes = new Uint8Array(count);
    const cryptoApi = global.crypto;
    if (cryptoApi && typeof cryptoApi.getRandomValues === 'function') {
      cryptoApi.getRandomValues(bytes);
    } else {
      for (let i = 0; i < count; i += 1) bytes[i] = Math.floor(Math.random() * 256);
    }
    return bytes;
  }

  function generateUUID() {
    const bytes = randomBytes(16);
    bytes[6] = (bytes[6] & 0x0f) | 0x40;
    bytes[8] = (bytes[8] & 0x3f) | 0x80;
    const hex = Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
    return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
  }

  function isNonBlankText(value) {
    return typeof value === 'string' && value.trim() !== '';
  }

  function getErrorMessage(error, fallback = 'Unknown error') {
    if (error === null || error === undefined) return fallback;
    if (typeof error === 'string') return error === '' ? fallback : error;
    if (isNonBlankText(error.message)) return error.message;
    if (isNonBlankText(error.exception)) return error.exception;
    if (error.exception && typeof error.exception === 'object' && isNonBlankText(error.exception.message)) {
      return error.exception.message;
    }
    let printed;
    try {
      printed = String(error);
    } catch (_error) {
      printed = '';
    }
    if (printed === '[object Object]') {
      const name = error.constructor && error.constructor.name;
      return isNonBlankText(name) ? name : fallback;
    }
    return printed || fallback;
  }

  // A failure's alert with the reason the failing layer gave ("database or disk is full",
  // "No space left on device"), so the user can act on it; without a reason the text alone.
  function withFailureReason(text, error) {
    if (error === null || error === undefined) return text;
    return `${text}\n\nReason: ${getErrorMessage(error)}`;
  }

  function createStagedError(stage, message, extra = {}) {
    const error = new Error(message);
    error.stage = stage;
    if (extra && typeof extra === 'object') Object.assign(error, extra);
    return error;
  }

  function isErrorObject(value) {
    return value instanceof Error || Object.prototype.toString.call(value) === '[object Error]';
  }

  function normalizeStagedError(error, fallbackStage = 'decode') {
    if (isErrorObject(error)) {
      if (!error.stage) error.stage = fallbackStage;
      return error;
    }
    if (error && typeof error === 'object') {
      const extra = error.details !== undefined ? { details: error.details } : {};
      return createStagedError(error.stage || fallbackStage,
        isNonBlankText(error.message) ? error.message : 'Unknown decode error', extra);
    }
    const printed = error === null || error === undefined ? '' : String(error);
    return createStagedError(fallbackStage, printed || 'Unknown decode error');
  }

  function detectPlatformName() {
    const ua = String((global.navigator && global.navigator.userAgent) || '');
    if (/iPhone|iPad/.test(ua)) return 'iOS';
    if (/Android/.test(ua)) return 'Android';
    if (/Windows/.test(ua)) return 'Windows';
    if (/Mac/.test(ua)) return 'macOS';
    if (/Linux/.test(ua)) return 'Linux';
    return 'Web';
  }

  function getRevealTargetName() {
    return detectPlatformName() === 'Windows' ? 'File Explorer' : 'Finder';
  }

  // The words on screen name the platform's own file manager: on a Linux desktop it is "Files".
  // Log lines keep the target name above.
  function getRevealActionLabel() {
    if (detectPlatformName() === 'Linux') return 'Show in Files';
    return `Reveal in ${getRevealTargetName()}`;
  }

  function getPixelDataArrayType(bitsAllocated, pixelRepresentation, errorPrefix = 'Unsupported Bits Allocated value') {
    const signed = Number(pixelRepresentation) === 1;
    if (bitsAllocated <= 8) return signed ? Int8Array : Uint8Array;
    if (bitsAllocated <= 16) return signed ? Int16Array : Uint16Array;
    if (bitsAllocated <= 32) return signed ? Int32Array : Uint32Array;
    throw new Error(`${errorPrefix}: ${bitsAllocated}`);
  }

  function isArrayBuffer(value) {
    return value instanceof ArrayBuffer || Object.prototype.toString.call(value) === '[object ArrayBuffer]';
  }

  function normalizeBinaryResponse(bytes, depth = 0) {
    if (bytes instanceof Uint8Array) return bytes;
    if (isArrayBuffer(bytes)) return new Uint8Array(bytes);
    if (ArrayBuffer.isView(bytes)) return new Uint8Array(bytes.buffer, bytes.byteOffset, bytes.byteLength);
    if (Array.isArray(bytes)) return Uint8Array.from(bytes);
    if (bytes && typeof bytes === 'object' && depth < 3 && Object.prototype.hasOwnProperty.call(bytes, 'data')) {
      return normalizeBinaryResponse(bytes.data, depth + 1);
    }
    return null;
  }

  function hasLikelyDicomMetadata(meta) {
    if (!meta || typeof meta !== 'object') return false;
    return ['transferSyntax', 'studyInstanceUid', 'seriesInstanceUid', 'sopClassUid', 'sopInstanceUid']
      .some((key) => Boolean(meta[key]));
  }

  // ---- Small helpers several modules share.

  const delay = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

  // The last segment of a slash- or backslash-separated path; a path that ends in a separator is
  // its own name.
  function baseName(path) {
    const text = String(path || '');
    const parts = text.split(/[\\/]/);
    return parts[parts.length - 1] || text;
  }

  const isDicomDirName = (name) => String(name || '').toLowerCase() === 'dicomdir';

  // A file status's modification time in milliseconds (the bridge answers a Date or a number),
  // null when it has none.
  function statModifiedMs(status) {
    const mtime = status && status.mtime;
    const ms = mtime instanceof Date ? mtime.getTime() : mtime;
    return typeof ms === 'number' && Number.isFinite(ms) ? ms : null;
  }

  // The pixel spacing (row, column) of a header: Pixel Spacing, else Imager Pixel Spacing; null when
  // neither holds two positive numbers.
  function extractPixelSpacing(dataSet) {
    let text = getString(dataSet, 'x00280030').trim();
    if (!text) text = getString(dataSet, 'x00181164').trim();
    if (!text) return null;
    const parts = text.split('\\');
    if (parts.length !== 2) return null;
    const row = parseFloat(parts[0]);
    const col = parseFloat(parts[1]);
    if (!Number.isFinite(row) || !Number.isFinite(col) || row <= 0 || col <= 0) return null;
    return { row, col };
  }

  // ---- Wiring between the page's modules.

  // A module names at load the functions it takes from other modules' namespaces (`needs`); the
  // start-up checks them all once every script has loaded (`checkWiring`). A renamed or missing
  // export then stops the page naming itself, where a guard around each call would have taken
  // another road in silence.
  // A capitalised namespace is a page global of its own that loads before the app's modules (the
  // data layer's `NotesAPI`, the usage statistics' `Instrumentation`, `KorvaleRuntimeCompat`).
  const wiring = [];

  function needs(owner, namespace, names) {
    wiring.push({ owner, namespace, names: [...names] });
  }

  function missingWiring() {
    const missing = [];
    for (const { owner, namespace, names } of wiring) {
      const pageGlobal = /^_?[A-Z]/.test(namespace);
      const found = pageGlobal ? global[namespace] : app[namespace];
      const label = pageGlobal ? namespace : `KorvaleApp.${namespace}`;
      for (const name of names) {
        if (!found || typeof found[name] !== 'function') missing.push(`${owner} needs ${label}.${name}`);
      }
    }
    return missing;
  }

  function checkWiring() {
    const missing = missingWiring();
    if (missing.length > 0) throw new Error(`The page's modules do not fit together: ${missing.join('; ')}`);
  }

  app.utils = {
    formatDate,
    escapeHtml,
    getString,
    getNumber,
    generateUUID,
    getErrorMessage,
    withFailureReason,
    createStagedError,
    normalizeStagedError,
    detectPlatformName,
    getRevealTargetName,
    getRevealActionLabel,
    getPixelDataArrayType,
    normalizeBinaryResponse,
    hasLikelyDicomMetadata,
    delay,
    baseName,
    isDicomDirName,
    statModifiedMs,
    extractPixelSpacing,
    needs,
    missingWiring,
    checkWiring,
  };
})(typeof window !== 'undefined' ? window : globalThis);
