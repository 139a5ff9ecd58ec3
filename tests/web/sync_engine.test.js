'use strict';
// The sync engine in the hosted mode against a scripted sync service: the request it builds, how
// the answer lands in the local notes document and the outbox, its timing and backoff, and each
// failing answer of the service.
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadSyncPage } = require('./helpers/sync_page.js');

const plain = (value) => (value === undefined ? undefined : JSON.parse(JSON.stringify(value)));
const deepEqual = (actual, expected, message) => assert.deepEqual(plain(actual), plain(expected), message);

const TOKEN = 'access-token-secret-1';

// A page with the engine class loaded and one engine whose token source the test sets.
function enginePage({ routes = {}, token = TOKEN, storage, onAuthRequired } = {}) {
  const page = loadSyncPage({ routes, storage, scripts: ['js/app/sync-engine.js'] });
  const authCalls = [];
  const engine = new page.context._SyncEngine.SyncEngine({
    getAccessToken: async () => (typeof token === 'function' ? token() : token),
    onAuthRequired: onAuthRequired || (() => authCalls.push(page.clock.now())),
  });
  return { page, engine, authCalls };
}

const syncRequests = (page) => page.requests.filter((r) => r.url === '/api/sync');

test('one cycle sends the collapsed changes with their record state and applies the answer', async () => {
  const routes = {
    '/api/sync': (request) => {
      const [study, comment, report] = request.body.changes;
      return { body: {
        accepted: [{ operation_uuid: study.operation_uuid, sync_version: 8 }, { operation_uuid: 'unknown', sync_version: 99 },
          { operation_uuid: report.operation_uuid, sync_version: 3 }],
        rejected: [{ operation_uuid: comment.operation_uuid, current_sync_version: 12,
          current_data: { study_uid: 'S1', text: 'server wording', created_at: 111, updated_at: 222 } }],
        remote_changes: [
          { table: 'series_notes', key: JSON.stringify(['S1', 'SE-2']), data: { description: 'from tablet', updated_at: 5 }, sync_version: 4 },
          { table: 'comments', key: 'remote-c', data: { study_uid: 'S2', series_uid: 'SE-9', text: 'new remote', created_at: 70 }, sync_version: 1 },
          { table: 'reports', key: 'r-remote', data: { study_uid: 'missing-study', name: 'x.pdf' }, sync_version: 1 },
        ],
        delta_cursor: 'cursor-2',
        server_time: 123,
      } };
    },
  };
  const { page, engine } = enginePage({ routes });
  page.setNotes({ studies: {
    S1: { description: 'Knee MRI', sync_version: 2, series: {}, reports: [
      { id: 'r1', name: 'r.pdf', type: 'application/pdf', size: 9, addedAt: '2026-02-01T00:00:00.000Z', updatedAt: '2026-02-02T10:00:00.000Z' }],
    comments: [{ id: 'c1', record_uuid: 'c1', text: 'my wording', time: 50 }] },
    S2: { description: '', comments: [], series: {}, reports: [] },
  } });
  const { outbox } = page;
  outbox.setDeviceId('device-7');
  outbox.setCursor('cursor-1');
  const study = outbox.enqueueChange('study_notes', 'S1', 'update', 2);
  const c1 = outbox.enqueueChange('comments', 'c1', 'insert', 0);
  const c1b = outbox.enqueueChange('comments', 'c1', 'update', 0);
  const report = outbox.enqueueChange('reports', 'r1', 'insert', 0);
  const gone1 = outbox.enqueueChange('comments', 'c-gone', 'insert', 0);
  const gone2 = outbox.enqueueChange('comments', 'c-gone', 'delete', 0);

  const result = await engine.syncNow();

  const [request] = syncRequests(page);
  assert.equal(request.method, 'POST');
  deepEqual(request.headers, { Authorization: `Bearer ${TOKEN}`, 'Content-Type': 'application/json' });
  deepEqual(request.body, {
    device_id: 'device-7',
    delta_cursor: 'cursor-1',
    changes: [
      { operation_uuid: study.operation_uuid, table: 'study_notes', key: 'S1', operation: 'update', base_sync_version: 2,
        data: { description: 'Knee MRI' } },
      { operation_uuid: c1b.operation_uuid, table: 'comments', key: 'c1', operation: 'insert', base_sync_version: 0,
        data: { study_uid: 'S1', series_uid: null, text: 'my wording', created_at: 50, updated_at: 50, deleted_at: null } },
      { operation_uuid: report.operation_uuid, table: 'reports', key: 'r1', operation: 'insert', base_sync_version: 0,
        data: { study_uid: 'S1', name: 'r.pdf', type: 'application/pdf', size: 9, content_hash: null,
          created_at: Date.UTC(2026, 1, 1), updated_at: Date.UTC(2026, 1, 2, 10), deleted_at: null } },
    ],
  });
  deepEqual(outbox.readPendingChanges(), [], 'accepted, rejected and no-op entries all leave the outbox');
  assert.ok(![c1.id, gone1.id, gone2.id].some((id) => JSON.stringify(page.storage.getItem('korvale-sync-outbox')).includes(id)));
  assert.equal(outbox.getCursor(), 'cursor-2');

  const notes = page.notes().studies;
  assert.equal(notes.S1.sync_version, 8);
  assert.equal(notes.S1.reports[0].sync_version, 3);
  deepEqual(notes.S1.comments, [{ id: 'c1', record_uuid: 'c1', text: 'server wording', time: 111, created_at: 111,
    updated_at: 222, sync_version: 12 }]);
  deepEqual(notes.S1.series['SE-2'], { description: 'from tablet', comments: [], updated_at: 5, sync_version: 4 });
  deepEqual(notes.S2.series['SE-9'].comments, [{ id: 'remote-c', record_uuid: 'remote-c', text: 'new remote', time: 70,
    created_at: 70, updated_at: 70, sync_version: 1 }]);
  assert.equal(notes['missing-study'], undefined, 'a report for a study this device lacks is not applied');

  deepEqual({ acceptedCount: result.acceptedCount, rejectedCount: result.rejectedCount,
    remoteChangeCount: result.remoteChangeCount, noopsCleaned: result.noopsCleaned },
  { acceptedCount: 3, rejectedCount: 1, remoteChangeCount: 3, noopsCleaned: 1 });
  deepEqual(page.eventsOf('sync:started').length, 1);
  const [completed] = page.eventsOf('sync:completed');
  assert.equal(completed.detail, result);
  assert.ok(!page.allLines().includes(TOKEN), 'the token never reaches the console');
});

