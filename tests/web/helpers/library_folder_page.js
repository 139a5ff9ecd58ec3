// The library folder controls as their tests see them: the library page (library_page.js) with a
// scripted desktop library layer and import pipeline in place of the real ones, a scripted library
// server behind NotesAPI.authenticatedFetch, and the page's study sources for server payloads.
'use strict';
const { loadLibraryPage, makeStudy, settleAll } = require('./library_page.js');
const { runPageScript } = require('./page.js');

const LIBRARY_PATH = '/data/quillora/library';

// A desktop library layer whose calls are recorded. `answers` may set:
//   config: what getConfig answers; pick(): what pickAndSetFolder answers (may throw);
//   scan(folder, options): the study map loadStudies answers (default: no studies).
function createDesktopLayer(answers = {}) {
  const calls = [];
  const record = (name, args) => calls.push({ name, args });
  const layer = {
    getConfig: async () => {
      record('getConfig', []);
      return answers.config === undefined ? { folder: null, lastScan: null, managedLibrary: true, importHistory: [] } : answers.config;
    },
    pickAndSetFolder: async () => {
      record('pickAndSetFolder', []);
      return answers.pick ? answers.pick() : null;
    },
    loadStudies: async (folder, options = {}) => {
      record('loadStudies', [folder]);
      return answers.scan ? answers.scan(folder, options) : new Map();
    },
    markScanComplete: async (folder) => record('markScanComplete', [folder]),
    markScanFailed: async (folder) => record('markScanFailed', [folder]),
  };
  return { layer, calls, callsOf: (name) => calls.filter((c) => c.name === name).map((c) => c.args) };
}

// A library server: `routes[url](options)` answers {status, body} (body a value sent as JSON, or
// the text `raw` sent as it is).
function createServer(routes = {}) {
  const requests = [];
  const fetch = async (url, options = {}) => {
    requests.push({ url, options });
    const route = routes[url];
    const answer = route ? route(options) : { status: 404, body: { error: '' } };
    const status = answer.status ?? 200;
    const text = answer.raw !== undefined ? answer.raw : JSON.stringify(answer.body);
    return { ok: status >= 200 && status < 300, status, json: async () => JSON.parse(text) };
  };
  return { fetch, requests, routes };
}

/**
 * Options: desktop (default true): the shell's own address, else a hosting server's;
 * managed: app.state.managedLibrary; layer: answers of the scripted desktop layer (null leaves it
 * out); pipeline: false leaves the import pipeline out; routes: the library server's answers.
 */
function loadFolderPage(options = {}) {
  const desktop = options.desktop !== false;
  const desktopLayer = createDesktopLayer(options.layer || {});
  const pipelineCalls = [];
  const preset = {};
  if (options.layer !== null) preset.desktopLibrary = desktopLayer.layer;
  if (options.pipeline !== false) {
    preset.importPipeline = {
      getLibraryPath: async () => {
        pipelineCalls.push('getLibraryPath');
        return LIBRARY_PATH;
      },
      importFromPaths: async () => {
        throw new Error('the view never imports by itself');
      },
    };
  }
  const page = loadLibraryPage({ url: desktop ? 'quillora://localhost/index.html' : 'http://localhost/index.html', preset });
  // The scripted data layer takes the page's turns as the real one does.
  globalThis._NotesDesktop = { usePageTurn() {} };
  for (const script of ['js/app/tools.js', 'js/app/rendering.js', 'js/app/scan-changes.js']) runPageScript(script);
  runPageScript('js/app/sources.js');
  const server = createServer(options.routes || {});
  globalThis.NotesAPI.authenticatedFetch = server.fetch;
  page.app.state.managedLibrary = options.managed !== false;
  const byId = (id) => page.document.getElementById(id);
  return { ...page, desktopLayer, server, pipelineCalls, byId };
}

const studyMap = (...uids) => new Map(uids.map((uid) => [uid, makeStudy(uid, { patientName: `P ${uid}` })]));

// The message and status lines as the user sees them: text, tone classes and whether shown.
function lineOf(element) {
  return { text: element.textContent, className: element.className, hidden: element.hidden };
}

module.exports = { LIBRARY_PATH, loadFolderPage, studyMap, lineOf, settleAll };
