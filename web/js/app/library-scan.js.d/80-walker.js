// The walker: every file of the listing, or of the folders walked through the bridge where there
// is no listing, offered once (DICOMDIR files first, then the rest in order) as an index hit, a
// file left out by name, or a file for the queue.

const joinPathSegments = (parent, child) => app.sources.joinPathSegments(parent, child);

async function normalizeRoot(rt, root) {
  if (!rt.path || typeof rt.path.normalize !== 'function') return root;
  try {
    const normalized = await rt.path.normalize(root);
    return typeof normalized === 'string' && normalized ? normalized : root;
  } catch (error) {
    warn('Failed to normalize desktop path:', error);
    return root;
  }
}

function countSkipped(run, entry) {
  run.progress.discovered += 1;
  emit(run, false, false, 'discovered');
  finishFile(run, entry.source.path);
}

async function processDesktopPathDicomDirFile(run, entry) {
  const path = entry.source.path;
  run.progress.discovered += 1;
  emit(run, false, false, 'discovered');
  try {
    const bytes = await timed(run, ['fullReadMs', 'readFileMs'], () => run.sources.readSliceBuffer({ source: entry.source }, 'scan'));
    const result = (await timed(run, ['parseMs'], () => run.dicom.parseDicomDirectoryDetailed(bytes, path))) || {};
    if (result.error || !Array.isArray(result.entries) || result.entries.length === 0) {
      warn(`Skipping unreadable DICOMDIR during scan: ${path}`);
    }
  } catch (_error) {
    warn(`Skipping unreadable DICOMDIR during scan: ${path}`);
  }
  finishFile(run, path);
}

// The common route of a file found by the listing or the walk: a promise while the file
// waits (queued, or its row written again), null when it was settled at once.
function offerFile(run, entry) {
  if (run.sources.isSkippedFileName(entry.name)) {
    countSkipped(run, entry);
    return null;
  }
  const hit = getDesktopScanCacheHit(run, entry);
  return hit ? handleCacheHit(run, entry, hit) : enqueue(run, entry);
}

async function manifestPass(run) {
  const { loops, seenPaths, arrival } = run;
  const listing = run.manifest;
  run.manifest = null;
  // A first scan of a large library reads every file it lists: the header workers start loading
  // now, while the first batches are read and parsed here.
  const indexEmpty = run.prior.size === 0 && (!run.meetAsTheyLand || arrival.done);
  if (indexEmpty && run.batchMode !== 'off' && listing.count > run.batches.WORKERS_AFTER_FILES) startParseWorkers(run);
  const dicomDirs = [];
  for (let i = 0; i < listing.count; i += 1) {
    if (listing.isDicomDir(i)) dicomDirs.push(i);
    if ((i & 4095) === 4095) await maybeYield(run);
  }
  const first = dicomDirs.length > 0 ? new Set(dicomDirs) : null;
  // A promise only when the file waits.
  const take = (i) => {
    const entry = listing.entry(i);
    if (!entry || seenPaths.has(entry.source.path)) return null;
    seenPaths.add(entry.source.path);
    return isDicomDirName(entry.name) ? processDesktopPathDicomDirFile(run, entry) : offerFile(run, entry);
  };
  for (const i of dicomDirs) {
    if (loops.failed) return;
    await take(i);
    await maybeYield(run);
  }
  for (let i = 0; i < listing.count; i += 1) {
    if (loops.failed) return;
    if (first && first.has(i)) continue;
    if (run.meetAsTheyLand && !arrival.done) await arrival.cover(listing.pathAt(i));
    const waiting = take(i);
    if (waiting) await waiting;
    // Index hits finish without a wait, so a long run of them gives the page its turn here.
    if (turnDue(run)) await maybeYield(run);
  }
}

async function enrichDesktopScanFileEntry(run, entry) {
  const { fs } = run;
  if (typeof fs.stat !== 'function') return entry;
  try {
    const status = await fs.stat(entry.source.path);
    const size = status ? (finiteOrNull(status.size) !== null ? status.size : finiteOrNull(status.len)) : null;
    entry.size = size;
    entry.modifiedMs = statModifiedMs(status);
  } catch (_error) {
    // Without a status the file is still read; its row then cannot be made and the scan
    // reports the incomplete index instead of pruning what it could not confirm.
  }
  return entry;
}

async function walk(run) {
  const { fs, sources, loops, seenPaths, visited, roots } = run;
  const stack = [];
  for (let i = roots.length - 1; i >= 0; i -= 1) stack.push({ path: roots[i], depth: 0, root: roots[i] });
  while (stack.length > 0 && !loops.failed) {
    const folder = stack.pop();
    if (visited.has(folder.path)) {
      warn('Skipping already-visited desktop scan path:', folder.path);
      continue;
    }
    visited.add(folder.path);
    let listing = null;
    let readError = null;
    await timed(run, ['readDirMs'], async () => {
      try {
        listing = await fs.readDir(folder.path);
      } catch (error) {
        readError = error || new Error(`Failed to access path: ${folder.path}`);
      }
    });
    if (readError) {
      const found = await sources.resolveDesktopPathSource(fs, folder.path, readError);
      for (const file of found) {
        const entry = { name: file.name, source: file.source, rootPath: folder.root, size: null, modifiedMs: null };
        if (seenPaths.has(entry.source.path)) continue;
        seenPaths.add(entry.source.path);
        if (sources.isSkippedFileName(entry.name)) {
          countSkipped(run, entry);
          continue;
        }
        await enrichDesktopScanFileEntry(run, entry);
        await enqueue(run, entry);
      }
      await maybeYield(run);
      continue;
    }
    const items = Array.isArray(listing) ? listing.filter((item) => item && typeof item.name === 'string' && item.name) : [];
    for (const item of items) {
      if (loops.failed) return;
      if (!item.isFile || item.isSymlink || !isDicomDirName(item.name)) continue;
      const path = joinPathSegments(folder.path, item.name);
      if (seenPaths.has(path)) continue;
      seenPaths.add(path);
      await processDesktopPathDicomDirFile(run, { name: item.name, source: { kind: 'path', path }, rootPath: folder.root });
    }
    for (const item of items) {
      if (loops.failed) return;
      const child = joinPathSegments(folder.path, item.name);
      if (item.isSymlink) {
        warn('Skipping symlink during desktop scan:', child);
      } else if (item.isDirectory) {
        if (sources.isSkippedFolderName(item.name)) continue;
        if (folder.depth >= run.maxDepth) {
          warn('Skipping path beyond desktop scan depth limit:', child);
          continue;
        }
        stack.push({ path: child, depth: folder.depth + 1, root: folder.root });
      } else if (item.isFile && !isDicomDirName(item.name)) {
        if (seenPaths.has(child)) continue;
        seenPaths.add(child);
        const entry = { name: item.name, source: { kind: 'path', path: child }, rootPath: folder.root, size: null, modifiedMs: null };
        if (sources.isSkippedFileName(entry.name)) {
          countSkipped(run, entry);
          continue;
        }
        await enrichDesktopScanFileEntry(run, entry);
        await offerFile(run, entry);
      }
    }
    await maybeYield(run);
  }
}
