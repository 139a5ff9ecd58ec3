// Shared pieces of the image road's end-to-end tests and benchmark: generated series written as
// DICOM files, the qfixture tool for codec syntaxes, and page-side scripts (run through WebDriver)
// that scan a folder into studies, open a series, wait for the viewer and read the canvas.
'use strict';
const fs = require('node:fs');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { writeDicom, imageElements } = require('./dicom-writer.js');

const REPLACED_TAGS = new Set(['x00080016', 'x00080018', 'x00080060', 'x0020000d', 'x0020000e', 'x00280004']);

/**
 * One DICOM file of a series. `samples` is the frame (typed array), or `frames` its encapsulated
 * fragments (a list of fragment lists); `extra` more elements.
 * The study, series and instance UIDs are given; the transfer syntax defaults to explicit VR LE.
 */
function seriesFile({ study, series, sop, instance = 1, rows, cols, samples, modality = 'CT', description = 'Series',
  bitsAllocated = 16, bitsStored = bitsAllocated, highBit = bitsStored - 1, pixelRepresentation = 0, photometric = 'MONOCHROME2',
  samplesPerPixel = 1, planar = null, extra = [], transferSyntax, patient = 'Synthetic^Patient', frames = null }) {
  const elements = imageElements({ rows, cols, bitsAllocated, bitsStored, highBit, pixelRepresentation, samplesPerPixel, planar,
    photometric })
    .filter((e) => !REPLACED_TAGS.has(e.tag))
    .concat([
      { tag: 'x00080016', vr: 'UI', value: modality === 'MR' ? '1.2.840.10008.5.1.4.1.1.4' : '1.2.840.10008.5.1.4.1.1.2' },
      { tag: 'x00080018', vr: 'UI', value: sop },
      { tag: 'x00080060', vr: 'CS', value: modality },
      { tag: 'x0020000d', vr: 'UI', value: study },
      { tag: 'x0020000e', vr: 'UI', value: series },
      { tag: 'x00280004', vr: 'CS', value: photometric },
      { tag: 'x0008103e', vr: 'LO', value: description },
      { tag: 'x00100010', vr: 'PN', value: patient },
      { tag: 'x00081030', vr: 'LO', value: 'Generated study' },
      { tag: 'x00200013', vr: 'IS', value: String(instance) },
      ...extra,
    ]);
  return frames ? writeDicom({ transferSyntax, elements, frames }) : writeDicom({ transferSyntax, elements, pixelSamples: samples });
}

function writeFile(dir, name, bytes) {
  fs.mkdirSync(dir, { recursive: true });
  const file = path.join(dir, name);
  fs.writeFileSync(file, bytes);
  return file;
}

// The fixture tool built beside the program.
// The build names the fixture tool; a run that lacks it fails where it is called, never skips.
function qfixturePath() {
  if (process.env.QUILLORA_QFIXTURE) return process.env.QUILLORA_QFIXTURE;
  const program = process.env.QUILLORA_BINARY || path.resolve(__dirname, '../../../build/quillora');
  return path.join(path.dirname(program), 'tools', 'fixtures', 'qfixture');
}

// qfixture --one with key=value parameters; gives the file's bytes and the expected samples.
function qfixture(dir, name, params) {
  fs.mkdirSync(dir, { recursive: true });
  const file = path.join(dir, `${name}.dcm`);
  const expected = path.join(dir, `${name}.raw`);
  const args = ['--one', file, `name=${name}`, ...Object.entries(params).map(([k, v]) => `${k}=${v}`), `expected=${expected}`];
  execFileSync(qfixturePath(), args, { stdio: ['ignore', 'ignore', 'pipe'] });
  const raw = fs.existsSync(expected) ? fs.readFileSync(expected) : null;
  if (raw) fs.rmSync(expected);
  return { file, raw };
}

// Page side: resolves once the start-up library load has ended, since it installs its own study
// map when it does (or after 15 s on a page that runs none).
const SETTLE_STARTUP = `
  new Promise((resolve) => {
    const started = performance.now();
    const check = () => {
      const startup = KorvaleApp.state.libraryStartup;
      if (startup) return startup.then(resolve, resolve);
      if (performance.now() - started > 15000) return resolve();
      setTimeout(check, 20);
    };
    check();
  })`;

const STARTUP_SETTLED = `
  const done = arguments[arguments.length - 1];
  ${SETTLE_STARTUP}.then(() => done(true));`;

