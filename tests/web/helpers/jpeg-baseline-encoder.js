// A baseline JPEG writer for test fixtures whose images are flat 8x8 blocks: each block is coded
// by its DC coefficient alone (quantisation 1), so any decoder gives the block's samples back
// exactly. Three components without subsampling, written as given (no colour transform), with
// the component ids and the APP markers the test chooses; or one grey component.
'use strict';

// The DC table of the standard's luminance example; the AC table holds only end-of-block and
// zero-run, all a flat block needs.
const DC_BITS = [0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0];
const DC_VALUES = [0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11];
const AC_BITS = [1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0];
const AC_VALUES = [0x00, 0xf0];

function huffmanCodes(bits, values) {
  const codes = new Map();
  let code = 0;
  let k = 0;
  for (let length = 1; length <= 16; length += 1) {
    for (let i = 0; i < bits[length - 1]; i += 1) codes.set(values[k++], { code: code++, length });
    code <<= 1;
  }
  return codes;
}
const DC_CODES = huffmanCodes(DC_BITS, DC_VALUES);
const AC_CODES = huffmanCodes(AC_BITS, AC_VALUES);

class BitWriter {
  constructor() {
    this.bytes = [];
    this.value = 0;
    this.count = 0;
  }

  write(value, length) {
    for (let i = length - 1; i >= 0; i -= 1) {
      this.value = (this.value << 1) | ((value >> i) & 1);
      this.count += 1;
      if (this.count === 8) this.flushByte();
    }
  }

  flushByte() {
    this.bytes.push(this.value);
    if (this.value === 0xff) this.bytes.push(0);
    this.value = 0;
    this.count = 0;
  }

  finish() {
    while (this.count !== 0) this.write(1, 1);
    return this.bytes;
  }
}

function segment(marker, body) {
  const length = body.length + 2;
  return [0xff, marker, length >> 8, length & 0xff, ...body];
}

const ascii = (text) => [...text].map((c) => c.charCodeAt(0));

// The JFIF APP0 marker (version 1.01, no thumbnail) and the Adobe APP14 marker with a transform.
const JFIF_MARKER = segment(0xe0, [...ascii('JFIF'), 0, 1, 1, 0, 0, 1, 0, 1, 0, 0]);
const adobeMarker = (transform) => segment(0xee, [...ascii('Adobe'), 0, 100, 0, 0, 0, 0, transform]);

/**
 * `sample(x, y)` gives a pixel's components (an array of 1 or 3 values 0-255); every 8x8 block
 * must be flat. `markers`: APP segments (byte lists) written after SOI; `componentIds` default 1, 2, 3.
 */
function encodeFlatBlockJpeg({ width, height, components = 3, sample, markers = [], componentIds = [1, 2, 3] }) {
  if (width % 8 !== 0 || height % 8 !== 0) throw new Error('width and height must be multiples of 8');
  const ids = componentIds.slice(0, components);
  const out = [0xff, 0xd8];
  for (const marker of markers) out.push(...marker);
  out.push(...segment(0xdb, [0, ...new Array(64).fill(1)]));
  const sof = [8, height >> 8, height & 0xff, width >> 8, width & 0xff, components];
  for (const id of ids) sof.push(id, 0x11, 0);
  out.push(...segment(0xc0, sof));
  out.push(...segment(0xc4, [0x00, ...DC_BITS, ...DC_VALUES]));
  out.push(...segment(0xc4, [0x10, ...AC_BITS, ...AC_VALUES]));
  const sos = [components];
  for (const id of ids) sos.push(id, 0x00);
  sos.push(0, 63, 0);
  out.push(...segment(0xda, sos));

  const bits = new BitWriter();
  const predictors = new Array(components).fill(0);
  for (let by = 0; by < height; by += 8) {
    for (let bx = 0; bx < width; bx += 8) {
      const block = sample(bx, by);
      for (let y = by; y < by + 8; y += 1) {
        for (let x = bx; x < bx + 8; x += 1) {
          const value = sample(x, y);
          if (value.some((v, c) => v !== block[c])) throw new Error(`block at ${bx},${by} is not flat`);
        }
      }
      for (let c = 0; c < components; c += 1) {
        const dc = (block[c] - 128) * 8;
        const diff = dc - predictors[c];
        predictors[c] = dc;
        const magnitude = Math.abs(diff);
        const size = magnitude === 0 ? 0 : Math.floor(Math.log2(magnitude)) + 1;
        const { code, length } = DC_CODES.get(size);
        bits.write(code, length);
        if (size > 0) bits.write(diff > 0 ? diff : diff + (1 << size) - 1, size);
        const eob = AC_CODES.get(0x00);
        bits.write(eob.code, eob.length);
      }
    }
  }
  out.push(...bits.finish(), 0xff, 0xd9);
  return Uint8Array.from(out);
}

// Full-range YCbCr of an RGB triple, as JFIF defines it.
function rgbToYcbcr([r, g, b]) {
  const clamp = (v) => Math.max(0, Math.min(255, Math.round(v)));
  return [
    clamp(0.299 * r + 0.587 * g + 0.114 * b),
    clamp(-0.168736 * r - 0.331264 * g + 0.5 * b + 128),
    clamp(0.5 * r - 0.418688 * g - 0.081312 * b + 128),
  ];
}

module.exports = { encodeFlatBlockJpeg, rgbToYcbcr, JFIF_MARKER, adobeMarker };
