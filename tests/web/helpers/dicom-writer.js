// A small DICOM Part 10 writer for test fixtures: explicit or implicit VR little endian, explicit VR
// big endian, native or encapsulated Pixel Data, and sequences (for DICOMDIR files).
'use strict';

const LONG_LENGTH_VRS = new Set(['OB', 'OD', 'OF', 'OL', 'OV', 'OW', 'SQ', 'UC', 'UN', 'UR', 'UT', 'SV', 'UV']);
const NUMBER_VRS = { US: 2, SS: 2, UL: 4, SL: 4, FL: 4, FD: 8 };

const SYNTAX = Object.freeze({
  implicitLittle: '1.2.840.10008.1.2',
  explicitLittle: '1.2.840.10008.1.2.1',
  explicitBig: '1.2.840.10008.1.2.2',
  encapsulatedUncompressed: '1.2.840.10008.1.2.1.98',
  jpegBaseline: '1.2.840.10008.1.2.4.50',
  jpegLossless: '1.2.840.10008.1.2.4.57',
  jpegLosslessSv1: '1.2.840.10008.1.2.4.70',
  jpeg2000Lossless: '1.2.840.10008.1.2.4.90',
  jpeg2000: '1.2.840.10008.1.2.4.91',
  htj2k: '1.2.840.10008.1.2.4.201',
  rle: '1.2.840.10008.1.2.5',
  deflated: '1.2.840.10008.1.2.1.99',
});

class ByteSink {
  constructor(littleEndian) {
    this.little = littleEndian;
    this.parts = [];
    this.length = 0;
  }
  bytes(array) {
    this.parts.push(Uint8Array.from(array));
    this.length += array.length;
  }
  u16(value) {
    const b = new Uint8Array(2);
    new DataView(b.buffer).setUint16(0, value, this.little);
    this.bytes(b);
  }
  u32(value) {
    const b = new Uint8Array(4);
    new DataView(b.buffer).setUint32(0, value >>> 0, this.little);
    this.bytes(b);
  }
  toBytes() {
    const out = new Uint8Array(this.length);
    let at = 0;
    for (const part of this.parts) {
      out.set(part, at);
      at += part.length;
    }
    return out;
  }
}

function parseTag(tag) {
  if (Array.isArray(tag)) return tag;
  const hex = tag.replace(/^x/, '').replace(/[(),]/g, '');
  return [parseInt(hex.slice(0, 4), 16), parseInt(hex.slice(4, 8), 16)];
}

function tagNumber(tag) {
  const [group, element] = parseTag(tag);
  return group * 0x10000 + element;
}

function encodeText(value, vr) {
  let text = Array.isArray(value) ? value.join('\\') : String(value);
  const bytes = Array.from(Buffer.from(text, 'latin1'));
  if (bytes.length % 2 === 1) bytes.push(vr === 'UI' ? 0 : 0x20);
  return Uint8Array.from(bytes);
}

function encodeNumbers(values, vr, little) {
  const list = Array.isArray(values) ? values : [values];
  const size = NUMBER_VRS[vr];
  const out = new Uint8Array(list.length * size);
  const view = new DataView(out.buffer);
  list.forEach((v, i) => {
    const at = i * size;
    if (vr === 'US') view.setUint16(at, v, little);
    else if (vr === 'SS') view.setInt16(at, v, little);
    else if (vr === 'UL') view.setUint32(at, v, little);
    else if (vr === 'SL') view.setInt32(at, v, little);
    else if (vr === 'FL') view.setFloat32(at, v, little);
    else view.setFloat64(at, v, little);
  });
  return out;
}

// Samples of a typed array as bytes in the data set's byte order.
function samplesToBytes(samples, little) {
  const width = samples.BYTES_PER_ELEMENT;
  const out = new Uint8Array(samples.length * width);
  const view = new DataView(out.buffer);
  const signed = samples instanceof Int8Array || samples instanceof Int16Array || samples instanceof Int32Array;
  samples.forEach((v, i) => {
    if (width === 1) out[i] = v & 0xff;
    else if (width === 2) signed ? view.setInt16(i * 2, v, little) : view.setUint16(i * 2, v, little);
    else signed ? view.setInt32(i * 4, v, little) : view.setUint32(i * 4, v, little);
  });
  return out;
}

