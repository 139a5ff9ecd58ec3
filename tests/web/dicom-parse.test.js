'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadPageScripts, DECODE_SCRIPTS } = require('./helpers/page.js');
const { writeDicom, imageElements, SYNTAX } = require('./helpers/dicom-writer.js');

const app = loadPageScripts(DECODE_SCRIPTS, { location: new URL('quillora://localhost/index.html') });
const dicom = app.dicom;

const studyElements = [
  { tag: 'x00080020', vr: 'DA', value: '20240131' },
  { tag: 'x00081030', vr: 'LO', value: 'CT HEAD' },
  { tag: 'x0008103e', vr: 'LO', value: 'AXIAL 5mm' },
  { tag: 'x00100010', vr: 'PN', value: 'DOE^JANE' },
  { tag: 'x00200011', vr: 'IS', value: '3' },
  { tag: 'x00200013', vr: 'IS', value: '12' },
  { tag: 'x00201041', vr: 'DS', value: '-42.5\\7' },
];

function imageFile(syntax, { rows = 4, cols = 50, extra = [], frames = null, pixels = true } = {}) {
  return writeDicom({
    transferSyntax: syntax,
    elements: imageElements({ rows, cols, frames, extra: studyElements.concat(extra) }),
    pixelSamples: pixels ? new Uint16Array(rows * cols) : undefined,
  });
}

test('metadata is read in field order from explicit, implicit and big-endian files', async () => {
  for (const syntax of [SYNTAX.explicitLittle, SYNTAX.implicitLittle, SYNTAX.explicitBig]) {
    const { meta, error } = await dicom.parseDicomMetadataDetailed(imageFile(syntax));
    assert.equal(error, null, syntax);
    assert.deepEqual(Object.keys(meta), [
      'patientName', 'studyDate', 'studyDescription', 'studyInstanceUid', 'seriesDescription',
      'seriesInstanceUid', 'seriesNumber', 'modality', 'sopInstanceUid', 'instanceNumber', 'sliceLocation',
      'transferSyntax', 'sopClassUid', 'rows', 'cols', 'numberOfFrames', 'hasPixelData', 'renderHeader',
      'hasSliceLocation']);
    const { renderHeader, ...fields } = meta;
    assert.deepEqual(fields, {
      patientName: 'DOE^JANE', studyDate: '20240131', studyDescription: 'CT HEAD', studyInstanceUid: '1.2.3.4.1',
      seriesDescription: 'AXIAL 5mm', seriesInstanceUid: '1.2.3.4.2', seriesNumber: '3', modality: 'CT',
      sopInstanceUid: '1.2.3.4.5.6.7.8', instanceNumber: 12, sliceLocation: -42.5, transferSyntax: syntax,
      sopClassUid: '1.2.840.10008.5.1.4.1.1.7', rows: 4, cols: 50, numberOfFrames: 1, hasPixelData: true,
      hasSliceLocation: true,
    }, syntax);
    assert.equal(dicom.isRenderableImageMetadata(meta), true);
    // What drawing a backend frame needs from the header travels with the metadata: the texts that
    // are present (Bits Stored is a binary value, read by its VR), and survives the scan index's JSON.
    assert.equal(renderHeader.bitsStored, 16, syntax);
    assert.equal(renderHeader.texts.x00080060, 'CT', syntax);
    assert.equal(renderHeader.texts.x00020010, syntax);
    assert.equal(renderHeader.texts.x00280004, 'MONOCHROME2', syntax);
    assert.equal('x00281050' in renderHeader.texts, false, 'absent texts are not stored');
    assert.deepEqual(dicom.toRenderHeader(JSON.parse(JSON.stringify(renderHeader))), renderHeader);
  }
});

