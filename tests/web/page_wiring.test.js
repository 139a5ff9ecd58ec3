'use strict';
// What each page module takes from the others is checked once every script has loaded: the whole
// page fits together, and a renamed export stops the start-up naming what is missing.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { Window } = require('happy-dom');
const { SOURCE_WEB, runPageScript } = require('./helpers/page.js');

const html = fs.readFileSync(path.join(SOURCE_WEB, 'index.html'), 'utf8');
const SCRIPTS = [...html.matchAll(/<script src="([^"]+)"/g)].map((m) => m[1].replace(/\?.*$/, ''));

// Every script of the document in its order, up to (not including) the start-up; `before(script)`
// runs ahead of each.
function loadPageBeforeStartup(before = () => {}) {
  const window = new Window({
    url: 'quillora://localhost/index.html',
    settings: { disableJavaScriptEvaluation: true, disableJavaScriptFileLoading: true, disableCSSFileLoading: true },
  });
  window.document.write(html);
  delete globalThis.KorvaleApp;
  Object.assign(globalThis, {
    window: globalThis, self: globalThis, document: window.document, location: window.location,
    localStorage: window.localStorage, sessionStorage: window.sessionStorage, navigator: { userAgent: 'Mozilla/5.0 (X11; Linux x86_64)' },
    addEventListener: window.addEventListener.bind(window), removeEventListener: window.removeEventListener.bind(window),
  });
  for (const script of SCRIPTS) {
    if (script === 'js/app/main.js') break;
    before(script);
    runPageScript(script);
  }
  return globalThis.KorvaleApp;
}

test('every module of the page finds what it takes from the others', () => {
  assert.equal(SCRIPTS.at(-1), 'js/app/main.js');
  const app = loadPageBeforeStartup();
  assert.deepEqual(app.utils.missingWiring(), []);
  assert.doesNotThrow(() => app.utils.checkWiring());
});

// A lower module never calls up into a higher one: the higher one hands it what it needs as it
// loads. Each case: the script that hands over, what it hands to, and what must arrive.
const HAND_OVERS = [
  { by: 'js/app/sources.js', what: 'the data layer its page turns', at: () => [globalThis, '_NotesDesktop', 'usePageTurn'],
    expected: (app) => [app.sources.pageTurn] },
  { by: 'js/app/desktop-decode.js', what: 'the renderer its backend decoder', at: (app) => [app, 'rendering', 'decodeNativelyWith'],
    expected: (app) => [app.desktopDecode.decodeFrameWithPixels] },
  { by: 'js/app/library-scan.js', what: 'the study sources the scan for dropped paths', at: (app) => [app, 'sources', 'scanDroppedPathsWith'],
    expected: (app) => [app.libraryScan.loadStudiesFromDesktopPaths] },
  { by: 'js/app/viewer.js', what: 'the renderer what the tools draw over a frame', at: (app) => [app, 'rendering', 'drawOverWith'],
    expected: ({ tools }) => [{ noteFrameShown: tools.noteFrameShown, updateCalibrationWarning: tools.updateCalibrationWarning,
      drawMeasurements: tools.drawMeasurements }] },
];

for (const { by, what, at, expected } of HAND_OVERS) {
  test(`${by} hands ${what}`, () => {
    const handed = [];
    const app = loadPageBeforeStartup((script) => {
      if (script !== by) return;
      const [owner, namespace, name] = at(globalThis.KorvaleApp);
      const target = owner[namespace];
      owner[namespace] = { ...target, [name]: (value) => { handed.push(value); target[name](value); } };
    });
    assert.deepEqual(handed, expected(app));
  });
}

// Each case takes one export away after the modules have loaded, as a rename would.
const RENAMES = [
  { what: 'a module of the app', take: (app) => { delete app.commentsUi.countLabel; },
    missing: 'library needs KorvaleApp.commentsUi.countLabel' },
  { what: 'a page global loaded before the app', take: () => {
    const { loadRunningImportJobs: _gone, ...rest } = globalThis.NotesAPI;
    globalThis.NotesAPI = rest;
  }, missing: 'main needs NotesAPI.loadRunningImportJobs' },
];

for (const { what, take, missing } of RENAMES) {
  test(`a renamed export of ${what} stops the start-up with its name`, () => {
    const app = loadPageBeforeStartup();
    take(app);
    assert.throws(() => runPageScript('js/app/main.js'), { message: `The page's modules do not fit together: ${missing}` });
  });
}
