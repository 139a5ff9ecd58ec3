"use strict";
// Resident memory of a group of processes with every physical page counted once: the program and
// its web process map the same libraries, and a sum of their resident sizes counts each of those
// pages twice, while a proportional share divides them with every other process on the machine
// that maps them too. Read from each process's page map, which names the physical page behind
// each resident virtual page; the kernel gives those numbers only to a reader with
// CAP_SYS_ADMIN, and `countOnce` answers null where it gives zeros instead.
const fs = require("node:fs");

const PAGE = 4096;
const PRESENT = 1n << 63n;
const FRAME = (1n << 55n) - 1n;
const CHUNK_PAGES = 1 << 16;

// The mappings of `pid` that hold any resident page, as [start, end) page numbers with their name.
function residentMappings(pid) {
  const out = [];
  let current = null;
  for (const line of fs.readFileSync(`/proc/${pid}/smaps`, "utf8").split("\n")) {
    const head = /^([0-9a-f]+)-([0-9a-f]+) \S+ \S+ \S+ \S+\s*(.*)$/.exec(line);
    if (head) {
      current = { start: BigInt(`0x${head[1]}`) / BigInt(PAGE), end: BigInt(`0x${head[2]}`) / BigInt(PAGE), name: head[3] || "[anon]" };
      continue;
    }
    const rss = /^Rss:\s+(\d+) kB/.exec(line);
    if (rss && current && Number(rss[1]) > 0 && current.name !== "[vsyscall]") out.push(current);
  }
  return out;
}

// Adds the physical page of every resident page of `pid` to `frames` (a Map from page to the set
// of names that map it). Answers false when the kernel hid the page numbers.
function collect(pid, frames) {
  const fd = fs.openSync(`/proc/${pid}/pagemap`, "r");
  let present = 0;
  let numbered = 0;
  try {
    const buffer = Buffer.alloc(CHUNK_PAGES * 8);
    for (const { start, end, name } of residentMappings(pid)) {
      for (let at = start; at < end; at += BigInt(CHUNK_PAGES)) {
        const pages = Number(end - at < BigInt(CHUNK_PAGES) ? end - at : BigInt(CHUNK_PAGES));
        const got = fs.readSync(fd, buffer, 0, pages * 8, Number(at * 8n));
        for (let i = 0; i < got / 8; i += 1) {
          const entry = buffer.readBigUInt64LE(i * 8);
          if (!(entry & PRESENT)) continue;
          present += 1;
          const frame = entry & FRAME;
          if (frame === 0n) continue;
          numbered += 1;
          if (!frames.has(frame)) frames.set(frame, name);
        }
      }
    }
  } finally {
    fs.closeSync(fd);
  }
  return present === 0 || numbered > 0;
}

// The resident bytes of `pids` together, each physical page once, with the largest mappings
// behind them ({bytes, largest: [[name, bytes]...]}); null where this reader may not see the
// page numbers.
function countOnce(pids) {
  const frames = new Map();
  for (const pid of pids) if (!collect(pid, frames)) return null;
  const byName = new Map();
  for (const name of frames.values()) byName.set(name, (byName.get(name) || 0) + PAGE);
  const largest = [...byName].sort((a, b) => b[1] - a[1]).slice(0, 8);
  return { bytes: frames.size * PAGE, largest };
}

module.exports = { countOnce };
