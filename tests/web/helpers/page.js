// Loads page scripts into this test process as the browser would: each script runs once, in order,
// in the global scope, with `window` and `self` naming the global object.
'use strict';
const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');

const SOURCE_WEB = path.resolve(__dirname, '..', '..', '..', 'web');
const GENERATED_WEB = process.env.QUILLORA_GENERATED_WEB
  || path.resolve(__dirname, '..', '..', '..', 'build-web', 'generated-web');

// A page path ("js/app/dicom.js") is found in web/ or, for files copied from npm at build time, in
// the generated asset tree.
function resolvePageFile(pagePath) {
  const clean = pagePath.replace(/^\//, '').replace(/\?.*$/, '');
  for (const root of [SOURCE_WEB, GENERATED_WEB]) {
    const candidate = path.join(root, clean);
    if (fs.existsSync(candidate)) return candidate;
  }
  throw new Error(`Page file not found: ${pagePath} (generated assets in ${GENERATED_WEB})`);
}

function installWindowGlobals(extra = {}) {
  globalThis.window = globalThis;
  globalThis.self = globalThis;
  Object.assign(globalThis, extra);
}

function runPageScript(pagePath) {
  const file = resolvePageFile(pagePath);
  vm.runInThisContext(fs.readFileSync(file, 'utf8'), { filename: file });
}

function loadPageScripts(pagePaths, extra = {}) {
  installWindowGlobals(extra);
  for (const pagePath of pagePaths) runPageScript(pagePath);
  return globalThis.KorvaleApp;
}

// The scripts the decoding tests need, in the page's order.
const DECODE_SCRIPTS = [
  'js/vendor/dicomParser.js',
  'js/vendor/jpegLossless.js',
  'js/config.js',
  'js/app/state.js',
  'js/app/utils.js',
  'js/app/dicom.js',
  'js/app/rendering.js',
  'js/app/desktop-decode.js',
];

module.exports = { SOURCE_WEB, GENERATED_WEB, resolvePageFile, loadPageScripts, runPageScript, DECODE_SCRIPTS };
