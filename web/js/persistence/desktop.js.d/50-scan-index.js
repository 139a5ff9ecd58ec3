// ---- scan index ---------------------------------------------------------------------------

const DEFAULT_SCANNER_VERSION = 1;
// Rows per insert statement (2048 bound values). A statement is written as bytes (the statement
// packer), which costs the page little per row, so large statements mean few calls without a long
// task.
const SCAN_ROWS_PER_STATEMENT = 256;
// Insert statements per call: they run in one transaction of the plugin, so the disk sees one
// commit for them; four hold a batch of the library layer's 1000 rows.
const SCAN_STATEMENTS_PER_CALL = 4;
// How long the page may write rows into a call's bytes before it gives the event loop a turn (a
// statement of 256 rows takes about a millisecond). The web view runs two or three posted turns
// before it serves its timers and the input that comes with them, so turns of 4 ms of work held
// those back 12 ms and more.
const SCAN_WRITE_BUDGET_MS = 2;
// Paths per prune statement: well under SQLite's limit of bound values.
const SCAN_PRUNE_PATHS_PER_STATEMENT = 500;
const SCAN_PAGE_DEFAULT = 1000;
const SCAN_PAGE_MAX = 5000;

// Rows of a save that replaces roots are first written under this root-path prefix, then moved
// over in one transaction. No library path starts with a control character.
const SCAN_STAGE_PREFIX = '\u0001scan-stage:';

const SCAN_COLUMNS = 'path, root_path, size, modified_ms, scanner_version, renderable, meta_json, updated_at';
const SCAN_UPSERT_TAIL = ' ON CONFLICT(path) DO UPDATE SET root_path = excluded.root_path, size = excluded.size, '
  + 'modified_ms = excluded.modified_ms, scanner_version = excluded.scanner_version, '
  + 'renderable = excluded.renderable, meta_json = excluded.meta_json, updated_at = excluded.updated_at';

function scannerVersionOf(value) {
  return value === undefined || value === null ? DEFAULT_SCANNER_VERSION : value;
}

async function loadDesktopScanCache(roots, scannerVersion = DEFAULT_SCANNER_VERSION) {
  const list = normalizeRoots(roots);
  if (list.length === 0) return [];
  const db = await readyDb();
  return db.select(
    `SELECT path, size, modified_ms, renderable, meta_json FROM desktop_scan_cache WHERE root_path IN (${placeholders(list.length)}) AND scanner_version = ?`,
    [...list, scannerVersionOf(scannerVersion)],
  );
}

// "+root_path" keeps SQLite off the root index: with it, every page collected all the roots'
// rows and sorted them to take one page (a 100,000-row index sorted 50 times per load); on the
// path key each page starts where the last one ended and reads only its own rows. A page without
// the metadata (`withMeta` false) is what a rescan needs when the metadata are already in the
// page: a row's path, size, time and renderable flag, so that the text of every row's metadata
// (about 1 KB each) and its root are neither sent nor decoded.
function scanCachePageQuery(rootCount, withMeta = true) {
  const columns = withMeta ? 'path, root_path, size, modified_ms, scanner_version, renderable, meta_json' : 'path, size, modified_ms, renderable';
  return `SELECT ${columns} FROM desktop_scan_cache `
    + `WHERE +root_path IN (${placeholders(rootCount)}) AND scanner_version = ? AND path > ? ORDER BY path ASC LIMIT ?`;
}

async function loadDesktopScanCachePage(roots, options = {}) {
  const list = normalizeRoots(roots);
  if (list.length === 0) return [];
  const settings = isPlainObject(options) ? options : {};
  const limit = Math.min(SCAN_PAGE_MAX, Math.max(1, parseInteger(settings.limit, SCAN_PAGE_DEFAULT)));
  const afterPath = settings.afterPath === undefined || settings.afterPath === null ? '' : String(settings.afterPath);
  const db = await readyDb();
  return db.select(
    scanCachePageQuery(list.length, settings.withMeta !== false),
    [...list, scannerVersionOf(settings.scannerVersion), afterPath, limit],
  );
}

// The insert of `rows` rows; with a staging prefix bound once as ?1 and joined to each path by
// SQLite, not by the page. After ?1 each plain ? takes the next number, so the row values bind in
// order from ?2. The texts of full statements are made once.
const scanQueries = new Map();
function scanInsertQuery(rows, staged) {
  const key = staged ? -rows : rows;
  const known = scanQueries.get(key);
  if (known) return known;
  const row = staged ? '(?1 || ?, ?1 || ?, ?, ?, ?, ?, ?, ?)' : '(?, ?, ?, ?, ?, ?, ?, ?)';
  const query = `INSERT INTO desktop_scan_cache (${SCAN_COLUMNS}) VALUES ${new Array(rows).fill(row).join(', ')}${SCAN_UPSERT_TAIL}`;
  if (rows === SCAN_ROWS_PER_STATEMENT) scanQueries.set(key, query);
  return query;
}

