'use strict';
// Runs one test file under node's test runner for ctest and turns its outcome into ctest's: a
// failure fails, and a run in which a test was skipped (a tool or a facility this machine lacks)
// ends with the skip status instead of counting as a pass.
const { spawn } = require('node:child_process');

const SKIP_STATUS = 77;

const args = process.argv.slice(2);
const child = spawn(process.execPath, ['--test', ...args], { stdio: ['ignore', 'pipe', 'pipe'] });
let output = '';
child.stdout.on('data', (chunk) => {
  output += chunk;
  process.stdout.write(chunk);
});
child.stderr.on('data', (chunk) => process.stderr.write(chunk));
child.on('close', (code, signal) => {
  if (signal) {
    process.stderr.write(`node --test ended by ${signal}\n`);
    process.exit(1);
  }
  if (code !== 0) process.exit(code);
  // The summary line of both reporters: "# skipped N" (TAP) and "ℹ skipped N" (spec).
  const skipped = /^(?:#|ℹ) skipped (\d+)$/m.exec(output);
  if (!skipped) {
    process.stderr.write('node --test printed no summary\n');
    process.exit(1);
  }
  process.exit(Number(skipped[1]) > 0 ? SKIP_STATUS : 0);
});