// Page side: scans the folder in place (listing, header probes, the page's parse; no scan index,
// so the viewer's tests do not depend on the library database) and installs the studies;
// answers {studyUid: {seriesKey: sliceCount}}.
const LOAD_FOLDER = `
  const [dir, done] = arguments;
  ${SETTLE_STARTUP}.then(() => KorvaleApp.sources.scanDesktopPathsInPlace([dir])).then((studies) => {
    KorvaleApp.state.studies = studies;
    const summary = {};
    for (const [uid, study] of studies) {
      summary[uid] = {};
      for (const [key, series] of study.series) summary[uid][key] = series.slices.length;
    }
    done({ ok: true, summary });
  }, (error) => done({ ok: false, error: String(error && error.message || error) }));`;

// Page side: resolves once the viewer has no load running or waiting and the indicator is hidden.
const WAIT_IDLE = `
  const done = arguments[arguments.length - 1];
  const started = performance.now();
  const check = () => {
    const s = KorvaleApp.viewer.getSchedulerState();
    const busy = s.foregroundRunning || s.pendingForegroundIndex !== null || s.preloadRunning || s.inFlightKeys.length > 0;
    if (!busy && document.getElementById('imageLoading').hidden) return done({ ok: true, ms: performance.now() - started });
    if (performance.now() - started > 20000) return done({ ok: false, state: s });
    setTimeout(check, 10);
  };
  check();`;

// Page side: opens the viewer on a series and waits for it to settle.
const OPEN_SERIES = `
  const [studyUid, seriesKey, done] = arguments;
  KorvaleApp.viewer.openViewer(studyUid, seriesKey);
  ${WAIT_IDLE.replace('const done = arguments[arguments.length - 1];', '')}`;

// Page side: the image canvas's size and the RGBA values at the given bitmap points.
const READ_CANVAS = `
  const [points] = arguments;
  const canvas = document.getElementById('imageCanvas');
  const ctx = canvas.getContext('2d');
  return {
    width: canvas.width,
    height: canvas.height,
    pixels: points.map(([x, y]) => Array.from(ctx.getImageData(x, y, 1, 1).data)),
    wl: document.getElementById('wlDisplay').textContent,
    counter: document.getElementById('sliceInfo').textContent,
    panel: [...document.querySelectorAll('#metadataContent .metadata-row')].map((r) => r.textContent),
  };`;

// Page side: loads the CT sample through its button (answers its study's uid).
const LOAD_SAMPLE_CT = `
  const done = arguments[arguments.length - 1];
  (async () => {
    const button = document.getElementById('loadSampleCtBtn');
    const label = button.textContent;
    button.click();
    const started = performance.now();
    await new Promise((resolve, reject) => {
      const check = () => {
        if (!button.disabled && button.textContent === label && performance.now() - started > 50) return resolve();
        if (performance.now() - started > 300000) return reject(new Error('sample load did not finish'));
        setTimeout(check, 50);
      };
      check();
    });
    const study = [...KorvaleApp.state.studies.values()].find((s) => s.imageCount === 188);
    if (!study) throw new Error('the CT sample did not load as one study of 188 images');
    done({ studyUid: study.studyInstanceUid });
  })().catch((e) => done({ error: String(e && e.message || e) }));`;

// Page side: opens a study's series (the first when none is named) and steps through all its
// slices `passes` times, each step once the one before has been drawn; answers the count of
// slices, the size and sample width of the frame shown and the slice panel's rows.
const STEP_SERIES = `
  const [studyUid, seriesKey, passes, done] = arguments;
  (async () => {
    KorvaleApp.viewer.openViewer(studyUid, seriesKey);
    const slices = KorvaleApp.state.currentSeries.slices.length;
    for (let pass = 0; pass < passes; pass += 1) {
      for (let i = 0; i < slices; i += 1) await KorvaleApp.viewer.loadSlice(i);
      await KorvaleApp.viewer.loadSlice(0);
    }
    const series = KorvaleApp.state.currentSeries;
    const index = KorvaleApp.state.currentSliceIndex;
    const frame = KorvaleApp.state.sliceCache.get(KorvaleApp.sources.getSliceCacheKey(series.slices[index], index));
    done({
      slices, rows: frame && frame.rows, cols: frame && frame.cols,
      bytesPerSample: frame && frame.pixelData.BYTES_PER_ELEMENT,
      panel: [...document.querySelectorAll('#metadataContent .metadata-row')].map((r) => r.textContent),
    });
  })().catch((e) => done({ error: String(e && e.message || e) }));`;

module.exports = {
  seriesFile, writeFile, qfixture, qfixturePath, STARTUP_SETTLED, LOAD_FOLDER, WAIT_IDLE, OPEN_SERIES, READ_CANVAS,
  LOAD_SAMPLE_CT, STEP_SERIES,
};
