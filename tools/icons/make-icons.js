#!/usr/bin/env node
// Draws the program's icon (the brand's magnifier with its plus, in the accent orange on the
// viewer's emerald ground) and writes the bundle icons the application context lists:
// icons/32x32.png, icons/128x128.png, icons/128x128@2x.png (256 px), icons/icon.ico and
// icons/icon.icns, plus the hicolor PNGs installed with the desktop entry. Deterministic: the same
// bytes on every run, so the committed files can be checked against it.
//   node tools/icons/make-icons.js <context folder>
'use strict';
const fs = require('node:fs');
const path = require('node:path');
const zlib = require('node:zlib');

const GROUND = [0x14, 0x28, 0x1a];
const ACCENT = [0xf0, 0x8c, 0x00];

// Distances in units of a 64-unit design square.
const roundedSquare = (x, y) => {
  const r = 14;
  const qx = Math.abs(x - 32) - (30 - r);
  const qy = Math.abs(y - 32) - (30 - r);
  return Math.hypot(Math.max(qx, 0), Math.max(qy, 0)) + Math.min(Math.max(qx, qy), 0) - r;
};
const segment = (x, y, ax, ay, bx, by) => {
  const dx = bx - ax;
  const dy = by - ay;
  const t = Math.max(0, Math.min(1, ((x - ax) * dx + (y - ay) * dy) / (dx * dx + dy * dy)));
  return Math.hypot(x - (ax + t * dx), y - (ay + t * dy));
};
const mark = (x, y) => Math.min(
  Math.abs(Math.hypot(x - 28, y - 28) - 15) - 3.5,
  segment(x, y, 39, 39, 50, 50) - 4,
  segment(x, y, 21, 28, 35, 28) - 2.6,
  segment(x, y, 28, 21, 28, 35) - 2.6,
);

function render(size) {
  const samples = 4;
  const rgba = Buffer.alloc(size * size * 4);
  for (let py = 0; py < size; py += 1) {
    for (let px = 0; px < size; px += 1) {
      let ground = 0;
      let accent = 0;
      for (let sy = 0; sy < samples; sy += 1) {
        for (let sx = 0; sx < samples; sx += 1) {
          const x = ((px + (sx + 0.5) / samples) * 64) / size;
          const y = ((py + (sy + 0.5) / samples) * 64) / size;
          if (roundedSquare(x, y) <= 0) {
            ground += 1;
            if (mark(x, y) <= 0) accent += 1;
          }
        }
      }
      const n = samples * samples;
      const alpha = ground / n;
      const share = ground > 0 ? accent / ground : 0;
      const at = (py * size + px) * 4;
      for (let c = 0; c < 3; c += 1) rgba[at + c] = Math.round(GROUND[c] * (1 - share) + ACCENT[c] * share);
      rgba[at + 3] = Math.round(alpha * 255);
    }
  }
  return rgba;
}

function crc32(bytes) {
  let crc = ~0;
  for (const byte of bytes) {
    crc ^= byte;
    for (let k = 0; k < 8; k += 1) crc = (crc >>> 1) ^ (0xedb88320 & -(crc & 1));
  }
  return ~crc >>> 0;
}

function chunk(type, body) {
  const head = Buffer.alloc(8);
  head.writeUInt32BE(body.length, 0);
  head.write(type, 4, 'latin1');
  const tail = Buffer.alloc(4);
  tail.writeUInt32BE(crc32(Buffer.concat([head.subarray(4), body])), 0);
  return Buffer.concat([head, body, tail]);
}

function png(size) {
  const rgba = render(size);
  const rows = Buffer.alloc(size * (size * 4 + 1));
  for (let y = 0; y < size; y += 1) rgba.copy(rows, y * (size * 4 + 1) + 1, y * size * 4, (y + 1) * size * 4);
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(size, 0);
  ihdr.writeUInt32BE(size, 4);
  ihdr[8] = 8;
  ihdr[9] = 6;
  return Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', ihdr), chunk('IDAT', zlib.deflateSync(rows, { level: 9 })), chunk('IEND', Buffer.alloc(0))]);
}

// ICO with PNG-compressed entries (32, 128 and 256 px; 256 is written as 0).
function ico(images) {
  const head = Buffer.alloc(6 + 16 * images.length);
  head.writeUInt16LE(0, 0);
  head.writeUInt16LE(1, 2);
  head.writeUInt16LE(images.length, 4);
  let offset = head.length;
  images.forEach(({ size, bytes }, i) => {
    const at = 6 + 16 * i;
    head[at] = size >= 256 ? 0 : size;
    head[at + 1] = size >= 256 ? 0 : size;
    head.writeUInt16LE(1, at + 4);
    head.writeUInt16LE(32, at + 6);
    head.writeUInt32LE(bytes.length, at + 8);
    head.writeUInt32LE(offset, at + 12);
    offset += bytes.length;
  });
  return Buffer.concat([head, ...images.map((image) => image.bytes)]);
}

// ICNS with PNG entries: icp5 (32 px), ic07 (128 px), ic08 (256 px).
function icns(entries) {
  const parts = entries.map(({ type, bytes }) => {
    const head = Buffer.alloc(8);
    head.write(type, 0, 'latin1');
    head.writeUInt32BE(bytes.length + 8, 4);
    return Buffer.concat([head, bytes]);
  });
  const head = Buffer.alloc(8);
  head.write('icns', 0, 'latin1');
  head.writeUInt32BE(8 + parts.reduce((n, p) => n + p.length, 0), 4);
  return Buffer.concat([head, ...parts]);
}

function main() {
  const context = process.argv[2] || path.join(__dirname, '..', '..', 'context');
  const out = path.join(context, 'icons');
  fs.mkdirSync(out, { recursive: true });
  const sizes = { 32: png(32), 128: png(128), 256: png(256) };
  const files = {
    '32x32.png': sizes[32],
    '128x128.png': sizes[128],
    '128x128@2x.png': sizes[256],
    'icon.ico': ico([{ size: 32, bytes: sizes[32] }, { size: 128, bytes: sizes[128] }, { size: 256, bytes: sizes[256] }]),
    'icon.icns': icns([{ type: 'icp5', bytes: sizes[32] }, { type: 'ic07', bytes: sizes[128] }, { type: 'ic08', bytes: sizes[256] }]),
  };
  for (const [name, bytes] of Object.entries(files)) fs.writeFileSync(path.join(out, name), bytes);
}

if (require.main === module) main();
module.exports = { png, render };