test('a render header from the index is taken only when every field has its type', () => {
  const good = { texts: { x00080060: 'MR', x00280030: '0.5\\0.5' }, bitsStored: 12 };
  assert.equal(dicom.toRenderHeader(good), good);
  for (const bad of [null, 'x', [], { texts: {} }, { texts: [], bitsStored: 12 }, { texts: {}, bitsStored: '12' },
    { texts: { x00080060: 5 }, bitsStored: 12 }, { texts: { x7fe00010: 'pixels' }, bitsStored: 12 },
    { texts: {}, bitsStored: -1 }, { texts: {}, bitsStored: Infinity }]) {
    assert.equal(dicom.toRenderHeader(bad), null, JSON.stringify(bad));
  }
  const view = dicom.renderHeaderDataSet(good);
  assert.equal(view.string('x00280030'), '0.5\\0.5');
  assert.equal(view.string('x00180080'), undefined);
  assert.equal(view.string('toString'), undefined, 'only own fields are texts');
});

test('binary values are read by their VR: Columns 50 (bytes 32 00) is 50, not the text "2"', async () => {
  for (const syntax of [SYNTAX.explicitLittle, SYNTAX.implicitLittle]) {
    const dataSet = await dicom.parseDicomHeaderDataSet(imageFile(syntax, { rows: 50, cols: 50 }));
    assert.equal(dataSet.string('x00280011'), '2', 'the raw text reading that misleads');
    assert.equal(dicom.getMetadataNumber(dataSet, 'x00280011'), 50, syntax);
    assert.equal(dicom.getMetadataNumber(dataSet, 'x00280010'), 50, syntax);
  }
  // Other binary VRs of the number rule, and a private tag the dictionary does not know.
  const file = imageFile(SYNTAX.explicitLittle, { extra: [
    { tag: 'x00091001', vr: 'SS', value: -7 },
    { tag: 'x00091002', vr: 'UL', value: 70000 },
    { tag: 'x00091003', vr: 'FD', value: 2.5 },
    { tag: 'x00091004', vr: 'IS', value: 'abc' },
  ] });
  const dataSet = await dicom.parseDicomHeaderDataSet(file);
  assert.equal(dicom.getMetadataNumber(dataSet, 'x00091001'), -7);
  assert.equal(dicom.getMetadataNumber(dataSet, 'x00091002'), 70000);
  assert.equal(dicom.getMetadataNumber(dataSet, 'x00091003'), 2.5);
  assert.equal(dicom.getMetadataNumber(dataSet, 'x00091004', 9), 9, 'unparseable text of a text VR');
  assert.equal(dicom.getMetadataNumber(dataSet, 'x00091099', 5), 5, 'absent element');
});

// A file whose Number of Frames is not a count is one frame: it is listed (renderable metadata)
// and its first frame decodes. A stated count is bounded by what the Pixel Data holds.
test('Number of Frames that is not a count is one frame, listed and decoded; a count is bounded by the Pixel Data', async () => {
  const frameSamples = 4 * 50;
  const cases = [
    // [Number of Frames text (null: absent), the count it states, frames the Pixel Data holds, frames listed]
    [null, 1, 1, 1], ['', 1, 1, 1], ['-3', 1, 1, 1], ['0', 1, 1, 1], ['2.5', 1, 1, 1], ['1A', 1, 1, 1],
    ['abc', 1, 1, 1], ['3', 3, 2, 2], ['4', 4, 4, 4], ['2\\9', 2, 2, 2], ['+3', 3, 3, 3],
  ];
  for (const [value, stated, held, expected] of cases) {
    const label = value === null ? 'absent' : JSON.stringify(value);
    const samples = new Uint16Array(frameSamples * held);
    for (let i = 0; i < samples.length; i += 1) samples[i] = i % 1000;
    const file = writeDicom({ elements: imageElements({ rows: 4, cols: 50, frames: value, extra: studyElements }),
      pixelSamples: samples });
    const header = await dicom.parseDicomHeaderDataSet(file);
    assert.equal(dicom.getNumberOfFrames(header), stated, `${label}: the stated count`);
    const { meta, error } = await dicom.parseDicomMetadataDetailed(file);
    assert.equal(error, null, label);
    assert.equal(meta.numberOfFrames, expected, label);
    assert.equal(dicom.isRenderableImageMetadata(meta), true, `${label} is listed`);
    const full = await dicom.parseDicomFileDataSet(file);
    for (let frame = 0; frame < expected; frame += 1) {
      const decoded = await app.rendering.decodeDicom(full, frame);
      assert.equal(decoded.error, undefined, `${label} frame ${frame}: ${decoded.errorDetails}`);
      assert.equal(decoded.pixelData[1], (frame * frameSamples + 1) % 1000, `${label} frame ${frame}`);
    }
    const past = await app.rendering.decodeDicom(full, expected);
    assert.equal(past.error, true, `${label}: no frame past the count`);
  }
});