test('only no-ops pending: nothing is sent as a change but the request still asks for remote changes', async () => {
  const routes = { '/api/sync': () => ({ body: { accepted: [], rejected: [], remote_changes: [
    { table: 'study_notes', key: 'S9', data: { description: 'elsewhere' }, sync_version: 6 }] } }) };
  const { page, engine } = enginePage({ routes });
  page.outbox.enqueueChange('comments', 'x', 'insert', 0);
  page.outbox.enqueueChange('comments', 'x', 'delete', 0);
  const result = await engine.syncNow();
  deepEqual(syncRequests(page)[0].body.changes, []);
  assert.equal(result.noopsCleaned, 1);
  deepEqual(page.outbox.readPendingChanges(), []);
  assert.equal(page.notes().studies.S9.description, 'elsewhere');
  assert.equal(page.notes().studies.S9.sync_version, 6);
  assert.equal(page.outbox.getCursor(), null, 'an answer without a cursor leaves the stored one');
});

test('deleted remote records: series notes are emptied and marked, comments removed, reports marked', async () => {
  const routes = { '/api/sync': () => ({ body: { remote_changes: [
    { table: 'series_notes', key: JSON.stringify(['S1', 'SE-1']), data: { deleted_at: 900 }, sync_version: 3 },
    { table: 'comments', key: 'c1', data: { study_uid: 'S1', deleted_at: 901 }, sync_version: 4 },
    { table: 'reports', key: 'r1', data: { study_uid: 'S1', deleted_at: 902 }, sync_version: 5 },
  ] } }) };
  const { page, engine } = enginePage({ routes });
  page.setNotes({ studies: { S1: { description: '', comments: [], reports: [{ id: 'r1', name: 'a.pdf' }],
    series: { 'SE-1': { description: 'old', comments: [{ id: 'c1', record_uuid: 'c1', text: 't', time: 1 }] } } } } });
  await engine.syncNow();
  const study = page.notes().studies.S1;
  deepEqual(study.series['SE-1'], { description: '', comments: [], deletedAt: 900, sync_version: 3 });
  assert.equal(study.reports[0].sync_version, 5);
  assert.ok(study.reports[0].deletedAt);
});

