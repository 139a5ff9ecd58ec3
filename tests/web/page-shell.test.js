'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { Window } = require('happy-dom');
const { SOURCE_WEB, resolvePageFile, loadPageScripts } = require('./helpers/page.js');

const html = fs.readFileSync(path.join(SOURCE_WEB, 'index.html'), 'utf8');
const window = new Window({
  url: 'quillora://localhost/index.html',
  settings: { disableJavaScriptEvaluation: true, disableJavaScriptFileLoading: true, disableCSSFileLoading: true },
});
const document = new window.DOMParser().parseFromString(html, 'text/html');
const byId = (id) => document.getElementById(id);

test('the document declares language, encoding, viewport, title and style sheet', () => {
  assert.equal(document.documentElement.getAttribute('lang'), 'en');
  assert.ok(document.querySelector('meta[charset="UTF-8"]'));
  assert.equal(document.querySelector('meta[name="viewport"]').getAttribute('content'), 'width=device-width, initial-scale=1.0');
  assert.equal(document.title, 'quillora');
  assert.equal(document.querySelector('link[rel="stylesheet"]').getAttribute('href'), 'css/style.css?v=12');
});

test('the policy meta element repeats the application policy and adds object-src and base-uri', () => {
  const content = document.querySelector('meta[http-equiv="Content-Security-Policy"]').getAttribute('content');
  const directives = Object.fromEntries(content.split(';').map((d) => d.trim()).filter(Boolean)
    .map((d) => { const [name, ...sources] = d.split(/\s+/); return [name, sources]; }));
  assert.deepEqual(directives['script-src'], ["'self'", "'wasm-unsafe-eval'", "'unsafe-eval'"]);
  assert.deepEqual(directives['style-src'], ["'self'", "'unsafe-inline'"]);
  assert.deepEqual(directives['worker-src'], ["'self'", 'blob:', "'wasm-unsafe-eval'"]);
  assert.deepEqual(directives['object-src'], ["'none'"]);
  assert.deepEqual(directives['base-uri'], ["'self'"]);
  for (const name of ['default-src', 'img-src']) {
    assert.deepEqual(directives[name], ["'self'", 'data:', 'blob:', 'asset:', 'http://asset.localhost'], name);
  }
  assert.deepEqual(directives['connect-src'].slice(0, 3), ["'self'", 'ipc:', 'http://ipc.localhost']);
  assert.match(directives['connect-src'][3], /^https:\/\//);
  // No inline script anywhere: every script element names its file.
  for (const script of document.querySelectorAll('script')) {
    assert.ok(script.getAttribute('src'), 'inline script found');
    assert.equal(script.textContent.trim(), '');
  }
});

test('every element id of the page exists with its initial text and visibility', () => {
  const hidden = [
    'dbIntegrityBanner', 'importRecoveryBanner', 'updateBanner', 'syncConflictBanner', 'syncStatus',
    'accountStatus', 'chooseImportFolder', 'importProgress', 'importResultBanner', 'refreshLibraryBtn',
    'libraryFolderConfig', 'studiesTable', 'libraryStatusFooter', 'viewerView', 'calibrationWarning',
    'imageLoading', 'uploadProgress', 'reportViewer', 'accountModal', 'helpViewer',
  ];
  const present = [
    'dbIntegrityBannerText', 'importRecoveryBannerText', 'updateBannerText', 'updateBannerAction',
    'syncConflictText', 'libraryView', 'syncStatusIcon', 'folderZone', 'importProgressDetail',
    'importProgressFill', 'importResultText', 'studyCount', 'libraryFolderStatus', 'libraryFolderMessage',
    'studiesBody', 'seriesList', 'wlDisplay', 'imageCanvas', 'measurementCanvas', 'progressFill',
    'progressDetail', 'reportPdfPages', 'reportImageView', 'helpToc', 'helpContent', 'usageStatsConsentDialog',
  ];
  const texts = {
    dbIntegrityBannerDismiss: 'Dismiss', importRecoveryBannerDismiss: 'Dismiss', updateBannerDismiss: 'Dismiss',
    syncConflictDismiss: 'Dismiss', syncStatusText: 'Synced', chooseImportFolder: 'or choose a folder...',
    loadSampleCtBtn: 'CT Scan', loadSampleMriBtn: 'MRI Scan', importProgressText: 'Importing...',
    importResultDismiss: '×', refreshLibraryBtn: '↻', saveLibraryFolderBtn: 'Save',
    emptyStateHint: 'Drop a DICOM folder above to get started', backBtn: '← Back to Library',
    studyTitle: 'Loading...', resetViewBtn: 'Reset', calibrationWarning: 'Uncalibrated', imageLoading: 'Loading...',
    prevSlice: '<', nextSlice: '>', sliceInfo: '- / -', metadataContent: 'Select a series to view',
    progressText: 'Loading...', reportViewerTitle: 'Report', closeReportViewer: '×',
    helpViewerTitle: 'User Guide', closeHelpViewer: '×',
  };
  for (const id of hidden) {
    assert.ok(byId(id), `missing #${id}`);
    assert.ok(byId(id).hasAttribute('hidden'), `#${id} should start hidden`);
  }
  for (const id of present) assert.ok(byId(id), `missing #${id}`);
  for (const [id, text] of Object.entries(texts)) {
    assert.ok(byId(id), `missing #${id}`);
    assert.equal(byId(id).textContent.trim(), text, `#${id}`);
  }
  assert.ok(!byId('libraryView').hasAttribute('hidden'));
  for (const id of ['dbIntegrityBanner', 'importRecoveryBanner']) assert.equal(byId(id).getAttribute('role'), 'status');
  for (const id of ['accountModal', 'helpViewer']) assert.equal(byId(id).getAttribute('role'), 'dialog');
  assert.equal(byId('usageStatsConsentDialog').tagName, 'DIALOG');
  assert.equal(byId('refreshLibraryBtn').getAttribute('title'), 'Refresh Library');
  assert.equal(byId('libraryFolderInput').getAttribute('placeholder'), '~/DICOMs');
  assert.match(byId('folderZone').textContent, /Drop a DICOM folder here[\s\S]*or try a sample/);
  // Before the first render the library is being loaded, not known to be empty.
  assert.match(byId('emptyState').textContent, /Loading library\.\.\./);
  assert.doesNotMatch(byId('emptyState').textContent, /No studies loaded/);
  const slider = byId('sliceSlider');
  assert.deepEqual([slider.getAttribute('type'), slider.getAttribute('min'), slider.getAttribute('max')], ['range', '0', '0']);
  assert.equal(byId('studiesTable').querySelectorAll('thead th').length, 10);
  assert.equal(byId('imageCanvas').parentElement.className, 'canvas-container');
  assert.equal(byId('measurementCanvas').parentElement.className, 'canvas-container');
  assert.match(byId('metadataContent').parentElement.textContent, /Slice Info/);
  assert.match(byId('seriesList').parentElement.textContent, /Series/);
  assert.match(byId('libraryFolderConfig').textContent, /Library Folder/);
  assert.match(byId('studyCount').parentElement.textContent, /Studies/);
});

test('the brand image, help buttons and tool buttons carry their labels', () => {
  const brand = document.querySelector('img[src="img/quillora-with-tagline.svg"]');
  assert.equal(brand.getAttribute('alt'), 'quillora. One place for all your medical imaging');
  assert.ok(fs.existsSync(path.join(SOURCE_WEB, 'img', 'quillora-with-tagline.svg')));
  const help = [...document.querySelectorAll('button.help-button')];
  assert.equal(help.length, 2);
  assert.ok(help[0].closest('#libraryView') && help[1].closest('#viewerView'));
  for (const button of help) {
    assert.deepEqual([button.textContent, button.getAttribute('aria-label'), button.getAttribute('title')],
      ['?', 'Open user guide', 'H']);
  }
  const tools = [...document.querySelectorAll('[data-tool]')]
    .map((b) => [b.getAttribute('data-tool'), b.textContent, b.getAttribute('title')]);
  assert.deepEqual(tools, [['wl', 'W/L', 'W'], ['pan', 'Pan', 'P'], ['zoom', 'Zoom', 'Z'], ['measure', 'Measure', 'M']]);
  assert.equal(byId('resetViewBtn').getAttribute('title'), 'R');
});

const HEAD_SCRIPTS = [
  'js/vendor/dicomParser.js', 'js/vendor/jpegLossless.js', 'js/runtime-compat.js', 'js/config.js',
  'js/instrumentation.js', 'js/help-content.js', 'js/persistence/local.js', 'js/persistence/server.js',
  'js/persistence/sync.js', 'js/persistence/desktop.js', 'js/persistence/dispatcher.js',
];
const BODY_SCRIPTS = [
  'state', 'dom', 'utils', 'dicom', 'anatomy', 'tools', 'rendering', 'scan-changes', 'sources', 'import-pipeline',
  'header-batch', 'scan-index-batcher', 'library-scan', 'import-jobs', 'desktop-library', 'desktop-decode', 'notes-ui', 'comments-ui', 'report-pdf-view', 'reports-ui', 'help-viewer', 'viewer',
  'library', 'sync-status-ui', 'sync-engine', 'account-ui', 'update-ui', 'main',
].map((name) => `js/app/${name}.js`);

test('scripts load in the fixed order: libraries and data layer in the head, modules after every element', () => {
  const strip = (src) => src.replace(/\?.*$/, '');
  const head = [...document.head.querySelectorAll('script')].map((s) => strip(s.getAttribute('src')));
  const body = [...document.body.querySelectorAll('script')].map((s) => strip(s.getAttribute('src')));
  assert.deepEqual(head, HEAD_SCRIPTS);
  assert.deepEqual(body, BODY_SCRIPTS);
  // Nothing but scripts follows the first body script.
  const firstScript = document.body.querySelector('script');
  for (let node = firstScript; node; node = node.nextElementSibling) assert.equal(node.tagName, 'SCRIPT');
  for (const src of [...HEAD_SCRIPTS, ...BODY_SCRIPTS, 'js/app/decode-worker.js']) {
    if (src === 'js/runtime-compat.js') continue; // the shell side's script
    assert.doesNotThrow(() => resolvePageFile(src), src);
  }
});

test('the style sheet holds the tokens, the banner stacking and the breakpoints', () => {
  const css = fs.readFileSync(path.join(SOURCE_WEB, 'css', 'style.css'), 'utf8');
  for (const token of ['#FFF8F3', '#FFFFFF', '#F2F0E2', '#3D3A36', '#6B6660', '#6E6961', '#8F5200', '#F08C00',
    '#0F1E14', '#14281A', '#0A160E', '#1E3A26', '#EEEEEE', '4px', '8px', '12px']) {
    assert.ok(css.includes(token), token);
  }
  for (const width of [900, 768, 700]) assert.match(css, new RegExp(`@media \\(max-width: ${width}px\\)`));
  assert.match(css, /body\.db-integrity-warning-visible \.update-banner,\s*body\.import-recovery-warning-visible \.update-banner\s*\{\s*top: var\(--banner-height\);/);
  assert.match(css, /--banner-height: 3\.25rem/);
  assert.match(css, /\.folder-zone\.dragover/);
  const fonts = [...css.matchAll(/url\(\.\.\/(fonts\/[^)]+)\)/g)].map((m) => m[1]);
  assert.ok(fonts.length >= 2);
  for (const font of new Set(fonts)) assert.doesNotThrow(() => resolvePageFile(font), font);
  for (const licence of ['fonts/Inter-OFL.txt', 'fonts/SourceSerif4-OFL.txt']) {
    assert.match(fs.readFileSync(resolvePageFile(licence), 'utf8'), /SIL Open Font License/);
  }
});

test('dom.js takes its element references once, from the loaded document', () => {
  const live = new Window({
    url: 'quillora://localhost/index.html',
    settings: { disableJavaScriptEvaluation: true, disableJavaScriptFileLoading: true, disableCSSFileLoading: true },
  });
  live.document.documentElement.innerHTML = html.replace(/^[\s\S]*?<html[^>]*>/, '').replace(/<\/html>\s*$/, '');
  const app = loadPageScripts(['js/app/dom.js'], { document: live.document });
  const dom = app.dom;
  const references = {
    libraryView: 'libraryView', viewerView: 'viewerView', folderZone: 'folderZone', studiesTable: 'studiesTable',
    studiesBody: 'studiesBody', emptyState: 'emptyState', emptyStateHint: 'emptyStateHint', studyCount: 'studyCount',
    refreshLibraryBtn: 'refreshLibraryBtn', libraryFolderConfig: 'libraryFolderConfig',
    libraryFolderInput: 'libraryFolderInput', saveLibraryFolderBtn: 'saveLibraryFolderBtn',
    libraryFolderStatus: 'libraryFolderStatus', libraryFolderMessage: 'libraryFolderMessage',
    uploadProgress: 'uploadProgress', progressText: 'progressText', progressDetail: 'progressDetail',
    progressFill: 'progressFill', canvas: 'imageCanvas', slider: 'sliceSlider', sliceInfo: 'sliceInfo',
    seriesList: 'seriesList', metadataContent: 'metadataContent', studyTitle: 'studyTitle',
    imageLoading: 'imageLoading', resetViewBtn: 'resetViewBtn', wlDisplay: 'wlDisplay',
    measurementCanvas: 'measurementCanvas', calibrationWarning: 'calibrationWarning', prevBtn: 'prevSlice',
    nextBtn: 'nextSlice', backBtn: 'backBtn', loadSampleCtBtn: 'loadSampleCtBtn', loadSampleMriBtn: 'loadSampleMriBtn',
  };
  for (const [key, id] of Object.entries(references)) {
    assert.ok(dom[key], `dom.${key}`);
    assert.equal(dom[key], live.document.getElementById(id), `dom.${key}`);
  }
  assert.equal(dom.studiesTableHead.tagName, 'THEAD');
  assert.equal(dom.canvasContainer.className, 'canvas-container');
  assert.equal(dom.$('helpViewer'), live.document.getElementById('helpViewer'));
  assert.ok('ctx' in dom && 'measureCtx' in dom);
});