test('Pixel Data that cannot hold one frame is listed and fails with its reason, not dropped', async () => {
  const file = writeDicom({ elements: imageElements({ rows: 4, cols: 50, frames: '3', extra: studyElements }),
    pixelSamples: new Uint16Array(10) });
  const { meta } = await dicom.parseDicomMetadataDetailed(file);
  assert.equal(meta.numberOfFrames, 1);
  assert.equal(dicom.isRenderableImageMetadata(meta), true);
  const failure = await app.rendering.decodeDicom(await dicom.parseDicomFileDataSet(file), 0);
  assert.deepEqual([failure.error, failure.errorMessage, failure.errorDetails, failure.stage],
    [true, 'Native pixel data decode failed', 'Native pixel data is shorter than the requested frame payload.', 'pixel-conversion']);
});

test('the frame count of the metadata is bounded by what the Pixel Data holds', async () => {
  // Native: 2 frames of 4x50 16-bit samples, a header that claims 3,000,000.
  const native = writeDicom({ elements: imageElements({ rows: 4, cols: 50, frames: 3000000, extra: studyElements }),
    pixelSamples: new Uint16Array(2 * 4 * 50) });
  for (const bytes of [native, native.subarray(0, native.length - 100)]) {
    assert.equal((await dicom.parseDicomMetadataDetailed(bytes)).meta.numberOfFrames, 2, 'whole file and header prefix');
  }
  // Encapsulated: the header parse does not count fragments, the file's size bounds them; the
  // full parse counts them.
  const fragments = [[Uint8Array.from([1, 2, 3, 4])], [Uint8Array.from([5, 6])]];
  const encapsulated = writeDicom({ transferSyntax: SYNTAX.jpeg2000Lossless,
    elements: imageElements({ rows: 4, cols: 50, frames: 3000000, extra: studyElements }), frames: fragments });
  const header = await dicom.parseDicomHeaderDataSet(encapsulated);
  const pixelOffset = header.elements.x7fe00010.dataOffset;
  const bySize = (await dicom.parseDicomMetadataDetailed(encapsulated, { fileSize: encapsulated.length })).meta;
  assert.equal(bySize.numberOfFrames, Math.floor((encapsulated.length - pixelOffset - 8) / 8));
  assert.ok(bySize.numberOfFrames < 10);
  assert.equal((await dicom.parseDicomMetadataDetailed(encapsulated)).meta.numberOfFrames, 3000000, 'no size known: the claim');
  assert.equal(dicom.getPixelDataFrameCapacity(await dicom.parseDicomFileDataSet(encapsulated)), 2);
  // Records stored before the bound: against their file's size.
  const stored = { rows: 4, cols: 50, numberOfFrames: 3000000, transferSyntax: SYNTAX.jpeg2000Lossless };
  assert.equal(dicom.boundFrameCountToFileSize(stored, 216000).numberOfFrames, 27000);
  assert.equal(dicom.boundFrameCountToFileSize({ ...stored, transferSyntax: SYNTAX.explicitLittle }, 216000).numberOfFrames, 1080);
  const small = { ...stored, numberOfFrames: 3 };
  assert.equal(dicom.boundFrameCountToFileSize(small, 216000), small, 'a count within the bound stays the same record');
});