test('timing: the first cycle comes one interval after start; failures back off 30, 60, 120, then 300 s', async () => {
  let failing = true;
  const routes = { '/api/sync': () => (failing ? { status: 500, body: {} } : { body: {} }) };
  const { page, engine } = enginePage({ routes });
  page.outbox.enqueueChange('study_notes', 'S1', 'update', 0);
  engine.start();
  engine.start();
  assert.equal(engine.isRunning(), true);
  await page.clock.advance(29999);
  assert.equal(syncRequests(page).length, 0);
  await page.clock.advance(1);
  assert.equal(syncRequests(page).length, 1);
  const times = [page.clock.now()];
  const waitForRequest = async (count) => {
    while (syncRequests(page).length < count) await page.clock.advance(1000);
    times.push(page.clock.now());
  };
  for (let n = 2; n <= 6; n += 1) await waitForRequest(n);
  const gaps = times.slice(1).map((t, i) => (t - times[i]) / 1000);
  deepEqual(gaps, [30, 60, 120, 300, 300]);
  const [pending] = page.outbox.readPendingChanges();
  assert.equal(pending.attempts, 6, 'every failed send of a server error counts');
  assert.equal(pending.last_error, 'Sync request failed: 500');
  deepEqual(page.eventsOf('sync:error').map((e) => e.detail.consecutiveErrors), [1, 2, 3, 4, 5, 6]);
  assert.ok(page.logged('SyncEngine: sync failed: Sync request failed: 500'));

  failing = false;
  await waitForRequest(7);
  await waitForRequest(8);
  assert.equal((times[times.length - 1] - times[times.length - 2]) / 1000, 30, 'success brings back the interval');
  engine.stop();
  await page.clock.advance(600000);
  assert.equal(syncRequests(page).length, 8);
});

test('429 with Retry-After: the next cycle waits that long once; entries are untouched', async () => {
  let answer = { status: 429, body: {}, headers: { 'Retry-After': '120' } };
  const routes = { '/api/sync': () => answer };
  const { page, engine } = enginePage({ routes });
  page.outbox.enqueueChange('study_notes', 'S1', 'update', 0);
  engine.start();
  await page.clock.advance(30000);
  assert.equal(syncRequests(page).length, 1);
  assert.equal(page.eventsOf('sync:error')[0].detail.message, 'Rate limited (429)');
  answer = { body: {} };
  await page.clock.advance(119999);
  assert.equal(syncRequests(page).length, 1);
  await page.clock.advance(1);
  assert.equal(syncRequests(page).length, 2);
  const [pending] = page.outbox.readPendingChanges();
  assert.equal(pending.attempts, 0);
  assert.equal(pending.last_error, null);
  await page.clock.advance(30000);
  assert.equal(syncRequests(page).length, 3, 'the retry delay was used once');
  engine.stop();
});

test('failing answers: each gives its message; only non-transient ones count an attempt', async () => {
  const cases = [
    { reply: () => ({ status: 403, body: {} }), message: 'Device not registered (403)', counted: true },
    { reply: () => ({ status: 503, body: {} }), message: 'Sync request failed: 503', counted: true },
    { reply: () => { throw new Error('connection refused'); }, message: 'Network error: connection refused', counted: false },
    { reply: () => { throw new Error(''); }, message: 'Network error: fetch failed', counted: false },
    { reply: () => ({ status: 429, body: {}, headers: { 'Retry-After': 'soon' } }), message: 'Rate limited (429)', counted: false },
  ];
  for (const { reply, message, counted } of cases) {
    const { page, engine } = enginePage({ routes: { '/api/sync': reply } });
    page.outbox.enqueueChange('comments', 'c1', 'insert', 0);
    page.outbox.enqueueChange('comments', 'c1', 'update', 0);
    const result = await engine.syncNow();
    deepEqual(result, { error: true, message }, message);
    const attempts = page.outbox.readPendingChanges().map((e) => e.attempts);
    deepEqual(attempts, counted ? [1, 1] : [0, 0], `${message}: every entry of the sent change`);
    assert.equal(page.eventsOf('sync:completed').length, 0);
  }
});

