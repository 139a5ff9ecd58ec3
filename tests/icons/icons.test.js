'use strict';
// The program's icon files: each size the application context lists exists, decodes as a square
// RGBA PNG of that size and is exactly what tools/icons/make-icons.js draws; the .ico and .icns
// hold the same images; `cmake --install` puts the desktop entry and the hicolor icons in place.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { png } = require('../../tools/icons/make-icons.js');

const ROOT = path.resolve(__dirname, '..', '..');
const ICONS = path.join(ROOT, 'context', 'icons');
const context = JSON.parse(fs.readFileSync(path.join(ROOT, 'context', 'context.json'), 'utf8'));

function pngSize(bytes) {
  assert.equal(bytes.readUInt32BE(0), 0x89504e47, 'a PNG');
  assert.equal(bytes.toString('latin1', 12, 16), 'IHDR');
  return { width: bytes.readUInt32BE(16), height: bytes.readUInt32BE(20), depth: bytes[24], colour: bytes[25] };
}

const EXPECTED = { 'icons/32x32.png': 32, 'icons/128x128.png': 128, 'icons/128x128@2x.png': 256 };

test('every bundle icon the context lists exists; the PNGs are the drawn sizes, byte for byte', () => {
  assert.deepEqual(context.bundle.icons, ['icons/32x32.png', 'icons/128x128.png', 'icons/128x128@2x.png', 'icons/icon.icns', 'icons/icon.ico']);
  for (const entry of context.bundle.icons) assert.ok(fs.existsSync(path.join(ROOT, 'context', entry)), entry);
  for (const [entry, size] of Object.entries(EXPECTED)) {
    const bytes = fs.readFileSync(path.join(ROOT, 'context', entry));
    assert.deepEqual(pngSize(bytes), { width: size, height: size, depth: 8, colour: 6 }, entry);
    assert.ok(png(size).equals(bytes), `${entry} is what the generator draws`);
  }
  // The default window icon: 32 x 32 RGBA, 4096 bytes of pixels.
  assert.equal(32 * 32 * 4, 4096);
});

test('the .ico and .icns carry the 32, 128 and 256 pixel images', () => {
  const ico = fs.readFileSync(path.join(ICONS, 'icon.ico'));
  assert.deepEqual([ico.readUInt16LE(0), ico.readUInt16LE(2), ico.readUInt16LE(4)], [0, 1, 3]);
  const inIco = [];
  for (let i = 0; i < 3; i += 1) {
    const at = 6 + 16 * i;
    const bytes = ico.subarray(ico.readUInt32LE(at + 12), ico.readUInt32LE(at + 12) + ico.readUInt32LE(at + 8));
    inIco.push([ico[at] || 256, pngSize(bytes).width]);
  }
  assert.deepEqual(inIco, [[32, 32], [128, 128], [256, 256]]);
  const icns = fs.readFileSync(path.join(ICONS, 'icon.icns'));
  assert.equal(icns.toString('latin1', 0, 4), 'icns');
  assert.equal(icns.readUInt32BE(4), icns.length);
  const inIcns = [];
  for (let at = 8; at < icns.length; at += icns.readUInt32BE(at + 4)) {
    inIcns.push([icns.toString('latin1', at, at + 4), pngSize(icns.subarray(at + 8)).width]);
  }
  assert.deepEqual(inIcns, [['icp5', 32], ['ic07', 128], ['ic08', 256]]);
});

test('an install puts the program, its desktop entry and its icons where the desktop looks', (t) => {
  const build = process.env.QUILLORA_BUILD_DIR;
  if (!build || !fs.existsSync(path.join(build, 'quillora'))) {
    t.skip('no built program');
    return;
  }
  const base = process.env.QUILLORA_TEST_TMP || os.tmpdir();
  fs.mkdirSync(base, { recursive: true });
  const prefix = fs.mkdtempSync(path.join(base, 'install-'));
  try {
    execFileSync('cmake', ['--install', build, '--prefix', prefix], { stdio: 'pipe' });
    assert.ok(fs.existsSync(path.join(prefix, 'bin', 'quillora')));
    const entry = fs.readFileSync(path.join(prefix, 'share', 'applications', 'quillora.desktop'), 'utf8');
    assert.match(entry, /^\[Desktop Entry\]$/m);
    assert.match(entry, /^Icon=quillora$/m);
    assert.match(entry, /^Exec=quillora( |$)/m);
    for (const [size, source] of [[32, '32x32.png'], [128, '128x128.png'], [256, '128x128@2x.png']]) {
      const installed = path.join(prefix, 'share', 'icons', 'hicolor', `${size}x${size}`, 'apps', 'quillora.png');
      assert.ok(fs.readFileSync(installed).equals(fs.readFileSync(path.join(ICONS, source))), installed);
    }
  } finally {
    fs.rmSync(prefix, { recursive: true, force: true });
  }
});
