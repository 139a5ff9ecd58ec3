// The import pipeline: copies DICOM files from picked or dropped folders into the managed library
// ("library" in the application data directory) as <study>/<series>/<SOP instance>.dcm. Only the
// header of each file is read to decide; the full bytes cross the bridge only for a copy. The
// library is only ever added to: a file already at its destination is never overwritten.
(function (global) {
  'use strict';
  const app = (global.KorvaleApp = global.KorvaleApp || {});

  const LIBRARY_SUBFOLDER = 'library';
  const MAX_SCAN_DEPTH = 20;
  const IMPORT_CONCURRENCY = 10;
  const PROGRESS_UPDATE_INTERVAL = 50;
  const MAX_UID_SEGMENT_LENGTH = 64;
  const UNKNOWN_UID_PLACEHOLDER = 'unknown';
  const IMPORT_HEADER_READ_SIZES = Object.freeze([65536, 262144]);
  const IMPORT_TRUNCATION_ERROR_PATTERNS = Object.freeze([
    'buffer overrun', 'attempt to read past end of buffer', 'missing required meta header attribute 0002,0010',
  ]);
  const TOO_LARGE_MESSAGE = 'Import stopped because the selected folder contains too many files.';

  // A refused import is shown by the view the start-up hands over (`showIn`); without one the
  // refusal is only the rejected import.
  let view = { displayImportRejected() {} };
  function showIn(next) {
    view = next;
  }
  // Whole files cross the bridge only up to this size: above it a read would have to hold the
  // whole file in the page at once (and the bridge fails well before the page's memory does).
  const MAX_WHOLE_READ_BYTES = 256 * 1024 * 1024;
  // Where the backend reads headers and copies in batches, files go through in batches of this
  // many, several batches at a time: one round trip to the backend per batch instead of two per
  // file, while the backend bounds how many copies run at once. A batch waits on its header read,
  // its parse in the header worker and its copy one after another: with three batches at a time
  // the backend copied about half the time. The next batches are now read and parsed while three
  // are copied, and no more than three: an abort stops every copying thread before its next file,
  // so each batch copied at once is four more files that an abort may still place.
  const IMPORT_BATCH_FILES = 250;
  const IMPORT_BATCH_CONCURRENCY = 8;
  const IMPORT_COPIES_AT_ONCE = 3;
  const BATCH_TURN_MS = 16;
  // Copied batches whose files wait for the index (a flush of the scan index takes a while) while
  // their worker goes on: with all the workers together, enough to cover one flush of the index's
  // batcher (32 batches, 8,000 files), and no more held at once than that.
  const IMPORT_SETTLE_AHEAD = 4;

  const utils = app.utils;
  utils.needs('importPipeline', 'sources', ['pageTurn']);
  utils.needs('importPipeline', 'headerBatch', ['decodeReply', 'createParsePool', 'warmUp']);
  const { isDicomDirName, baseName, statModifiedMs } = app.utils;
  const errorText = app.utils.getErrorMessage;

  function warn(text, ...details) {
    console.warn(text, ...details.map((d) => (typeof d === 'string' ? d : errorText(d, String(d)))));
  }

  function runtime() {
    return global.__RUNTIME__ || null;
  }

  function requireRuntime() {
    const rt = runtime();
    if (!rt || !rt.fs || !rt.path) throw new Error('Desktop runtime is not available for import.');
    return rt;
  }

  function abortError() {
    const error = new Error('Import aborted');
    error.name = 'AbortError';
    return error;
  }

  function tooLargeError(cap) {
    const error = new Error(TOO_LARGE_MESSAGE);
    error.name = 'ImportTooLargeError';
    error.rejection = { status: 'too-large', cap };
    return error;
  }

  const isAbort = (error) => Boolean(error) && error.name === 'AbortError' && error.message === 'Import aborted';
  const isFiniteNumber = (value) => typeof value === 'number' && Number.isFinite(value);

  // How the backend is told which file: its path text, or for a name that is not UTF-8 (whose text
  // the listing could only show with replacement characters) the bytes the listing gave beside it.
  function sourceRef(entry, path) {
    const bytes = entry && typeof entry.pathBytes === 'string' && /^(?:[0-9a-f]{2})+$/.test(entry.pathBytes) ? entry.pathBytes : '';
    return bytes ? { pathBytes: bytes } : path;
  }
  // The file-system plugin takes path texts only.
  function requireTextRef(ref, path) {
    if (typeof ref !== 'string') throw new Error(`${path} cannot be read whole: its name is not UTF-8`);
    return ref;
  }
  const text = (value) => (typeof value === 'string' ? value : '');

  // The backend's failure may be a plain object ({stage, message}) or a text; the import shows the
  // backend's own words.
  function backendError(error) {
    if (error instanceof Error) return error;
    return new Error(errorText(error, 'read_import_manifest failed'));
  }

  // The library's folder, asked of the runtime once: an import asks for it twice before it lists
  // anything, each a round trip to the backend. A failed answer is asked again next time.
  let libraryPathAnswer = { rt: null, path: null };
  function getLibraryPath() {
    const rt = requireRuntime();
    if (libraryPathAnswer.rt !== rt) {
      const path = (async () => rt.path.join(await rt.path.appDataDir(), LIBRARY_SUBFOLDER))();
      const answer = { rt, path };
      libraryPathAnswer = answer;
      path.catch(() => {
        if (libraryPathAnswer === answer) libraryPathAnswer = { rt: null, path: null };
      });
    }
    return libraryPathAnswer.path;
  }

  async function ensureLibraryFolder() {
    const rt = requireRuntime();
    const libraryPath = await getLibraryPath();
    await rt.fs.mkdir(libraryPath, { recursive: true });
    return libraryPath;
  }

  // A UID becomes one path segment: nothing but ASCII letters, digits and "." survives, so a UID
  // can never climb out of its folder ("..", "/") or name a device; empty gives the placeholder.
  // A segment is never empty and never holds a separator.
  const PLAIN_UID = /^[A-Za-z0-9.]{1,64}$/;
  const DOTS_ONLY = /^\.+$/;
  function uidSegment(uid) {
    const value = uid === undefined || uid === null ? '' : String(uid);
    if (!value) return UNKNOWN_UID_PLACEHOLDER;
    // Most UIDs are already a segment (digits and dots).
    if (PLAIN_UID.test(value) && !DOTS_ONLY.test(value)) return value;
    const safe = value.replace(/[^A-Za-z0-9.]/g, '_').slice(0, MAX_UID_SEGMENT_LENGTH);
    // A segment of dots alone would name the folder itself or its parent.
    return DOTS_ONLY.test(safe) ? safe.replace(/\./g, '_') : safe;
  }

  function usesBackslash(root) {
    return /^[A-Za-z]:[\\/]/.test(root) || root.startsWith('\\\\');
  }

  // What a destination has before its UID segments, and the separator between them, for the last
  // library root asked (an import asks for one root, once per file).
  let rootParts = { root: null, prefix: '', separator: '/' };
  function destinationRoot(libraryRoot) {
    const root = String(libraryRoot || '');
    if (rootParts.root === root) return rootParts;
    const separator = usesBackslash(root) ? '\\' : '/';
    const trimmedRoot = root.replace(/[\\/]+$/, '');
    // A root that is all separators ("/") stays the file-system root.
    let prefix = '';
    if (trimmedRoot) prefix = trimmedRoot + separator;
    else if (root) prefix = separator;
    rootParts = { root, prefix, separator };
    return rootParts;
  }

  function buildDestinationPath(libraryRoot, meta) {
    const sop = meta && meta.sopInstanceUid;
    if (!sop) throw new Error('SOPInstanceUID is required to build a destination path');
    const { prefix, separator } = destinationRoot(libraryRoot);
    return `${prefix}${uidSegment(meta.studyInstanceUid)}${separator}${uidSegment(meta.seriesInstanceUid)}${separator}${uidSegment(sop)}.dcm`;
  }

  function parentFolder(filePath) {
    const cut = Math.max(filePath.lastIndexOf('/'), filePath.lastIndexOf('\\'));
    return cut > 0 ? filePath.slice(0, cut) : '';
  }

  function statSize(status) {
    if (!status) return -1;
    if (isFiniteNumber(status.size)) return status.size;
    if (isFiniteNumber(status.len)) return status.len;
    return -1;
  }


  function hasDicmMagic(bytes) {
    return bytes.length >= 132 && bytes[128] === 0x44 && bytes[129] === 0x49 && bytes[130] === 0x43 && bytes[131] === 0x4d;
  }

  function isTruncationFailure(error) {
    if (!error) return false;
    const message = errorText(error, '').toLowerCase();
    return IMPORT_TRUNCATION_ERROR_PATTERNS.some((pattern) => message.includes(pattern));
  }

  const likelyDicom = (meta) => Boolean(utils.hasLikelyDicomMetadata(meta));

  function looksCutShort(meta, error, bytes, requested) {
    if (bytes.length < requested) return false;
    if (meta) {
      return likelyDicom(meta) && (!meta.studyInstanceUid || !meta.seriesInstanceUid || !meta.sopInstanceUid);
    }
    return hasDicmMagic(bytes) || isTruncationFailure(error);
  }

  // `fileSize` bounds the frame count of encapsulated data that a header prefix cannot count.
  async function parseDetailed(bytes, fileSize = null) {
    const result = await app.dicom.parseDicomMetadataDetailed(bytes, { fileSize });
    return { meta: (result && result.meta) || null, error: (result && result.error) || null };
  }

  async function readHeaderBytes(rt, ref, maxBytes) {
    if (!rt.core || typeof rt.core.invoke !== 'function') return null;
    try {
      const reply = await rt.core.invoke('read_scan_header', { path: ref, maxBytes });
      return utils.normalizeBinaryResponse(reply);
    } catch (_error) {
      return null;
    }
  }

  function tooLargeToReadError(path, size) {
    return new Error(`${path} is too large to read whole (${size} bytes; the limit is ${MAX_WHOLE_READ_BYTES} bytes)`);
  }

  // Header reads first (64 KiB, then 256 KiB); the whole file only when neither settles it.
  async function readImportMetadata(rt, path, listedSize, ref = path) {
    for (let i = 0; i < IMPORT_HEADER_READ_SIZES.length; i += 1) {
      const size = IMPORT_HEADER_READ_SIZES[i];
      const bytes = await readHeaderBytes(rt, ref, size);
      if (!bytes) break;
      const { meta, error } = await parseDetailed(bytes, isFiniteNumber(listedSize) ? listedSize : null);
      const cutShort = looksCutShort(meta, error, bytes, size);
      if (meta) {
        if (cutShort && i === 0) continue;
        return meta;
      }
      if (bytes.length < size) return null;
      if (cutShort) {
        if (i < IMPORT_HEADER_READ_SIZES.length - 1) continue;
        break;
      }
      return null;
    }
    if (isFiniteNumber(listedSize) && listedSize > MAX_WHOLE_READ_BYTES) throw tooLargeToReadError(path, listedSize);
    const whole = await rt.fs.readFile(requireTextRef(ref, path));
    const wholeSize = whole && typeof whole.byteLength === 'number' ? whole.byteLength : null;
    return (await parseDetailed(whole, wholeSize)).meta;
  }

  function addToSummary(studies, meta) {
    const studyKey = meta.studyInstanceUid || UNKNOWN_UID_PLACEHOLDER;
    let study = studies[studyKey];
    if (!study) {
      study = {
        studyInstanceUid: meta.studyInstanceUid || '',
        patientName: meta.patientName || '',
        studyDate: meta.studyDate || '',
        studyDescription: meta.studyDescription || '',
        seriesCount: 0,
        instanceCount: 0,
        series: {},
      };
      studies[studyKey] = study;
    }
    const seriesKey = meta.seriesInstanceUid || UNKNOWN_UID_PLACEHOLDER;
    let series = study.series[seriesKey];
    if (!series) {
      series = {
        seriesInstanceUid: meta.seriesInstanceUid || '',
        seriesDescription: meta.seriesDescription || '',
        modality: meta.modality || '',
        instanceCount: 0,
      };
      study.series[seriesKey] = series;
      study.seriesCount += 1;
    }
    series.instanceCount += 1;
    study.instanceCount += 1;
  }

  function yieldToPage() {
    return new Promise((resolve) => setTimeout(resolve, 0));
  }

  // A turn of the page's event loop that costs no more than the turn itself (the study sources'
  // posted turn): a chain of zero-delay timers is held back 4 ms per timer once it nests, which a
  // long import pays at every turn.
  const pageTurn = () => app.sources.pageTurn();

  // A DICOM media directory is always stored under this name (any case), checked by isDicomDirName.
  // Which count a file that is not imported goes to ('indexes' for a DICOMDIR, 'invalid' for what
  // is not DICOM or names no instance), or null for a file to import.
  function notImported(meta, name, path) {
    if (meta && likelyDicom(meta) && meta.sopInstanceUid) return null;
    return isDicomDirName(name || baseName(path)) && meta && likelyDicom(meta) ? 'indexes' : 'invalid';
  }

  // Settles a 64 KiB probe that the backend cut at its Pixel Data by the rules of the per-file read:
  // {meta} (null for a file that is not DICOM), or null when the file must be read on its own (a
  // second probe, a whole read, or a cut where the parse would not have stopped).
  function settleProbe(record, meta, error, pixelDataOffset, bytes, firstSize) {
    if (record.length < record.probeLength && !(meta && pixelDataOffset === record.length)) return null;
    const full = record.probeLength >= firstSize;
    if (meta) {
      if (full && likelyDicom(meta) && (!meta.studyInstanceUid || !meta.seriesInstanceUid || !meta.sopInstanceUid)) return null;
      return { meta };
    }
    if (!full) return { meta: null };
    const kept = new Uint8Array(bytes.buffer, record.offset, record.length);
    if (hasDicmMagic(kept) || isTruncationFailure(error)) return null;
    return { meta: null };
  }

  const hexOf = (bytes) => Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');

  // The reply of "read_import_headers": u32 count, per file u8 status, u32 probe length, u32 kept
  // length and the kept bytes; then per file u32 place in the import's listing, f64 listed size,
  // u32 length and UTF-8 bytes of the path as shown, u32 length and bytes of the path itself where
  // that text cannot name it (0 otherwise). Little-endian; offsets are into `bytes.buffer`.
  function decodeImportHeaders(bytes) {
    const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
    const fail = () => {
      throw new Error('read_import_headers returned a malformed reply');
    };
    const need = (at, n) => {
      if (at + n > bytes.byteLength) fail();
    };
    need(0, 4);
    const count = view.getUint32(0, true);
    const records = [];
    let at = 4;
    for (let i = 0; i < count; i += 1) {
      need(at, 9);
      const status = view.getUint8(at);
      const probeLength = view.getUint32(at + 1, true);
      const length = view.getUint32(at + 5, true);
      at += 9;
      need(at, length);
      if (length > probeLength) fail();
      records.push({ status, probeLength, offset: bytes.byteOffset + at, length });
      at += length;
    }
    const decoder = new TextDecoder();
    const files = [];
    for (let i = 0; i < count; i += 1) {
      need(at, 16);
      const entry = view.getUint32(at, true);
      const size = view.getFloat64(at + 4, true);
      const shown = view.getUint32(at + 12, true);
      at += 16;
      need(at, shown + 4);
      const path = decoder.decode(bytes.subarray(at, at + shown));
      at += shown;
      const raw = view.getUint32(at, true);
      at += 4;
      need(at, raw);
      const pathBytes = raw > 0 ? hexOf(bytes.subarray(at, at + raw)) : '';
      at += raw;
      files.push({ entry, size, path, pathBytes });
    }
    if (at !== bytes.byteLength) fail();
    return { records, files };
  }

  // How each file of a batch read from an import's listing goes on: 'import' (to copy, with its
  // destination), 'invalid', 'indexes' (a DICOMDIR), or 'loose' (read on its own first).
  const BATCH_STATUS_READ = 0;

  // Parses and settles a batch of "read_import_headers" (an ArrayBuffer): what the page needs of
  // each file, in parallel lists, and the body of the batch's copy call as bytes (packCopyBatch),
  // so that a header worker does all the per-file work and the page's thread hands the bytes on.
  // Pure: runs in a header worker, or on the page where none runs.
  // With `index` (the managed library as the index files its rows), the copy call writes the
  // index rows of the files it places, and each file's metadata text goes with its copy instead of
  // to the page: the page gets the batch's metadata as one JSON list (`metasJson`, null for a file
  // it does not keep), which it parses in one call; as objects, the metadata cost the worker and
  // the page's thread three times as much to carry as to parse.
  function settleImportBatch(buffer, { libraryRoot, job, cancel, index = '', firstSize = IMPORT_HEADER_READ_SIZES[0] } = {}) {
    const bytes = new Uint8Array(buffer);
    const { records, files } = decodeImportHeaders(bytes);
    const out = { entries: [], paths: [], sizes: [], refs: [], kinds: [], destinations: [], metaJsons: [], metasJson: null, copyBody: null };
    const metaTexts = [];
    const copies = [];
    for (let i = 0; i < files.length; i += 1) {
      const file = files[i];
      const record = records[i];
      let kind = 'loose';
      let destination = '';
      let metaJson = null;
      let meta = null;
      if (record.status === BATCH_STATUS_READ) {
        const fileSize = Number.isFinite(file.size) ? file.size : null;
        const parsed = app.dicom.parseHeaderBytesDetailed(new Uint8Array(buffer, record.offset, record.length), { fileSize });
        const error = parsed.error ? new Error(String(parsed.error.message || parsed.error)) : null;
        const settled = settleProbe(record, parsed.meta || null, error, parsed.pixelDataOffset, bytes, firstSize);
        if (settled) {
          meta = settled.meta;
          kind = notImported(meta, '', file.path) || 'import';
          if (meta && kind !== 'invalid') metaJson = JSON.stringify(meta);
          if (kind === 'import') {
            destination = buildDestinationPath(libraryRoot, meta);
            copies.push([file.entry, destination, index ? metaJson : null]);
          }
        }
      }
      out.entries.push(file.entry);
      out.paths.push(file.path);
      out.sizes.push(Number.isFinite(file.size) ? file.size : null);
      out.refs.push(file.pathBytes ? { pathBytes: file.pathBytes } : null);
      out.kinds.push(kind);
      out.destinations.push(destination);
      out.metaJsons.push(index ? null : metaJson);
      if (index) metaTexts.push(metaJson || 'null');
    }
    if (index) out.metasJson = `[${metaTexts.join(',')}]`;
    if (copies.length > 0) out.copyBody = packCopyBatch(job, cancel, index, copies);
    return out;
  }

  // The body of a batch copy of files named by their place in the import's listing, as bytes: the
  // metadata texts go as they are, where as JSON each would be escaped once more, here and in the
  // backend. Little-endian: "QCB1", the job, the cancel token and the index root (each u32 length
  // and UTF-8 bytes), u32 count, then per file u32 place, the destination and the metadata text
  // (length 0 for none). `copies`: [place, destination, metadata text or null].
  const PACKED_COPY_TAG = [0x51, 0x43, 0x42, 0x31];
  function packCopyBatch(job, cancel, index, copies) {
    // Sized for one byte per UTF-16 unit, which is exact for ASCII (nearly every text here): a
    // batch's body is about a quarter of a megabyte, and memory fresh from the engine costs more to
    // fault in and clear than the texts cost to copy. The first text with anything else grows it,
    // once, to what every unit left can take (UTF-8 takes at most three bytes for each unit).
    let left = job.length + cancel.length + index.length;
    for (const [, destination, metaJson] of copies) left += destination.length + (metaJson ? metaJson.length : 0);
    let out = new Uint8Array(PACKED_COPY_TAG.length + 16 + 12 * copies.length + left);
    let view = new DataView(out.buffer);
    let grown = false;
    const encoder = new TextEncoder();
    out.set(PACKED_COPY_TAG, 0);
    let at = PACKED_COPY_TAG.length;
    const putText = (value) => {
      const text = value || '';
      const n = text.length;
      // ASCII is copied unit by unit, which the engine runs faster than the encoder; a text with
      // anything else goes through the encoder whole.
      let k = 0;
      for (const start = at + 4; k < n; k += 1) {
        const unit = text.charCodeAt(k);
        if (unit > 0x7f) break;
        out[start + k] = unit;
      }
      let written = n;
      if (k < n) {
        if (!grown) {
          const wider = new Uint8Array(out.length + 2 * left);
          wider.set(out.subarray(0, at));
          out = wider;
          view = new DataView(out.buffer);
          grown = true;
        }
        written = encoder.encodeInto(text, out.subarray(at + 4)).written;
      }
      left -= n;
      view.setUint32(at, written, true);
      at += 4 + written;
    };
    putText(job);
    putText(cancel);
    putText(index);
    view.setUint32(at, copies.length, true);
    at += 4;
    for (const [entry, destination, metaJson] of copies) {
      view.setUint32(at, entry, true);
      at += 4;
      putText(destination);
      putText(metaJson);
    }
    return out.subarray(0, at);
  }

  // The destinations that files of this import are being copied to, each with the promise of its
  // release, so that a file bound for a claimed destination can wait for it and then be judged by
  // what is there.
  // A claim's promise is made only once a file waits for it (the file-by-file road): the batch
  // roads, which never wait, take and let go a claim per file without one.
  function createClaims() {
    const held = new Map();
    return {
      has: (destination) => held.has(destination),
      add(destination) {
        held.set(destination, null);
      },
      delete(destination) {
        const claim = held.get(destination);
        held.delete(destination);
        if (claim) claim.release();
      },
      released(destination) {
        if (!held.has(destination)) return Promise.resolve();
        let claim = held.get(destination);
        if (!claim) {
          let release;
          const released = new Promise((resolve) => { release = resolve; });
          claim = { released, release };
          held.set(destination, claim);
        }
        return claim.released;
      },
      clear() {
        for (const claim of held.values()) if (claim) claim.release();
        held.clear();
      },
    };
  }

  async function importFromPaths(sourcePaths, options = {}) {
    // `indexRoot`: where the backend may write the index rows of the files it places itself, the
    // root their rows are filed under; `onIndexedFile` then hears `indexed` (true, or false with
    // `indexError`) for each file instead of its metadata text.
    // `beforeCopy`: a promise that no file is copied or placed before (the caller's record of the
    // import, being written); the import lists and reads the files meanwhile.
    const { onProgress = null, onIndexedFile = null, signal = null, indexRoot = '', beforeCopy = null } = options || {};
    const started = typeof performance !== 'undefined' && performance.now ? performance.now() : Date.now();
    const now = () => (typeof performance !== 'undefined' && performance.now ? performance.now() : Date.now());
    // `indexes`: DICOMDIR files. They are DICOM but no image: never copied, and not counted as
    // non-DICOM files either.
    const counters = { discovered: 0, processed: 0, copied: 0, skipped: 0, invalid: 0, indexes: 0, errors: 0, collisions: 0 };
    let phase = 'preparing';
    // Studies are keyed by outside UIDs; a map without a prototype keeps "__proto__" an ordinary key.
    const summary = Object.create(null);
    const claims = createClaims();

    const report = (currentPath, force) => {
      if (typeof onProgress !== 'function') return;
      const p = counters.processed;
      if (!force && !(p === 1 || p % PROGRESS_UPDATE_INTERVAL === 0 || p === counters.discovered)) return;
      try {
        onProgress({ phase, ...counters, currentPath: currentPath || '' });
      } catch (error) {
        warn('Import pipeline progress callback failed:', error);
      }
    };
    const checkAbort = () => {
      if (signal && signal.aborted) throw abortError();
    };
    // The first failure's own words go with the counts: "1693 errors" alone does not say that the
    // disk is full.
    let firstError = '';
    const fileFailed = (path, error) => {
      counters.errors += 1;
      if (!firstError) firstError = errorText(error, 'unknown failure');
      warn('Import pipeline: file error:', path, error);
    };

    // Copies wait for `beforeCopy` once; an abort meanwhile ends them before they start.
    let copyWait = beforeCopy;
    const readyToCopy = async () => {
      if (!copyWait) return;
      await copyWait;
      copyWait = null;
      checkAbort();
    };
    const batches = app.headerBatch;
    // The header workers start loading and compiling the parse while the library folder is made
    // and the backend lists the folders: an import is of folders the user chose, and a worker's
    // start (45-90 ms) then runs beside the listing instead of holding the first batches. Unused
    // (a runtime without batch reads, a listing refused), they end as idle workers do.
    batches.warmUp({ workerCount: batches.IMPORT_WORKERS });
    // The library's folder is made while the backend lists the folders; the files' places need it.
    const folderMade = ensureLibraryFolder().then((root) => ({ root }), (error) => ({ error }));
    const rt = requireRuntime();
    // Until the backend is found without the batch read.
    let batchHeaders = true;
    let parsePool = null;
    const takeParsePool = () => {
      if (!parsePool) parsePool = batches.createParsePool({ workerCount: batches.IMPORT_WORKERS });
      return parsePool;
    };
    phase = 'scanning';
    report('', true);
    checkAbort();
    if (!rt.core || typeof rt.core.invoke !== 'function') throw new Error('Desktop runtime is not available for import.');

    const roots = (Array.isArray(sourcePaths) ? sourcePaths : [sourcePaths])
      .filter((p) => typeof p === 'string' && p);
    // The batches that the backend is copying hear of an abort through this token, so that each of
    // its copying threads stops before its next file instead of finishing the batch. Where the
    // backend keeps the import's listing, the token names that listing too.
    const cancelToken = `import-${Date.now().toString(36)}-${Math.random().toString(36).slice(2, 10)}`;
    // Set where the backend keeps the listing: the files are then named by their place in it, and
    // the listing never crosses to the page.
    let job = null;
    let answer;
    const listImport = (command, args) => rt.core.invoke(command, args).catch((error) => {
      throw backendError(error);
    });
    if (batchHeaders) {
      try {
        answer = await rt.core.invoke('start_library_import', { job: cancelToken, roots, maxDepth: MAX_SCAN_DEPTH });
        job = cancelToken;
      } catch (error) {
        if (!/start_library_import not found|unknown command start_library_import/.test(errorText(error, ''))) {
          throw backendError(error);
        }
      }
    }
    if (!job) answer = await listImport('read_import_manifest', { roots, maxDepth: MAX_SCAN_DEPTH });
    // The listing the backend keeps for this import, let go once the import is done with it.
    const releaseListing = async () => {
      if (!job) return;
      try {
        await rt.core.invoke('end_library_import', { job });
      } catch (error) {
        warn('Import pipeline: failed to let the backend\'s listing go:', error);
      }
    };
    const made = await folderMade;
    if (made.error) {
      await releaseListing();
      throw made.error;
    }
    const libraryRoot = made.root;
    if (answer && !Array.isArray(answer) && answer.status === 'too-large') {
      const cap = Number(answer.cap);
      if (!Number.isSafeInteger(cap) || cap < 1) throw new Error('read_import_manifest returned an invalid too-large result');
      try {
        view.displayImportRejected({ status: 'too-large', cap });
      } catch (error) {
        warn('Import pipeline: failed to show the import refusal:', error);
      }
      throw tooLargeError(cap);
    }
    let listing = [];
    if (job) {
      if (!answer || !Number.isSafeInteger(answer.files) || answer.files < 0) {
        throw new Error('start_library_import returned an unexpected result');
      }
      counters.discovered = answer.files;
    } else {
      if (!Array.isArray(answer)) throw new Error('read_import_manifest returned an unexpected result');
      listing = answer;
      counters.discovered = listing.reduce((n, entry) => n + (entry && typeof entry.path === 'string' && entry.path ? 1 : 0), 0);
    }
    answer = null;
    phase = 'importing';
    report('', true);

    const cancelBackend = () => {
      try {
        Promise.resolve(rt.core.invoke('cancel_library_copy', { cancel: cancelToken }))
          .catch((error) => warn('Import pipeline: failed to stop the copies in progress:', error));
      } catch (error) {
        warn('Import pipeline: failed to stop the copies in progress:', error);
      }
    };
    const listensForAbort = Boolean(signal && typeof signal.addEventListener === 'function');
    if (listensForAbort) signal.addEventListener('abort', cancelBackend, { once: true });

    let next = 0;
    // Batches copied at once (IMPORT_COPIES_AT_ONCE); a batch waits its turn in the order it asked.
    const copyTurns = { free: IMPORT_COPIES_AT_ONCE, waiting: [] };
    const takeCopyTurn = () => {
      if (copyTurns.free > 0) {
        copyTurns.free -= 1;
        return Promise.resolve();
      }
      return new Promise((resolve) => copyTurns.waiting.push(resolve));
    };
    const giveCopyTurn = () => {
      const waiter = copyTurns.waiting.shift();
      if (waiter) waiter();
      else copyTurns.free += 1;
    };
    // `copy()` in the batch's turn; an abort while it waited ends the batch before its copy.
    async function inCopyTurn(copy) {
      await takeCopyTurn();
      try {
        checkAbort();
        return await copy();
      } finally {
        giveCopyTurn();
      }
    }
    // The backend copies each file itself (the bytes never cross to the page); a runtime without
    // that command copies through the file-system plugin, for files it can read whole.
    let backendCopy = true;

    // `identical`: whether a file found at the destination holds the source's bytes; a file of the
    // same size may be another instance whose UIDs were cut or sanitised to the same name.
    function copyOf(answer) {
      return {
        copied: answer.copied,
        size: answer.size,
        modifiedMs: isFiniteNumber(answer.modifiedMs) ? answer.modifiedMs : null,
        identical: typeof answer.identical === 'boolean' ? answer.identical : null,
      };
    }

    async function copyInBackend(source, destination) {
      if (!backendCopy) return null;
      let reply;
      await readyToCopy();
      try {
        reply = await rt.core.invoke('copy_into_library', { source, destination });
      } catch (error) {
        const message = errorText(error, '');
        if (/copy_into_library not found|unknown command copy_into_library/.test(message)) {
          backendCopy = false;
          return null;
        }
        throw backendError(error);
      }
      if (!reply || typeof reply.copied !== 'boolean' || !isFiniteNumber(reply.size)) {
        throw new Error('copy_into_library returned an unexpected result');
      }
      return copyOf(reply);
    }

    async function sourceSizeOf(path, listedSize) {
      return isFiniteNumber(listedSize) && listedSize >= 0 ? listedSize : statSize(await rt.fs.stat(path));
    }

    // Counts what the backend's copy did and gives the file as it is present at the destination,
    // or null when it is not ours (a collision, or a status that failed); without the backend's
    // copy (`copy` null) the plugin copies instead.
    async function settleCopy(copy, path, listedSize, destination, ref = path) {
      if (!copy) return copyThroughPlugin(path, listedSize, destination, ref);
      if (copy.copied) {
        counters.copied += 1;
        return { size: copy.size, modifiedMs: copy.modifiedMs };
      }
      if (copy.identical !== null) {
        if (!copy.identical) {
          counters.collisions += 1;
          return null;
        }
        counters.skipped += 1;
        return { size: copy.size, modifiedMs: copy.modifiedMs };
      }
      let sourceSize;
      try {
        sourceSize = await sourceSizeOf(path, listedSize);
      } catch (error) {
        warn('Import pipeline: stat failed for existing destination:', destination, error);
        counters.skipped += 1;
        return null;
      }
      if (copy.size === sourceSize) {
        counters.skipped += 1;
        return { size: copy.size, modifiedMs: copy.modifiedMs };
      }
      counters.collisions += 1;
      return null;
    }

    // Whether two files of the same size hold the same bytes (the plugin copy's test; the backend
    // makes its own).
    async function sameBytes(path, destination, size) {
      if (size > MAX_WHOLE_READ_BYTES) throw tooLargeToReadError(path, size);
      const [a, b] = await Promise.all([rt.fs.readFile(path), rt.fs.readFile(destination)]);
      const left = utils.normalizeBinaryResponse(a);
      const right = utils.normalizeBinaryResponse(b);
      if (!left || !right || left.length !== right.length) return false;
      for (let i = 0; i < left.length; i += 1) if (left[i] !== right[i]) return false;
      return true;
    }

    // A copy through the file-system plugin, for a runtime without the backend's copy: the file as
    // it is present afterwards, or null when it is not (a collision, or a status that failed).
    async function copyThroughPlugin(path, listedSize, destination, ref = path) {
      if (await rt.fs.exists(destination)) {
        let sourceSize;
        let destinationStatus;
        try {
          destinationStatus = await rt.fs.stat(destination);
          sourceSize = await sourceSizeOf(path, listedSize);
        } catch (error) {
          warn('Import pipeline: stat failed for existing destination:', destination, error);
          counters.skipped += 1;
          return null;
        }
        const destinationSize = statSize(destinationStatus);
        if (destinationSize === sourceSize && await sameBytes(path, destination, sourceSize)) {
          counters.skipped += 1;
          return { size: destinationSize, modifiedMs: statModifiedMs(destinationStatus) };
        }
        counters.collisions += 1;
        return null;
      }
      if (isFiniteNumber(listedSize) && listedSize > MAX_WHOLE_READ_BYTES) throw tooLargeToReadError(path, listedSize);
      const bytes = await rt.fs.readFile(requireTextRef(ref, path));
      const folder = parentFolder(destination);
      if (folder) await rt.fs.mkdir(folder, { recursive: true });
      // createNew: a file that appeared at the destination since the test above is kept.
      await rt.fs.writeFile(destination, bytes, { createNew: true });
      counters.copied += 1;
      const present = { size: bytes.length, modifiedMs: null };
      try {
        const status = await rt.fs.stat(destination);
        const size = statSize(status);
        if (size >= 0) present.size = size;
        present.modifiedMs = statModifiedMs(status);
      } catch (error) {
        warn('Import pipeline: stat failed for copied destination:', destination, error);
      }
      return present;
    }

    async function handleFile(path, listedSize, name, ref = path) {
      const meta = await readImportMetadata(rt, path, listedSize, ref);
      const skippedAs = notImported(meta, name, path);
      if (skippedAs) {
        counters[skippedAs] += 1;
        return;
      }
      const destination = buildDestinationPath(libraryRoot, meta);
      // Another file of this import is on its way to the same name: this one waits until that copy
      // is done and is then judged by what is there, its twin (a duplicate) or a different
      // instance (a collision). Same name is not same file.
      while (claims.has(destination)) await claims.released(destination);
      claims.add(destination);
      let present = null;
      try {
        const copy = await copyInBackend(ref, destination);
        present = await settleCopy(copy, path, listedSize, destination, ref);
        if (present && typeof onIndexedFile === 'function') await onIndexedFile(meta, destination, present);
      } finally {
        claims.delete(destination);
      }
      if (present) addToSummary(summary, meta);
    }

    // Settles a file's first 64 KiB probe from a batch by the same rules as the per-file read; null
    // when the file must be read on its own (a second probe, a whole read, or a probe the backend
    // cut where the parse would not have stopped).
    const firstSize = IMPORT_HEADER_READ_SIZES[0];
    function settleBatchProbe(record, parsed, bytes) {
      if (!parsed) return null;
      // The pool answers the metadata as JSON text (cheaper to carry from a worker than an object).
      let meta = parsed.meta || null;
      let metaJson = null;
      if (!meta && typeof parsed.metaJson === 'string') {
        try {
          meta = JSON.parse(parsed.metaJson);
          metaJson = parsed.metaJson;
        } catch (_error) {
          return null;
        }
      }
      const error = parsed.error === null || parsed.error === undefined ? null : new Error(parsed.error);
      const settled = settleProbe(record, meta, error, parsed.pixelDataOffset, bytes, firstSize);
      return settled && settled.meta ? { meta, metaJson } : settled;
    }

    // One settled {meta} or null per file; null for all when the batch read is not to be had.
    async function readBatchMetadata(files) {
      if (!batchHeaders) return files.map(() => null);
      let bytes;
      let records;
      try {
        const reply = await rt.core.invoke('read_scan_headers', { paths: files.map((f) => f.ref), maxBytes: firstSize });
        bytes = utils.normalizeBinaryResponse(reply);
        records = batches.decodeReply(bytes, files.length);
      } catch (error) {
        const message = errorText(error, '');
        if (/read_scan_headers not found|unknown command read_scan_headers/.test(message)) batchHeaders = false;
        else warn('Import pipeline: batch header read failed; reading its files one at a time:', error);
        return files.map(() => null);
      }
      const wanted = [];
      const index = [];
      records.forEach((record, i) => {
        if (record.status !== batches.STATUS_READ) return;
        wanted.push({ offset: record.offset, length: record.length, fileSize: files[i].size });
        index.push(i);
      });
      const parsed = wanted.length > 0 ? await takeParsePool().parse(bytes.buffer, wanted) : [];
      const settled = files.map(() => null);
      index.forEach((i, k) => { settled[i] = settleBatchProbe(records[i], parsed[k], bytes); });
      return settled;
    }

    let batchCopy = true;
    // The backend's answers for the files, in order: {copied, size, modifiedMs} or {error}; null
    // when the runtime copies one file per call.
    async function copyBatchInBackend(files, args = null) {
      if (!batchCopy || !backendCopy) return null;
      let reply;
      await readyToCopy();
      try {
        reply = await rt.core.invoke('copy_into_library', args || {
          files: files.map((f) => ({ source: f.ref, destination: f.destination })),
          cancel: cancelToken,
        });
      } catch (error) {
        warn('Import pipeline: batch copy unavailable, copying one file at a time:', error);
        batchCopy = false;
        return null;
      }
      if (!Array.isArray(reply) || reply.length !== files.length) {
        warn('Import pipeline: batch copy returned an unexpected result, copying one file at a time');
        batchCopy = false;
        return null;
      }
      return reply;
    }

    function copyOutcome(answer) {
      if (answer && typeof answer.error === 'string') return { error: new Error(answer.error) };
      if (!answer || typeof answer.copied !== 'boolean' || !isFiniteNumber(answer.size)) {
        return { error: new Error('copy_into_library returned an unexpected result') };
      }
      return { copy: copyOf(answer) };
    }

    // After its metadata: the file's count, its claim and its copy, as handleFile does, with the
    // backend's answer for the copy given or, without one, the copy made here.
    async function placeFile(file, meta, answer) {
      const { path, size: listedSize, name } = file;
      const skippedAs = notImported(meta, name, path);
      if (skippedAs) {
        counters[skippedAs] += 1;
        return;
      }
      const destination = file.destination;
      if (!file.ownsClaim && answer === undefined && !backendCopy) {
        counters.skipped += 1;
        return;
      }
      let present = null;
      try {
        let copy;
        if (answer !== undefined) {
          const outcome = copyOutcome(answer);
          if (outcome.error) throw outcome.error;
          copy = outcome.copy;
        } else {
          copy = await copyInBackend(file.ref, destination);
        }
        present = await settleCopy(copy, path, listedSize, destination, file.ref);
        // The metadata's text as the parse made it goes along, so the index row needs no second
        // serialisation.
        if (present && typeof onIndexedFile === 'function') {
          await onIndexedFile(meta, destination, file.metaJson ? { ...present, metaJson: file.metaJson } : present);
        }
      } finally {
        if (file.ownsClaim) claims.delete(destination);
      }
      if (present) addToSummary(summary, meta);
    }

    // How a file of a copied batch ends where the backend's answer settles it without a wait:
    // {count, present} with the counter it adds to and the file as it is at its destination (null
    // when it is not ours); null when it takes the one-file road (a status to read, a copy here).
    function decideNow(file, meta, answer) {
      const decision = decideByAnswer(file, meta, answer);
      // Whether the backend wrote the file's index row with its copy, and why not where it failed.
      if (decision && decision.present && answer && typeof answer.indexed === 'boolean') {
        decision.present.indexed = answer.indexed;
        if (!answer.indexed) decision.present.indexError = text(answer.indexError) || 'the index row was not written';
      }
      return decision;
    }

    function decideByAnswer(file, meta, answer) {
      const skippedAs = notImported(meta, file.name, file.path);
      if (skippedAs) return { count: skippedAs, present: null };
      if (answer === undefined) return null;
      const outcome = copyOutcome(answer);
      if (outcome.error) throw outcome.error;
      const copy = outcome.copy;
      if (copy.copied) return { count: 'copied', present: { size: copy.size, modifiedMs: copy.modifiedMs } };
      if (copy.identical !== null) {
        return copy.identical ? { count: 'skipped', present: { size: copy.size, modifiedMs: copy.modifiedMs } } : { count: 'collisions', present: null };
      }
      if (!(isFiniteNumber(file.size) && file.size >= 0)) return null;
      if (copy.size === file.size) return { count: 'skipped', present: { size: copy.size, modifiedMs: copy.modifiedMs } };
      return { count: 'collisions', present: null };
    }

    // The index callback of a present file: null when it is done at once (it returned no promise),
    // else a promise of its failure, or null.
    function indexFile(meta, file, present) {
      if (typeof onIndexedFile !== 'function') return null;
      // The metadata's text as the parse made it goes along, so the index row needs no second
      // serialisation.
      const info = file.metaJson ? { ...present, metaJson: file.metaJson } : present;
      const failed = (error) => error || new Error('the index callback failed');
      let settled;
      try {
        settled = onIndexedFile(meta, file.destination, info);
      } catch (error) {
        return Promise.resolve(failed(error));
      }
      return settled && typeof settled.then === 'function' ? Promise.resolve(settled).then(() => null, failed) : null;
    }

    let lastTurn = Date.now();
    // Counts each file of a copied batch, in listing order, after its index callback: the rows of
    // a batch may wait for the index to take them while the same worker reads and copies its next
    // batch. The files that the backend's answers settle go to the index together and the batch
    // waits once for all of them, not once per file (each wait costs the page's thread a turn of
    // promise jobs); their counts, progress and summary then follow in listing order, as the
    // others' do, so no report counts a file before its index callback has settled.
    async function settleBatch(files, metas, answerOf) {
      checkAbort();
      const decided = new Array(files.length);
      const indexed = new Array(files.length);
      for (let i = 0; i < files.length; i += 1) {
        const file = files[i];
        if (file.failure) continue;
        try {
          const decision = decideNow(file, metas[i], answerOf.has(file) ? answerOf.get(file) : undefined);
          decided[i] = decision;
          if (decision && decision.present) indexed[i] = indexFile(metas[i], file, decision.present);
        } catch (error) {
          decided[i] = { error };
        }
      }
      // A batch whose rows the backend wrote beside its copies has nothing to wait for.
      const failures = indexed.some((value) => value) ? await Promise.all(indexed) : indexed;
      for (let i = 0; i < files.length; i += 1) {
        const file = files[i];
        const decision = decided[i];
        // An abort ends the import before its next file, as it does before every file it reads.
        checkAbort();
        try {
          if (file.failure) throw file.failure;
          if (!decision) {
            await placeFile(file, metas[i], answerOf.has(file) ? answerOf.get(file) : undefined);
          } else {
            if (file.ownsClaim) claims.delete(file.destination);
            if (decision.error) throw decision.error;
            counters[decision.count] += 1;
            if (failures[i]) throw failures[i];
            if (decision.present) addToSummary(summary, metas[i]);
          }
        } catch (error) {
          if (isAbort(error)) throw error;
          fileFailed(file.path, error);
        }
        counters.processed += 1;
        report(file.path, false);
        // The page gets its turn at least every frame.
        if (Date.now() - lastTurn >= BATCH_TURN_MS) {
          await pageTurn();
          lastTurn = Date.now();
        }
      }
    }

    async function batchWorker() {
      // A worker's batches settle one after another on their own chain while it reads and copies
      // the next ones, up to IMPORT_SETTLE_AHEAD batches behind; all of them settle before the
      // worker ends, so no callback of this import runs after it answers.
      let settling = Promise.resolve();
      const behind = [];
      try {
        while (next < listing.length) {
          checkAbort();
          const files = [];
          while (next < listing.length && files.length < IMPORT_BATCH_FILES) {
            const entry = listing[next];
            listing[next] = undefined;
            next += 1;
            const path = entry && typeof entry.path === 'string' ? entry.path : '';
            if (!path) continue;
            files.push({
              path,
              ref: sourceRef(entry, path),
              size: entry && isFiniteNumber(entry.size) ? entry.size : null,
              name: entry && typeof entry.name === 'string' ? entry.name : '',
            });
          }
          if (files.length === 0) continue;
          const settled = await readBatchMetadata(files);
          // What a batch could not settle is read file by file, as many at once as the per-file
          // import has in progress.
          const metas = new Array(files.length);
          const loose = [];
          settled.forEach((one, i) => {
            if (!one) {
              loose.push(i);
              return;
            }
            metas[i] = one.meta;
            if (one.metaJson) files[i].metaJson = one.metaJson;
          });
          let looseNext = 0;
          const readLoose = async () => {
            while (looseNext < loose.length) {
              checkAbort();
              const i = loose[looseNext];
              looseNext += 1;
              try {
                metas[i] = await readImportMetadata(rt, files[i].path, files[i].size, files[i].ref);
              } catch (error) {
                metas[i] = undefined;
                files[i].failure = error;
              }
            }
          };
          await Promise.all(Array.from({ length: Math.min(IMPORT_CONCURRENCY, loose.length) }, readLoose));
          // Claims are taken in listing order, without a wait between them.
          const toCopy = [];
          files.forEach((file, i) => {
            const meta = metas[i];
            if (file.failure || notImported(meta, file.name, file.path)) return;
            try {
              file.destination = buildDestinationPath(libraryRoot, meta);
            } catch (error) {
              file.failure = error;
              return;
            }
            // A destination that another file of this import holds goes to the backend all the
            // same: its copy places a file only where nothing is, then compares the bytes, so this
            // file is found to be that one's twin (skipped) or a different instance (a collision).
            if (!claims.has(file.destination)) {
              claims.add(file.destination);
              file.ownsClaim = true;
            }
            toCopy.push(file);
          });
          checkAbort();
          const answers = toCopy.length > 0 ? await inCopyTurn(() => copyBatchInBackend(toCopy)) : null;
          const answerOf = new Map();
          if (answers) toCopy.forEach((file, k) => answerOf.set(file, answers[k]));
          settling = settling.then(() => settleBatch(files, metas, answerOf));
          behind.push(settling);
          if (behind.length > IMPORT_SETTLE_AHEAD) await behind.shift();
        }
      } finally {
        await settling;
      }
    }

    // A batch copy whose body a header worker packed (packCopyBatch): the backend's
    // answers in order, or null when the runtime copies one file per call.
    async function copyJobBatch(body, count) {
      if (!batchCopy || !backendCopy) return null;
      let reply;
      await readyToCopy();
      try {
        reply = await rt.core.invoke('copy_into_library', body);
      } catch (error) {
        warn('Import pipeline: batch copy unavailable, copying one file at a time:', error);
        batchCopy = false;
        return null;
      }
      if (!Array.isArray(reply) || reply.length !== count) {
        warn('Import pipeline: batch copy returned an unexpected result, copying one file at a time');
        batchCopy = false;
        return null;
      }
      return reply;
    }

    // The batches of a listing that the backend keeps: its headers read by place, parsed and
    // settled by a header worker, which also makes the copy call's body; the page's thread keeps
    // the claims, counts each file and hands it to the index, as batchWorker does.
    // The backend writes the rows of the files it places where the caller names their root.
    const rowsInBackend = typeof indexRoot === 'string' && indexRoot !== '';

    async function jobWorker() {
      let settling = Promise.resolve();
      const behind = [];
      try {
        while (next < counters.discovered) {
          checkAbort();
          const start = next;
          const count = Math.min(IMPORT_BATCH_FILES, counters.discovered - start);
          next += count;
          const bytes = utils.normalizeBinaryResponse(
            await rt.core.invoke('read_import_headers', { job, start, count, maxBytes: firstSize }));
          if (!bytes) throw new Error('read_import_headers returned no bytes');
          const whole = bytes.byteOffset === 0 && bytes.byteLength === bytes.buffer.byteLength;
          const batch = await takeParsePool().settleImport(whole ? bytes.buffer : bytes.slice().buffer,
            { count, libraryRoot, job, cancel: cancelToken, firstSize, index: rowsInBackend ? indexRoot : '' });
          if (batch.entries.length !== count) throw new Error('read_import_headers returned a malformed reply');
          const files = new Array(count);
          const metas = new Array(count);
          const kept = typeof batch.metasJson === 'string' ? JSON.parse(batch.metasJson) : null;
          if (kept && (!Array.isArray(kept) || kept.length !== count)) throw new Error('read_import_headers returned a malformed reply');
          const loose = [];
          const copied = [];
          for (let i = 0; i < count; i += 1) {
            const file = { path: batch.paths[i], ref: batch.refs[i] || batch.paths[i], size: batch.sizes[i], name: '', entry: batch.entries[i] };
            files[i] = file;
            const kind = batch.kinds[i];
            if (kind === 'loose') {
              loose.push(i);
              continue;
            }
            const metaJson = batch.metaJsons[i];
            metas[i] = metaJson ? JSON.parse(metaJson) : (kept && kept[i]) || null;
            if (metaJson) file.metaJson = metaJson;
            if (kind === 'import') {
              file.destination = batch.destinations[i];
              copied.push(file);
            }
          }
          let looseNext = 0;
          const readLoose = async () => {
            while (looseNext < loose.length) {
              checkAbort();
              const i = loose[looseNext];
              looseNext += 1;
              try {
                metas[i] = await readImportMetadata(rt, files[i].path, files[i].size, files[i].ref);
              } catch (error) {
                metas[i] = undefined;
                files[i].failure = error;
              }
            }
          };
          await Promise.all(Array.from({ length: Math.min(IMPORT_CONCURRENCY, loose.length) }, readLoose));
          const looseCopies = [];
          for (const i of loose) {
            const file = files[i];
            if (file.failure || notImported(metas[i], file.name, file.path)) continue;
            try {
              file.destination = buildDestinationPath(libraryRoot, metas[i]);
              looseCopies.push(file);
            } catch (error) {
              file.failure = error;
            }
          }
          // Claims are taken in listing order, without a wait between them; a destination that
          // another file holds goes to the backend all the same, which tells twin from collision.
          for (const file of files) {
            if (!file.destination || file.failure || claims.has(file.destination)) continue;
            claims.add(file.destination);
            file.ownsClaim = true;
          }
          checkAbort();
          const [answers, looseAnswers] = copied.length > 0 || looseCopies.length > 0 ? await inCopyTurn(() => Promise.all([
            copied.length > 0 && batch.copyBody ? copyJobBatch(batch.copyBody, copied.length) : null,
            looseCopies.length > 0
              ? copyBatchInBackend(looseCopies, { job, files: looseCopies.map((f) => [f.entry, f.destination]), cancel: cancelToken })
              : null,
          ])) : [null, null];
          const answerOf = new Map();
          if (answers) copied.forEach((file, k) => answerOf.set(file, answers[k]));
          if (looseAnswers) looseCopies.forEach((file, k) => answerOf.set(file, looseAnswers[k]));
          settling = settling.then(() => settleBatch(files, metas, answerOf));
          behind.push(settling);
          if (behind.length > IMPORT_SETTLE_AHEAD) await behind.shift();
        }
      } finally {
        await settling;
      }
    }

    async function worker() {
      while (next < listing.length) {
        const index = next;
        next += 1;
        const entry = listing[index];
        listing[index] = undefined;
        const path = entry && typeof entry.path === 'string' ? entry.path : '';
        if (!path) continue;
        const size = entry && isFiniteNumber(entry.size) ? entry.size : null;
        const name = entry && typeof entry.name === 'string' ? entry.name : '';
        checkAbort();
        try {
          await handleFile(path, size, name, sourceRef(entry, path));
        } catch (error) {
          // An abort that reached the file (while it waited to be copied) ends the import, as in
          // the batch roads, and is no failure of the file.
          if (isAbort(error)) throw error;
          fileFailed(path, error);
        }
        counters.processed += 1;
        report(path, false);
        if (index % IMPORT_CONCURRENCY === 0) await yieldToPage();
      }
    }

    // Batches where the backend reads headers in batches (an empty batch asks); file by file
    // otherwise, as before.
    let batched = false;
    if (!job && batchHeaders && counters.discovered > 0) {
      try {
        const reply = await rt.core.invoke('read_scan_headers', { paths: [], maxBytes: firstSize });
        batches.decodeReply(utils.normalizeBinaryResponse(reply), 0);
        batched = true;
      } catch (_error) {
        batchHeaders = false;
      }
    }
    const workerCount = batched || job
      ? Math.min(IMPORT_BATCH_CONCURRENCY, Math.ceil(counters.discovered / IMPORT_BATCH_FILES))
      : Math.min(IMPORT_CONCURRENCY, counters.discovered);
    const workers = [];
    for (let i = 0; i < workerCount; i += 1) workers.push(job ? jobWorker() : batched ? batchWorker() : worker());
    // Every worker settles before the import answers, so no copy of this import lands afterwards.
    const outcomes = await Promise.allSettled(workers);
    await releaseListing();
    if (listensForAbort) signal.removeEventListener('abort', cancelBackend);
    if (parsePool) parsePool.close();
    listing.length = 0;
    claims.clear();
    const failed = outcomes.find((outcome) => outcome.status === 'rejected');
    if (failed) throw failed.reason;
    phase = 'complete';
    report('', true);
    return {
      imported: counters.copied,
      skipped: counters.skipped,
      invalid: counters.invalid,
      indexes: counters.indexes,
      errors: counters.errors,
      collisions: counters.collisions,
      ...(counters.errors > 0 && firstError ? { firstError } : {}),
      studies: summary,
      duration: now() - started,
    };
  }

  app.importPipeline = Object.assign(app.importPipeline || {}, {
    LIBRARY_SUBFOLDER,
    MAX_SCAN_DEPTH,
    IMPORT_CONCURRENCY,
    PROGRESS_UPDATE_INTERVAL,
    MAX_UID_SEGMENT_LENGTH,
    UNKNOWN_UID_PLACEHOLDER,
    IMPORT_HEADER_READ_SIZES,
    IMPORT_TRUNCATION_ERROR_PATTERNS,
    MAX_WHOLE_READ_BYTES,
    IMPORT_BATCH_FILES,
    decodeImportHeaders,
    settleImportBatch,
    packCopyBatch,
    IMPORT_BATCH_CONCURRENCY,
    IMPORT_COPIES_AT_ONCE,
    IMPORT_SETTLE_AHEAD,
    getLibraryPath,
    ensureLibraryFolder,
    buildDestinationPath,
    importFromPaths,
    showIn,
  });
})(typeof window !== 'undefined' ? window : globalThis);