test('410 resets the cursor so that the next request asks for everything', async () => {
  let status = 410;
  const { page, engine } = enginePage({ routes: { '/api/sync': () => ({ status, body: { delta_cursor: 'c-new' } }) } });
  page.outbox.setCursor('c-old');
  const result = await engine.syncNow();
  assert.equal(result.message, 'Cursor expired (410), reset for full resync');
  assert.equal(page.outbox.getCursor(), null);
  status = 200;
  await engine.syncNow();
  deepEqual(syncRequests(page).map((r) => r.body.delta_cursor), ['c-old', null]);
  assert.equal(page.outbox.getCursor(), 'c-new');
});

test('no access token: the engine stops and reports once that sign-in is needed', async () => {
  const { page, engine, authCalls } = enginePage({ token: null });
  engine.start();
  await page.clock.advance(30000);
  await page.clock.advance(600000);
  assert.equal(engine.isRunning(), false);
  assert.equal(page.eventsOf('sync:auth-required').length, 1);
  assert.equal(authCalls.length, 1);
  assert.equal(page.eventsOf('sync:started').length, 0);
  assert.equal(page.requests.length, 0);
});

test('401 stops the engine and asks for sign-in; a failing token source is a failed cycle', async () => {
  const { page, engine, authCalls } = enginePage({ routes: { '/api/sync': () => ({ status: 401, body: {} }) } });
  engine.start();
  await page.clock.advance(30000);
  assert.equal(engine.isRunning(), false);
  assert.equal(authCalls.length, 1);
  assert.equal(page.eventsOf('sync:error')[0].detail.message, 'Authentication required (401)');
  await page.clock.advance(600000);
  assert.equal(syncRequests(page).length, 1);

  const failing = enginePage({ token: () => { throw new Error('Token refresh failed: 502'); } });
  deepEqual(await failing.engine.syncNow(), { error: true, message: 'Token refresh failed: 502' });
});

test('syncNow never overlaps itself', async () => {
  let release;
  const routes = { '/api/sync': (_request, n) => (n > 1 ? { body: {} }
    : new Promise((resolve) => { release = () => resolve({ body: {} }); })) };
  const { page, engine } = enginePage({ routes });
  const first = engine.syncNow();
  await page.settle();
  deepEqual(await engine.syncNow(), { skipped: true, reason: 'sync_in_progress' });
  release();
  assert.equal((await first).acceptedCount, 0);
  assert.equal(syncRequests(page).length, 1);
  deepEqual(await engine.syncNow(), { accepted: [], acceptedCount: 0, rejected: [], rejectedCount: 0, remoteChanges: [],
    remoteChangeCount: 0, noopsCleaned: 0 });
});

test('the token is never sent to a sync address on another origin', async () => {
  const page = loadSyncPage({ routes: { 'https://elsewhere.example/api/sync': () => ({ body: {} }) },
    scripts: ['js/app/sync-engine.js'] });
  page.outbox.enqueueChange('study_notes', 'S1', 'update', 0);
  const engine = new page.context._SyncEngine.SyncEngine({ syncUrl: 'https://elsewhere.example/api/sync',
    getAccessToken: async () => TOKEN });
  deepEqual(await engine.syncNow(), { error: true, message: "Sync URL is not on this page's origin" });
  deepEqual(page.requests, []);
  assert.equal(page.outbox.readPendingChanges()[0].attempts, 0);
  // An absolute address on the page's own origin is fine.
  const own = new page.context._SyncEngine.SyncEngine({ syncUrl: 'https://app.quillora.invalid/api/sync',
    getAccessToken: async () => TOKEN });
  page.routes['https://app.quillora.invalid/api/sync'] = () => ({ body: { accepted: [] } });
  assert.equal((await own.syncNow()).acceptedCount, 0);
  assert.equal(page.requests.length, 1);
});
