'use strict';
// The program's own SQL plugin (tests/sql/page_host.cpp) in a child process over a fresh data
// directory, with the library's real migrations: the page's statements run against SQLite as they
// do in the program, so a wrong column or value fails here instead of only end to end.
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const readline = require('node:readline');

function hostPath() {
  const host = process.env.QUILLORA_SQL_HOST;
  if (!host) throw new Error('QUILLORA_SQL_HOST names no SQL host (run the page tests through ctest)');
  return host;
}

function createSqlHost() {
  const root = process.env.QUILLORA_TEST_TMP || os.tmpdir();
  fs.mkdirSync(root, { recursive: true });
  const dir = fs.mkdtempSync(path.join(root, 'sql-host-'));
  const child = spawn(hostPath(), [dir], { stdio: ['pipe', 'pipe', 'inherit'] });
  const waiting = new Map();
  let nextId = 1;
  let ended = null;
  readline.createInterface({ input: child.stdout }).on('line', (line) => {
    const reply = JSON.parse(line);
    const pending = waiting.get(reply.id);
    waiting.delete(reply.id);
    if (!pending) return;
    if (reply.ok) pending.resolve(reply.value);
    else pending.reject(typeof reply.value === 'string' ? reply.value : JSON.stringify(reply.value));
  });
  child.on('exit', (code, signal) => {
    ended = new Error(`the SQL host ended (${signal || code})`);
    for (const pending of waiting.values()) pending.reject(ended);
    waiting.clear();
  });
  return {
    dir,
    // One plugin call: `args` is the JSON arguments or, for a call whose body is bytes, a typed array.
    call(command, args) {
      if (ended) return Promise.reject(ended);
      const id = nextId++;
      const line = ArrayBuffer.isView(args)
        ? { id, command, hex: Buffer.from(args.buffer, args.byteOffset, args.byteLength).toString('hex') }
        : { id, command, args: JSON.stringify(args || {}) };
      return new Promise((resolve, reject) => {
        waiting.set(id, { resolve, reject });
        child.stdin.write(`${JSON.stringify(line)}\n`);
      });
    },
    // Reads the database directly, as the test's own check of what the page wrote.
    select(query, values = []) {
      return this.call('plugin:sql|select', { db: 'sqlite:viewer.db', query, values });
    },
    close() {
      child.stdin.end();
      return new Promise((resolve) => {
        if (ended) resolve();
        else child.on('exit', () => resolve());
      }).then(() => fs.rmSync(dir, { recursive: true, force: true }));
    },
  };
}

module.exports = { createSqlHost };
