// The backend's listing of the roots (read_scan_manifest): read whole, or, on a rescan of a study
// map that holds the index, as what differs from the index; and decoded into the listing the
// walker goes through.

function manifestFileEntry(item, firstRoot) {
  const path = item && typeof item.path === 'string' ? item.path : '';
  if (!path) return null;
  const name = item && typeof item.name === 'string' && item.name ? item.name : baseName(path);
  let rootPath = item && typeof item.rootPath === 'string' ? item.rootPath
    : (item && typeof item.root_path === 'string' ? item.root_path : '');
  if (!rootPath) rootPath = firstRoot;
  const modified = item && item.modifiedMs !== undefined && item.modifiedMs !== null ? item.modifiedMs : item && item.modified_ms;
  return { name, source: { kind: 'path', path }, rootPath, size: finiteOrNull(item.size), modifiedMs: finiteOrNull(modified) };
}

const PACKED_MANIFEST_MAGIC = 'QSM1';
// Paths decoded per part of the packed listing: one part is one task of the page.
const PACKED_MANIFEST_PART_BYTES = 1 << 18;
const DICOMDIR_PATH = /(^|[\\/])dicomdir$/i;

// The listing as the scan reads it: `count` files, each file's name (for the DICOMDIR order) and
// its `DesktopScanFileEntry`, and the roots the files were found under. A JSON list is read
// leniently, entry by entry; the packed reply (sizes, times and roots as columns, the paths as one
// UTF-8 block) is decoded a part at a time, giving the page its turn between parts, because a
// large library's listing as one JSON text could only be decoded whole, in one long task.
function jsonManifest(list, firstRoot) {
  return {
    count: list.length,
    isDicomDir(i) {
      const item = list[i];
      const name = item && typeof item.name === 'string' && item.name ? item.name : baseName(item && item.path);
      return isDicomDirName(name);
    },
    pathAt(i) {
      const item = list[i];
      return item && typeof item.path === 'string' ? item.path : '';
    },
    entry(i) {
      const entry = manifestFileEntry(list[i], firstRoot);
      list[i] = undefined;
      return entry;
    },
    roots() {
      const found = [];
      const known = new Set();
      for (const item of list) {
        const root = item && (typeof item.rootPath === 'string' ? item.rootPath : (typeof item.root_path === 'string' ? item.root_path : ''));
        if (root && !known.has(root)) {
          known.add(root);
          found.push(root);
        }
      }
      return found;
    },
  };
}

// The head of a packed listing: its file count, path bytes and root texts, and where its columns
// start; null when the bytes are no listing or too short for their head.
function packedManifestHead(bytes) {
  if (bytes.length < 16 || String.fromCharCode(bytes[0], bytes[1], bytes[2], bytes[3]) !== PACKED_MANIFEST_MAGIC) return null;
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const rootCount = view.getUint32(8, true);
  const decoder = new TextDecoder('utf-8');
  const roots = [];
  let at = 16;
  for (let i = 0; i < rootCount; i += 1) {
    if (at + 4 > bytes.length) return null;
    const length = view.getUint32(at, true);
    if (at + 4 + length > bytes.length) return null;
    roots.push(decoder.decode(bytes.subarray(at + 4, at + 4 + length)));
    at += 4 + length;
  }
  return { count: view.getUint32(4, true), pathBytes: view.getUint32(12, true), roots, columnsAt: Math.ceil(at / 8) * 8 };
}

// How many files a packed listing holds, read from its head, when its roots are all roots of the
// page (whose index was read); 0 otherwise, or when the bytes are no listing (the decode then
// refuses them).
function packedCountUnderOwnRoots(bytes, ownRoots) {
  const head = packedManifestHead(bytes);
  return head && head.roots.every((root) => ownRoots.includes(root)) ? head.count : 0;
}

