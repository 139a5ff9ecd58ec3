'use strict';
// Page start-up edge cases, each in a page of its own: "?nolib" skips the library auto-load, a
// rescan that finds nothing keeps the cached library, the recovery banner counts "1 imaging
// file" in the singular, a database notice the user dismissed still keeps the import banner
// away, and the library is drawn from the scan index before the rescan's listing answers, its index
// read while the library configuration is still being read.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { execFileSync } = require('node:child_process');

function scenario(name) {
  const out = execFileSync(process.execPath, [path.join(__dirname, 'helpers', 'startup_scenario.js'), name], { env: process.env });
  return JSON.parse(out.toString());
}

test('"nolib" in the address skips the library auto-load and shows the empty library', () => {
  const r = scenario('nolib');
  assert.deepEqual(r.record, ['displayStudies']);
});

test('a rescan that finds no studies keeps the cached library and says so', () => {
  const r = scenario('empty-rescan');
  assert.ok(r.record.includes('snapshot /data/library CACHED'), JSON.stringify(r.record));
  assert.ok(!r.record.some((line) => line.startsWith('scan ')), 'the empty result is not applied');
  assert.ok(r.record.includes('failed /data/library'));
  assert.ok(r.record.includes('message warning: Library refresh found no studies; keeping the previously indexed library.'));
});

test('the import recovery banner counts one file in the singular', () => {
  const r = scenario('one-indexed');
  assert.equal(r.after.import, true);
  assert.equal(r.after.importText, 'A previous import was interrupted. quillora re-checked your library and indexed 1 imaging file '
    + 'during the check. This count can include files added after the interruption. Your imaging files were not modified.');
  assert.ok(r.record.includes('job job interrupted'));
});

test('after the database notice is dismissed, the import banner still stays away', () => {
  const r = scenario('dismissed-notice');
  assert.deepEqual([r.before.db, r.dismissed.db], [true, false]);
  assert.equal(r.after.import, false);
  assert.ok(r.record.includes('job job interrupted'), 'the job is still finalised');
});

test('start-up draws the library from the scan index before the rescan\'s listing answers, and hands the rescan those studies', () => {
  const r = scenario('indexed');
  const asked = r.beforeReply.findIndex((line) => line.startsWith('listing asked'));
  assert.ok(asked >= 0, JSON.stringify(r.beforeReply));
  assert.ok(!r.beforeReply.includes('listing answered'), 'the listing had not answered');
  const drawn = r.beforeReply.slice(0, asked);
  assert.ok(drawn.includes('snapshot /data/library IDX'), JSON.stringify(drawn));
  assert.ok(drawn.includes('rows /data/library/f1.dcm,/data/library/f2.dcm'), JSON.stringify(drawn));
  assert.ok(drawn.indexOf('displayStudies') > drawn.indexOf('snapshot /data/library IDX'), 'the rows were drawn, not only adopted');
  assert.ok(drawn.includes('message info: Showing cached library while refreshing...'));
  assert.equal(r.beforeReply[asked], 'listing asked, adopted IDX', 'the rescan corrects the adopted studies');
  // Once the listing answers, the rescan's result replaces them.
  assert.ok(r.record.includes('scan /data/library 1'), JSON.stringify(r.record));
});

test('start-up reads the scan index while the library configuration is still unanswered, and draws it once that answers', () => {
  const r = scenario('indexed-early');
  const held = r.configHeld;
  assert.ok(held.includes('config asked') && !held.includes('config answered'), JSON.stringify(held));
  assert.ok(held.includes('index page /data/library after ""'), `the index was read before the configuration answered: ${JSON.stringify(held)}`);
  assert.ok(!held.some((line) => line.startsWith('snapshot ')), 'nothing is shown before the configuration is applied');
  const drawn = r.beforeReply.slice(0, r.beforeReply.findIndex((line) => line.startsWith('listing asked')));
  assert.ok(drawn.indexOf('snapshot /data/library IDX') > drawn.indexOf('config answered'), JSON.stringify(drawn));
  assert.ok(drawn.includes('rows /data/library/f1.dcm,/data/library/f2.dcm'), JSON.stringify(drawn));
  assert.ok(drawn.indexOf('displayStudies') > drawn.indexOf('snapshot /data/library IDX'), 'the rows were drawn, not only adopted');
  assert.ok(!r.beforeReply.includes('listing answered'));
  assert.ok(r.record.includes('scan /data/library 1'), JSON.stringify(r.record));
});