// One statement's values in binding order, each handed to `put`; false as soon as `put` refuses
// one (a value with no packed form).
function putScanValues(chunk, scannerVersion, pathPrefix, put) {
  if (pathPrefix !== '' && !put(pathPrefix)) return false;
  for (const entry of chunk) {
    if (!put(entry.path) || !put(entry.rootPath) || !put(parseInteger(entry.size, 0))
      || !put(entry.modifiedMs === undefined ? null : entry.modifiedMs) || !put(scannerVersion)
      || !put(entry.renderable ? 1 : 0) || !put(typeof entry.metaJson === 'string' ? entry.metaJson : null)
      || !put(Date.now())) return false;
  }
  return true;
}

// One statement's values, written straight into one array (the road for JSON).
function scanInsertStatement(chunk, scannerVersion, pathPrefix = '') {
  const values = new Array(chunk.length * 8 + (pathPrefix !== '' ? 1 : 0));
  let at = 0;
  putScanValues(chunk, scannerVersion, pathPrefix, (value) => {
    values[at++] = value;
    return true;
  });
  return { query: scanInsertQuery(chunk.length, pathPrefix !== ''), values };
}

// The same values written as bytes, with no array or text made per row: false when one has no
// packed form (the batch then goes as JSON).
function writeScanRows(w, chunk, scannerVersion, pathPrefix) {
  return putScanValues(chunk, scannerVersion, pathPrefix, (value) => w.value(value));
}

function rowsWritten(result, chunkLength) {
  const affected = result && Number(result.rowsAffected);
  return affected > 0 ? affected : chunkLength;
}

const isScanRow = (entry) => isPlainObject(entry) && isNonEmptyText(entry.path) && isNonEmptyText(entry.rootPath);

// Rows go in calls of up to four statements of 256 rows, each call one transaction of the plugin:
// all of its rows are written or none, and the disk sees one commit per call instead of one per
// statement. The page writes a call's bytes a statement at a time, giving the event loop a turn
// in between, while the call before it is written by the program; it sends a call once the one
// before has answered, so calls land in order and none follows a failure. The first failure is
// the save's; the calls before it stay written (the rows are upserts by path, so the caller's
// retry of the same rows writes them again). Entries that are no row are left out chunk by chunk,
// so that a save of many rows never walks them all in one task of the page.
async function writeScanChunks(db, entries, scannerVersion, pathPrefix) {
  const maybeYield = createYielder(SCAN_WRITE_BUDGET_MS);
  const staged = pathPrefix !== '';
  let count = 0;
  let start = 0;
  let inFlight = null;
  const settle = async () => {
    const { written, lengths } = inFlight;
    inFlight = null;
    const replies = await written;
    lengths.forEach((length, i) => {
      count += rowsWritten(Array.isArray(replies) ? replies[i] : null, length);
    });
  };
  while (start < entries.length) {
    const packer = isFunction(db.batchPacker) ? db.batchPacker() : null;
    const chunks = [];
    try {
      while (start < entries.length && chunks.length < SCAN_STATEMENTS_PER_CALL) {
        await maybeYield();
        const chunk = [];
        while (start < entries.length && chunk.length < SCAN_ROWS_PER_STATEMENT) {
          const entry = entries[start];
          start += 1;
          if (isScanRow(entry)) chunk.push(entry);
        }
        if (chunk.length === 0) continue;
        chunks.push(chunk);
        if (packer) {
          packer.add(scanInsertQuery(chunk.length, staged), chunk.length * 8 + (staged ? 1 : 0),
            (w) => writeScanRows(w, chunk, scannerVersion, pathPrefix));
        }
      }
      if (chunks.length === 0) break;
      if (inFlight) await settle();
      // Handing the bridge a call's bytes costs it a millisecond or more (it copies them into
      // memory shared with the program), so that goes at the start of a turn of its own.
      await maybeYield(true);
      const bytes = packer ? packer.finish() : null;
      let written;
      try {
        written = Promise.resolve(bytes
          ? db.executeBatchPacked(bytes)
          : db.executeBatch(chunks.map((chunk) => scanInsertStatement(chunk, scannerVersion, pathPrefix))));
      } catch (error) {
        written = Promise.reject(error);
      }
      // Settled as it is taken; a rejection meanwhile is not an unhandled one.
      written.catch(() => {});
      inFlight = { written, lengths: chunks.map((chunk) => chunk.length) };
    } finally {
      if (packer) packer.release();
    }
  }
  if (inFlight) await settle();
  return count;
}