function writeHeader(sink, tag, vr, length, explicit) {
  const [group, element] = parseTag(tag);
  sink.u16(group);
  sink.u16(element);
  if (explicit) {
    sink.bytes(Buffer.from(vr, 'latin1'));
    if (LONG_LENGTH_VRS.has(vr)) {
      sink.u16(0);
      sink.u32(length);
    } else {
      sink.u16(length);
    }
  } else {
    sink.u32(length);
  }
}

function writeElements(sink, elements, explicit) {
  const sorted = [...elements].sort((a, b) => tagNumber(a.tag) - tagNumber(b.tag));
  for (const el of sorted) writeElement(sink, el, explicit);
}

function writeElement(sink, el, explicit) {
  const vr = el.vr;
  if (vr === 'SQ') {
    writeHeader(sink, el.tag, 'SQ', 0xffffffff, explicit);
    for (const item of el.items || []) {
      sink.u16(0xfffe); sink.u16(0xe000); sink.u32(0xffffffff);
      writeElements(sink, item, explicit);
      sink.u16(0xfffe); sink.u16(0xe00d); sink.u32(0);
    }
    sink.u16(0xfffe); sink.u16(0xe0dd); sink.u32(0);
    return;
  }
  let value;
  if (el.value instanceof Uint8Array) value = el.value;
  else if (NUMBER_VRS[vr]) value = encodeNumbers(el.value, vr, sink.little);
  else value = encodeText(el.value, vr);
  writeHeader(sink, el.tag, vr, el.length !== undefined ? el.length : value.length, explicit);
  sink.bytes(value);
}

// frames: list of frames, each a list of fragments (Uint8Array). The offset table lists each
// frame's first fragment unless `emptyOffsetTable` is set.
function writeEncapsulatedPixelData(sink, frames, explicit, emptyOffsetTable) {
  writeHeader(sink, 'x7fe00010', 'OB', 0xffffffff, explicit);
  const offsets = [];
  let running = 0;
  for (const fragments of frames) {
    offsets.push(running);
    for (const fragment of fragments) running += 8 + fragment.length + (fragment.length % 2);
  }
  const table = emptyOffsetTable ? [] : offsets;
  sink.u16(0xfffe); sink.u16(0xe000); sink.u32(table.length * 4);
  for (const offset of table) sink.u32(offset);
  for (const fragments of frames) {
    for (const fragment of fragments) {
      const padded = fragment.length % 2 ? Uint8Array.from([...fragment, 0]) : fragment;
      sink.u16(0xfffe); sink.u16(0xe000); sink.u32(padded.length);
      sink.bytes(padded);
    }
  }
  sink.u16(0xfffe); sink.u16(0xe0dd); sink.u32(0);
}

/**
 * options:
 *   transferSyntax: UID (default explicit VR little endian)
 *   elements: [{tag: 'x00280010', vr: 'US', value: 64}, ...]
 *   pixelSamples: typed array written as native Pixel Data (OW, or OB for 8-bit)
 *   pixelBytes: raw Pixel Data bytes with a defined length (VR `pixelVr`, default OW)
 *   frames: encapsulated frames (list of fragment lists)
 *   emptyOffsetTable: leave the Basic Offset Table empty
 *   withoutMeta: leave out the Transfer Syntax UID of the meta group
 *   withoutPart10Header: no preamble and no meta group, the data set alone
 *   writtenAs: the syntax whose encoding the data set is written in (default: transferSyntax)
 */
