// A desktop for the library scan, import and library-layer tests: an in-memory file system behind
// a host bridge that behaves like the shell's (header reads, folder listings with their cap, fs and
// path plugins), a data layer holding the scan index, configuration and import jobs in memory, and
// the page scripts loaded in the page's order into this process.
'use strict';
const path = require('node:path');
const { loadPageScripts } = require('./page.js');
const { writeDicom, imageElements } = require('./dicom-writer.js');

// The study sources and everything of the library layer above them, in the page's order.
const LIBRARY_LAYER_SCRIPTS = [
  'js/app/scan-changes.js',
  'js/app/sources.js',
  'js/app/import-pipeline.js',
  'js/app/header-batch.js',
  'js/app/scan-index-batcher.js',
  'js/app/library-scan.js',
  'js/app/import-jobs.js',
  'js/app/desktop-library.js',
];

const SCRIPTS = [
  'js/vendor/dicomParser.js',
  'js/config.js',
  'js/app/state.js',
  'js/app/utils.js',
  'js/app/dicom.js',
  'js/app/tools.js',
  'js/app/rendering.js',
  'js/persistence/local.js',
  'js/persistence/desktop.js',
  ...LIBRARY_LAYER_SCRIPTS,
];

class MemoryStorage {
  constructor() {
    this.items = new Map();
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

const tick = () => new Promise((resolve) => setTimeout(resolve, 0));
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Header workers a scan or an import let go are kept for the next one; a pool that closes with no
// idle time ends them, so that a test sees the workers its own run makes.
async function endHeaderWorkers(app) {
  const pool = app.headerBatch.createParsePool({ idleMs: 0 });
  await Promise.race([pool.ready(), tick()]);
  pool.close();
  await sleep(5);
}

function deferred() {
  let resolve;
  const promise = new Promise((res) => {
    resolve = res;
  });
  return { promise, resolve };
}

// A small image file with its own UIDs; `pad` adds a private text element before Pixel Data so the
// header can be pushed past a probe size.
function dicomImage({ study = '1.2.840.1', series = '1.2.840.1.1', sop = '1.2.840.1.1.1', rows = 2, cols = 2,
  description = 'AX', pad = 0, pixels = true } = {}) {
  const replace = { x0020000d: study, x0020000e: series, x00080018: sop };
  const elements = imageElements({ rows, cols })
    .filter((el) => !(el.tag in replace) || replace[el.tag] !== null)
    .map((el) => (el.tag in replace ? { ...el, value: replace[el.tag] } : el));
  elements.push({ tag: 'x0008103e', vr: 'LO', value: description });
  elements.push({ tag: 'x00100010', vr: 'PN', value: 'Doe^Jane' });
  if (pad > 0) elements.push({ tag: 'x00291010', vr: 'OB', value: new Uint8Array(pad) });
  elements.sort((a, b) => a.tag.localeCompare(b.tag));
  return writeDicom({ elements, pixelSamples: pixels ? new Uint16Array(rows * cols) : undefined });
}

// A listing in the backend's packed form: header, roots, size, time, root and flag columns, then the
// paths as one block of UTF-8 texts each ended by a zero byte. `names` marks entries whose name is
// the whole path (as the backend marks a last component that is not UTF-8).
function packManifest(list, { wholePathNames = new Set(), roots = [], flags = () => 0 } = {}) {
  const encoder = new TextEncoder();
  roots = roots.slice();
  for (const e of list) if (!roots.includes(e.rootPath)) roots.push(e.rootPath);
  const rootBytes = roots.map((r) => encoder.encode(r));
  const pathBytes = list.map((e) => encoder.encode(e.path));
  let head = 16 + rootBytes.reduce((n, b) => n + 4 + b.length, 0);
  head = Math.ceil(head / 8) * 8;
  const pathsLength = pathBytes.reduce((n, b) => n + b.length + 1, 0);
  const n = list.length;
  const out = new Uint8Array(head + n * 21 + pathsLength);
  const view = new DataView(out.buffer);
  out.set(encoder.encode('QSM1'), 0);
  view.setUint32(4, n, true);
  view.setUint32(8, roots.length, true);
  view.setUint32(12, pathsLength, true);
  let at = 16;
  for (const b of rootBytes) {
    view.setUint32(at, b.length, true);
    out.set(b, at + 4);
    at += 4 + b.length;
  }
  at = head;
  list.forEach((e, i) => {
    view.setFloat64(at + i * 8, e.size, true);
    view.setFloat64(at + n * 8 + i * 8, e.modifiedMs === null ? NaN : e.modifiedMs, true);
    view.setUint32(at + n * 16 + i * 4, roots.indexOf(e.rootPath), true);
    out[at + n * 20 + i] = (wholePathNames.has(e.path) ? 1 : 0) | flags(e);
  });
  at += n * 21;
  for (const b of pathBytes) {
    out.set(b, at);
    at += b.length + 1;
  }
  return out.buffer;
}

// The backend's batch reply: u32 count, then per file u8 status, u32 probe length, u32 kept length
// and the kept bytes.
function batchReply(probes) {
  const size = probes.reduce((n, p) => n + 9 + p.kept.length, 4);
  const out = new Uint8Array(size);
  const view = new DataView(out.buffer);
  view.setUint32(0, probes.length, true);
  let at = 4;
  for (const p of probes) {
    view.setUint8(at, p.status);
    view.setUint32(at + 1, p.probeLength, true);
    view.setUint32(at + 5, p.kept.length, true);
    out.set(p.kept, at + 9);
    at += 9 + p.kept.length;
  }
  return out.buffer;
}

// The reply of "read_import_headers": the batch reply, then per file its place, listed size, shown
// path and, for a name that is not UTF-8, the bytes of its path.
function importHeadersReply(probes) {
  const head = new Uint8Array(batchReply(probes));
  const tails = probes.map((p) => {
    const shown = new TextEncoder().encode(p.path);
    const raw = p.pathBytes ? Buffer.from(p.pathBytes, 'hex') : new Uint8Array(0);
    const out = new Uint8Array(20 + shown.length + raw.length);
    const view = new DataView(out.buffer);
    view.setUint32(0, p.entry, true);
    view.setFloat64(4, p.size, true);
    view.setUint32(12, shown.length, true);
    out.set(shown, 16);
    view.setUint32(16 + shown.length, raw.length, true);
    out.set(raw, 20 + shown.length);
    return out;
  });
  const out = new Uint8Array(head.length + tails.reduce((n, t) => n + t.length, 0));
  out.set(head, 0);
  let at = head.length;
  for (const t of tails) {
    out.set(t, at);
    at += t.length;
  }
  return out.buffer;
}

// A batch copy sent as bytes, read as the backend reads it: "QCB1", the job, the cancel token and
// the index root, the count, then per file its place, destination and metadata text (u32 lengths,
// little-endian); as the JSON arguments {job, cancel, index, files: [[entry, destination, text]]},
// a text of length 0 left out. Anything else is refused, as the backend refuses it.
function unpackCopyBatch(body) {
  const bytes = new Uint8Array(body.buffer, body.byteOffset, body.byteLength);
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const malformed = () => {
    throw 'copy_into_library: the packed batch is malformed';
  };
  let at = 0;
  const u32 = () => {
    if (at + 4 > bytes.length) malformed();
    at += 4;
    return view.getUint32(at - 4, true);
  };
  const text = () => {
    const length = u32();
    if (at + length > bytes.length) malformed();
    at += length;
    return new TextDecoder('utf-8', { fatal: true }).decode(bytes.subarray(at - length, at));
  };
  if (new TextDecoder().decode(bytes.subarray(0, 4)) !== 'QCB1') malformed();
  at = 4;
  const job = text();
  const cancel = text();
  const index = text();
  const files = Array.from({ length: u32() }, () => {
    const entry = u32();
    const destination = text();
    const metaJson = text();
    return metaJson ? [entry, destination, metaJson] : [entry, destination];
  });
  if (at !== bytes.length) malformed();
  return { job, cancel, ...(index ? { index } : {}), files };
}

// Where the backend would cut a probe: the start of the data set's Pixel Data value, when the
// page's parser reaches it.
function pixelDataCut(bytes) {
  try {
    const element = globalThis.dicomParser.parseDicom(bytes, { untilTag: 'x7fe00010' }).elements.x7fe00010;
    return element ? element.dataOffset : null;
  } catch (_error) {
    return null;
  }
}

// `backendCopy`: the runtime offers the backend's copy into the managed library (`'batch'`: of
// many files in one call too). `batchHeaders`:
// it offers the batch header read ("read_scan_headers"); `cuts` then replaces the cut of a path
// (a number of bytes, or null for no cut) to stand for a backend that got it wrong.
// `importJobs`: it keeps an import's listing ("start_library_import") and takes header reads and
// batch copies by each file's place in it.
// `indexRows`: where the rows that import copies write go (the data layer's rows, for one).
function createDesktop({ appData = '/data', cap = 12000, backendCopy = false, batchHeaders = false, importJobs = false, indexRows = new Map() } = {}) {
  const cuts = new Map();
  const files = new Map();
  const dirs = new Set(['/']);
  const symlinks = new Set();
  const calls = [];
  const fail = {};
  const holds = new Map();
  const gates = new Map();
  // `listedRoot`: the root the packed listing names for every file, in place of the root asked
  // for (the backend names a root reached through a link by its canonical form).
  const manifest = { mode: 'refuse', list: null, listedRoot: null };
  // Tokens of imports whose batch copies were cancelled; `afterCopy(destination)` runs after each
  // file a copy places, where a test may abort.
  const cancelled = new Set();
  const hooks = { afterCopy: null };
  // Files put with `putByBytes` are keyed by their path's bytes read as Latin-1, a name that is
  // not UTF-8: the listing shows it with replacement characters and gives its bytes beside it, as
  // the backend does, and a call names it by those bytes.
  const byteKeys = new Set();
  const bytesOf = (key) => Buffer.from(key, 'latin1');
  const keyOf = (ref) => {
    if (typeof ref === 'string') return ref;
    if (ref && typeof ref.pathBytes === 'string') return Buffer.from(ref.pathBytes, 'hex').toString('latin1');
    throw new Error('invalid args `path`: expected a path text or {pathBytes}');
  };
  const sameBytes = (a, b) => a.length === b.length && a.every((v, i) => v === b[i]);
  let clock = 1700000000000;

  const parentOf = (p) => {
    const cut = p.lastIndexOf('/');
    return cut > 0 ? p.slice(0, cut) : '/';
  };
  const addDirs = (p) => {
    for (let d = parentOf(p); ; d = parentOf(d)) {
      dirs.add(d);
      if (d === '/') break;
    }
  };
  const put = (p, bytes, mtime) => {
    clock += 1000;
    files.set(p, { bytes: bytes instanceof Uint8Array ? bytes : new Uint8Array(bytes), mtime: mtime === undefined ? clock : mtime });
    addDirs(p);
  };
  const check = (op, ...args) => {
    if (fail[op] && fail[op](...args)) throw new Error(`${op} failed: ${args[0]}`);
  };
  const under = (p, root) => p === root || p.startsWith(root.endsWith('/') ? root : `${root}/`);
  const listFiles = (roots, maxDepth) => {
    const out = [];
    for (const root of roots) {
      for (const [p, file] of files) {
        if (!under(p, root)) continue;
        const depth = p === root ? 0 : p.slice(root.length + 1).split('/').length - 1;
        if (depth > maxDepth) continue;
        const entry = { path: p, name: path.posix.basename(p), rootPath: root, size: file.bytes.length, modifiedMs: file.mtime };
        if (byteKeys.has(p)) {
          entry.path = bytesOf(p).toString('utf8');
          entry.name = entry.path;
          entry.pathBytes = bytesOf(p).toString('hex');
        }
        out.push(entry);
      }
    }
    return out.sort((a, b) => (a.path < b.path ? -1 : a.path > b.path ? 1 : 0));
  };

  // The backend's comparison of the listing with the scan index (`scanIndex.rows`: the data
  // layer's rows by path), by the same rules: unchanged where the row has the file's size and time
  // (an image row only with its metadata text), DICOMDIR files and `reread` read again.
  const scanIndex = { rows: null };
  const changesReply = (list, roots, reread = []) => {
    const listedRoots = [...new Set(list.map((e) => e.rootPath))];
    const indexRoots = [...new Set([...roots, ...listedRoots])];
    const rows = new Map([...scanIndex.rows.values()].filter((r) => indexRoots.includes(r.root_path) && r.scanner_version === 1)
      .map((r) => [r.path, r]));
    const number = (v) => (typeof v === 'number' && Number.isFinite(v) ? v : null);
    const toRead = [];
    const hadRow = new Set();
    let images = 0;
    let others = 0;
    for (const e of list) {
      const row = rows.get(e.path);
      rows.delete(e.path);
      const unchanged = row && number(row.size) === e.size && number(row.modified_ms) === e.modifiedMs
        && e.name.toLowerCase() !== 'dicomdir' && !reread.includes(e.path) && (!row.renderable || Boolean(row.meta_json));
      if (unchanged) {
        if (row.renderable) images += 1;
        else others += 1;
        continue;
      }
      if (row) hadRow.add(e.path);
      toRead.push(e);
    }
    const encoder = new TextEncoder();
    const listing = new Uint8Array(packManifest(toRead, { roots: listedRoots, flags: (e) => (hadRow.has(e.path) ? 2 : 0) }));
    const gone = [...rows.keys()].sort((a, b) => Buffer.compare(Buffer.from(a), Buffer.from(b)));
    const goneBytes = gone.map((g) => encoder.encode(g));
    const goneLength = goneBytes.reduce((n, b) => n + b.length + 1, 0);
    const out = new Uint8Array(32 + listing.length + goneLength);
    const view = new DataView(out.buffer);
    out.set(encoder.encode('QSD1'), 0);
    [list.length, images, others, gone.length, goneLength, listing.length].forEach((v, i) => view.setUint32(4 + 4 * i, v, true));
    out.set(listing, 32);
    let at = 32 + listing.length;
    for (const b of goneBytes) {
      out.set(b, at);
      at += b.length + 1;
    }
    return out.buffer;
  };

  // The backend's packed page of the scan index (`scanIndex.rows`), in the order of the path key.
  const indexPage = (roots, afterPath, limit) => {
    const bytes = (text) => Buffer.from(text, 'utf8');
    const page = [...scanIndex.rows.values()].filter((r) => roots.includes(r.root_path) && r.scanner_version === 1
      && Buffer.compare(bytes(r.path), bytes(afterPath)) > 0)
      .sort((a, b) => Buffer.compare(bytes(a.path), bytes(b.path))).slice(0, Math.min(5000, Math.max(1, limit)));
    const images = page.filter((r) => r.renderable && typeof r.meta_json === 'string' && r.meta_json);
    const last = bytes(page.length ? page[page.length - 1].path : '');
    const paths = Buffer.concat(images.map((r) => Buffer.concat([bytes(r.path), Buffer.from([0])])));
    const metas = bytes(`[${images.map((r) => r.meta_json).join(',')}]`);
    const out = new Uint8Array(32 + images.length * 8 + last.length + paths.length + metas.length);
    const view = new DataView(out.buffer);
    out.set(bytes('QSI1'), 0);
    [page.length, images.length, last.length, paths.length, metas.length].forEach((v, i) => view.setUint32(4 + 4 * i, v, true));
    images.forEach((r, i) => view.setFloat64(32 + 8 * i, typeof r.size === 'number' ? r.size : NaN, true));
    let at = 32 + images.length * 8;
    for (const part of [last, paths, metas]) {
      out.set(part, at);
      at += part.length;
    }
    return out.buffer;
  };


  // The listings kept for imports, by job.
  const listings = new Map();
  const probeOf = (p, maxBytes) => {
    const file = files.get(p);
    if (!file || (fail.read_scan_header && fail.read_scan_header(p))) return { status: 1, probeLength: 0, kept: new Uint8Array(0) };
    const probe = file.bytes.slice(0, Math.min(maxBytes, 262144));
    const cut = cuts.has(p) ? cuts.get(p) : pixelDataCut(probe);
    return { status: 0, probeLength: probe.length, kept: cut === null ? probe : probe.slice(0, cut) };
  };
  const listingOf = (job) => {
    const listing = listings.get(job);
    if (!listing) throw `read_import_headers: no import is listed as ${job}`;
    return listing;
  };
  const invoke = async (command, rawArgs = {}, options = {}) => {
    // A body of JSON bytes, as the bridge sends it with its JSON content type.
    const asJson = options && options.headers && options.headers['Content-Type'] === 'application/json';
    const bytes = !asJson && ArrayBuffer.isView(rawArgs) && command === 'copy_into_library';
    const args = asJson && rawArgs instanceof Uint8Array ? JSON.parse(new TextDecoder().decode(rawArgs))
      : bytes ? unpackCopyBatch(rawArgs) : rawArgs;
    calls.push({ command, args });
    const hold = holds.get(`${command}:${args.path || args.destination}`);
    if (hold) await hold.promise;
    const gate = gates.get(command);
    if (gate) await gate.promise;
    switch (command) {
      case 'read_scan_header': {
        check('read_scan_header', keyOf(args.path));
        const file = files.get(keyOf(args.path));
        if (!file) throw { stage: 'scan-header', message: `Path is outside the allowed folders: ${path.posix.basename(args.path)}` };
        return file.bytes.slice(0, args.maxBytes).buffer;
      }
      case 'read_scan_manifest':
        if (args.changes && scanIndex.rows) return changesReply(listFiles(args.roots, args.maxDepth), args.roots, args.changes.reread);
        if (manifest.mode === 'refuse') throw 'Folder is not covered by a granted scope';
        if (manifest.mode === 'list') return manifest.list;
        if (manifest.mode === 'empty') return [];
        if (manifest.mode === 'junk') return { nope: true };
        if (manifest.mode === 'packed-junk') return new Uint8Array([81, 83, 77, 49, 1, 0, 0, 0]).buffer;
        if (manifest.mode === 'packed' && args.packed) {
          const list = listFiles(args.roots, args.maxDepth);
          return packManifest(manifest.listedRoot ? list.map((e) => ({ ...e, rootPath: manifest.listedRoot })) : list, manifest);
        }
        return listFiles(args.roots, args.maxDepth);
      case 'read_scan_index_page': {
        if (!scanIndex.rows) throw new Error(`unknown command ${command}`);
        return indexPage(args.roots, args.afterPath, args.limit);
      }
      case 'read_import_manifest': {
        check('read_import_manifest', (args.roots || []).join(','));
        const list = listFiles(args.roots, args.maxDepth);
        if (list.length > cap) return { status: 'too-large', cap };
        return list;
      }
      case 'read_scan_headers': {
        if (!batchHeaders) throw new Error(`unknown command ${command}`);
        check('read_scan_headers', args.paths.map(keyOf).join(','));
        return batchReply(args.paths.map(keyOf).map((p) => probeOf(p, args.maxBytes)));
      }
      case 'start_library_import': {
        if (!importJobs) throw new Error(`unknown command ${command}`);
        check('read_import_manifest', (args.roots || []).join(','));
        const list = listFiles(args.roots, args.maxDepth);
        if (list.length > cap) return { status: 'too-large', cap };
        listings.set(args.job, list);
        return { files: list.length };
      }
      case 'read_import_headers': {
        const listing = listingOf(args.job);
        const places = args.entries || Array.from({ length: Math.max(0, Math.min(args.count, listing.length - args.start)) }, (_, i) => args.start + i);
        const picked = places.map((i) => {
          if (i >= listing.length) throw `read_import_headers: no file ${i} in a listing of ${listing.length}`;
          return listing[i];
        });
        check('read_scan_headers', picked.map((e) => keyOf(e.pathBytes ? { pathBytes: e.pathBytes } : e.path)).join(','));
        return importHeadersReply(picked.map((e, k) => ({
          ...probeOf(keyOf(e.pathBytes ? { pathBytes: e.pathBytes } : e.path), args.maxBytes), entry: places[k], size: e.size, path: e.path, pathBytes: e.pathBytes || '',
        })));
      }
      case 'end_library_import':
        if (!importJobs) throw new Error(`unknown command ${command}`);
        listings.delete(args.job);
        return null;
      case 'copy_into_library': {
        if (!backendCopy) throw new Error(`unknown command ${command}`);
        const copyOne = (one) => {
          const source = keyOf(one.source);
          check('copy_into_library', source);
          const library = `${appData}/library/`;
          if (!one.destination.startsWith(library) || one.destination.split('/').includes('..')) {
            throw `import-copy: destination is outside the managed library: ${path.posix.basename(one.destination)}`;
          }
          const file = files.get(source);
          if (!file) throw `import-copy: path is outside allowed scope: ${path.posix.basename(source)}`;
          const there = files.get(one.destination);
          if (there) {
            return { copied: false, size: there.bytes.length, modifiedMs: there.mtime, identical: sameBytes(there.bytes, file.bytes) };
          }
          put(one.destination, file.bytes.slice());
          const made = files.get(one.destination);
          if (hooks.afterCopy) hooks.afterCopy(one.destination);
          return { copied: true, size: made.bytes.length, modifiedMs: made.mtime };
        };
        if (!args.files) return copyOne(args);
        const copyOrError = (one) => {
          // Each file asks, before it starts, whether its import was cancelled meanwhile.
          if (args.cancel && cancelled.has(args.cancel)) return { error: 'import-copy: not copied: the import was aborted' };
          try {
            return copyOne(one);
          } catch (error) {
            return { error: String(error && error.message ? error.message : error) };
          }
        };
        // Sources named by their place in the import's listing.
        const requests = args.job === undefined ? args.files : args.files.map(([entry, destination, metaJson]) => {
          const e = listingOf(args.job)[entry];
          if (!e) throw `invalid args \`files\` for command \`copy_into_library\`: invalid value: no file ${entry} in the job's listing`;
          return { source: e.pathBytes ? { pathBytes: e.pathBytes } : e.path, destination, metaJson };
        });
        if (args.job !== undefined && args.index) {
          // The rows of the files placed (copied, or there with the same bytes) that came with
          // their metadata text, written together or not at all.
          const answers = requests.map(copyOrError);
          const placed = answers.map((a, i) => (!a.error && (a.copied || a.identical) && requests[i].metaJson ? i : -1)).filter((i) => i >= 0);
          const failure = fail.index ? fail.index(placed.map((i) => requests[i].destination)) : null;
          for (const i of placed) {
            if (failure) {
              answers[i].indexed = false;
              answers[i].indexError = failure;
              continue;
            }
            answers[i].indexed = true;
            const a = answers[i];
            indexRows.set(requests[i].destination, { path: requests[i].destination, root_path: args.index, size: a.size, modified_ms: a.modifiedMs, scanner_version: 1, renderable: 1, meta_json: requests[i].metaJson });
          }
          return answers;
        }
        // A batch answers each file in order; a file's failure is its own entry.
        if (backendCopy !== 'batch') throw new Error('invalid args `source` for command `copy_into_library`: missing required key source');
        return requests.map(copyOrError);
      }
      case 'cancel_library_copy':
        if (!backendCopy) throw new Error(`unknown command ${command}`);
        cancelled.add(args.cancel);
        return null;
      default:
        throw new Error(`unknown command ${command}`);
    }
  };

  const runtime = {
    core: { invoke },
    dialog: { open: async () => null },
    fs: {
      async readFile(p) {
        calls.push({ command: 'fs.readFile', args: { path: p } });
        const hold = holds.get(`fs.readFile:${p}`);
        if (hold) await hold.promise;
        check('readFile', p);
        const file = files.get(p);
        if (!file) throw new Error(`No such file: ${p}`);
        return file.bytes.slice();
      },
      async readDir(p) {
        calls.push({ command: 'fs.readDir', args: { path: p } });
        check('readDir', p);
        if (!dirs.has(p)) throw new Error(`Not a folder: ${p}`);
        const names = new Map();
        const prefix = p === '/' ? '/' : `${p}/`;
        for (const f of files.keys()) if (f.startsWith(prefix)) names.set(f.slice(prefix.length).split('/')[0], false);
        for (const d of dirs) if (d.startsWith(prefix) && d !== p) names.set(d.slice(prefix.length).split('/')[0], true);
        for (const s of symlinks) if (parentOf(s) === p) names.set(path.posix.basename(s), 'link');
        return [...names].map(([name, kind]) => ({
          name, isDirectory: kind === true, isFile: kind === false, isSymlink: kind === 'link',
        }));
      },
      async stat(p) {
        calls.push({ command: 'fs.stat', args: { path: p } });
        check('stat', p);
        const file = files.get(p);
        if (file) return { isFile: true, isDirectory: false, size: file.bytes.length, mtime: new Date(file.mtime) };
        if (dirs.has(p)) return { isFile: false, isDirectory: true, size: 0, mtime: null };
        throw new Error(`No such path: ${p}`);
      },
      async exists(p) {
        check('exists', p);
        return files.has(p) || dirs.has(p);
      },
      async mkdir(p, options = {}) {
        calls.push({ command: 'fs.mkdir', args: { path: p, options } });
        check('mkdir', p);
        if (!options.recursive && !dirs.has(parentOf(p))) throw new Error(`No parent for ${p}`);
        dirs.add(p);
        addDirs(p);
      },
      async writeFile(p, data, options = {}) {
        calls.push({ command: 'fs.writeFile', args: { path: p, options } });
        const hold = holds.get(`fs.writeFile:${p}`);
        if (hold) await hold.promise;
        check('writeFile', p);
        if (!dirs.has(parentOf(p))) throw new Error(`No such folder: ${parentOf(p)}`);
        if (options.createNew && files.has(p)) throw new Error(`failed to open file ${p}: File exists (os error 17)`);
        const bytes = typeof data === 'string' ? new TextEncoder().encode(data) : Uint8Array.from(data);
        put(p, bytes);
      },
    },
    path: {
      appDataDir: async () => appData,
      join: async (...parts) => parts.join('/').replace(/\/+/g, '/'),
      normalize: async (p) => (p.length > 1 ? p.replace(/\/+$/, '') : p),
    },
  };

  return {
    runtime,
    files,
    cuts,
    dirs,
    symlinks,
    calls,
    fail,
    manifest,
    scanIndex,
    cancelled,
    hooks,
    indexRows,
    put,
    putByBytes(key, bytes) {
      byteKeys.add(key);
      put(key, bytes);
    },
    hold(key) {
      const d = deferred();
      holds.set(key, d);
      return d;
    },
    // Every call of a command waits until the gate opens.
    gate(command) {
      const d = deferred();
      gates.set(command, d);
      return d;
    },
    openGate(command) {
      const d = gates.get(command);
      gates.delete(command);
      if (d) d.resolve();
    },
    release(key) {
      const d = holds.get(key);
      holds.delete(key);
      if (d) d.resolve();
    },
    count: (command, pred = () => true) => calls.filter((c) => c.command === command && pred(c.args)).length,
    reset() {
      calls.length = 0;
    },
    text: (p) => new TextDecoder().decode(files.get(p).bytes),
  };
}

// The data layer's scan index, configuration and import jobs, in memory, with the data layer's
// row forms. `failSave(fn)` decides per save call whether it rejects (and with what).
function createNotes() {
  const rows = new Map();
  const jobs = new Map();
  const saves = [];
  const prunes = [];
  let config = null;
  const hooks = { save: null, load: null, page: null, saveConfig: null, loadConfig: null, saveJob: null };
  let writeClock = 0;
  const api = {
    async loadDesktopScanCache(roots, version = 1) {
      if (hooks.load) hooks.load(roots);
      return [...rows.values()].filter((r) => roots.includes(r.root_path) && r.scanner_version === version)
        .map(({ path: p, size, modified_ms, renderable, meta_json }) => ({ path: p, size, modified_ms, renderable, meta_json }));
    },
    // Pages in the order of the path key as SQLite keeps it: the bytes of the UTF-8 text.
    // `withMeta` false: the rows without their metadata text, as the data layer's query then selects.
    async loadDesktopScanCachePage(roots, { scannerVersion = 1, afterPath = '', limit = 1000, withMeta = true } = {}) {
      if (hooks.load && !afterPath) hooks.load(roots);
      if (hooks.page) await hooks.page(afterPath);
      const bytes = (text) => Buffer.from(text, 'utf8');
      const page = [...rows.values()].filter((r) => roots.includes(r.root_path) && r.scanner_version === scannerVersion
        && Buffer.compare(bytes(r.path), bytes(afterPath)) > 0)
        .sort((a, b) => Buffer.compare(bytes(a.path), bytes(b.path))).slice(0, limit);
      if (withMeta) return page;
      return page.map(({ meta_json: _left, ...lean }) => lean);
    },
    async saveDesktopScanCacheEntries(entries, version = 1) {
      saves.push(entries.length);
      if (hooks.save) await hooks.save(entries, saves.length);
      // Write times only move forward, so a prune by cut-off sees every row of a later scan as new.
      writeClock = Math.max(writeClock + 1, Date.now());
      for (const e of entries) {
        rows.set(e.path, {
          path: e.path, root_path: e.rootPath, size: e.size, modified_ms: e.modifiedMs, scanner_version: version,
          renderable: e.renderable ? 1 : 0, meta_json: e.metaJson, updated_at: writeClock,
        });
      }
      return entries.length;
    },
    async pruneDesktopScanCacheEntries(roots, { scannerVersion, beforeUpdatedAt, paths }) {
      prunes.push(paths ? { roots, scannerVersion, paths } : { roots, scannerVersion, beforeUpdatedAt });
      let n = 0;
      for (const [p, r] of rows) {
        if (!roots.includes(r.root_path) || r.scanner_version !== scannerVersion) continue;
        if (paths ? paths.includes(p) : r.updated_at < beforeUpdatedAt) {
          rows.delete(p);
          n += 1;
        }
      }
      return n;
    },
    async loadDesktopLibraryConfig() {
      if (hooks.loadConfig) hooks.loadConfig();
      return globalThis._NotesDesktop.normalizeDesktopLibraryConfig(config || {});
    },
    async saveDesktopLibraryConfig(value) {
      if (hooks.saveConfig) hooks.saveConfig(value);
      config = globalThis._NotesDesktop.normalizeDesktopLibraryConfig(value);
      return config;
    },
    async saveImportJob(job) {
      if (hooks.saveJob) await hooks.saveJob(job);
      jobs.set(job.id, { completed_at: null, imported_count: 0, skipped_count: 0, error_count: 0, ...job });
    },
    async updateImportJob(id, changes) {
      const job = jobs.get(id);
      if (job) Object.assign(job, changes);
    },
  };
  return {
    api, rows, jobs, saves, prunes, hooks,
    get config() { return config; },
    set config(value) { config = value; },
  };
}

// Loads the page scripts once per test process with the given desktop and data layer.
function loadScanPage({ desktop = createDesktop(), notes = createNotes(), location = { search: '' } } = {}) {
  const warnings = [];
  console.warn = (...parts) => warnings.push(parts.map((p) => (typeof p === 'string' ? p : String(p && p.message ? p.message : p))).join(' '));
  const localStorage = new MemoryStorage();
  const app = loadPageScripts(SCRIPTS, {
    __RUNTIME__: desktop.runtime,
    localStorage,
    location,
    navigator: { userAgent: 'Mozilla/5.0 (X11; Linux x86_64)' },
  });
  globalThis.NotesAPI = notes.api;
  return { app, desktop, notes, warnings, localStorage };
}

module.exports = { createDesktop, unpackCopyBatch, createNotes, loadScanPage, dicomImage, tick, sleep, deferred, endHeaderWorkers, MemoryStorage, LIBRARY_LAYER_SCRIPTS };
