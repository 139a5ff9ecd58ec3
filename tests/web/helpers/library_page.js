// The library view as its tests see it: the real document (index.html) in happy-dom, the page
// scripts the view needs loaded in the page's order into this process's global scope, a scripted
// data layer whose answers each test sets, and captured alerts, prompts, confirmations and logs.
'use strict';
const fs = require('node:fs');
const path = require('node:path');
const { Window } = require('happy-dom');
const { SOURCE_WEB, runPageScript } = require('./page.js');

const LIBRARY_SCRIPTS = [
  'js/config.js',
  'js/app/state.js',
  'js/app/dom.js',
  'js/app/utils.js',
  'js/app/dicom.js',
  'js/app/anatomy.js',
  'js/app/notes-ui.js',
  'js/app/comments-ui.js',
  'js/app/report-pdf-view.js',
  'js/app/reports-ui.js',
  'js/app/library.js',
];

// setImmediate, so that tests that mock setTimeout can still let the page's promises run.
const DATA_LAYER_SCRIPTS = ['js/persistence/local.js', 'js/persistence/server.js', 'js/persistence/sync.js',
  'js/persistence/desktop.js', 'js/persistence/dispatcher.js'];

const settle = () => new Promise((resolve) => setImmediate(resolve));
async function settleAll(rounds = 10) {
  for (let i = 0; i < rounds; i += 1) await settle();
}

// A data layer whose every operation is recorded and answered by `answers[name](...args)`; an
// absent answer gives what a working desktop store would.
function createNotesApi(answers = {}) {
  const calls = [];
  let serial = 0;
  const defaults = {
    isEnabled: () => true,
    loadNotes: () => ({ studies: {} }),
    saveStudyDescription: (uid, text) => ({ description: text }),
    saveSeriesDescription: (uid, key, text) => ({ description: text }),
    addComment: (uid, payload) => {
      serial += 1;
      return { id: `stored-${serial}`, record_uuid: `uuid-${serial}`, text: payload.text, time: payload.time };
    },
    updateComment: (uid, id, payload) => ({ id, ...payload }),
    deleteComment: () => true,
    uploadReport: (uid, file, report) => ({ ...report, blob: undefined, filePath: `/data/reports/${report.id}` }),
    deleteReport: () => true,
    migrate: () => true,
    getReportFileUrl: (id) => `asset://localhost/reports/${id}`,
    getReportFilePath: (id) => `/data/reports/${id}`,
  };
  const api = {};
  for (const name of Object.keys(defaults)) {
    api[name] = (...args) => {
      calls.push({ name, args });
      return (answers[name] || defaults[name])(...args);
    };
  }
  return { api, calls, answers, callsOf: (name) => calls.filter((c) => c.name === name).map((c) => c.args) };
}

/**
 * Loads the page. Options:
 *   url: the page's address (default the shell's own scheme, so the mode is "desktop")
 *   notes: answers of the scripted data layer (see createNotesApi)
 *   prompt: answer of window.prompt; confirm: answer of window.confirm
 *   preset: namespaces placed on KorvaleApp before the scripts run
 *   runtime: the host bridge installed as __RUNTIME__
 *   skip: page scripts left out (to show a missing module)
 *   dataLayer: load the real data layer (js/persistence/) in place of the scripted one
 */
