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
// the generated asset tree. A script written as several parts is the folder "<script>.js.d".
function resolvePageFile(pagePath) {
  const clean = pagePath.replace(/^\//, '').replace(/\?.*$/, '');
  for (const root of [SOURCE_WEB, GENERATED_WEB]) {
    const candidate = path.join(root, clean);
    if (fs.existsSync(candidate)) return candidate;
    if (clean.endsWith('.js') && fs.existsSync(`${candidate}.d`)) return `${candidate}.d`;
  }
  throw new Error(`Page file not found: ${pagePath} (generated assets in ${GENERATED_WEB})`);
}

// The parts of a "<script>.js.d" folder, in name order, as one module function: the text the asset
// packer serves under `servedPath`.
function joinScriptParts(dir, servedPath) {
  const parts = fs.readdirSync(dir).filter((name) => name.endsWith('.js')).sort();
  if (parts.length === 0) throw new Error(`${dir} holds no .js parts`);
  let text = `// ${servedPath}, joined from its parts at build time.\n(function (global) {\n'use strict';\n`;
  for (const part of parts) {
    const body = fs.readFileSync(path.join(dir, part), 'utf8');
    text += `// ---- ${part}\n${body}${body.endsWith('\n') ? '' : '\n'}`;
  }
  return `${text}})(typeof window !== 'undefined' ? window : globalThis);\n`;
}

function installWindowGlobals(extra = {}) {
  globalThis.window = globalThis;
  globalThis.self = globalThis;
  Object.assign(globalThis, extra);
}

// A script's text as the page is served it.
function readPageScript(pagePath) {
  const file = resolvePageFile(pagePath);
  if (!fs.statSync(file).isDirectory()) return { file, text: fs.readFileSync(file, 'utf8') };
  return { file, text: joinScriptParts(file, pagePath.replace(/^\//, '').replace(/\?.*$/, '')) };
}

function runPageScript(pagePath) {
  const { file, text } = readPageScript(pagePath);
  vm.runInThisContext(text, { filename: file });
}

// The same into a context of its own (vm.createContext), for a page made apart from this process.
function runPageScriptIn(context, pagePath) {
  const { file, text } = readPageScript(pagePath);
  vm.runInContext(text, context, { filename: file });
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

module.exports = { SOURCE_WEB, GENERATED_WEB, resolvePageFile, joinScriptParts, readPageScript, loadPageScripts, runPageScript, runPageScriptIn, DECODE_SCRIPTS };
