// The prior index: the scan-index rows of the roots, read in pages while the backend lists them,
// met by the listing as they land where the listing's roots are the page's own, and the slices of
// the studies the page adopted from the index, by path.

// Whether path `a` sorts at or before `b` as the index orders its keys: by the bytes of their
// UTF-8 text, which is the order of their code points. Texts compare by UTF-16 units, which
// differ from it only where a surrogate (a code point above U+FFFF) meets U+E000 to U+FFFF.
function pathAtMost(a, b) {
  const n = Math.min(a.length, b.length);
  let i = 0;
  while (i < n && a.charCodeAt(i) === b.charCodeAt(i)) i += 1;
  if (i === n) return a.length <= b.length;
  const rank = (unit) => (unit >= 0xd800 && unit <= 0xdfff ? unit + 0x2000 : (unit >= 0xe000 ? unit - 0x800 : unit));
  return rank(a.charCodeAt(i)) < rank(b.charCodeAt(i));
}

const settle = (promise) => promise.then((value) => ({ value }), (error) => ({ error }));

// The rows of the roots as they land: the rows come in path order, so the listing (in the same
// order) can be met with them while later pages are still read.
function createArrival() {
  return {
    map: new Map(),
    through: null,
    done: false,
    waiters: [],
    landed(path) {
      this.through = path;
      wakeAll(this, 'waiters');
    },
    finish() {
      this.done = true;
      this.landed(this.through);
    },
    // Until the rows up to `path` have landed, or all of them.
    async cover(path) {
      while (!this.done && (this.through === null || !pathAtMost(path, this.through))) {
        await new Promise((resolve) => this.waiters.push(resolve));
      }
    },
  };
}

// The prior index of the page's roots is read while the backend lists them: both are waits on
// the backend, and the listing's roots are the page's own unless one is reached through a link.
// `arrival`, when given, is told of every page as it lands.
async function loadPrior(run, loadRoots, arrival = null) {
  const found = arrival ? arrival.map : new Map();
  if (loadRoots.length === 0) return found;
  // In pages, so that no single reply of a large index holds the page while it is decoded.
  // With the index's studies already in the page, the rows come without their metadata.
  const lean = Boolean(run.adoptedIndex);
  const limit = lean ? PRIOR_INDEX_LEAN_PAGE_ROWS : PRIOR_INDEX_PAGE_ROWS;
  let afterPath = '';
  for (;;) {
    const rows = await run.notes.loadDesktopScanCachePage(loadRoots, {
      scannerVersion: SCANNER_VERSION, afterPath, limit, withMeta: !lean,
    });
    const page = Array.isArray(rows) ? rows : [];
    for (const row of page) {
      if (row && typeof row.path === 'string' && row.path) {
        found.set(row.path, toHit(row, lean));
        afterPath = row.path;
      }
    }
    if (page.length < limit) break;
    if (arrival) arrival.landed(afterPath);
  }
  return found;
}

// A rescan of the studies the page adopted from the index at start-up takes each unchanged
// file's slices from them, by path, instead of reading and parsing its stored metadata again.
async function indexAdoptedSlices(run) {
  const { adopted, adoptedIndex, adoptedByPath } = run;
  if (!adoptedByPath) return;
  let seen = 0;
  for (const study of adopted.values()) {
    const studyMeta = adoptedIndex.studyMeta.get(study);
    if (!studyMeta || !(study.series instanceof Map)) continue;
    for (const series of study.series.values()) {
      for (const slice of series.slices || []) {
        const path = slice && slice.source && slice.source.kind === 'path' ? slice.source.path : '';
        if (!path) continue;
        const known = adoptedByPath.get(path);
        if (known) known.slices.push(slice);
        else adoptedByPath.set(path, { study, studyMeta, series, slices: [slice] });
        if ((++seen & 4095) === 0) await maybeYield(run);
      }
    }
  }
}

// Rows carry the listing's root, the backend's canonical form of a root; where that differs
// from the page's form (a root reached through a link), the index is loaded and pruned under
// both, so neither rescans nor stale rows follow from the difference.
function listIndexRoots(run) {
  run.indexRoots = run.roots.slice();
  run.listedRoots = [];
  if (!run.manifest) return;
  const known = new Set(run.indexRoots);
  for (const root of run.changes ? run.changes.roots : run.manifest.roots()) {
    if (!known.has(root)) {
      known.add(root);
      run.indexRoots.push(root);
      run.listedRoots.push(root);
    }
  }
}

async function settlePrior(run) {
  const loaded = [await run.priorOfRoots];
  if (run.listedRoots.length > 0 && !loaded[0].error) loaded.push(await settle(loadPrior(run, run.listedRoots)));
  const failedLoad = loaded.find((outcome) => outcome.error);
  if (failedLoad) {
    // Files already met as index hits were hits; for the rest, and for the prune, the index
    // counts as not read.
    warn('Desktop scan cache load failed:', failedLoad.error);
    run.prior.clear();
  } else {
    run.prior = loaded[0].value;
    if (loaded[1]) for (const [path, hit] of loaded[1].value) run.prior.set(path, hit);
  }
  run.priorHadRows = run.prior.size > 0;
}

// With the listing's roots the page's own, the listing meets the index rows as they land; a
// root reached through a link, or a walk, waits for all of them. A rescan against the index
// meets no rows: the backend said which files have them.
async function takePrior(run) {
  const { changes, manifest } = run;
  run.meetAsTheyLand = Boolean(manifest) && run.listedRoots.length === 0 && !changes;
  if (run.meetAsTheyLand) run.prior = run.arrival.map;
  else if (!changes) await settlePrior(run);
  if (changes) {
    for (let i = 0; i < manifest.count; i += 1) {
      const path = manifest.pathAt(i);
      run.reading.push(path);
      if (changes.hadRow(i)) run.hadRows.add(path);
    }
    run.priorHadRows = changes.unchangedRenderable + changes.unchangedOther + changes.gone.length + run.hadRows.size > 0;
  }
}