function loadLibraryPage(options = {}) {
  const url = options.url || 'quillora://localhost/index.html';
  const window = new Window({
    url,
    width: 1024,
    height: 768,
    settings: { disableJavaScriptEvaluation: true, disableJavaScriptFileLoading: true, disableCSSFileLoading: true },
  });
  window.document.write(fs.readFileSync(path.join(SOURCE_WEB, 'index.html'), 'utf8'));
  const document = window.document;
  const alerts = [];
  const prompts = [];
  const confirms = [];
  const logs = { warn: [], error: [], log: [] };
  for (const level of Object.keys(logs)) {
    console[level] = (...parts) => logs[level].push(parts.map((p) => (typeof p === 'string' ? p : String(p && p.message ? p.message : p))).join(' '));
  }
  const notes = createNotesApi(options.notes);
  const objectUrls = { created: [], revoked: [] };
  for (const key of ['KorvaleApp', '__RUNTIME__', 'KorvaleRuntimeCompat', '__KORVALE_RUNTIME_READY__', '__KORVALE_DEBUG__']) {
    delete globalThis[key];
  }
  Object.assign(globalThis, {
    window: globalThis,
    self: globalThis,
    document,
    location: window.location,
    localStorage: window.localStorage,
    sessionStorage: window.sessionStorage,
    navigator: { userAgent: options.userAgent || 'Mozilla/5.0 (X11; Linux x86_64)' },
    innerWidth: 1024,
    innerHeight: 768,
    Event: window.Event,
    MouseEvent: window.MouseEvent,
    KeyboardEvent: window.KeyboardEvent,
    File: window.File,
    Blob: window.Blob,
    NotesAPI: notes.api,
    alert: (message) => alerts.push(message),
    prompt: (message, value) => {
      prompts.push({ message, value });
      return typeof options.prompt === 'function' ? options.prompt(message, value) : (options.prompt ?? null);
    },
    confirm: (message) => {
      confirms.push(message);
      return options.confirm ?? true;
    },
  });
  globalThis.URL.createObjectURL = (blob) => {
    const made = `blob:test/${objectUrls.created.length + 1}`;
    objectUrls.created.push({ url: made, blob });
    return made;
  };
  globalThis.URL.revokeObjectURL = (made) => objectUrls.revoked.push(made);
  // The renderer's decode mode and the viewer stand in for modules the view's tests leave out.
  globalThis.KorvaleApp = { rendering: { getActiveDecodeMode: () => 'auto' }, viewer: { openViewer() {} }, ...options.preset };
  if (options.runtime) globalThis.__RUNTIME__ = options.runtime;
  // The runtime bridge as it answers once the host's bridge is in place (or is not there at all).
  globalThis.KorvaleRuntimeCompat = { waitForRuntime: async () => globalThis.__RUNTIME__ || null };
  const skip = new Set(options.skip || []);
  // The scripted data layer stands for the facade alone: the routines the data layer shares with
  // the page are the page's own.
  const scripts = options.dataLayer ? [LIBRARY_SCRIPTS[0], ...DATA_LAYER_SCRIPTS, ...LIBRARY_SCRIPTS.slice(1)]
    : [LIBRARY_SCRIPTS[0], 'js/persistence/local.js', ...LIBRARY_SCRIPTS.slice(1)];
  if (options.dataLayer) delete globalThis.NotesAPI;
  for (const script of scripts) if (!skip.has(script)) runPageScript(script);
  const app = globalThis.KorvaleApp;
  const body = document.getElementById('studiesBody');
  const $ = (selector) => document.querySelector(selector);
  const $$ = (selector) => Array.from(document.querySelectorAll(selector));
  const byData = (selector, studyUid, seriesUid = null) => $$(selector).find((el) => el.dataset.studyUid === studyUid
    && (el.dataset.seriesUid === undefined ? null : el.dataset.seriesUid) === seriesUid) || null;
  const click = (element) => element.dispatchEvent(new window.MouseEvent('click', { bubbles: true, cancelable: true }));
  const rightClick = (element, x = 10, y = 10) => {
    const event = new window.MouseEvent('contextmenu', { bubbles: true, cancelable: true, clientX: x, clientY: y });
    element.dispatchEvent(event);
    return event;
  };
  const studyUids = () => $$('#studiesBody tr.study-row').map((row) => row.dataset.studyUid);
  return {
    app, window, document, body, alerts, prompts, confirms, logs, notes, objectUrls, $, $$, byData, click, rightClick, studyUids,
  };
}

// A study record in the shape the study model builds from files.
function makeStudy(uid, fields = {}, seriesList = []) {
  const series = new Map();
  for (const entry of seriesList) {
    series.set(entry.key, {
      seriesInstanceUid: entry.key,
      seriesDescription: entry.description || '',
      seriesNumber: entry.number || '',
      transferSyntax: entry.transferSyntax || '',
      slices: (entry.paths || []).map((p, i) => ({ source: { kind: 'path', path: p }, frameIndex: 0, sopInstanceUid: `${entry.key}.${i}` })),
      comments: entry.comments || [],
      description: entry.noteDescription,
    });
  }
  return {
    studyInstanceUid: uid,
    patientName: '',
    studyDate: '',
    studyDescription: '',
    modality: '',
    seriesCount: series.size,
    imageCount: 0,
    comments: [],
    reports: [],
    ...fields,
    series,
  };
}

function setStudies(app, studies) {
  app.state.studies = new Map(studies.map((study) => [study.studyInstanceUid, study]));
}

module.exports = { LIBRARY_SCRIPTS, loadLibraryPage, makeStudy, setStudies, settle, settleAll, createNotesApi };
