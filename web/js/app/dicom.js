// The page's DICOM layer: header parsing into the metadata record, DICOMDIR reading, the
// transfer-syntax table and modality windows, and the codec paths that cut one frame out of a
// parsed file and decode it (JPEG lossless, JPEG baseline through the web view, JPEG 2000 through
// one background worker). Byte-level parsing is the in-page parser library's (`dicomParser`).
(function (global) {
  'use strict';
  const app = (global.KorvaleApp = global.KorvaleApp || {});
  const utils = app.utils;

  const PIXEL_DATA_TAG = 'x7fe00010';
  const ITEM_TAG = 0xfffee000;
  const SEQUENCE_DELIMITER_TAG = 0xfffee0dd;

  // Every buffer the page sizes from header dimensions stays below this many pixels per frame, so
  // a tiny file that claims a huge image fails clearly instead of exhausting the page. The backend
  // refuses frames above the same bound before decoding them (`decode::max_display_frame_pixels`).
  const MAX_FRAME_PIXELS = 8192 * 8192;

  const JPEG2000_DECODE_TIMEOUT_MS = 10000;
  const JPEG2000_WORKER_PATH = 'js/app/decode-worker.js';
  const JPEG_BASELINE_GRAYSCALE_TOLERANCE = 2;
  const MONOCHROME_PHOTOMETRIC_INTERPRETATIONS = ['MONOCHROME1', 'MONOCHROME2'];

  const TRANSFER_SYNTAX_INFO = Object.freeze({
    '1.2.840.10008.1.2': { name: 'Implicit VR Little Endian', supported: true },
    '1.2.840.10008.1.2.1': { name: 'Explicit VR Little Endian', supported: true },
    '1.2.840.10008.1.2.2': { name: 'Explicit VR Big Endian', supported: true },
    // The frames are whole fragments of raw samples; the page reads them from the fragments.
    '1.2.840.10008.1.2.1.98': { name: 'Encapsulated Uncompressed Explicit VR Little Endian', supported: true },
    '1.2.840.10008.1.2.4.57': { name: 'JPEG Lossless', supported: true },
    '1.2.840.10008.1.2.4.70': { name: 'JPEG Lossless (First-Order Prediction)', supported: true },
    '1.2.840.10008.1.2.4.50': { name: 'JPEG Baseline (8-bit)', supported: true },
    '1.2.840.10008.1.2.4.51': { name: 'JPEG Extended (12-bit)', supported: true },
    '1.2.840.10008.1.2.4.90': { name: 'JPEG 2000 Lossless', supported: true },
    '1.2.840.10008.1.2.4.91': { name: 'JPEG 2000 Lossy', supported: true },
    '1.2.840.10008.1.2.5': { name: 'RLE Lossless', supported: false },
    '1.2.840.10008.1.2.4.80': { name: 'JPEG-LS Lossless', supported: false },
    '1.2.840.10008.1.2.4.81': { name: 'JPEG-LS Near-Lossless', supported: false },
    '1.2.840.10008.1.2.4.100': { name: 'MPEG-2', supported: false },
    '1.2.840.10008.1.2.4.101': { name: 'MPEG-2 HD', supported: false },
    '1.2.840.10008.1.2.4.102': { name: 'MPEG-4', supported: false },
    '1.2.840.10008.1.2.4.103': { name: 'MPEG-4 BD', supported: false },
    '1.2.840.10008.1.2.1.99': { name: 'Deflated Explicit VR Little Endian', supported: false },
    '1.2.840.10008.1.2.4.107': { name: 'HEVC/H.265', supported: false },
  });

  // What the desktop backend decodes itself: the uncompressed syntaxes, JPEG 2000 and
  // High-Throughput JPEG 2000. A series in one of these displays in the desktop program even when
  // the page alone could not decode it.
  const NATIVE_DECODABLE_TRANSFER_SYNTAXES = new Set([
    '1.2.840.10008.1.2', '1.2.840.10008.1.2.1', '1.2.840.10008.1.2.2', '1.2.840.10008.1.2.1.98',
    '1.2.840.10008.1.2.4.90', '1.2.840.10008.1.2.4.91',
    '1.2.840.10008.1.2.4.201', '1.2.840.10008.1.2.4.202', '1.2.840.10008.1.2.4.203',
  ]);

  const MODALITY_DEFAULTS = Object.freeze({
    CT: { windowCenter: 40, windowWidth: 400 },
    MR: { windowCenter: 512, windowWidth: 1024 },
    PT: { windowCenter: 256, windowWidth: 512 },
    NM: { windowCenter: 256, windowWidth: 512 },
    US: { windowCenter: 128, windowWidth: 256 },
    CR: { windowCenter: 2048, windowWidth: 4096 },
    DX: { windowCenter: 2048, windowWidth: 4096 },
    MG: { windowCenter: 2048, windowWidth: 4096 },
    XA: { windowCenter: 128, windowWidth: 256 },
    RF: { windowCenter: 128, windowWidth: 256 },
  });

  // VRs of the attributes the page reads. Implicit VR data carries no VR, and a binary value read
  // as text gives nonsense (Columns 50 is stored as bytes 32 00, the text "2"), so the reader is
  // chosen from the element's VR or, failing that, from here.
  const DICTIONARY_VR = Object.freeze({
    x00020010: 'UI', x00080016: 'UI', x00080018: 'UI', x00080020: 'DA', x00080060: 'CS',
    x00081030: 'LO', x0008103e: 'LO', x00100010: 'PN', x0020000d: 'UI', x0020000e: 'UI',
    x00200011: 'IS', x00200013: 'IS', x00201041: 'DS', x00280002: 'US', x00280004: 'CS',
    x00280006: 'US', x00280008: 'IS', x00280010: 'US', x00280011: 'US', x00280030: 'DS',
    x00280100: 'US', x00280101: 'US', x00280102: 'US', x00280103: 'US', x00281050: 'DS',
    x00281051: 'DS', x00281052: 'DS', x00281053: 'DS', x00180020: 'CS', x00180023: 'CS',
    x00180024: 'SH', x00180080: 'DS', x00180081: 'DS', x00180087: 'DS', x00181030: 'LO',
    x00181164: 'DS', x00181314: 'DS', x00041220: 'SQ', x00041430: 'CS', x00041500: 'CS',
    x00041511: 'UI',
  });
  const BINARY_NUMBER_READERS = Object.freeze({
    US: 'uint16', SS: 'int16', UL: 'uint32', SL: 'int32', FL: 'float', FD: 'double',
  });
  const TEXT_NUMBER_VRS = new Set(['IS', 'DS']);

  function parserLibrary() {
    const parser = global.dicomParser;
    if (!parser || typeof parser.parseDicom !== 'function') {
      throw new Error('The in-page DICOM parser is not loaded.');
    }
    return parser;
  }

  function isBinaryBuffer(value) {
    return value instanceof ArrayBuffer || Object.prototype.toString.call(value) === '[object ArrayBuffer]';
  }

  async function toDicomByteArray(input) {
    if (input instanceof Uint8Array) return input;
    if (isBinaryBuffer(input)) return new Uint8Array(input);
    if (ArrayBuffer.isView(input)) return new Uint8Array(input.buffer, input.byteOffset, input.byteLength);
    if (input && typeof input.arrayBuffer === 'function') return new Uint8Array(await input.arrayBuffer());
    throw new Error('Unsupported DICOM metadata source');
  }

  function vrCallback(tag) {
    return DICTIONARY_VR[tag];
  }

  // The parser reports failures inside a data set as {exception, dataSet}; they become plain errors
  // carrying the parser's own text, which the scan matches for its truncation fallbacks.
  function toParseError(error) {
    if (error instanceof Error) return error;
    return new Error(utils.getErrorMessage(error, 'DICOM parse failed'));
  }

  // Implicit VR data sets end their element loop quietly when a value runs past the buffer; a
  // header prefix cut inside an element must still read as truncated, as it does for explicit VR.
  function assertNoTruncatedElement(dataSet, untilTag) {
    const length = dataSet.byteArray.length;
    for (const tag of Object.keys(dataSet.elements)) {
      const element = dataSet.elements[tag];
      if (tag === untilTag || element.hadUndefinedLength) continue;
      if (element.dataOffset + element.length > length) {
        throw new Error('dicomParser:parseDicomDataSetImplicit: buffer overrun');
      }
    }
  }

  const IMPLICIT_LITTLE_ENDIAN = '1.2.840.10008.1.2';
  const EXPLICIT_BIG_ENDIAN = '1.2.840.10008.1.2.2';
  const DEFLATED_EXPLICIT_LITTLE_ENDIAN = '1.2.840.10008.1.2.1.99';
  const VALUE_REPRESENTATIONS = new Set(['AE', 'AS', 'AT', 'CS', 'DA', 'DS', 'DT', 'FD', 'FL', 'IS', 'LO', 'LT', 'OB',
    'OD', 'OF', 'OL', 'OV', 'OW', 'PN', 'SH', 'SL', 'SQ', 'SS', 'ST', 'SV', 'TM', 'UC', 'UI', 'UL', 'UN', 'UR', 'US',
    'UT', 'UV']);

  // Whether the element at `position` carries its VR: two letters of a known VR after the tag.
  function isExplicitElementAt(bytes, position) {
    if (position + 6 > bytes.length) return null;
    return VALUE_REPRESENTATIONS.has(String.fromCharCode(bytes[position + 4], bytes[position + 5]));
  }

  // The data set is read as it is written, as the reference toolkits do: a file without a
  // Transfer Syntax UID (or without meta information) is Implicit VR Little Endian, and a data set
  // whose elements are implicit while the meta information says explicit (or the reverse) is
  // read in the encoding its first element shows. Everything else is the parser's own parse.
  function parseAsWritten(parser, bytes, options) {
    let meta;
    try {
      meta = parser.readPart10Header(bytes, { TransferSyntaxUID: IMPLICIT_LITTLE_ENDIAN });
    } catch (_error) {
      return parser.parseDicom(bytes, options);
    }
    const isPart10 = typeof meta.position === 'number';
    // Without the "DICM" prefix only bytes that open with a data set's first group are one;
    // anything else stays the parser's "not a DICOM file".
    if (!isPart10 && !(bytes.length >= 8 && bytes[1] === 0 && (bytes[0] === 0x08 || bytes[0] === 0x02))) {
      return parser.parseDicom(bytes, options);
    }
    const position = isPart10 ? meta.position : 0;
    const syntaxElement = isPart10 ? meta.elements.x00020010 : null;
    const stated = syntaxElement
      ? parser.readFixedString(bytes, syntaxElement.dataOffset, syntaxElement.length).replace(/[\0 ]+$/, '').trim()
      : '';
    // Meta information cut before its syntax is a truncated prefix, not a file without one.
    if (isPart10 && !syntaxElement && position >= bytes.length) return parser.parseDicom(bytes, options);
    if (stated === DEFLATED_EXPLICIT_LITTLE_ENDIAN) return parser.parseDicom(bytes, options);
    const syntax = stated || IMPLICIT_LITTLE_ENDIAN;
    const writtenExplicit = isExplicitElementAt(bytes, position);
    const statedExplicit = syntax !== IMPLICIT_LITTLE_ENDIAN;
    if (stated && (writtenExplicit === null || writtenExplicit === statedExplicit)) return parser.parseDicom(bytes, options);

    const explicit = writtenExplicit === null ? statedExplicit : writtenExplicit;
    const byteOrder = explicit && syntax === EXPLICIT_BIG_ENDIAN
      ? parser.bigEndianByteArrayParser : parser.littleEndianByteArrayParser;
    const stream = new parser.ByteStream(byteOrder, bytes, position);
    const dataSet = new parser.DataSet(stream.byteArrayParser, stream.byteArray, {});
    dataSet.warnings = stream.warnings;
    try {
      if (explicit) parser.parseDicomDataSetExplicit(dataSet, stream, stream.byteArray.length, options);
      else parser.parseDicomDataSetImplicit(dataSet, stream, stream.byteArray.length, options);
    } catch (error) {
      throw { exception: error, dataSet };
    }
    if (isPart10) Object.assign(dataSet.elements, meta.elements);
    return dataSet;
  }

  function parseBytes(bytes, untilTag) {
    const options = { vrCallback };
    if (untilTag) options.untilTag = untilTag;
    let dataSet;
    try {
      dataSet = parseAsWritten(parserLibrary(), bytes, options);
    } catch (error) {
      throw toParseError(error);
    }
    if (untilTag) assertNoTruncatedElement(dataSet, untilTag);
    return dataSet;
  }

  function elementVr(dataSet, tag) {
    const element = dataSet && dataSet.elements ? dataSet.elements[tag] : undefined;
    if (!element) return undefined;
    if (element.vr && element.vr !== 'UN') return element.vr;
    return DICTIONARY_VR[tag];
  }

  const BINARY_NUMBER_SIZES = Object.freeze({ uint16: 2, int16: 2, uint32: 4, int32: 4, float: 4, double: 8 });

  function readBinaryNumber(dataSet, tag, reader) {
    try {
      const element = dataSet.elements[tag];
      const size = BINARY_NUMBER_SIZES[reader];
      if (!element || element.length < size) return undefined;
      const value = dataSet[reader](tag, 0);
      return Number.isFinite(value) ? value : undefined;
    } catch (_error) {
      return undefined;
    }
  }

  function readTextNumber(dataSet, tag) {
    const text = utils.getString(dataSet, tag).trim();
    if (!text) return undefined;
    const value = parseFloat(text.split('\\')[0]);
    return Number.isFinite(value) ? value : undefined;
  }

  function getMetadataNumber(dataSet, tag, fallback = 0) {
    if (!dataSet || !dataSet.elements || !dataSet.elements[tag]) return fallback;
    const vr = elementVr(dataSet, tag);
    if (BINARY_NUMBER_READERS[vr]) {
      const value = readBinaryNumber(dataSet, tag, BINARY_NUMBER_READERS[vr]);
      return value === undefined ? fallback : value;
    }
    const textValue = readTextNumber(dataSet, tag);
    if (textValue !== undefined) return textValue;
    if (TEXT_NUMBER_VRS.has(vr)) return fallback;
    for (const reader of ['uint16', 'int16', 'uint32', 'int32']) {
      const value = readBinaryNumber(dataSet, tag, reader);
      if (value !== undefined) return value;
    }
    return fallback;
  }

  const NUMBER_OF_FRAMES_TAG = 'x00280008';

  // Number of Frames as the file states it, when it is a count: a whole number above 0. Anything
  // else (absent, empty, 0, negative, fractional, not a number) counts as one frame, as the
  // reference toolkits take it; the Pixel Data then bounds the count (getPixelDataFrameCapacity).
  function getNumberOfFrames(dataSet) {
    const element = dataSet && dataSet.elements ? dataSet.elements[NUMBER_OF_FRAMES_TAG] : undefined;
    if (!element) return 1;
    const vr = elementVr(dataSet, NUMBER_OF_FRAMES_TAG);
    let value;
    if (BINARY_NUMBER_READERS[vr]) {
      value = readBinaryNumber(dataSet, NUMBER_OF_FRAMES_TAG, BINARY_NUMBER_READERS[vr]);
    } else {
      const text = utils.getString(dataSet, NUMBER_OF_FRAMES_TAG).split('\\')[0].trim();
      value = /^[+]?\d+$/.test(text) ? Number(text) : NaN;
    }
    return Number.isSafeInteger(value) && value > 0 ? value : 1;
  }

  // The frames a file can show: its stated count, bounded by what its Pixel Data holds. A file
  // whose Pixel Data cannot hold even one frame keeps one, so that it is listed and its decode
  // fails with its own reason on the failure card.
  function getShownFrameCount(dataSet, fileSize = null) {
    return Math.max(1, Math.min(getNumberOfFrames(dataSet), getPixelDataFrameCapacity(dataSet, fileSize)));
  }

  // The header texts that drawing a frame decoded by the backend takes from the file (modality,
  // syntax, photometric fallback, rescale fallback, the stored window, MR attributes, spacing) and
  // Bits Stored. Kept with the study model, so that the viewer does not read the header again.
  const RENDER_HEADER_TEXT_TAGS = Object.freeze([
    'x00080060', 'x00020010', 'x00280004', 'x00281050', 'x00281051', 'x00281052', 'x00281053',
    'x00180080', 'x00180081', 'x00181314', 'x00180087', 'x00181030', 'x00180024', 'x00180020', 'x00180023',
    'x00280030', 'x00181164',
  ]);
  const RENDER_HEADER_TAG_SET = new Set(RENDER_HEADER_TEXT_TAGS);

  function readRenderHeader(dataSet) {
    const texts = {};
    for (const tag of RENDER_HEADER_TEXT_TAGS) {
      const value = utils.getString(dataSet, tag);
      if (value) texts[tag] = value;
    }
    const bitsStored = getMetadataNumber(dataSet, 'x00280101', 0);
    const header = { texts, bitsStored };
    // High Bit is kept only where it is not the usual Bits Stored - 1: where it is left out, the
    // stored bits are the low bits of each sample.
    const highBit = getMetadataNumber(dataSet, 'x00280102', -1);
    if (Number.isInteger(highBit) && highBit >= 0 && bitsStored > 0 && highBit !== bitsStored - 1) header.highBit = highBit;
    return header;
  }

  // A render header as the study model or the scan index hands it back, checked field by field:
  // anything else (an older index row, a damaged one) is no header, and the viewer reads the file's.
  function toRenderHeader(value) {
    if (!value || typeof value !== 'object' || Array.isArray(value)) return null;
    const { texts, bitsStored, highBit } = value;
    if (!texts || typeof texts !== 'object' || Array.isArray(texts)) return null;
    if (typeof bitsStored !== 'number' || !Number.isFinite(bitsStored) || bitsStored < 0) return null;
    if (highBit !== undefined && (!Number.isInteger(highBit) || highBit < 0)) return null;
    // The keys alone: the start-up's adoption checks every row's header, and a list of pairs per
    // row cost it three times as much.
    for (const tag of Object.keys(texts)) {
      if (!RENDER_HEADER_TAG_SET.has(tag) || typeof texts[tag] !== 'string') return null;
    }
    return value;
  }

  // The header read as a data set by the decoders' text readers (which call `string(tag)`).
  function renderHeaderDataSet(header) {
    const texts = header.texts;
    return {
      elements: {},
      string: (tag) => (Object.prototype.hasOwnProperty.call(texts, tag) ? texts[tag] : undefined),
    };
  }

  const HALF_CHROMA_INTERPRETATIONS = ['YBR_FULL_422', 'YBR_PARTIAL_422'];

  // How many frames the Pixel Data can hold, whatever Number of Frames claims: native data its
  // length over one frame's size; encapsulated data one frame per fragment at most. A header parse
  // has not split the fragments yet: then each frame needs at least an 8-byte item header of the
  // file's size, when it is known. Infinity when nothing bounds it.
  function getPixelDataFrameCapacity(dataSet, fileSize = null) {
    const element = dataSet && dataSet.elements ? dataSet.elements[PIXEL_DATA_TAG] : undefined;
    if (!element) return Infinity;
    const size = Number.isFinite(fileSize) && fileSize > 0 ? fileSize : null;
    const available = size === null ? Infinity : Math.max(0, size - element.dataOffset);
    if (element.hadUndefinedLength || element.encapsulatedPixelData) {
      if (Array.isArray(element.fragments) && element.fragments.length > 0) return element.fragments.length;
      return Math.max(0, Math.floor((available - 8) / 8));
    }
    const rows = getMetadataNumber(dataSet, 'x00280010', 0);
    const cols = getMetadataNumber(dataSet, 'x00280011', 0);
    const bitsAllocated = getMetadataNumber(dataSet, 'x00280100', 0);
    let samples = getMetadataNumber(dataSet, 'x00280002', 0) || 1;
    if (samples === 3 && HALF_CHROMA_INTERPRETATIONS.includes(utils.getString(dataSet, 'x00280004').trim())) samples = 2;
    const frameBits = rows * cols * samples * bitsAllocated;
    if (!(frameBits > 0) || !Number.isFinite(element.length)) return Infinity;
    return Math.floor((Math.min(element.length, available) * 8) / frameBits);
  }

  // A stored record's frame count against the size of its file, for records kept from before the
  // count was bounded at parse time: every frame needs at least one byte per pixel, or an 8-byte
  // fragment item header when the data is encapsulated.
  function boundFrameCountToFileSize(meta, fileSize) {
    if (!meta || !Number.isFinite(fileSize) || fileSize <= 0) return meta;
    const frames = Number(meta.numberOfFrames) || 1;
    const syntax = meta.transferSyntax || '';
    const perFrame = isCompressed(syntax) || isEncapsulatedUncompressed(syntax)
      ? 8 : Math.max(1, Number(meta.rows) * Number(meta.cols) || 1);
    const bound = Math.max(1, Math.floor(fileSize / perFrame));
    return frames > bound ? { ...meta, numberOfFrames: bound } : meta;
  }

  function buildDicomMetadata(dataSet, { fileSize = null } = {}) {
    const text = (tag) => utils.getString(dataSet, tag);
    const rows = getMetadataNumber(dataSet, 'x00280010', 0);
    const cols = getMetadataNumber(dataSet, 'x00280011', 0);
    return {
      patientName: text('x00100010'),
      studyDate: text('x00080020'),
      studyDescription: text('x00081030'),
      studyInstanceUid: text('x0020000d'),
      seriesDescription: text('x0008103e'),
      seriesInstanceUid: text('x0020000e'),
      seriesNumber: text('x00200011'),
      modality: text('x00080060'),
      sopInstanceUid: text('x00080018'),
      instanceNumber: getMetadataNumber(dataSet, 'x00200013', 0),
      sliceLocation: getMetadataNumber(dataSet, 'x00201041', 0),
      transferSyntax: text('x00020010'),
      sopClassUid: text('x00080016'),
      rows,
      cols,
      numberOfFrames: getShownFrameCount(dataSet, fileSize),
      hasPixelData: Boolean(dataSet.elements[PIXEL_DATA_TAG]) && rows > 0 && cols > 0,
      renderHeader: readRenderHeader(dataSet),
      // Slice Location stays 0 above when the file has none, so that slices sort as before; the
      // viewer's panel then shows no location rather than a measurement of 0 mm.
      hasSliceLocation: getMetadataNumber(dataSet, 'x00201041', null) !== null,
    };
  }

  // The attributes the header record reads (buildDicomMetadata and what it calls), Pixel Data
  // included. The quick header walk below keeps the elements of these tags only.
  const HEADER_RECORD_TAGS = Object.freeze([
    'x00100010', 'x00080020', 'x00081030', 'x0020000d', 'x0008103e', 'x0020000e', 'x00200011',
    'x00080060', 'x00080018', 'x00200013', 'x00201041', 'x00020010', 'x00080016', 'x00280010',
    'x00280011', 'x00280008', 'x00280100', 'x00280002', 'x00280004', 'x00280101', 'x00280102',
    ...RENDER_HEADER_TEXT_TAGS, PIXEL_DATA_TAG,
  ]);
  const HEADER_RECORD_TAG_NAMES = new Map(HEADER_RECORD_TAGS.map((tag) => [parseInt(tag.slice(1), 16), tag]));
  // The same VRs as the parser's VR callback, by number, for the implicit walk.
  const DICTIONARY_VR_BY_NUMBER = new Map(Object.entries(DICTIONARY_VR).map(([tag, vr]) => [parseInt(tag.slice(1), 16), vr]));
  const PIXEL_DATA_NUMBER = 0x7fe00010;
  const UNDEFINED_LENGTH = 0xffffffff;
  // VRs whose explicit length is a 32-bit word after two reserved bytes, as two-letter codes.
  const LONG_LENGTH_VRS = new Set(['OB', 'OD', 'OL', 'OW', 'SQ', 'OF', 'UC', 'UR', 'UT', 'UN']
    .map((vr) => (vr.charCodeAt(0) << 8) | vr.charCodeAt(1)));
  const SQ_CODE = (0x53 << 8) | 0x51;
  const metaTagNames = new Map();

  // A VR's two letters as a text, made once per VR: a new two-letter text per element cost a tenth
  // of the walk.
  const vrTexts = new Map();
  function vrText(code) {
    let text = vrTexts.get(code);
    if (text === undefined) {
      text = String.fromCharCode(code >> 8, code & 0xff);
      if (vrTexts.size < 1024) vrTexts.set(code, text);
    }
    return text;
  }

  function tagName(number) {
    const known = HEADER_RECORD_TAG_NAMES.get(number);
    if (known) return known;
    let name = metaTagNames.get(number);
    if (name === undefined) {
      name = `x${`00000000${number.toString(16)}`.substr(-8)}`;
      if (metaTagNames.size < 256) metaTagNames.set(number, name);
    }
    return name;
  }

  // The header walk of the common file, in one loop that reads tags as numbers and keeps only the
  // elements the header record reads: a Part 10 file whose meta information is plain, in Implicit
  // or Explicit VR Little Endian as its meta information states and its first element shows. Its
  // elements are the ones the parser's own walk records, so the record built from them is the
  // same; sequences and values of undefined length are read by the parser's element reader
  // itself. Anything else, and anything the parser's walk would refuse (a cut value, a cut element
  // header), gives null: the parser's own walk then parses the bytes, and fails as it fails.
  // The parser's walk builds a text tag for every element and reads the meta information twice;
  // in a fresh engine, before its compiler has warmed up, that made each header cost about a
  // millisecond.
  function readHeaderElementsQuickly(parser, bytes) {
    const n = bytes.length;
    if (n <= 132 || bytes[128] !== 0x44 || bytes[129] !== 0x49 || bytes[130] !== 0x43 || bytes[131] !== 0x4d) return null;
    const u16 = (at) => bytes[at] | (bytes[at + 1] << 8);
    const u32 = (at) => (bytes[at] | (bytes[at + 1] << 8) | (bytes[at + 2] << 16) | (bytes[at + 3] << 24)) >>> 0;
    const LE = parser.littleEndianByteArrayParser;
    const meta = {};
    let syntaxElement = null;
    let pos = 132;
    while (pos < n) {
      if (pos + 8 > n) return null;
      const number = ((bytes[pos] << 16) | (bytes[pos + 1] << 24) | bytes[pos + 2] | (bytes[pos + 3] << 8)) >>> 0;
      if (number > 0x0002ffff) break;
      const c0 = bytes[pos + 4];
      const c1 = bytes[pos + 5];
      if (c0 === 0 || c1 === 0) return null;
      const code = (c0 << 8) | c1;
      let length;
      let dataOffset;
      if (LONG_LENGTH_VRS.has(code)) {
        if (pos + 12 > n) return null;
        length = u32(pos + 8);
        dataOffset = pos + 12;
      } else {
        length = u16(pos + 6);
        dataOffset = pos + 8;
      }
      if (code === SQ_CODE || length === UNDEFINED_LENGTH || dataOffset + length > n) return null;
      const tag = tagName(number);
      const element = { tag, vr: vrText(code), length, dataOffset, parser: LE };
      meta[tag] = element;
      if (number === 0x00020010) syntaxElement = element;
      pos = dataOffset + length;
    }
    if (!syntaxElement || pos + 6 > n) return null;
    const raw = readTextQuickly(bytes, syntaxElement.dataOffset, syntaxElement.length);
    const syntax = raw.replace(/[\0 ]+$/, '').trim();
    if (!syntax || syntax !== raw || syntax === EXPLICIT_BIG_ENDIAN || syntax === DEFLATED_EXPLICIT_LITTLE_ENDIAN) return null;
    const explicit = syntax !== IMPLICIT_LITTLE_ENDIAN;
    if (isExplicitElementAt(bytes, pos) !== explicit) return null;

    const elements = {};
    let stream = null;
    // An element the parser's reader reads itself, from `at`; null when it fails.
    const readByParser = (at) => {
      if (!stream) stream = new parser.ByteStream(LE, bytes, at);
      stream.position = at;
      try {
        return explicit
          ? parser.readDicomElementExplicit(stream, stream.warnings, PIXEL_DATA_TAG)
          : parser.readDicomElementImplicit(stream, PIXEL_DATA_TAG, vrCallback);
      } catch (_error) {
        return null;
      }
    };
    while (pos < n) {
      if (pos + 8 > n) return null;
      const number = ((bytes[pos] << 16) | (bytes[pos + 1] << 24) | bytes[pos + 2] | (bytes[pos + 3] << 8)) >>> 0;
      let length;
      let dataOffset;
      let vr;
      let byParser = false;
      if (explicit) {
        const c0 = bytes[pos + 4];
        const c1 = bytes[pos + 5];
        if (c0 === 0 || c1 === 0) return null;
        const code = (c0 << 8) | c1;
        if (LONG_LENGTH_VRS.has(code)) {
          if (pos + 12 > n) return null;
          length = u32(pos + 8);
          dataOffset = pos + 12;
        } else {
          length = bytes[pos + 6] | (bytes[pos + 7] << 8);
          dataOffset = pos + 8;
        }
        vr = vrText(code);
        byParser = code === SQ_CODE || length === UNDEFINED_LENGTH;
      } else {
        length = u32(pos + 4);
        dataOffset = pos + 8;
        vr = DICTIONARY_VR_BY_NUMBER.get(number);
        // What the parser's reader would take for a sequence (or might: an item tag next) and
        // values of undefined length are left to it.
        byParser = vr === 'SQ' || length === UNDEFINED_LENGTH
          || (dataOffset + 4 <= n && u16(dataOffset) === 0xfffe && (u16(dataOffset + 2) === 0xe000 || u16(dataOffset + 2) === 0xe0dd));
      }
      if (number === PIXEL_DATA_NUMBER) {
        const element = { tag: PIXEL_DATA_TAG, vr, length, dataOffset };
        if (length === UNDEFINED_LENGTH) element.hadUndefinedLength = true;
        elements[PIXEL_DATA_TAG] = element;
        break;
      }
      if (byParser) {
        const element = readByParser(pos);
        if (!element) return null;
        if (!element.hadUndefinedLength && element.dataOffset + element.length > n) return null;
        if (HEADER_RECORD_TAG_NAMES.has(number)) elements[element.tag] = element;
        pos = stream.position;
        if (pos > n) return null;
        continue;
      }
      if (dataOffset + length > n) return null;
      const name = HEADER_RECORD_TAG_NAMES.get(number);
      if (name) elements[name] = { tag: name, vr, length, dataOffset };
      pos = dataOffset + length;
    }
    Object.assign(elements, meta);
    const dataSet = new parser.DataSet(LE, bytes, elements);
    dataSet.warnings = [];
    dataSet.string = quickString;
    return dataSet;
  }

  // The parser's text read (bytes up to the first NUL, one character per byte, with its failures),
  // made in one call instead of a character at a time.
  // The character codes of a short text are gathered in one reused list: a view of the bytes per
  // text (to find its NUL, then to make it) cost more than the header walk itself.
  const textCodes = [];
  const SHORT_TEXT_BYTES = 1024;
  function readTextQuickly(bytes, position, length) {
    if (length < 0) throw 'dicomParser.readFixedString - length cannot be less than 0';
    if (position + length > bytes.length) throw 'dicomParser.readFixedString: attempt to read past end of buffer';
    const limit = position + length;
    let end = position;
    while (end < limit && bytes[end] !== 0) end += 1;
    const count = end - position;
    if (count <= SHORT_TEXT_BYTES) {
      textCodes.length = count;
      for (let i = 0; i < count; i += 1) textCodes[i] = bytes[position + i];
      return String.fromCharCode.apply(null, textCodes);
    }
    let text = '';
    for (let at = position; at < end; at += 4096) {
      text += String.fromCharCode.apply(null, bytes.subarray(at, Math.min(end, at + 4096)));
    }
    return text;
  }

  // The parser's data-set text accessor over the quick text read.
  function quickString(tag, index) {
    const element = this.elements[tag];
    if (element && element.Value) return element.Value;
    if (element && element.length > 0) {
      const text = readTextQuickly(this.byteArray, element.dataOffset, element.length);
      if (index >= 0) return text.split('\\')[index].trim();
      return text.trim();
    }
    return undefined;
  }

  function isRenderableImageMetadata(meta) {
    return Boolean(meta) && Boolean(meta.studyInstanceUid) && meta.hasPixelData === true
      && meta.rows > 0 && meta.cols > 0;
  }

  async function parseDicomHeaderDataSet(input) {
    const bytes = await toDicomByteArray(input);
    return parseBytes(bytes, PIXEL_DATA_TAG);
  }

  // The header parse of bytes at hand, and where its Pixel Data value begins (null when the parse
  // did not reach it): the parse reads nothing past that point, so a prefix of the file that ends
  // exactly there parses as the whole file does. Also run by the scan's header workers.
  // The quick walk never fails on its own: where it cannot answer, the parser's walk does.
  function quickHeaderElements(bytes) {
    try {
      return readHeaderElementsQuickly(parserLibrary(), bytes);
    } catch (_error) {
      return null;
    }
  }
  // `quickWalk` false parses with the parser's own walk alone (the tests compare the two).
  function parseHeaderBytesDetailed(bytes, { fileSize = null, quickWalk = true } = {}) {
    try {
      const dataSet = (quickWalk && quickHeaderElements(bytes)) || parseBytes(bytes, PIXEL_DATA_TAG);
      const pixelData = dataSet.elements[PIXEL_DATA_TAG];
      return {
        meta: buildDicomMetadata(dataSet, { fileSize }),
        error: null,
        pixelDataOffset: pixelData ? pixelData.dataOffset : null,
      };
    } catch (error) {
      return { meta: null, error: toParseError(error), pixelDataOffset: null };
    }
  }

  // `fileSize`: the size of the whole file when the input may be only its first bytes; the frame
  // count of encapsulated data is bounded by it.
  async function parseDicomMetadataDetailed(input, { fileSize = null } = {}) {
    let bytes;
    try {
      bytes = await toDicomByteArray(input);
    } catch (error) {
      return { meta: null, error: toParseError(error) };
    }
    const { meta, error } = parseHeaderBytesDetailed(bytes, { fileSize });
    return { meta, error };
  }

  async function parseDicomMetadata(input) {
    const { meta } = await parseDicomMetadataDetailed(input);
    return meta;
  }

  async function parseDicomFileDataSet(input) {
    const bytes = await toDicomByteArray(input);
    return parseBytes(bytes, null);
  }

  function resolveDicomDirReferencedPath(dicomDirPath, referencedFileId) {
    const normalized = String(dicomDirPath || '').replace(/\\/g, '/');
    const cut = normalized.lastIndexOf('/');
    const base = cut > 0 ? normalized.slice(0, cut) : '';
    const parts = String(referencedFileId || '').split(/[\\/]+/).map((part) => part.trim()).filter(Boolean);
    if (!base || parts.length === 0) return '';
    return [base, ...parts].join('/');
  }

  async function parseDicomDirectoryDetailed(input, dicomDirPath = '') {
    try {
      const dataSet = await parseDicomFileDataSet(input);
      const sequence = dataSet.elements.x00041220;
      const records = sequence && Array.isArray(sequence.items) ? sequence.items : [];
      if (records.length === 0) {
        return { entries: [], indexedPaths: [], error: new Error('DICOMDIR did not contain a directory record sequence.') };
      }
      const entries = [];
      let patient = null;
      let study = null;
      let series = null;
      for (const item of records) {
        const record = item && item.dataSet;
        if (!record) continue;
        const text = (tag) => utils.getString(record, tag);
        const type = text('x00041430').trim().toUpperCase();
        if (type === 'PATIENT') {
          patient = { patientName: text('x00100010') };
          study = null;
          series = null;
        } else if (type === 'STUDY') {
          study = {
            patientName: (patient && patient.patientName) || text('x00100010'),
            studyDate: text('x00080020'),
            studyDescription: text('x00081030'),
            studyInstanceUid: text('x0020000d'),
            modality: '',
          };
          series = null;
        } else if (type === 'SERIES') {
          series = {
            seriesDescription: text('x0008103e'),
            seriesInstanceUid: text('x0020000e'),
            seriesNumber: text('x00200011'),
            modality: text('x00080060'),
          };
          if (study && !study.modality) study.modality = series.modality;
        } else if (type === 'IMAGE') {
          const path = resolveDicomDirReferencedPath(dicomDirPath, text('x00041500'));
          if (!study || !study.studyInstanceUid || !series || !series.seriesInstanceUid || !path) continue;
          entries.push({
            source: { kind: 'path', path },
            meta: {
              patientName: study.patientName,
              studyDate: study.studyDate,
              studyDescription: study.studyDescription,
              studyInstanceUid: study.studyInstanceUid,
              seriesDescription: series.seriesDescription,
              seriesInstanceUid: series.seriesInstanceUid,
              seriesNumber: series.seriesNumber,
              modality: series.modality || study.modality,
              sopInstanceUid: text('x00041511') || text('x00080018'),
              instanceNumber: getMetadataNumber(record, 'x00200013', 0),
              sliceLocation: getMetadataNumber(record, 'x00201041', 0),
            },
          });
        }
      }
      return { entries, indexedPaths: entries.map((entry) => entry.source.path), error: null };
    } catch (error) {
      return { entries: [], indexedPaths: [], error: toParseError(error) };
    }
  }

  function isCompressed(uid) {
    const text = String(uid || '');
    return text.startsWith('1.2.840.10008.1.2.4') || text === '1.2.840.10008.1.2.5';
  }
  const isJpegLossless = (uid) => uid === '1.2.840.10008.1.2.4.57' || uid === '1.2.840.10008.1.2.4.70';
  const isJpegBaseline = (uid) => uid === '1.2.840.10008.1.2.4.50' || uid === '1.2.840.10008.1.2.4.51';
  const isJpeg2000 = (uid) => uid === '1.2.840.10008.1.2.4.90' || uid === '1.2.840.10008.1.2.4.91';
  const isEncapsulatedUncompressed = (uid) => uid === '1.2.840.10008.1.2.1.98';
  const isNativeDecodable = (uid) => NATIVE_DECODABLE_TRANSFER_SYNTAXES.has(String(uid || ''));

  function getTransferSyntaxInfo(uid) {
    if (!uid) return { name: 'Unknown', supported: false, unknown: true };
    const row = TRANSFER_SYNTAX_INFO[uid];
    if (row) return { name: row.name, supported: row.supported, unknown: false, uid };
    return { name: `Unknown (${uid})`, supported: false, unknown: true, uid };
  }

  // Whether a series in this syntax can be shown where the page runs: by the page's own decoders,
  // or in the desktop program by the backend unless the decode mode keeps decoding in the page.
  function isTransferSyntaxDisplayable(uid, { deploymentMode = null, decodeMode = 'auto' } = {}) {
    if (getTransferSyntaxInfo(uid).supported) return true;
    const mode = deploymentMode || (global.CONFIG ? global.CONFIG.deploymentMode : null);
    return mode === 'desktop' && decodeMode !== 'js' && isNativeDecodable(uid);
  }

  function getModalityDefaults(modality) {
    const row = MODALITY_DEFAULTS[String(modality || '')];
    return row ? { ...row } : { windowCenter: 128, windowWidth: 256 };
  }

  function assertFrameSizeWithinLimit(rows, cols, label) {
    const pixels = Number(rows) * Number(cols);
    if (!Number.isFinite(pixels) || pixels <= 0) {
      throw utils.createStagedError('pixel-conversion', `${label} has invalid dimensions (${rows}x${cols}).`);
    }
    if (pixels > MAX_FRAME_PIXELS) {
      throw utils.createStagedError('pixel-conversion',
        `${label} dimensions ${rows}x${cols} exceed the page decoder's limit of ${MAX_FRAME_PIXELS} pixels.`);
    }
  }

  // Reads the items of an encapsulated Pixel Data value when the parser listed none: the Basic
  // Offset Table item first, then one fragment per item, in the shape the parser itself uses.
  function readFragmentsAt(byteArray, dataOffset, endOffset) {
    const view = new DataView(byteArray.buffer, byteArray.byteOffset, byteArray.byteLength);
    const end = Math.min(endOffset, byteArray.length);
    const readTag = (at) => ((view.getUint16(at, true) << 16) | view.getUint16(at + 2, true)) >>> 0;
    let position = dataOffset;
    if (position + 8 > end || readTag(position) !== ITEM_TAG) return null;
    const tableLength = view.getUint32(position + 4, true);
    if (position + 8 + tableLength > end) return null;
    const basicOffsetTable = [];
    for (let at = position + 8; at + 4 <= position + 8 + tableLength; at += 4) {
      basicOffsetTable.push(view.getUint32(at, true));
    }
    position += 8 + tableLength;
    const baseOffset = position;
    const fragments = [];
    while (position + 8 <= end) {
      const tag = readTag(position);
      if (tag === SEQUENCE_DELIMITER_TAG || tag !== ITEM_TAG) break;
      const length = view.getUint32(position + 4, true);
      if (position + 8 + length > end) break;
      fragments.push({ offset: position - baseOffset, position: position + 8, length });
      position += 8 + length;
    }
    return fragments.length ? { basicOffsetTable, fragments } : null;
  }

  function getEncapsulatedFrameData(dataSet, pixelDataElement, frameIndex = 0) {
    const parser = parserLibrary();
    try {
      return parser.readEncapsulatedImageFrame(dataSet, pixelDataElement, frameIndex);
    } catch (error) {
      const message = utils.getErrorMessage(error, '');
      if (message.includes('basicOffsetTable has zero entries')) {
        const frames = getNumberOfFrames(dataSet);
        if (frames <= 1) {
          console.warn('Falling back to fragment-concatenated encapsulated frame decode for single-frame image with empty Basic Offset Table.');
          return parser.readEncapsulatedPixelDataFromFragments(dataSet, pixelDataElement, 0,
            pixelDataElement.fragments.length);
        }
        // Without an offset table, as many fragments as frames can only be one fragment per frame.
        if (pixelDataElement.fragments.length === frames && frameIndex >= 0 && frameIndex < frames) {
          return parser.readEncapsulatedPixelDataFromFragments(dataSet, pixelDataElement, frameIndex, 1);
        }
      }
      throw toParseError(error);
    }
  }

  function hasFragments(element) {
    return Boolean(element && Array.isArray(element.fragments) && element.fragments.length > 0);
  }

  // The frame's own fragments, also for a Pixel Data value the parser did not split into items.
  function extractEncapsulatedFrame(dataSet, pixelDataElement, frameIndex) {
    if (hasFragments(pixelDataElement)) return getEncapsulatedFrameData(dataSet, pixelDataElement, frameIndex);
    const end = pixelDataElement.hadUndefinedLength || !Number.isFinite(pixelDataElement.length)
      ? dataSet.byteArray.length : pixelDataElement.dataOffset + pixelDataElement.length;
    const items = readFragmentsAt(dataSet.byteArray, pixelDataElement.dataOffset, end);
    if (!items) return null;
    const element = {
      ...pixelDataElement,
      tag: PIXEL_DATA_TAG,
      encapsulatedPixelData: true,
      hadUndefinedLength: true,
      basicOffsetTable: items.basicOffsetTable,
      fragments: items.fragments,
    };
    return getEncapsulatedFrameData(dataSet, element, frameIndex);
  }

  // Dimensions and component count from a JPEG's frame header, read before any decoder allocates.
  function readJpegFrameHeader(bytes) {
    if (!bytes || bytes.length < 4 || bytes[0] !== 0xff || bytes[1] !== 0xd8) return null;
    let at = 2;
    while (at + 4 <= bytes.length) {
      if (bytes[at] !== 0xff) return null;
      const marker = bytes[at + 1];
      if (marker === 0xff) { at += 1; continue; }
      if (marker === 0xd8 || marker === 0x01 || (marker >= 0xd0 && marker <= 0xd7)) { at += 2; continue; }
      if (marker === 0xda || marker === 0xd9) return null;
      const length = (bytes[at + 2] << 8) | bytes[at + 3];
      const isFrameHeader = marker >= 0xc0 && marker <= 0xcf && marker !== 0xc4 && marker !== 0xc8 && marker !== 0xcc;
      if (isFrameHeader && at + 10 <= bytes.length) {
        return {
          precision: bytes[at + 4],
          rows: (bytes[at + 5] << 8) | bytes[at + 6],
          cols: (bytes[at + 7] << 8) | bytes[at + 8],
          components: bytes[at + 9],
        };
      }
      at += 2 + length;
    }
    return null;
  }

  function signExtend(samples, bitsStored) {
    const shift = 32 - bitsStored;
    for (let i = 0; i < samples.length; i += 1) samples[i] = (samples[i] << shift) >> shift;
  }

  function decodeJpegLossless(dataSet, pixelDataElement, bitsAllocated, frameIndex = 0) {
    try {
      let frame = null;
      try {
        frame = extractEncapsulatedFrame(dataSet, pixelDataElement, frameIndex);
      } catch (error) {
        throw utils.createStagedError('frame-extraction', utils.getErrorMessage(error, 'Could not extract JPEG Lossless frame data.'));
      }
      if (!frame || frame.length === 0) {
        throw utils.createStagedError('frame-extraction', 'Could not extract JPEG Lossless frame data.');
      }
      const header = readJpegFrameHeader(frame);
      if (header) assertFrameSizeWithinLimit(header.rows, header.cols * Math.max(1, header.components), 'JPEG Lossless frame');
      const lossless = global.jpeg && global.jpeg.lossless;
      if (!lossless || typeof lossless.Decoder !== 'function') {
        throw utils.createStagedError('codec-init', 'The in-page JPEG Lossless decoder is not loaded.');
      }
      const output = new lossless.Decoder().decode(frame.buffer, frame.byteOffset, frame.byteLength);
      // Older decoder builds answer with the raw buffer, newer ones with a typed view of it.
      const outBuffer = isBinaryBuffer(output) ? output : output.buffer;
      const outOffset = isBinaryBuffer(output) ? 0 : output.byteOffset;
      const outLength = output.byteLength;
      const signed = getMetadataNumber(dataSet, 'x00280103', 0) === 1;
      // The decoder's output is fresh memory that nothing else holds, so it is viewed in place
      // unless its offset does not suit the sample width.
      const wide = Number(bitsAllocated) === 16;
      const Type = wide ? (signed ? Int16Array : Uint16Array) : (signed ? Int8Array : Uint8Array);
      const count = Math.floor(outLength / Type.BYTES_PER_ELEMENT);
      const samples = outOffset % Type.BYTES_PER_ELEMENT === 0
        ? new Type(outBuffer, outOffset, count)
        : new Type(outBuffer.slice(outOffset, outOffset + count * Type.BYTES_PER_ELEMENT));
      const elementBits = samples.BYTES_PER_ELEMENT * 8;
      const bitsStored = getMetadataNumber(dataSet, 'x00280101', elementBits);
      if (signed && bitsStored > 0 && bitsStored < elementBits) signExtend(samples, bitsStored);
      return samples;
    } catch (error) {
      console.error('JPEG Lossless decode error:', error);
      throw utils.normalizeStagedError(error, 'decode');
    }
  }

  // The web view's JPEG decoder reads a three-component stream without a JFIF or Adobe marker as
  // YCbCr (unless its component ids spell R, G, B), while a DICOM data set names the stream's colour
  // space in Photometric Interpretation. The stream is handed over with an Adobe APP14 marker whose
  // transform flag says what the data set says (0: RGB, 1: YCbCr), placed before the frame header,
  // so the entropy-coded data is never touched. A stream that names its own colour space as YCbCr
  // (a JFIF marker, or an Adobe marker saying so) under an RGB label is followed: such files are
  // YCbCr that their writer mislabelled, and the stream is what was encoded.
  const ADOBE_TRANSFORM_BY_INTERPRETATION = Object.freeze({ RGB: 0, YBR_FULL: 1, YBR_FULL_422: 1 });
  const ADOBE_SEGMENT_LENGTH = 14;
  const ADOBE_TRANSFORM_OFFSET = 15;

  function matchesText(bytes, at, text) {
    if (at + text.length > bytes.length) return false;
    for (let i = 0; i < text.length; i += 1) if (bytes[at + i] !== text.charCodeAt(i)) return false;
    return true;
  }

  // Where the frame header stands and which colour markers come before it; null for a stream that
  // cannot be walked to its frame header.
  function readJpegColourMarkers(bytes) {
    if (!bytes || bytes.length < 4 || bytes[0] !== 0xff || bytes[1] !== 0xd8) return null;
    let at = 2;
    let jfif = false;
    let adobeAt = -1;
    while (at + 4 <= bytes.length) {
      if (bytes[at] !== 0xff) return null;
      const marker = bytes[at + 1];
      if (marker === 0xff) { at += 1; continue; }
      if (marker === 0x01 || (marker >= 0xd0 && marker <= 0xd7)) { at += 2; continue; }
      if (marker === 0xd8 || marker === 0xda || marker === 0xd9) return null;
      const length = (bytes[at + 2] << 8) | bytes[at + 3];
      if (length < 2) return null;
      const isFrameHeader = marker >= 0xc0 && marker <= 0xcf && marker !== 0xc4 && marker !== 0xc8 && marker !== 0xcc;
      if (isFrameHeader) {
        if (at + 10 > bytes.length) return null;
        return { frameHeaderAt: at, components: bytes[at + 9], jfif, adobeAt };
      }
      if (marker === 0xe0 && length >= 7 && matchesText(bytes, at + 4, 'JFIF\0')) jfif = true;
      if (marker === 0xee && length >= 12 && at + ADOBE_TRANSFORM_OFFSET < bytes.length && matchesText(bytes, at + 4, 'Adobe')) {
        adobeAt = at;
      }
      at += 2 + length;
    }
    return null;
  }

  function markJpegColourTransform(frame, photometricInterpretation) {
    const transform = ADOBE_TRANSFORM_BY_INTERPRETATION[photometricInterpretation];
    if (transform === undefined) return frame;
    const markers = readJpegColourMarkers(frame);
    if (!markers || markers.components !== 3) return frame;
    if (markers.adobeAt >= 0) {
      const stated = frame[markers.adobeAt + ADOBE_TRANSFORM_OFFSET];
      if (stated === transform || (transform === 0 && stated === 1)) return frame;
      const relabelled = Uint8Array.from(frame);
      relabelled[markers.adobeAt + ADOBE_TRANSFORM_OFFSET] = transform;
      return relabelled;
    }
    if (markers.jfif) return frame;
    const segment = Uint8Array.of(0xff, 0xee, 0, ADOBE_SEGMENT_LENGTH, 0x41, 0x64, 0x6f, 0x62, 0x65, 0, 100, 0, 0, 0, 0,
      transform);
    const marked = new Uint8Array(frame.length + segment.length);
    marked.set(frame.subarray(0, markers.frameHeaderAt), 0);
    marked.set(segment, markers.frameHeaderAt);
    marked.set(frame.subarray(markers.frameHeaderAt), markers.frameHeaderAt + segment.length);
    return marked;
  }

  function createScratchCanvas(width, height) {
    if (typeof global.OffscreenCanvas === 'function') return new global.OffscreenCanvas(width, height);
    const canvas = global.document.createElement('canvas');
    canvas.width = width;
    canvas.height = height;
    return canvas;
  }

  // The web view's decoder runs one JPEG frame at a time, on a scratch canvas of the frame's own,
  // with no colour management (the samples are the file's, not a display profile's). Concurrent
  // decodes of colour frames were once seen to read back an empty bitmap, which drew nine slices
  // black as "blank": a read-back that is not wholly opaque is not a decoded JPEG and never passes.
  let jpegDecodeTail = Promise.resolve();

  function runOneJpegDecodeAtATime(task) {
    const run = jpegDecodeTail.then(task, task);
    jpegDecodeTail = run.then(() => undefined, () => undefined);
    return run;
  }

  async function decodeJpegToRgba(frame, rows, cols) {
    let canvas = null;
    let bitmap = null;
    try {
      bitmap = await global.createImageBitmap(new Blob([frame], { type: 'image/jpeg' }),
        { colorSpaceConversion: 'none', premultiplyAlpha: 'none' });
      canvas = createScratchCanvas(cols, rows);
      const context = canvas.getContext('2d', { willReadFrequently: true });
      context.drawImage(bitmap, 0, 0);
      return context.getImageData(0, 0, cols, rows).data;
    } finally {
      if (bitmap && typeof bitmap.close === 'function') bitmap.close();
      if (canvas) {
        canvas.width = 0;
        canvas.height = 0;
      }
    }
  }

  function isWhollyOpaque(rgba) {
    for (let i = 3; i < rgba.length; i += 4) if (rgba[i] !== 255) return false;
    return true;
  }

  async function decodeJpegBaseline(dataSet, pixelDataElement, rows, cols, frameIndex = 0) {
    try {
      let frame;
      try {
        frame = getEncapsulatedFrameData(dataSet, pixelDataElement, frameIndex);
      } catch (error) {
        throw utils.createStagedError('frame-extraction', utils.getErrorMessage(error, 'Could not extract JPEG frame data.'));
      }
      assertFrameSizeWithinLimit(rows, cols, 'JPEG frame');
      const header = readJpegFrameHeader(frame);
      if (header) assertFrameSizeWithinLimit(header.rows, header.cols, 'JPEG frame');
      if (typeof global.createImageBitmap !== 'function') {
        throw utils.createStagedError('decode', 'The web view offers no image decoder for JPEG frames.');
      }
      const interpretation = utils.getString(dataSet, 'x00280004').trim() || 'MONOCHROME2';
      const stream = markJpegColourTransform(frame, interpretation);
      let rgba = await runOneJpegDecodeAtATime(() => decodeJpegToRgba(stream, rows, cols));
      // A bitmap that arrived empty is decoded once more before the frame counts as failed.
      if (!isWhollyOpaque(rgba)) rgba = await runOneJpegDecodeAtATime(() => decodeJpegToRgba(stream, rows, cols));
      if (!isWhollyOpaque(rgba)) {
        throw utils.createStagedError('decode', `The web view's image decoder gave no image for the ${cols}x${rows} JPEG frame.`);
      }
      const pixelCount = rows * cols;
      let grey = MONOCHROME_PHOTOMETRIC_INTERPRETATIONS.includes(interpretation);
      if (!grey) {
        grey = true;
        for (let i = 0; i < pixelCount; i += 1) {
          const r = rgba[i * 4];
          const g = rgba[i * 4 + 1];
          const b = rgba[i * 4 + 2];
          if (Math.max(r, g, b) - Math.min(r, g, b) > JPEG_BASELINE_GRAYSCALE_TOLERANCE) {
            grey = false;
            break;
          }
        }
      }
      const base = { bitsAllocated: 8, bitsStored: 8, planarConfiguration: 0, skipWindowLevel: true };
      if (grey) {
        const pixelData = new Uint8Array(pixelCount);
        for (let i = 0; i < pixelCount; i += 1) {
          pixelData[i] = Math.round((rgba[i * 4] + rgba[i * 4 + 1] + rgba[i * 4 + 2]) / 3);
        }
        return { ...base, pixelData, samplesPerPixel: 1, photometricInterpretation: interpretation };
      }
      const pixelData = new Uint8Array(pixelCount * 3);
      for (let i = 0; i < pixelCount; i += 1) {
        pixelData[i * 3] = rgba[i * 4];
        pixelData[i * 3 + 1] = rgba[i * 4 + 1];
        pixelData[i * 3 + 2] = rgba[i * 4 + 2];
      }
      return { ...base, pixelData, samplesPerPixel: 3, photometricInterpretation: 'RGB' };
    } catch (error) {
      console.error('JPEG Baseline decode error:', error);
      throw utils.normalizeStagedError(error, 'decode');
    }
  }

  // Image size from a JPEG 2000 code stream's SIZ segment (raw code stream or inside a JP2 file).
  function readJpeg2000Size(bytes) {
    if (!bytes || bytes.length < 16) return null;
    const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
    let at = 0;
    if (view.getUint32(0) === 0x0000000c && view.getUint32(4) === 0x6a502020) {
      at = -1;
      for (let box = 0; box + 8 <= bytes.length;) {
        const length = view.getUint32(box);
        if (view.getUint32(box + 4) === 0x6a703263) { at = box + 8; break; }
        if (length < 8) return null;
        box += length;
      }
      if (at < 0) return null;
    }
    if (at + 4 + 38 > bytes.length || view.getUint16(at) !== 0xff4f || view.getUint16(at + 2) !== 0xff51) return null;
    const siz = at + 4;
    const width = view.getUint32(siz + 4) - view.getUint32(siz + 12);
    const height = view.getUint32(siz + 8) - view.getUint32(siz + 16);
    return { width, height, components: view.getUint16(siz + 36) };
  }

  const jpeg2000WorkerState = { worker: null, workerUrl: null, activeRequest: null, queue: [] };
  let jpeg2000RequestCounter = 0;

  function resolveJpeg2000WorkerUrl() {
    try {
      return new URL(JPEG2000_WORKER_PATH, global.location.href).href;
    } catch (error) {
      console.warn('Failed to resolve JPEG 2000 worker URL from page URL:', error);
      return JPEG2000_WORKER_PATH;
    }
  }

  function terminateJpeg2000Worker() {
    const { worker } = jpeg2000WorkerState;
    jpeg2000WorkerState.worker = null;
    jpeg2000WorkerState.workerUrl = null;
    if (worker) {
      worker.onmessage = null;
      worker.onerror = null;
      try {
        worker.terminate();
      } catch (_error) {
        // A worker that cannot be terminated is unreachable from here on anyway.
      }
    }
  }

  function finishActiveRequest(request) {
    clearTimeout(request.timeoutId);
    if (jpeg2000WorkerState.activeRequest === request) jpeg2000WorkerState.activeRequest = null;
  }

  function onJpeg2000WorkerMessage(worker, event) {
    if (worker !== jpeg2000WorkerState.worker) return;
    const request = jpeg2000WorkerState.activeRequest;
    if (!request) return;
    const reply = (event && event.data) || {};
    finishActiveRequest(request);
    if (reply.requestId !== request.requestId) {
      terminateJpeg2000Worker();
      request.reject(utils.createStagedError('pixel-conversion', 'JPEG 2000 worker returned an unexpected response.'));
    } else if (reply.type === 'error') {
      request.reject(utils.createStagedError(reply.stage || 'decode', reply.message || 'JPEG 2000 worker decode failed'));
    } else if (reply.type !== 'decoded' || !reply.pixelData) {
      terminateJpeg2000Worker();
      request.reject(utils.createStagedError('pixel-conversion', 'JPEG 2000 worker returned an invalid response.'));
    } else {
      const info = reply.frameInfo || {};
      if (info.width !== undefined && info.width !== request.expectedCols) {
        console.warn('JPEG 2000 worker width mismatch:', info.width, request.expectedCols);
      }
      if (info.height !== undefined && info.height !== request.expectedRows) {
        console.warn('JPEG 2000 worker height mismatch:', info.height, request.expectedRows);
      }
      request.resolve(reply.pixelData);
    }
    pumpJpeg2000WorkerQueue();
  }

  function onJpeg2000WorkerError(worker, event) {
    if (worker !== jpeg2000WorkerState.worker) return;
    if (event && typeof event.preventDefault === 'function') event.preventDefault();
    const url = jpeg2000WorkerState.workerUrl;
    const request = jpeg2000WorkerState.activeRequest;
    if (request) finishActiveRequest(request);
    terminateJpeg2000Worker();
    if (request) {
      const text = (event && event.message) || 'JPEG 2000 worker error';
      request.reject(utils.createStagedError('codec-init', `${text} (${url})`));
    }
    pumpJpeg2000WorkerQueue();
  }

  function onJpeg2000Timeout(request) {
    if (jpeg2000WorkerState.activeRequest !== request) return;
    finishActiveRequest(request);
    terminateJpeg2000Worker();
    request.reject(utils.createStagedError('decode-timeout',
      `JPEG 2000 decode timeout (${JPEG2000_DECODE_TIMEOUT_MS / 1000}s, ${request.frameByteLength} bytes)`));
    pumpJpeg2000WorkerQueue();
  }

  function startJpeg2000Worker() {
    const url = resolveJpeg2000WorkerUrl();
    const worker = new global.Worker(url);
    jpeg2000WorkerState.worker = worker;
    jpeg2000WorkerState.workerUrl = url;
    worker.onmessage = (event) => onJpeg2000WorkerMessage(worker, event);
    worker.onerror = (event) => onJpeg2000WorkerError(worker, event);
  }

  function pumpJpeg2000WorkerQueue() {
    const state = jpeg2000WorkerState;
    if (state.activeRequest || state.queue.length === 0) return;
    if (!state.worker) {
      try {
        startJpeg2000Worker();
      } catch (error) {
        terminateJpeg2000Worker();
        const failure = utils.createStagedError('codec-init', utils.getErrorMessage(error, 'Failed to start the JPEG 2000 worker.'));
        const waiting = state.queue.splice(0);
        for (const request of waiting) request.reject(failure);
        return;
      }
    }
    const request = state.queue.shift();
    state.activeRequest = request;
    request.timeoutId = setTimeout(() => onJpeg2000Timeout(request), JPEG2000_DECODE_TIMEOUT_MS);
    try {
      state.worker.postMessage({
        type: 'decode-j2k',
        requestId: request.requestId,
        frameData: request.frameData,
        bitsAllocated: request.bitsAllocated,
        pixelRepresentation: request.pixelRepresentation,
        expectedRows: request.expectedRows,
        expectedCols: request.expectedCols,
      }, [request.frameData.buffer]);
    } catch (error) {
      finishActiveRequest(request);
      terminateJpeg2000Worker();
      request.reject(utils.normalizeStagedError(error, 'decode'));
      pumpJpeg2000WorkerQueue();
    }
  }

  function decodeJ2KInWorker(frameData, bitsAllocated, pixelRepresentation, expectedRows, expectedCols) {
    if (typeof global.Worker !== 'function') {
      return Promise.reject(new Error('Web Workers are not available for JPEG 2000 decode.'));
    }
    return new Promise((resolve, reject) => {
      // A private copy: its storage is handed to the worker, the parsed file stays intact.
      const copy = new Uint8Array(frameData.length);
      copy.set(frameData);
      jpeg2000RequestCounter += 1;
      jpeg2000WorkerState.queue.push({
        requestId: jpeg2000RequestCounter,
        frameData: copy,
        frameByteLength: copy.byteLength,
        bitsAllocated,
        pixelRepresentation,
        expectedRows,
        expectedCols,
        resolve,
        reject,
        timeoutId: null,
      });
      pumpJpeg2000WorkerQueue();
    });
  }

  async function decodeJpeg2000(dataSet, rows, cols, bitsAllocated, pixelRepresentation, frameIndex = 0) {
    const element = dataSet.elements[PIXEL_DATA_TAG];
    if (!element || !element.encapsulatedPixelData) {
      throw utils.createStagedError('frame-extraction', 'JPEG 2000 pixel data is not encapsulated.');
    }
    if (!hasFragments(element)) {
      throw utils.createStagedError('frame-extraction', 'No fragments found for JPEG 2000 pixel data.');
    }
    let frame;
    try {
      frame = getEncapsulatedFrameData(dataSet, element, frameIndex);
    } catch (error) {
      throw utils.createStagedError('frame-extraction',
        utils.getErrorMessage(error, 'Failed to extract encapsulated JPEG 2000 frame data.'));
    }
    const size = readJpeg2000Size(frame);
    if (size) assertFrameSizeWithinLimit(size.height, size.width * Math.max(1, size.components), 'JPEG 2000 frame');
    let samples;
    try {
      samples = await decodeJ2KInWorker(frame, bitsAllocated, pixelRepresentation, rows, cols);
    } catch (error) {
      throw utils.normalizeStagedError(error, 'decode');
    }
    return withDataSetSignedness(samples, pixelRepresentation, getMetadataNumber(dataSet, 'x00280101', 0));
  }

  const SIGNED_ARRAYS = { 1: Int8Array, 2: Int16Array, 4: Int32Array };
  const UNSIGNED_ARRAYS = { 1: Uint8Array, 2: Uint16Array, 4: Uint32Array };

  // Some encoders mark signed samples as unsigned in the code stream (or the reverse). The data
  // set decides, as in the reference decoders: the stored bits are read signed or not as Pixel
  // Representation says, sign-extended from Bits Stored.
  function withDataSetSignedness(samples, pixelRepresentation, bitsStored) {
    const signed = samples instanceof Int8Array || samples instanceof Int16Array || samples instanceof Int32Array;
    const wantSigned = Number(pixelRepresentation) === 1;
    const width = samples.BYTES_PER_ELEMENT;
    if (signed === wantSigned || !SIGNED_ARRAYS[width]) return samples;
    const elementBits = width * 8;
    const bits = bitsStored >= 1 && bitsStored <= elementBits ? bitsStored : elementBits;
    const Type = wantSigned ? SIGNED_ARRAYS[width] : UNSIGNED_ARRAYS[width];
    const out = new Type(samples.length);
    const shift = 32 - bits;
    for (let i = 0; i < samples.length; i += 1) {
      const stored = shift === 0 ? samples[i] | 0 : (samples[i] << shift);
      out[i] = wantSigned ? stored >> shift : stored >>> shift;
    }
    return out;
  }

  function disposeJpeg2000Worker(reason = null) {
    const state = jpeg2000WorkerState;
    const active = state.activeRequest;
    if (active) finishActiveRequest(active);
    terminateJpeg2000Worker();
    let failure = null;
    if (reason) {
      failure = typeof reason === 'string'
        ? utils.createStagedError('decode', reason)
        : utils.normalizeStagedError(reason, 'decode');
    }
    // The active request's code stream went to the ended worker and cannot be sent again, so it
    // always fails rather than waiting forever; the queue survives a dispose without a reason.
    if (active) {
      active.reject(failure || utils.createStagedError('decode', 'JPEG 2000 worker was stopped before the decode completed.'));
    }
    if (failure) {
      const waiting = state.queue.splice(0);
      for (const request of waiting) request.reject(failure);
    }
  }

  app.dicom = {
    TRANSFER_SYNTAX_INFO,
    MODALITY_DEFAULTS,
    MAX_FRAME_PIXELS,
    JPEG2000_DECODE_TIMEOUT_MS,
    JPEG_BASELINE_GRAYSCALE_TOLERANCE,
    MONOCHROME_PHOTOMETRIC_INTERPRETATIONS,
    toDicomByteArray,
    parseDicomHeaderDataSet,
    parseHeaderBytesDetailed,
    HEADER_RECORD_TAGS,
    parseDicomMetadataDetailed,
    parseDicomMetadata,
    parseDicomFileDataSet,
    parseDicomDirectoryDetailed,
    resolveDicomDirReferencedPath,
    buildDicomMetadata,
    RENDER_HEADER_TEXT_TAGS,
    readRenderHeader,
    toRenderHeader,
    renderHeaderDataSet,
    getMetadataNumber,
    getNumberOfFrames,
    getShownFrameCount,
    getPixelDataFrameCapacity,
    boundFrameCountToFileSize,
    isRenderableImageMetadata,
    isCompressed,
    isJpegLossless,
    isJpegBaseline,
    isJpeg2000,
    isEncapsulatedUncompressed,
    isNativeDecodable,
    isTransferSyntaxDisplayable,
    getTransferSyntaxInfo,
    getModalityDefaults,
    assertFrameSizeWithinLimit,
    getEncapsulatedFrameData,
    extractEncapsulatedFrame,
    decodeJpegLossless,
    decodeJpegBaseline,
    markJpegColourTransform,
    decodeJpeg2000,
    decodeJ2KInWorker,
    disposeJpeg2000Worker,
    resolveJpeg2000WorkerUrl,
  };
})(typeof window !== 'undefined' ? window : globalThis);