test('renderable only with a study UID, Pixel Data and non-zero rows and columns', async () => {
  const noPixels = await dicom.parseDicomMetadata(imageFile(SYNTAX.explicitLittle, { pixels: false }));
  assert.equal(noPixels.hasPixelData, false);
  assert.equal(dicom.isRenderableImageMetadata(noPixels), false);
  const zeroRows = await dicom.parseDicomMetadata(imageFile(SYNTAX.explicitLittle, { rows: 0 }));
  assert.equal(zeroRows.hasPixelData, false);
  assert.equal(dicom.isRenderableImageMetadata(zeroRows), false);
  const ok = await dicom.parseDicomMetadata(imageFile(SYNTAX.explicitLittle));
  assert.equal(dicom.isRenderableImageMetadata({ ...ok, studyInstanceUid: '' }), false);
  assert.equal(dicom.isRenderableImageMetadata(null), false);
});

test('a header prefix cut inside an element reads as truncated, one that reaches Pixel Data does not', async () => {
  const big = { tag: 'x00091010', vr: 'OB', value: new Uint8Array(70000) };
  for (const syntax of [SYNTAX.explicitLittle, SYNTAX.implicitLittle]) {
    const file = imageFile(syntax, { extra: [big] });
    const cut = await dicom.parseDicomMetadataDetailed(file.subarray(0, 65536));
    assert.equal(cut.meta, null, syntax);
    assert.match(app.utils.getErrorMessage(cut.error), /buffer overrun|attempt to read past end of buffer/, syntax);
    const whole = await dicom.parseDicomMetadataDetailed(file);
    assert.equal(whole.meta.hasPixelData, true, syntax);
  }
  // A prefix that holds the Pixel Data element header but none of its samples.
  const file = imageFile(SYNTAX.explicitLittle, { rows: 512, cols: 512 });
  const headerEnd = file.length - 512 * 512 * 2;
  const probe = await dicom.parseDicomMetadataDetailed(file.subarray(0, headerEnd));
  assert.equal(probe.error, null);
  assert.equal(probe.meta.hasPixelData, true);
  // Cut inside the Pixel Data element header itself.
  const inside = await dicom.parseDicomMetadataDetailed(file.subarray(0, headerEnd - 3));
  assert.equal(inside.meta, null);
  assert.match(app.utils.getErrorMessage(inside.error), /buffer overrun|attempt to read past end of buffer/);
});

test('a data set is read as it is written: no transfer syntax, no meta information, or an encoding the meta misstates', async () => {
  const samples = Uint16Array.from([1, 300, 65535, 7]);
  const elements = imageElements({ rows: 2, cols: 2 });
  const cases = [
    { label: 'no Transfer Syntax UID, implicit data', file: writeDicom({ withoutMeta: true, transferSyntax: SYNTAX.implicitLittle, elements, pixelSamples: samples }), syntax: '' },
    { label: 'no Transfer Syntax UID, explicit data', file: writeDicom({ withoutMeta: true, elements, pixelSamples: samples }), syntax: '' },
    { label: 'no meta information', file: writeDicom({ withoutPart10Header: true, transferSyntax: SYNTAX.implicitLittle, elements, pixelSamples: samples }), syntax: '' },
    { label: 'meta says explicit, elements implicit', file: writeDicom({ transferSyntax: SYNTAX.explicitLittle, writtenAs: SYNTAX.implicitLittle, elements, pixelSamples: samples }), syntax: SYNTAX.explicitLittle },
    { label: 'meta says implicit, elements explicit', file: writeDicom({ transferSyntax: SYNTAX.implicitLittle, writtenAs: SYNTAX.explicitLittle, elements, pixelSamples: samples }), syntax: SYNTAX.implicitLittle },
  ];
  for (const c of cases) {
    const { meta, error } = await dicom.parseDicomMetadataDetailed(c.file);
    assert.equal(error, null, `${c.label}: ${error && error.message}`);
    assert.deepEqual([meta.studyInstanceUid, meta.sopInstanceUid, meta.rows, meta.cols, meta.modality, meta.transferSyntax, meta.hasPixelData],
      ['1.2.3.4.1', '1.2.3.4.5.6.7.8', 2, 2, 'CT', c.syntax, true], c.label);
    const decoded = await app.rendering.decodeDicom(await dicom.parseDicomFileDataSet(c.file), 0);
    assert.ok(!decoded.error, `${c.label}: ${decoded.errorDetails}`);
    assert.deepEqual(Array.from(decoded.pixelData), Array.from(samples), c.label);
  }
  // A header probe cut inside the meta information is still a truncated prefix.
  const whole = writeDicom({ elements, pixelSamples: samples });
  const cut = await dicom.parseDicomMetadataDetailed(whole.subarray(0, 150));
  assert.equal(cut.meta, null);
});