// Rows left under the staging prefix by a page that closed in the middle of a save are removed
// once per page, before its first save that replaces roots.
let staleStagingCleanup = null;
function removeStaleStagingRows(db) {
  if (!staleStagingCleanup) {
    staleStagingCleanup = db.execute('DELETE FROM desktop_scan_cache WHERE root_path >= ? AND root_path < ?',
      [SCAN_STAGE_PREFIX, prefixUpperBound(SCAN_STAGE_PREFIX)]);
    staleStagingCleanup.catch(() => {
      staleStagingCleanup = null;
    });
  }
  return staleStagingCleanup;
}

function prefixUpperBound(prefix) {
  return prefix.slice(0, -1) + String.fromCharCode(prefix.charCodeAt(prefix.length - 1) + 1);
}

// Replacing roots must be all or nothing, and must not take in other modules' statements: a
// BEGIN on the shared connection would commit or roll back whatever they sent meanwhile. The rows
// are therefore first written under a private staging prefix (each chunk a statement of its own,
// so the page never builds one huge request), then one batch transaction on a connection of its
// own deletes the roots' rows, moves the staged rows over and removes the staging rows. A failure
// anywhere leaves the roots' rows as they were.
async function replaceScanRoots(db, entries, scannerVersion, roots) {
  await removeStaleStagingRows(db);
  const prefix = `${SCAN_STAGE_PREFIX}${randomUuid()}:`;
  const low = prefix;
  const high = prefixUpperBound(prefix);
  const dropStaging = () => db.execute('DELETE FROM desktop_scan_cache WHERE root_path >= ? AND root_path < ?', [low, high]);
  let count;
  try {
    count = await writeScanChunks(db, entries, scannerVersion, prefix);
    const cut = prefix.length + 1;
    await db.executeBatch([
      {
        query: `DELETE FROM desktop_scan_cache WHERE root_path IN (${placeholders(roots.length)}) AND scanner_version = ?`,
        values: [...roots, scannerVersion],
      },
      {
        query: `INSERT INTO desktop_scan_cache (${SCAN_COLUMNS}) SELECT substr(path, ?), substr(root_path, ?), size, `
          + 'modified_ms, scanner_version, renderable, meta_json, updated_at FROM desktop_scan_cache '
          + `WHERE root_path >= ? AND root_path < ?${SCAN_UPSERT_TAIL}`,
        values: [cut, cut, low, high],
      },
      { query: 'DELETE FROM desktop_scan_cache WHERE root_path >= ? AND root_path < ?', values: [low, high] },
    ]);
  } catch (error) {
    await dropStaging().catch(() => {});
    throw error;
  }
  return count;
}

async function saveDesktopScanCacheEntries(entries, scannerVersion = DEFAULT_SCANNER_VERSION, options = {}) {
  const rows = Array.isArray(entries) ? entries : [];
  const replaceRoots = normalizeRoots(isPlainObject(options) ? options.replaceRoots : undefined);
  if (replaceRoots.length === 0 && !rows.some(isScanRow)) return 0;
  const version = scannerVersionOf(scannerVersion);
  const db = await readyDb();
  if (replaceRoots.length > 0) return replaceScanRoots(db, rows, version, replaceRoots);
  return writeScanChunks(db, rows, version, '');
}

// Rows of the roots named by their paths, in statements of a bounded size.
async function deleteScanRowsByPath(list, scannerVersion, paths) {
  const db = await readyDb();
  let deleted = 0;
  for (let start = 0; start < paths.length; start += SCAN_PRUNE_PATHS_PER_STATEMENT) {
    const chunk = paths.slice(start, start + SCAN_PRUNE_PATHS_PER_STATEMENT);
    const result = await db.execute(
      `DELETE FROM desktop_scan_cache WHERE root_path IN (${placeholders(list.length)}) AND scanner_version = ? `
        + `AND path IN (${placeholders(chunk.length)})`,
      [...list, scannerVersion, ...chunk],
    );
    deleted += (result && Number(result.rowsAffected)) || 0;
  }
  return deleted;
}

async function pruneDesktopScanCacheEntries(roots, options = {}) {
  const list = normalizeRoots(roots);
  const settings = isPlainObject(options) ? options : {};
  if (Array.isArray(settings.paths)) {
    const paths = settings.paths.filter(isNonEmptyText);
    if (list.length === 0 || paths.length === 0) return 0;
    return deleteScanRowsByPath(list, scannerVersionOf(settings.scannerVersion), paths);
  }
  const cutoff = settings.beforeUpdatedAt === null || settings.beforeUpdatedAt === undefined
    ? NaN : Number(settings.beforeUpdatedAt);
  if (list.length === 0 || !Number.isFinite(cutoff)) return 0;
  const db = await readyDb();
  const result = await db.execute(
    `DELETE FROM desktop_scan_cache WHERE root_path IN (${placeholders(list.length)}) AND scanner_version = ? AND updated_at < ?`,
    [...list, scannerVersionOf(settings.scannerVersion), cutoff],
  );
  return (result && Number(result.rowsAffected)) || 0;
}
