// The library rescan against a study map the page already holds (app.scanChanges). A study map
// that is known to be the scan index's own (adopted from it at start-up, or the result of a
// complete scan) is held: a rescan then asks the backend, which owns both the listing and the
// index, for only what differs from the index (files to read again, rows of files that are gone)
// and keeps the held map's slices of every unchanged file, so that a library of 100,000 unchanged
// files costs the page nothing per file. Runs on the page's thread.
(function (global) {
  'use strict';
  const app = (global.KorvaleApp = global.KorvaleApp || {});
  app.utils.needs('scanChanges', 'sources', ['mergeStudies', 'compareSlices']);

  const REPLY_MAGIC = 'QSD1';
  const LISTING_MAGIC = 'QSM1';
  const HEADER_BYTES = 32;
  // Flag bit of a file to read: the index holds a row for its path.
  const HAD_ROW = 2;
  // Slices looked at between the page's turns while the held map is searched.
  const SLICES_PER_TURN = 8192;

  // Held maps: study map -> {roots (the texts the scan was asked for), files (files with slices in
  // the map), reread (paths whose rows the map could not take)}.
  const held = new WeakMap();

  const pathOf = (slice) => (slice && slice.source && slice.source.kind === 'path' ? slice.source.path : '');

  // Files whose slices the map holds: a file's first frame is its slice 0, so a file whose slices
  // were all taken as duplicates of another file's is not counted.
  function countFiles(studies) {
    let files = 0;
    for (const study of studies.values()) {
      if (!study || !(study.series instanceof Map)) continue;
      for (const series of study.series.values()) {
        for (const slice of series.slices || []) if (slice.frameIndex === 0 && pathOf(slice)) files += 1;
      }
    }
    return files;
  }

  function sameRoots(a, b) {
    return a.length === b.length && a.every((root, i) => root === b[i]);
  }

  // Marks `studies` as holding exactly the index's images under `roots`.
  function markHeld(studies, { roots, reread = [], files = null } = {}) {
    if (!(studies instanceof Map)) return studies;
    held.set(studies, { roots: roots.slice(), reread: reread.slice(), files: files === null ? countFiles(studies) : files });
    return studies;
  }

  // What the page holds of `studies` for a scan of `roots`, or null.
  function heldFor(studies, roots) {
    const known = studies instanceof Map ? held.get(studies) : null;
    return known && sameRoots(known.roots, roots) ? known : null;
  }

  function forget(studies) {
    if (studies instanceof Map) held.delete(studies);
  }

  const unexpected = () => new Error('read_scan_manifest returned an unexpected result');

  // The reply of "read_scan_manifest" asked for `changes`: the counts, the gone rows' paths, every
  // root the listing found, and the files to read as a packed listing (its own bytes, 8-aligned).
  function decodeReply(bytes) {
    if (!(bytes instanceof Uint8Array) || bytes.length < HEADER_BYTES
      || String.fromCharCode(bytes[0], bytes[1], bytes[2], bytes[3]) !== REPLY_MAGIC) throw unexpected();
    if (bytes.byteOffset % 8 !== 0) bytes = bytes.slice();
    const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
    const word = (at) => view.getUint32(at, true);
    const goneCount = word(16);
    const goneBytes = word(20);
    const listingBytes = word(24);
    if (HEADER_BYTES + listingBytes + goneBytes !== bytes.length || listingBytes < 16) throw unexpected();
    const listing = bytes.subarray(HEADER_BYTES, HEADER_BYTES + listingBytes);
    if (String.fromCharCode(listing[0], listing[1], listing[2], listing[3]) !== LISTING_MAGIC) throw unexpected();
    const decoder = new TextDecoder('utf-8');
    const roots = [];
    const rootCount = word(HEADER_BYTES + 8);
    let at = HEADER_BYTES + 16;
    for (let i = 0; i < rootCount; i += 1) {
      if (at + 4 > HEADER_BYTES + listingBytes) throw unexpected();
      const length = word(at);
      roots.push(decoder.decode(bytes.subarray(at + 4, at + 4 + length)));
      at += 4 + length;
    }
    const count = word(HEADER_BYTES + 4);
    const flagsAt = Math.ceil(at / 8) * 8 + count * 20;
    if (flagsAt + count > HEADER_BYTES + listingBytes) throw unexpected();
    const gone = goneCount === 0 ? [] : decoder.decode(bytes.subarray(HEADER_BYTES + listingBytes, bytes.length - 1)).split('\0');
    if (gone.length !== goneCount) throw unexpected();
    return {
      listed: word(4),
      unchangedRenderable: word(8),
      unchangedOther: word(12),
      gone,
      roots,
      listing,
      // Per file to read, in the listing's order: whether the index holds a row for it.
      hadRow: (i) => (bytes[flagsAt + i] & HAD_ROW) !== 0,
    };
  }

  // The held map with the slices of `drop` (paths) removed and the studies of `fresh` (files read
  // by this scan) merged in, as a new map; studies neither touches are the held map's own objects,
  // so an unchanged library costs nothing per file. `giveTurn` is awaited between parts of the
  // search. Answers {studies, files, droppedFiles}: the files the result holds, and the held map's
  // files that were dropped.
  async function applyToHeld(heldStudies, known, fresh, drop, giveTurn) {
    const sources = app.sources;
    const touched = new Map();
    let droppedFiles = 0;
    let filesBefore = 0;
    if (drop.size > 0) {
      let looked = 0;
      for (const [uid, study] of heldStudies) {
        let hit = false;
        let files = 0;
        for (const series of study.series.values()) {
          for (const slice of series.slices) {
            if (slice.frameIndex === 0 && pathOf(slice)) files += 1;
            if (drop.has(pathOf(slice))) {
              hit = true;
              if (slice.frameIndex === 0) droppedFiles += 1;
            }
          }
          looked += series.slices.length;
        }
        if (hit) {
          touched.set(uid, true);
          filesBefore += files;
        }
        if (looked >= SLICES_PER_TURN) {
          looked = 0;
          await giveTurn();
        }
      }
    }
    for (const uid of fresh.keys()) {
      if (!touched.has(uid) && heldStudies.has(uid)) {
        touched.set(uid, false);
        for (const series of heldStudies.get(uid).series.values()) {
          for (const slice of series.slices) if (slice.frameIndex === 0 && pathOf(slice)) filesBefore += 1;
        }
      }
    }
    // The touched studies as copies, so the held map, which the page may still show, stays as it was.
    const copies = new Map();
    for (const [uid, dropping] of touched) {
      const study = heldStudies.get(uid);
      const copy = { ...study, series: new Map() };
      for (const [key, series] of study.series) {
        const slices = dropping ? series.slices.filter((slice) => !drop.has(pathOf(slice))) : series.slices.slice();
        if (slices.length > 0) copy.series.set(key, { ...series, slices });
      }
      copies.set(uid, copy);
    }
    sources.mergeStudies(copies, fresh);
    // Slices that tie on their place in the series keep the order a full scan gives them, which
    // takes files in the order of their paths; files read again here came last.
    const byPath = (a, b) => (pathOf(a) < pathOf(b) ? -1 : (pathOf(a) > pathOf(b) ? 1 : 0));
    for (const copy of copies.values()) {
      for (const series of copy.series.values()) series.slices.sort((a, b) => sources.compareSlices(a, b) || byPath(a, b));
    }
    const studies = new Map();
    let filesAfter = 0;
    const take = (uid, study) => {
      if (!(study.series instanceof Map) || study.series.size === 0) return;
      studies.set(uid, study);
    };
    for (const [uid, study] of heldStudies) take(uid, copies.has(uid) ? copies.get(uid) : study);
    for (const [uid, study] of copies) if (!heldStudies.has(uid)) take(uid, study);
    for (const uid of copies.keys()) {
      const study = studies.get(uid);
      if (!study) continue;
      for (const series of study.series.values()) {
        for (const slice of series.slices) if (slice.frameIndex === 0 && pathOf(slice)) filesAfter += 1;
      }
    }
    return { studies, files: known.files - filesBefore + filesAfter, droppedFiles };
  }

  app.scanChanges = { HAD_ROW, markHeld, heldFor, forget, countFiles, decodeReply, applyToHeld };
})(typeof window !== 'undefined' ? window : globalThis);