test('parse failures come back as values, never as throws', async () => {
  const deflated = writeDicom({ transferSyntax: SYNTAX.deflated, elements: imageElements({ rows: 2, cols: 2 }) });
  assert.equal((await dicom.parseDicomMetadataDetailed(deflated)).meta, null);
  assert.equal((await dicom.parseDicomMetadataDetailed(new Uint8Array(10))).meta, null);
  const unsupported = await dicom.parseDicomMetadataDetailed(12);
  assert.equal(unsupported.error.message, 'Unsupported DICOM metadata source');
  assert.equal(await dicom.parseDicomMetadata('not bytes'), null);
  await assert.rejects(dicom.parseDicomHeaderDataSet(new Uint8Array(10)));
});

test('toDicomByteArray views buffers without copying and reads blobs', async () => {
  const bytes = Uint8Array.from([1, 2, 3, 4]);
  assert.equal(await dicom.toDicomByteArray(bytes), bytes);
  assert.equal((await dicom.toDicomByteArray(bytes.buffer)).buffer, bytes.buffer);
  const words = new Uint16Array([1, 2, 3]);
  const view = await dicom.toDicomByteArray(words.subarray(1));
  assert.deepEqual([view.buffer === words.buffer, view.byteOffset, view.length], [true, 2, 4]);
  assert.deepEqual(Array.from(await dicom.toDicomByteArray(new Blob([bytes]))), [1, 2, 3, 4]);
  const meta = await dicom.parseDicomMetadata(new Blob([imageFile(SYNTAX.explicitLittle)]));
  assert.equal(meta.cols, 50);
});

function directoryRecord(type, fields) {
  return [{ tag: 'x00041430', vr: 'CS', value: type }, ...fields];
}

test('a DICOMDIR is walked in record order with the current patient, study and series', async () => {
  const records = [
    directoryRecord('IMAGE', [{ tag: 'x00041500', vr: 'CS', value: ['IMAGES', 'ORPHAN'] }]),
    directoryRecord('PATIENT', [{ tag: 'x00100010', vr: 'PN', value: 'DOE^JANE' }]),
    directoryRecord('STUDY', [
      { tag: 'x00080020', vr: 'DA', value: '20240131' },
      { tag: 'x00081030', vr: 'LO', value: 'HEAD' },
      { tag: 'x0020000d', vr: 'UI', value: '1.2.3' },
    ]),
    directoryRecord('SERIES', [
      { tag: 'x00080060', vr: 'CS', value: 'MR' },
      { tag: 'x0008103e', vr: 'LO', value: 'T1' },
      { tag: 'x0020000e', vr: 'UI', value: '1.2.3.1' },
      { tag: 'x00200011', vr: 'IS', value: '7' },
    ]),
    directoryRecord('IMAGE', [
      { tag: 'x00041500', vr: 'CS', value: ['IMAGES', 'IM0001'] },
      { tag: 'x00041511', vr: 'UI', value: '1.2.3.1.1' },
      { tag: 'x00200013', vr: 'IS', value: '5' },
      { tag: 'x00201041', vr: 'DS', value: '12.5' },
    ]),
    directoryRecord('IMAGE', [
      { tag: 'x00041500', vr: 'CS', value: [' IMAGES ', '', 'IM0002 '] },
      { tag: 'x00080018', vr: 'UI', value: '1.2.3.1.2' },
    ]),
    directoryRecord('IMAGE', [{ tag: 'x00041511', vr: 'UI', value: '1.2.3.1.3' }]),
    directoryRecord('PRIVATE', []),
  ];
  const file = writeDicom({ elements: [{ tag: 'x00041220', vr: 'SQ', items: records }] });
  const { entries, indexedPaths, error } = await dicom.parseDicomDirectoryDetailed(file, '/media/DICOMDIR');
  assert.equal(error, null);
  assert.deepEqual(indexedPaths, ['/media/IMAGES/IM0001', '/media/IMAGES/IM0002']);
  assert.deepEqual(entries[0], {
    source: { kind: 'path', path: '/media/IMAGES/IM0001' },
    meta: {
      patientName: 'DOE^JANE', studyDate: '20240131', studyDescription: 'HEAD', studyInstanceUid: '1.2.3',
      seriesDescription: 'T1', seriesInstanceUid: '1.2.3.1', seriesNumber: '7', modality: 'MR',
      sopInstanceUid: '1.2.3.1.1', instanceNumber: 5, sliceLocation: 12.5,
    },
  });
  assert.equal(entries[1].meta.sopInstanceUid, '1.2.3.1.2');
  assert.equal(entries[1].meta.instanceNumber, 0);
});

