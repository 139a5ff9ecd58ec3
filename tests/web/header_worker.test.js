'use strict';
// The header worker in its own global scope, as a dedicated worker runs it: it says it is ready
// once the parse's scripts are in, parses a scan's batch with the page's own header parse, and
// loads the import pipeline's script only when the first import batch comes, once.
const test = require('node:test');
const assert = require('node:assert/strict');
const { createWorkerScope } = require('./helpers/worker-host.js');
const { dicomImage } = require('./helpers/scan_desktop.js');

const nameOf = (url) => String(url).split('/').pop();

test('the header worker is ready without the import pipeline, parses a scan batch without it, and loads it once for import batches', () => {
  const replies = [];
  const scope = createWorkerScope({ scriptPath: 'js/app/header-worker.js', onReply: (message) => replies.push(structuredClone(message)) });
  const loaded = () => Array.from(scope.context.importedScripts, nameOf);

  assert.deepEqual(replies, [{ ready: true }]);
  assert.deepEqual(loaded(), ['dicomParser.min.js', 'utils.js', 'dicom.js']);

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
  assert.equal(JSON.parse(parsed.results[0].metaJson).sopInstanceUid, '5.1');
  assert.equal(parsed.results[1].metaJson, null);
  assert.match(parsed.results[1].error, /DICM/);
  assert.deepEqual(loaded(), ['dicomParser.min.js', 'utils.js', 'dicom.js'], 'a scan batch loads nothing more');

  // An import batch of no files: the reply's u32 count of 0.
  for (const id of [2, 3]) {
    scope.send({ id, kind: 'import', buffer: new ArrayBuffer(4), options: { libraryRoot: '/lib', job: 'j', cancel: 'c' } });
    const settled = replies[replies.length - 1];
    assert.equal(settled.id, id);
    assert.equal(settled.failure, undefined);
    assert.deepEqual(settled.results.entries, []);
    assert.equal(settled.results.copyBody, null);
  }
  assert.deepEqual(loaded(), ['dicomParser.min.js', 'utils.js', 'dicom.js', 'import-pipeline.js'], 'loaded at the first import batch, once');
});
