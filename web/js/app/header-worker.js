// Header parse worker of the library scan and the import: one message holds a batch of header
// probes in one buffer, and gets one reply with each probe's parse, made by the page's own header
// parse; the metadata come back as the JSON text the scan index stores. An import's batch (`kind`
// "import") comes back settled as the import pipeline settles it, with the body of its copy call.
'use strict';

// The scripts lie beside this one in "js/app/", the parser library in "js/vendor/". Each is a
// request to the program's own scheme that the worker waits on before it can say it is ready, and
// the page's thread, which relays them, is busy with the scan just then. So the program serves the
// worker as one script made at build time, the parser library, utils.js and dicom.js ahead of this
// file (js/app/header-worker-bundle.js, see cmake/join-header-worker.cmake), and this file loads
// them only when it runs alone. The parser library is its minified build (the page's own library,
// a fifth of the size), and the import pipeline's script, which only an import's batch needs, is
// loaded at the first of them: a scan's worker is ready that much sooner and holds no import code.
if (!self.KorvaleApp) self.importScripts('../vendor/dicomParser.min.js', 'utils.js', 'dicom.js');
// The pool sends batches only to a worker that has said it is ready.
self.postMessage({ ready: true });

function importPipeline() {
  if (!self.KorvaleApp.importPipeline) self.importScripts('import-pipeline.js');
  return self.KorvaleApp.importPipeline;
}

function parseBatch(buffer, files) {
  const dicom = self.KorvaleApp.dicom;
  return files.map((file) => {
    const parsed = dicom.parseHeaderBytesDetailed(new Uint8Array(buffer, file.offset, file.length), { fileSize: file.fileSize });
    return {
      metaJson: parsed.meta ? JSON.stringify(parsed.meta) : null,
      error: parsed.error ? String(parsed.error.message || parsed.error) : null,
      pixelDataOffset: parsed.pixelDataOffset,
    };
  });
}

self.onmessage = (event) => {
  const { id, kind, buffer, files, options } = event.data || {};
  try {
    if (kind === 'import') {
      const results = importPipeline().settleImportBatch(buffer, options);
      self.postMessage({ id, results }, results.copyBody ? [results.copyBody.buffer] : []);
      return;
    }
    self.postMessage({ id, results: parseBatch(buffer, files) });
  } catch (error) {
    self.postMessage({ id, failure: String((error && error.message) || error) });
  }
};