test('a DICOMDIR without records, or unreadable, gives no entries and the failure', async () => {
  const noRecords = writeDicom({ elements: [{ tag: 'x00041130', vr: 'CS', value: 'DISC1' }] });
  const empty = await dicom.parseDicomDirectoryDetailed(noRecords, '/media/DICOMDIR');
  assert.deepEqual(empty.entries, []);
  assert.equal(empty.error.message, 'DICOMDIR did not contain a directory record sequence.');
  const broken = await dicom.parseDicomDirectoryDetailed(new Uint8Array(5), '/media/DICOMDIR');
  assert.deepEqual([broken.entries, broken.indexedPaths], [[], []]);
  assert.ok(broken.error);
});

test('referenced file paths are joined onto the DICOMDIR folder', () => {
  const cases = [
    ['/media/DICOMDIR', 'IMAGES\\IM0001', '/media/IMAGES/IM0001'],
    ['C:\\disc\\DICOMDIR', 'A\\B', 'C:/disc/A/B'],
    ['/media/DICOMDIR', ' IMAGES // IM1 ', '/media/IMAGES/IM1'],
    ['/DICOMDIR', 'IMAGES\\IM0001', ''],
    ['DICOMDIR', 'IMAGES\\IM0001', ''],
    ['/media/DICOMDIR', '', ''],
    ['/media/DICOMDIR', ' \\ ', ''],
  ];
  for (const [dir, id, expected] of cases) {
    assert.equal(dicom.resolveDicomDirReferencedPath(dir, id), expected, `${dir} + ${id}`);
  }
});

test('the transfer-syntax table names each syntax and says what the page supports', () => {
  const supported = ['1.2.840.10008.1.2', '1.2.840.10008.1.2.1', '1.2.840.10008.1.2.2', '1.2.840.10008.1.2.4.57',
    '1.2.840.10008.1.2.4.70', '1.2.840.10008.1.2.4.50', '1.2.840.10008.1.2.4.51', '1.2.840.10008.1.2.4.90',
    '1.2.840.10008.1.2.4.91', '1.2.840.10008.1.2.1.98'];
  const unsupported = ['1.2.840.10008.1.2.5', '1.2.840.10008.1.2.4.80', '1.2.840.10008.1.2.4.81',
    '1.2.840.10008.1.2.4.100', '1.2.840.10008.1.2.4.101', '1.2.840.10008.1.2.4.102', '1.2.840.10008.1.2.4.103',
    '1.2.840.10008.1.2.1.99', '1.2.840.10008.1.2.4.107'];
  for (const uid of supported) assert.equal(dicom.getTransferSyntaxInfo(uid).supported, true, uid);
  for (const uid of unsupported) assert.equal(dicom.getTransferSyntaxInfo(uid).supported, false, uid);
  assert.deepEqual(dicom.getTransferSyntaxInfo('1.2.840.10008.1.2.4.70'),
    { name: 'JPEG Lossless (First-Order Prediction)', supported: true, unknown: false, uid: '1.2.840.10008.1.2.4.70' });
  assert.deepEqual(dicom.getTransferSyntaxInfo(''), { name: 'Unknown', supported: false, unknown: true });
  assert.deepEqual(dicom.getTransferSyntaxInfo(undefined), { name: 'Unknown', supported: false, unknown: true });
  assert.deepEqual(dicom.getTransferSyntaxInfo('1.2.840.10008.1.2.4.201'),
    { name: 'Unknown (1.2.840.10008.1.2.4.201)', supported: false, unknown: true, uid: '1.2.840.10008.1.2.4.201' });
});

