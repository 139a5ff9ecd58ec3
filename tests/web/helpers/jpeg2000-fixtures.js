// JPEG 2000 code streams made at test time by OpenJPEG's own encoder (Debian's opj_compress) from
// raw little-endian samples.
'use strict';
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFileSync } = require('node:child_process');

const OPJ_COMPRESS = process.env.QUILLORA_OPJ_COMPRESS || 'opj_compress';

function haveEncoder() {
  try {
    execFileSync(OPJ_COMPRESS, ['-h'], { stdio: 'ignore' });
    return true;
  } catch (error) {
    return error.status !== undefined && error.code !== 'ENOENT';
  }
}

// samples: typed array; planar component order for colour (all R, then G, then B).
function encodeJpeg2000(samples, { width, height, components = 1, bits, signed = false, extraArgs = [] }) {
  const dir = fs.mkdtempSync(path.join(process.env.QUILLORA_TEST_TMP || os.tmpdir(), 'j2k-'));
  try {
    const input = path.join(dir, 'in.rawl');
    const output = path.join(dir, 'out.j2k');
    const bytes = Buffer.from(samples.buffer, samples.byteOffset, samples.byteLength);
    fs.writeFileSync(input, bytes);
    // Small test images cannot hold OpenJPEG's default six resolution levels.
    const levels = Math.max(1, Math.min(6, Math.floor(Math.log2(Math.min(width, height))) + 1));
    execFileSync(OPJ_COMPRESS, ['-i', input, '-o', output, '-n', String(levels),
      '-F', `${width},${height},${components},${bits},${signed ? 's' : 'u'}`, ...extraArgs], { stdio: 'pipe' });
    return new Uint8Array(fs.readFileSync(output));
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

module.exports = { encodeJpeg2000, haveEncoder };
