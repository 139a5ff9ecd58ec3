// First probes in batches: the backend reads many files a call, each probe cut where its Pixel
// Data begins, and header workers parse them with the page's own parse. What a batch does not
// settle (a probe refused or not read, a header that needs a larger probe or the whole file, a cut
// that the parse does not confirm) goes to the per-file staged read. run.batchMode is 'unknown'
// until the first batch answers; 'off' where the backend has no batch read.

function initialBatchMode(rt, headerBatch) {
  return headerBatch !== false && rt.core && typeof rt.core.invoke === 'function' ? 'unknown' : 'off';
}

function takeParsePool(run) {
  // The pool's own threshold: a scan of no more first reads parses them on the page's thread.
  if (!run.parsePool) run.parsePool = run.batches.createParsePool();
  return run.parsePool;
}

// The header workers before the pool is asked for a batch; otherwise the pool starts them
// itself once it has been asked for more files than the threshold.
function startParseWorkers(run) {
  void takeParsePool(run).ready();
}

// The index of the roots has been read and holds no row: every listed file is a first read.
function indexKnownEmpty(run) {
  return run.batchMode !== 'off' && run.arrival.done && run.arrival.map.size === 0;
}

function toPerFile(run, entries) {
  for (const entry of entries) run.loops.slow.push(entry);
  wakeWorkers(run);
}

// Equal to the per-file read's first probe: a cut probe counts only when the parse reached
// the Pixel Data exactly at the cut, since the parse reads nothing past it.
function settleProbe(run, record, parsed, bytes) {
  if (!parsed || record.probeLength === 0) return null;
  let meta = null;
  if (typeof parsed.metaJson === 'string') {
    try {
      meta = JSON.parse(parsed.metaJson);
    } catch (_error) {
      return null;
    }
  }
  if (record.length < record.probeLength && !(meta && parsed.pixelDataOffset === record.length)) return null;
  const { sources } = run;
  const head = new Uint8Array(bytes.buffer, record.offset, record.length);
  const error = parsed.error === null || parsed.error === undefined ? null : new Error(parsed.error);
  const verdict = sources.judgeHeaderProbe({ meta, error }, record.probeLength, sources.hasDicmMagic(head), HEADER_PROBE_BYTES);
  if (verdict === 'more') return null;
  count(run, 'headerReadCount');
  count(run, verdict === 'hit' ? 'headerHitCount' : (verdict === 'short' ? 'headerShortCount' : 'headerRejectedCount'));
  return verdict === 'hit' ? { meta, metaJson: parsed.metaJson } : { meta: null, metaJson: null, why: { reason: verdict } };
}

// One settled record or null per entry; null for the whole batch when the call failed.
// `onRead` is called once the backend has answered, before the parse.
async function readBatch(run, chunk, onRead) {
  const { rt, batches } = run;
  let bytes;
  let records;
  try {
    const paths = chunk.map((entry) => entry.source.path);
    const reply = await timed(run, ['headerReadMs', 'readFileMs'],
      () => rt.core.invoke('read_scan_headers', { paths, maxBytes: HEADER_PROBE_BYTES }));
    bytes = app.utils.normalizeBinaryResponse(reply);
    records = batches.decodeReply(bytes, chunk.length);
  } catch (error) {
    if (run.batchMode === 'unknown') {
      run.batchMode = 'off';
      warn('Desktop batch header reads unavailable, reading headers one file at a time:', error);
      wakeWorkers(run);
      wakeBatchers(run);
    } else {
      warn('Desktop batch header read failed; reading its files one at a time:', error);
    }
    return null;
  } finally {
    onRead();
  }
  run.batchMode = 'on';
  const files = [];
  const index = [];
  records.forEach((record, i) => {
    if (record.status !== batches.STATUS_READ || run.sources.isSkippedFileName(chunk[i].name)) return;
    files.push({ offset: record.offset, length: record.length, fileSize: chunk[i].size });
    index.push(i);
  });
  takeParsePool(run);
  const parsed = files.length > 0 ? await timed(run, ['parseMs'], () => run.parsePool.parse(bytes.buffer, files)) : [];
  const settled = new Array(chunk.length).fill(null);
  index.forEach((i, k) => { settled[i] = settleProbe(run, records[i], parsed[k], bytes); });
  return settled;
}

// `onRead` is called once the batch has been read (or its read failed).
async function processBatch(run, chunk, onRead) {
  // Batches hand their files on in the order they were taken, so that files reach the study
  // map in listing order.
  const previous = run.acceptTail;
  let release;
  run.acceptTail = new Promise((resolve) => { release = resolve; });
  try {
    const settled = await readBatch(run, chunk, onRead);
    await previous;
    const later = [];
    for (let i = 0; i < chunk.length; i += 1) {
      if (run.loops.failed) return;
      const result = settled ? settled[i] : null;
      if (result) {
        const waiting = acceptMetadata(run, chunk[i], result.meta, result.metaJson, result.why);
        if (waiting) await waiting;
      } else {
        later.push(chunk[i]);
      }
      // The files of one batch, and of the batches that answered with it, are taken in without
      // a turn of the event loop in between (nor a wait of their own): the page gets its turn
      // here.
      if (turnDue(run)) await maybeYield(run);
    }
    if (later.length > 0) toPerFile(run, later);
  } finally {
    release();
  }
}

// A batch on its way: `read` settles once the backend has answered, `taken` once its files are
// taken in (a failure on the way is the scan's).
function startBatch(run, chunk) {
  let readNow;
  const read = new Promise((resolve) => { readNow = resolve; });
  const taken = processBatch(run, chunk, readNow).catch((error) => fail(run, error));
  return { read, taken };
}

// Each loop reads its next batch while the one it read before is parsed and waits its turn to be
// taken in: batches are parsed by one worker and taken in one after another, so a loop that
// waited for its own batch's parse (or its intake) before reading on left the worker without a
// batch while the reads were on their way (in a fresh page's first scan it idled between
// batches). A loop still reads one batch at a time, and holds at most one more.
async function batchLoop(run) {
  const { queue, loops } = run;
  let taking = null;
  try {
    for (;;) {
      while (run.batchMode !== 'off' && !loops.failed && !loops.producerDone
        && (queue.length < HEADER_BATCH_FILES || loops.slow.length >= DESKTOP_PATH_QUEUE_HIGH_WATER_MARK)) {
        await new Promise((resolve) => loops.batchWaiters.push(resolve));
      }
      if (loops.failed || run.batchMode === 'off' || queue.length === 0) return;
      const chunk = queue.splice(0, HEADER_BATCH_FILES);
      if (queue.length <= DESKTOP_PATH_QUEUE_LOW_WATER_MARK) wakeProducers(run);
      const batch = startBatch(run, chunk);
      await batch.read;
      if (taking) await taking;
      taking = batch.taken;
      await maybeYield(run);
    }
  } catch (error) {
    fail(run, error);
  } finally {
    if (taking) await taking;
  }
}