test('syntax classification is by UID text', () => {
  const cases = [
    ['1.2.840.10008.1.2', { c: false, l: false, b: false, j: false }],
    ['1.2.840.10008.1.2.1.98', { c: false, l: false, b: false, j: false }],
    ['', { c: false, l: false, b: false, j: false }],
    ['1.2.840.10008.1.2.5', { c: true, l: false, b: false, j: false }],
    ['1.2.840.10008.1.2.4.57', { c: true, l: true, b: false, j: false }],
    ['1.2.840.10008.1.2.4.70', { c: true, l: true, b: false, j: false }],
    ['1.2.840.10008.1.2.4.50', { c: true, l: false, b: true, j: false }],
    ['1.2.840.10008.1.2.4.51', { c: true, l: false, b: true, j: false }],
    ['1.2.840.10008.1.2.4.90', { c: true, l: false, b: false, j: true }],
    ['1.2.840.10008.1.2.4.91', { c: true, l: false, b: false, j: true }],
    ['1.2.840.10008.1.2.4.201', { c: true, l: false, b: false, j: false }],
    ['1.2.840.10008.1.2.4.107', { c: true, l: false, b: false, j: false }],
  ];
  for (const [uid, e] of cases) {
    assert.deepEqual({ c: dicom.isCompressed(uid), l: dicom.isJpegLossless(uid), b: dicom.isJpegBaseline(uid),
      j: dicom.isJpeg2000(uid) }, e, uid);
  }
});

test('a series decodable by the desktop backend is displayable there, unless decoding stays in the page', () => {
  const htj2k = '1.2.840.10008.1.2.4.201';
  const cases = [
    [htj2k, 'desktop', 'auto', true],
    [htj2k, 'desktop', 'native', true],
    [htj2k, 'desktop', 'js', false],
    [htj2k, 'personal', 'auto', false],
    ['1.2.840.10008.1.2.4.203', 'desktop', 'auto', true],
    ['1.2.840.10008.1.2.5', 'desktop', 'auto', false],
    ['1.2.840.10008.1.2.4.57', 'personal', 'auto', true],
    ['1.2.840.10008.1.2.4.57', 'desktop', 'js', true],
  ];
  for (const [uid, deploymentMode, decodeMode, expected] of cases) {
    assert.equal(dicom.isTransferSyntaxDisplayable(uid, { deploymentMode, decodeMode }), expected,
      `${uid} ${deploymentMode} ${decodeMode}`);
  }
  // Without an explicit mode the page's own deployment mode decides: this page is the desktop one.
  assert.equal(dicom.isTransferSyntaxDisplayable(htj2k), true);
});

test('modality defaults, with 128/256 for any other code', () => {
  const cases = [['CT', 40, 400], ['MR', 512, 1024], ['PT', 256, 512], ['NM', 256, 512], ['US', 128, 256],
    ['CR', 2048, 4096], ['DX', 2048, 4096], ['MG', 2048, 4096], ['XA', 128, 256], ['RF', 128, 256],
    ['OT', 128, 256], ['', 128, 256], [undefined, 128, 256]];
  for (const [modality, windowCenter, windowWidth] of cases) {
    assert.deepEqual(dicom.getModalityDefaults(modality), { windowCenter, windowWidth }, String(modality));
  }
  dicom.getModalityDefaults('CT').windowCenter = 0;
  assert.equal(dicom.getModalityDefaults('CT').windowCenter, 40, 'callers get a copy');
});