async function packedManifest(bytes, firstRoot, giveTurn) {
  if (bytes.byteOffset % 8 !== 0) bytes = bytes.slice();
  const head = packedManifestHead(bytes);
  if (!head) throw new Error('read_scan_manifest returned an unexpected result');
  const { count, pathBytes, roots: rootTexts } = head;
  const decoder = new TextDecoder('utf-8');
  const at = head.columnsAt;
  const pathsAt = at + count * 21;
  if (pathsAt + pathBytes !== bytes.length) throw new Error('read_scan_manifest returned an unexpected result');
  const sizes = new Float64Array(bytes.buffer, bytes.byteOffset + at, count);
  const times = new Float64Array(bytes.buffer, bytes.byteOffset + at + count * 8, count);
  const rootIndex = new Uint32Array(bytes.buffer, bytes.byteOffset + at + count * 16, count);
  const flags = bytes.subarray(at + count * 20, at + count * 21);
  const paths = new Array(count);
  let next = 0;
  let cursor = pathsAt;
  const end = pathsAt + pathBytes;
  while (cursor < end && next < count) {
    let cut = Math.min(end, cursor + PACKED_MANIFEST_PART_BYTES);
    if (cut < end) {
      const zero = bytes.indexOf(0, cut - 1);
      if (zero < 0 || zero >= end) throw new Error('read_scan_manifest returned an unexpected result');
      cut = zero + 1;
    }
    const part = decoder.decode(bytes.subarray(cursor, cut - 1)).split('\0');
    for (const path of part) paths[next++] = path;
    cursor = cut;
    await giveTurn();
  }
  if (next !== count) throw new Error('read_scan_manifest returned an unexpected result');
  return {
    count,
    isDicomDir: (i) => DICOMDIR_PATH.test(paths[i]) && !(flags[i] & 1),
    pathAt: (i) => paths[i] || '',
    entry(i) {
      const path = paths[i];
      paths[i] = undefined;
      if (!path) return null;
      const cut = path.lastIndexOf('/');
      const name = flags[i] & 1 ? path : path.slice(cut + 1);
      const size = sizes[i];
      const time = times[i];
      return {
        name,
        source: { kind: 'path', path },
        rootPath: rootTexts[rootIndex[i]] || firstRoot,
        size: Number.isFinite(size) ? size : null,
        modifiedMs: Number.isFinite(time) ? time : null,
      };
    },
    roots() {
      const used = new Set(rootIndex);
      return rootTexts.filter((root, i) => root && used.has(i));
    },
  };
}

// A rescan of a study map that holds exactly the index's images (app.scanChanges) asks the
// backend for what differs from the index and keeps the map's slices of every unchanged file:
// no index row and no listed file that is unchanged reaches the page.
async function compareWithIndex(run) {
  const { rt, heldIndex } = run;
  if (!heldIndex || !rt.core || typeof rt.core.invoke !== 'function') return;
  await timed(run, ['readDirMs'], async () => {
    try {
      const reply = await rt.core.invoke('read_scan_manifest', {
        roots: run.roots, maxDepth: run.maxDepth, packed: true, changes: { reread: heldIndex.reread },
      });
      const bytes = app.utils.normalizeBinaryResponse(reply);
      if (!bytes) throw new Error('read_scan_manifest returned an unexpected result');
      const found = run.scanChanges.decodeReply(bytes);
      // An empty listing is walked through the bridge, as it is without the index.
      if (found.listed > 0) run.changes = found;
    } catch (error) {
      warn('Desktop scan index comparison unavailable; comparing the listing with the whole index:', error);
    }
  });
}

// The listing the scan goes through, or none (run.manifest null): the folders are then walked.
async function readListing(run) {
  const { rt } = run;
  if (run.changes) {
    run.manifest = await packedManifest(run.changes.listing, run.firstRoot, run.giveTurn);
    return;
  }
  await timed(run, ['readDirMs'], async () => {
    try {
      if (!rt.core || typeof rt.core.invoke !== 'function') throw new Error('read_scan_manifest is unavailable');
      const reply = await rt.core.invoke('read_scan_manifest', { roots: run.roots, maxDepth: run.maxDepth, packed: true });
      if (Array.isArray(reply)) {
        run.manifest = reply.length > 0 ? jsonManifest(reply, run.firstRoot) : null;
      } else {
        const bytes = app.utils.normalizeBinaryResponse(reply);
        if (!bytes) throw new Error('read_scan_manifest returned an unexpected result');
        // The header worker takes tens of milliseconds to load: a first scan of many files starts
        // it on the listing's count, before the paths are decoded.
        if (indexKnownEmpty(run) && packedCountUnderOwnRoots(bytes, run.roots) > run.batches.WORKERS_AFTER_FILES) {
          startParseWorkers(run);
        }
        const packed = await packedManifest(bytes, run.firstRoot, run.giveTurn);
        run.manifest = packed.count > 0 ? packed : null;
      }
    } catch (error) {
      warn('Desktop scan manifest unavailable, falling back to fs.readDir walk:', error);
      run.manifest = null;
    }
  });
}
