'use strict';
// 4:2:2 colour keeps two samples per pixel on average (Y1 Y2 Cb Cr for each pair of pixels): the
// page's frame count of native pixel data must measure its frames that way, or a file of two such
// frames is listed as one.
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadPageScripts, DECODE_SCRIPTS } = require('./helpers/page.js');
const { writeDicom, imageElements } = require('./helpers/dicom-writer.js');

const app = loadPageScripts(DECODE_SCRIPTS, { location: new URL('quillora://localhost/index.html') });
const dicom = app.dicom;

test('native 4:2:2 colour frames are two samples per pixel when the pixel data bounds the frame count', async () => {
  const rows = 4;
  const cols = 50;
  const twoFramesAtTwoSamples = new Uint8Array(2 * rows * cols * 2);
  const cases = [
    { photometric: 'YBR_FULL_422', frames: 2 },
    { photometric: 'YBR_PARTIAL_422', frames: 2 },
    // The same bytes as full colour hold one frame of three samples per pixel and a part of another.
    { photometric: 'RGB', frames: 1 },
    { photometric: 'YBR_FULL', frames: 1 },
  ];
  for (const { photometric, frames } of cases) {
    const bytes = writeDicom({
      elements: imageElements({ rows, cols, bitsAllocated: 8, samplesPerPixel: 3, photometric, planar: 0, frames: 5 }),
      pixelSamples: twoFramesAtTwoSamples,
    });
    const dataSet = await dicom.parseDicomFileDataSet(bytes);
    assert.equal(dicom.getPixelDataFrameCapacity(dataSet), frames, photometric);
    assert.equal((await dicom.parseDicomMetadataDetailed(bytes)).meta.numberOfFrames, frames, photometric);
  }
});