function writeDicom(options = {}) {
  const transferSyntax = options.transferSyntax || SYNTAX.explicitLittle;
  // The data set may be written in another encoding than the meta information states.
  const written = options.writtenAs || transferSyntax;
  const explicit = written !== SYNTAX.implicitLittle;
  const little = written !== SYNTAX.explicitBig;

  const meta = new ByteSink(true);
  const metaElements = [
    { tag: 'x00020001', vr: 'OB', value: Uint8Array.from([0, 1]) },
    { tag: 'x00020002', vr: 'UI', value: '1.2.840.10008.5.1.4.1.1.7' },
    { tag: 'x00020003', vr: 'UI', value: '1.2.3.4.5.6.7.8' },
    { tag: 'x00020012', vr: 'UI', value: '1.2.3.4.99' },
  ];
  if (!options.withoutMeta) metaElements.push({ tag: 'x00020010', vr: 'UI', value: transferSyntax });
  writeElements(meta, metaElements, true);
  const metaBytes = meta.toBytes();

  const head = new ByteSink(true);
  head.bytes(new Uint8Array(128));
  head.bytes(Buffer.from('DICM', 'latin1'));
  writeElement(head, { tag: 'x00020000', vr: 'UL', value: metaBytes.length }, true);
  head.bytes(metaBytes);

  const body = new ByteSink(little);
  writeElements(body, options.elements || [], explicit);
  if (options.pixelSamples) {
    const bytes = samplesToBytes(options.pixelSamples, little);
    const vr = options.pixelSamples.BYTES_PER_ELEMENT === 1 ? 'OB' : 'OW';
    writeHeader(body, 'x7fe00010', vr, bytes.length, explicit);
    body.bytes(bytes);
  } else if (options.pixelBytes) {
    writeHeader(body, 'x7fe00010', options.pixelVr || 'OW', options.pixelBytes.length, explicit);
    body.bytes(options.pixelBytes);
  } else if (options.frames) {
    writeEncapsulatedPixelData(body, options.frames, explicit, options.emptyOffsetTable);
  }
  if (options.trailingElements) writeElements(body, options.trailingElements, explicit);

  const bodyBytes = body.toBytes();
  if (options.withoutPart10Header) return bodyBytes;
  const headBytes = head.toBytes();
  const out = new Uint8Array(headBytes.length + bodyBytes.length);
  out.set(headBytes, 0);
  out.set(bodyBytes, headBytes.length);
  return out;
}

// The usual image attributes for a monochrome frame.
function imageElements({ rows, cols, bitsAllocated = 16, bitsStored = bitsAllocated, highBit = bitsStored - 1,
  pixelRepresentation = 0, samplesPerPixel = 1, photometric = 'MONOCHROME2', frames = null, planar = null, modality = 'CT',
  extra = [] }) {
  const list = [
    { tag: 'x00080016', vr: 'UI', value: '1.2.840.10008.5.1.4.1.1.7' },
    { tag: 'x00080018', vr: 'UI', value: '1.2.3.4.5.6.7.8' },
    { tag: 'x00080060', vr: 'CS', value: modality },
    { tag: 'x0020000d', vr: 'UI', value: '1.2.3.4.1' },
    { tag: 'x0020000e', vr: 'UI', value: '1.2.3.4.2' },
    { tag: 'x00280002', vr: 'US', value: samplesPerPixel },
    { tag: 'x00280004', vr: 'CS', value: photometric },
    { tag: 'x00280010', vr: 'US', value: rows },
    { tag: 'x00280011', vr: 'US', value: cols },
    { tag: 'x00280100', vr: 'US', value: bitsAllocated },
    { tag: 'x00280101', vr: 'US', value: bitsStored },
    { tag: 'x00280102', vr: 'US', value: highBit },
    { tag: 'x00280103', vr: 'US', value: pixelRepresentation },
  ];
  if (frames !== null) list.push({ tag: 'x00280008', vr: 'IS', value: String(frames) });
  if (planar !== null) list.push({ tag: 'x00280006', vr: 'US', value: planar });
  return list.concat(extra);
}

// The items of an encapsulated Pixel Data value (offset table, fragments, delimiter) as raw bytes,
// for files whose Pixel Data carries a defined length and so is not split into items by a parser.
function encapsulatedItems(frames, emptyOffsetTable = false) {
  const sink = new ByteSink(true);
  writeEncapsulatedPixelData(sink, frames, true, emptyOffsetTable);
  return sink.toBytes().subarray(12);
}

module.exports = { writeDicom, imageElements, samplesToBytes, encapsulatedItems, SYNTAX };
