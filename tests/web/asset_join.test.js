'use strict';
// A page script written as several parts ("<script>.js.d"): the asset packer serves their join under
// the script's own name and never the parts, the page tests read the same text, and the parts run
// as one module sharing one scope.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const vm = require('node:vm');
const zlib = require('node:zlib');
const { execFileSync } = require('node:child_process');
const { joinScriptParts } = require('./helpers/page.js');

const PACKER = process.env.QUILLORA_ASSET_PACK;

// The packed table as a map from served path to text, read from the index the packer writes.
function pack(root) {
  const out = fs.mkdtempSync(path.join(process.env.QUILLORA_TEST_TMP || os.tmpdir(), 'asset-join-'));
  execFileSync(PACKER, ['t', out, path.join(out, 'cache'), root], { stdio: 'pipe' });
  const blob = fs.readFileSync(path.join(out, 't.bin'));
  const index = fs.readFileSync(path.join(out, 't_index.cpp'), 'utf8');
  const served = new Map();
  for (const [, key, offset, size] of index.matchAll(/\{"([^"]*)", (\d+)u, (\d+)u, \d+u\}/g)) {
    served.set(key, zlib.brotliDecompressSync(blob.subarray(Number(offset), Number(offset) + Number(size))).toString('utf8'));
  }
  return served;
}

function tree(files) {
  const root = fs.mkdtempSync(path.join(process.env.QUILLORA_TEST_TMP || os.tmpdir(), 'asset-root-'));
  for (const [name, text] of Object.entries(files)) {
    fs.mkdirSync(path.dirname(path.join(root, name)), { recursive: true });
    fs.writeFileSync(path.join(root, name), text);
  }
  return root;
}

test('the packer serves a script folder as one module, in name order, and none of its parts', { skip: !PACKER && 'run through ctest' }, () => {
  const root = tree({
    'js/plain.js': 'globalThis.plain = 1;\n',
    // The second part names what the first declared: one scope, the first part first.
    'js/m.js.d/20-use.js': 'global.moduleResult = `${first}:${typeof this}`;',
    'js/m.js.d/10-declare.js': "const first = 'declared';\n",
    'js/m.js.d/notes.txt': 'not a part',
  });
  const served = pack(root);
  assert.deepEqual([...served.keys()].sort(), ['/js/m.js', '/js/plain.js']);
  assert.equal(served.get('/js/m.js'), joinScriptParts(path.join(root, 'js/m.js.d'), 'js/m.js'));
  const context = vm.createContext({});
  context.window = context;
  vm.runInContext(served.get('/js/m.js'), context);
  // Strict: `this` inside the module function is undefined.
  assert.equal(context.moduleResult, 'declared:undefined');
  assert.ok(served.get('/js/m.js').indexOf('10-declare.js') < served.get('/js/m.js').indexOf('20-use.js'));
});
