// Header parse worker of the library scan: one message holds a batch of header probes in one
// buffer, and gets one reply with each probe's parse, made by the page's own header parse; the
// metadata come back as the JSON text the scan index stores.
'use strict';

// The scripts lie beside this one in "js/app/", the parser library in "js/vendor/".
self.importScripts('../vendor/dicomParser.js', 'utils.js', 'dicom.js');
// The pool sends batches only to a worker that has said it is ready.
self.postMessage({ ready: true });

self.onmessage = (event) => {
  const { id, buffer, files } = event.data || {};
  try {
    const dicom = self.KorvaleApp.dicom;
    const results = files.map((file) => {
      const parsed = dicom.parseHeaderBytesDetailed(new Uint8Array(buffer, file.offset, file.length), { fileSize: file.fileSize });
      return {
        metaJson: parsed.meta ? JSON.stringify(parsed.meta) : null,
        error: parsed.error ? String(parsed.error.message || parsed.error) : null,
        pixelDataOffset: parsed.pixelDataOffset,
      };
    });
    self.postMessage({ id, results });
  } catch (error) {
    self.postMessage({ id, failure: String((error && error.message) || error) });
  }
};
