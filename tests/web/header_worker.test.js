'use strict';
// The header worker in its own global scope, as a dedicated worker runs it, in both its forms: its
// source, which loads the parse's scripts itself, and the one script the program serves, which
// holds them and loads nothing before it is ready. Either says it is ready once the parse's
// scripts are in, parses a scan's batch with the page's own header parse, and loads the import
// pipeline's script only when the first import batch comes, once. The served script must hold
// the scripts as they are now, in their order.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const { createWorkerScope } = require('./helpers/worker-host.js');
const { resolvePageFile } = require('./helpers/page.js');
const { dicomImage } = require('./helpers/scan_desktop.js');

const nameOf = (url) => String(url).split('/').pop();
const PARSE_SCRIPTS = ['dicomParser.min.js', 'utils.js', 'dicom.js'];
const SERVED = 'js/app/header-worker-bundle.js';

const forms = [
  { name: 'its source', scriptPath: 'js/app/header-worker.js', loadsFirst: PARSE_SCRIPTS },
  { name: 'the script the program serves', scriptPath: SERVED, loadsFirst: [] },
];

for (const form of forms) {
  test(`the header worker as ${form.name} is ready with the parse alone, parses a scan batch, and loads the import pipeline once for import batches`, () => {
    const replies = [];
    const scope = createWorkerScope({ scriptPath: form.scriptPath, onReply: (message) => replies.push(structuredClone(message)) });
    const loaded = () => Array.from(scope.context.importedScripts, nameOf);

    assert.deepEqual(replies, [{ ready: true }]);
    assert.deepEqual(loaded(), form.loadsFirst);

    const image = dicomImage({ sop: '5.1' });
    const noise = new Uint8Array(300).fill(7);
    const buffer = new Uint8Array(image.length + noise.length);
    buffer.set(image, 0);
    buffer.set(noise, image.length);
    scope.send({ id: 1, buffer: buffer.buffer, files: [
      { offset: 0, length: image.length, fileSize: image.length },
      { offset: image.length, length: noise.length, fileSize: noise.length },
    ] });
    const parsed = replies[1];
    assert.equal(parsed.id, 1);
    assert.equal(parsed.failure, undefined);
    assert.equal(JSON.parse(parsed.results[0].metaJson).sopInstanceUid, '5.1');
    assert.equal(parsed.results[1].metaJson, null);
    assert.match(parsed.results[1].error, /DICM/);
    assert.deepEqual(loaded(), form.loadsFirst, 'a scan batch loads nothing more');

    // An import batch of no files: the reply's u32 count of 0.
    for (const id of [2, 3]) {
      scope.send({ id, kind: 'import', buffer: new ArrayBuffer(4), options: { libraryRoot: '/lib', job: 'j', cancel: 'c' } });
      const settled = replies[replies.length - 1];
      assert.equal(settled.id, id);
      assert.equal(settled.failure, undefined);
      assert.deepEqual(settled.results.entries, []);
      assert.equal(settled.results.copyBody, null);
    }
    assert.deepEqual(loaded(), [...form.loadsFirst, 'import-pipeline.js'], 'loaded at the first import batch, once');
  });
}

test('the header worker the program serves holds the parser library, utils.js, dicom.js and header-worker.js as they are now, in that order', () => {
  const served = fs.readFileSync(resolvePageFile(SERVED), 'utf8');
  // The library's source map is not served, so its line is not in the joined script.
  const withoutSourceMap = (text) => text.replace(/\n\/\/# sourceMappingURL=[^\n]*/, '');
  const parts = [
    ['js/vendor/dicomParser.min.js', withoutSourceMap],
    ['js/app/utils.js'],
    ['js/app/dicom.js'],
    ['js/app/header-worker.js'],
  ];
  let at = 0;
  for (const [pagePath, asJoined = (text) => text] of parts) {
    const text = asJoined(fs.readFileSync(resolvePageFile(pagePath), 'utf8'));
    const found = served.indexOf(text, at);
    assert.ok(found >= 0, `${pagePath} is in ${SERVED} as it is now, after the scripts before it (rebuild to join it again)`);
    at = found + text.length;
  }
  assert.doesNotMatch(served, /sourceMappingURL/);
});
