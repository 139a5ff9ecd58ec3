// A minimal lossless JPEG encoder (process 14, one grey component, predictor 1, no point
// transform) for test fixtures. Samples are taken as unsigned `precision`-bit codes, which is how
// signed DICOM data is stored in a lossless JPEG stream.
'use strict';

class BitWriter {
  constructor() {
    this.bytes = [];
    this.acc = 0;
    this.count = 0;
  }
  write(value, length) {
    for (let i = length - 1; i >= 0; i -= 1) {
      this.acc = (this.acc << 1) | ((value >> i) & 1);
      this.count += 1;
      if (this.count === 8) this.flushByte();
    }
  }
  flushByte() {
    this.bytes.push(this.acc);
    if (this.acc === 0xff) this.bytes.push(0x00);
    this.acc = 0;
    this.count = 0;
  }
  finish() {
    while (this.count !== 0) this.write(1, 1);
    return this.bytes;
  }
}

function category(diff) {
  let magnitude = Math.abs(diff);
  let bits = 0;
  while (magnitude > 0) {
    bits += 1;
    magnitude >>= 1;
  }
  return bits;
}

function encodeJpegLossless(samples, rows, cols, precision) {
  const mask = (1 << precision) - 1;
  const code = (i) => samples[i] & mask;
  // 17 difference categories, every code 5 bits long: canonical codes 0..16.
  const huffmanBits = new Array(16).fill(0);
  huffmanBits[4] = 17;
  const huffmanValues = Array.from({ length: 17 }, (_, i) => i);

  const out = [0xff, 0xd8];
  out.push(0xff, 0xc3, 0, 11, precision, rows >> 8, rows & 0xff, cols >> 8, cols & 0xff, 1, 1, 0x11, 0);
  out.push(0xff, 0xc4, 0, 2 + 1 + 16 + 17, 0x00, ...huffmanBits, ...huffmanValues);
  out.push(0xff, 0xda, 0, 8, 1, 1, 0x00, 1, 0, 0);

  const writer = new BitWriter();
  for (let y = 0; y < rows; y += 1) {
    for (let x = 0; x < cols; x += 1) {
      const i = y * cols + x;
      let predicted;
      if (x === 0 && y === 0) predicted = 1 << (precision - 1);
      else if (y === 0) predicted = code(i - 1);
      else if (x === 0) predicted = code(i - cols);
      else predicted = code(i - 1);
      let diff = ((code(i) - predicted + 32768) & 0xffff) - 32768;
      if (diff === -32768) diff = 32768;
      const ssss = category(diff);
      writer.write(ssss, 5);
      if (ssss > 0 && ssss < 16) {
        const extra = diff > 0 ? diff : diff + (1 << ssss) - 1;
        writer.write(extra & ((1 << ssss) - 1), ssss);
      }
    }
  }
  for (const byte of writer.finish()) out.push(byte);
  out.push(0xff, 0xd9);
  return Uint8Array.from(out);
}

module.exports = { encodeJpegLossless };
