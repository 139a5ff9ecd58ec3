// The desktop library scan (app.libraryScan): the files under one or more roots become a study map,
// with the persisted scan index read first (the prior index), header probes in batches, index hits
// taken without reading the file again, the folder walker and the workers that read what is new.
// The library layer (app.desktopLibrary) runs it one library operation at a time; the page's
// dropped-path road runs it too.
// One module written in several files, joined in name order into the one script
// "js/app/library-scan.js" when the page is packed. Everything one scan knows lives in its scan-run
// object (made in scan.js), which each piece is handed; the pieces keep no state of their own.

const app = (global.KorvaleApp = global.KorvaleApp || {});
app.utils.needs('libraryScan', 'utils', ['normalizeBinaryResponse', 'getErrorMessage', 'baseName', 'isDicomDirName',
  'statModifiedMs']);
app.utils.needs('libraryScan', 'scanChanges', ['heldFor', 'decodeReply', 'applyToHeld', 'markHeld', 'forget']);
app.utils.needs('libraryScan', 'sources', ['noteDuplicatesIn', 'scanDroppedPathsWith', 'joinPathSegments', 'pageTurns',
  'adoptedIndexOf', 'saveDesktopScanCacheEntries', 'readSliceBuffer', 'readDesktopScanMetadata', 'resolveDesktopPathSource',
  'isSkippedFileName', 'isSkippedFolderName', 'isRenderableImageMetadata', 'addDesktopPathSliceToStudies',
  'addAdoptedSlices', 'judgeHeaderProbe', 'hasDicmMagic', 'finalizeStudy']);
app.utils.needs('libraryScan', 'dicom', ['parseDicomDirectoryDetailed', 'parseDicomMetadataDetailed',
  'boundFrameCountToFileSize']);
app.utils.needs('libraryScan', 'headerBatch', ['createParsePool', 'decodeReply']);
app.utils.needs('libraryScan', 'scanIndexBatcher', ['createScanCacheBatcher']);
app.utils.needs('libraryScan', 'NotesAPI', ['loadDesktopScanCachePage', 'pruneDesktopScanCacheEntries']);

const SCANNER_VERSION = 1;
const DESKTOP_MAX_SCAN_DEPTH = 20;
const DESKTOP_PATH_SCAN_CONCURRENCY = 10;
const DESKTOP_PATH_QUEUE_HIGH_WATER_MARK = 512;
const DESKTOP_PATH_QUEUE_LOW_WATER_MARK = 256;
const DESKTOP_LARGE_FILE_THRESHOLD = 10485760;
const DESKTOP_MAX_CONCURRENT_LARGE_READS = 2;
const SCAN_PROGRESS_UPDATE_INTERVAL = 200;
const SCAN_YIELD_INTERVAL_MS = 16;
// A page's rows arrive as one reply, decoded in one task of the page: 500 rows of a few hundred
// bytes of metadata each keep that task short.
const PRIOR_INDEX_PAGE_ROWS = 500;
// Rows without their metadata are a path and three numbers: ten times as many make a short task.
const PRIOR_INDEX_LEAN_PAGE_ROWS = 5000;
// Two of the batcher's batches: one being saved while the next fills.
const SCAN_ROWS_AHEAD_OF_SAVE = 2000;
// First probes go to the backend in batches of this many files, this many batches at a time.
const HEADER_BATCH_FILES = 128;
const HEADER_BATCHES_IN_FLIGHT = 4;
const HEADER_PROBE_BYTES = 65536;
const TIMING_FIELDS = ['readDirMs', 'readFileMs', 'headerReadMs', 'fullReadMs', 'parseMs', 'finalizeMs'];
const TIMING_COUNTS = ['headerReadCount', 'headerHitCount', 'headerShortCount', 'headerFallbackCount', 'headerRejectedCount'];

const { baseName, isDicomDirName, statModifiedMs } = app.utils;
const errorText = app.utils.getErrorMessage;

function warn(text, ...details) {
  console.warn(text, ...details.map((d) => (typeof d === 'string' ? d : errorText(d, String(d)))));
}

const finiteOrNull = (value) => (typeof value === 'number' && Number.isFinite(value) ? value : null);

// Everyone waiting on `holder[key]` goes on; the list is emptied first, so a waiter that waits
// again joins the next wake.
function wakeAll(holder, key) {
  const waiting = holder[key];
  holder[key] = [];
  for (const resolve of waiting) resolve();
}
