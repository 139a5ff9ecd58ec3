'use strict';
// The sync outbox: queuing, collapsing, marking, sync state and record state in the hosted mode's
// web storage, and the desktop working copy over the library database's sync tables (hydration,
// one-time move of older web-storage copies, write-behind, retry after a failed open).
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadSyncPage, createSyncTables, createSyncBridge } = require('./helpers/sync_page.js');

// Values made in the page context come from another realm; compare their JSON form.
const plain = (value) => (value === undefined ? undefined : JSON.parse(JSON.stringify(value)));
const deepEqual = (actual, expected, message) => assert.deepEqual(plain(actual), plain(expected), message);

const entry = (id, operation, extra = {}) => ({
  id, operation_uuid: `op-${id}`, table_name: 'comments', record_key: 'c1', operation, base_sync_version: 0,
  created_at: 1000 + Number(String(id).replace(/\D/g, '') || 0), synced_at: null, attempts: 0, last_error: null, ...extra,
});

test('collapsing folds the operations of one record with the merge table', () => {
  const { outbox } = loadSyncPage({ scripts: [] });
  const cases = [
    { ops: ['insert'], want: 'insert' },
    { ops: ['insert', 'update'], want: 'insert' },
    { ops: ['insert', 'update', 'update'], want: 'insert' },
    { ops: ['insert', 'delete'], want: null },
    { ops: ['insert', 'update', 'delete'], want: null },
    { ops: ['update', 'update'], want: 'update' },
    { ops: ['update', 'delete'], want: 'delete' },
    { ops: ['update', 'insert'], want: 'insert' },
    { ops: ['delete', 'insert'], want: 'update' },
    { ops: ['delete', 'update'], want: 'update' },
    { ops: ['delete', 'delete'], want: 'delete' },
    // A no-op anywhere in the fold makes the whole group a no-op, even if more changes follow.
    { ops: ['insert', 'delete', 'insert'], want: null },
  ];
  for (const { ops, want } of cases) {
    const entries = ops.map((op, i) => entry(`e${i + 1}`, op, { base_sync_version: 5 - i }));
    const [result, ...rest] = outbox.collapseChanges(entries);
    assert.equal(rest.length, 0, ops.join('+'));
    if (ops.length === 1) {
      assert.equal(result.operation, want);
      assert.equal(result.id, 'e1');
      continue;
    }
    deepEqual(result._entry_ids, entries.map((e) => e.id), ops.join('+'));
    if (want === null) {
      assert.equal(result._noop, true, ops.join('+'));
      assert.equal(result.table_name, 'comments');
      assert.equal(result.record_key, 'c1');
      continue;
    }
    assert.equal(result._noop, undefined, ops.join('+'));
    assert.equal(result.operation, want, ops.join('+'));
    const last = entries[entries.length - 1];
    assert.equal(result.operation_uuid, last.operation_uuid, ops.join('+'));
    assert.equal(result.base_sync_version, Math.min(...entries.map((e) => e.base_sync_version)), ops.join('+'));
  }
});

test('collapsing keeps records apart and groups in the order of their first entry', () => {
  const { outbox } = loadSyncPage({ scripts: [] });
  const entries = [
    entry('e1', 'update', { table_name: 'study_notes', record_key: 'S1' }),
    entry('e2', 'insert', { record_key: 'c1' }),
    entry('e3', 'update', { table_name: 'series_notes', record_key: 'S1' }),
    entry('e4', 'update', { table_name: 'study_notes', record_key: 'S1' }),
    entry('e5', 'delete', { record_key: 'c1' }),
  ];
  const result = outbox.collapseChanges(entries);
  deepEqual(result.map((c) => [c.table_name, c.record_key, c._noop ? 'noop' : c.operation]), [
    ['study_notes', 'S1', 'update'], ['comments', 'c1', 'noop'], ['series_notes', 'S1', 'update']]);
  deepEqual(result[0]._entry_ids, ['e1', 'e4']);
  assert.equal(result[0].operation_uuid, 'op-e4');
});

test('a change without a record key is refused with a log line, no event and nothing stored', () => {
  for (const key of ['', '   ', null, undefined]) {
    const page = loadSyncPage({ scripts: [] });
    assert.equal(page.outbox.enqueueChange('comments', key, 'insert', 0), null);
    assert.ok(page.logged('SyncOutbox: refusing to enqueue comments insert with empty record key'), String(key));
    assert.equal(page.eventsOf('sync:pending').length, 0);
    assert.equal(page.storage.getItem('korvale-sync-outbox'), null);
  }
});

test('browser mode: queued entries live in web storage until synced; failures count attempts', async () => {
  const page = loadSyncPage({ scripts: [] });
  const { outbox } = page;
  const first = outbox.enqueueChange('study_notes', '  1.2.3  ', 'update', 4);
  await page.clock.advance(5);
  const second = outbox.enqueueChange('comments', 'uuid-1', 'insert');
  assert.equal(first.record_key, '1.2.3');
  assert.equal(first.base_sync_version, 4);
  assert.equal(second.base_sync_version, 0);
  assert.notEqual(first.operation_uuid, second.operation_uuid);
  deepEqual(page.eventsOf('sync:pending').map((e) => ({ ...e.detail })), [
    { tableName: 'study_notes', recordKey: '1.2.3', operation: 'update' },
    { tableName: 'comments', recordKey: 'uuid-1', operation: 'insert' }]);
  const stored = JSON.parse(page.storage.getItem('korvale-sync-outbox'));
  deepEqual(stored.map((e) => e.operation_uuid), [first.operation_uuid, second.operation_uuid]);

  outbox.markFailed([first.id], 'Sync request failed: 500');
  outbox.markFailed([first.id], 'Device not registered (403)');
  const pending = outbox.readPendingChanges();
  deepEqual(pending.map((e) => e.id), [first.id, second.id]);
  assert.equal(pending[0].attempts, 2);
  assert.equal(pending[0].last_error, 'Device not registered (403)');
  assert.equal(pending[1].attempts, 0);

  outbox.markSynced([first.id], Date.now());
  deepEqual(outbox.readPendingChanges().map((e) => e.id), [second.id]);
  deepEqual(JSON.parse(page.storage.getItem('korvale-sync-outbox')).map((e) => e.id), [second.id]);
});

test('pending entries come sorted by creation time whatever order storage holds them in', () => {
  const page = loadSyncPage({ scripts: [], storage: {
    'korvale-sync-outbox': JSON.stringify([entry('b', 'update', { created_at: 30 }), entry('a', 'insert', { created_at: 10 }),
      entry('done', 'insert', { created_at: 5, synced_at: 6 })]),
  } });
  deepEqual(page.outbox.readPendingChanges().map((e) => e.id), ['a', 'b']);
});

test('browser mode sync state: cursor and device id round-trip, empty and missing read as null', () => {
  const page = loadSyncPage({ scripts: [] });
  const { outbox } = page;
  assert.equal(outbox.getCursor(), null);
  assert.equal(outbox.getDeviceId(), null);
  outbox.setCursor('cursor-7');
  outbox.setDeviceId('device-1');
  assert.equal(outbox.getCursor(), 'cursor-7');
  assert.equal(outbox.getDeviceId(), 'device-1');
  deepEqual(JSON.parse(page.storage.getItem('korvale-sync-state')), { delta_cursor: 'cursor-7', device_id: 'device-1' });
  outbox.setCursor(null);
  outbox.setDeviceId('');
  assert.equal(outbox.getCursor(), null);
  assert.equal(outbox.getDeviceId(), null);
});

test('record state comes from the local notes document, then from the study model', () => {
  const page = loadSyncPage({ scripts: [] });
  page.setNotes({ studies: {
    S1: {
      description: 'Chest CT',
      comments: [{ id: 11, record_uuid: 'c-study', text: 'study note', time: 500 }],
      series: { 'SE-1': { description: 'axial', updated_at: 700, comments: [
        { id: 'c-series', text: 'series note', created_at: 100, updated_at: 200, time: 150, deletedAt: 900 }] } },
      reports: [{ id: 'r1', name: 'report.pdf', type: 'application/pdf', size: 12,
        addedAt: '2026-01-02T03:04:05.000Z', updatedAt: '2026-01-03T00:00:00.000Z' }],
    },
  } });
  const { outbox } = page;
  deepEqual(outbox.readRecordState('study_notes', 'S1'), { description: 'Chest CT' });
  deepEqual(outbox.readRecordState('series_notes', JSON.stringify(['S1', 'SE-1'])),
    { study_uid: 'S1', series_uid: 'SE-1', description: 'axial', updated_at: 700, deleted_at: null });
  for (const badKey of ['S1', JSON.stringify(['S1']), JSON.stringify(['S1', '']), '[not json']) {
    assert.equal(outbox.readRecordState('series_notes', badKey), null, badKey);
  }
  deepEqual(outbox.readRecordState('comments', 'c-study'),
    { study_uid: 'S1', series_uid: null, text: 'study note', created_at: 500, updated_at: 500, deleted_at: null });
  deepEqual(outbox.readRecordState('comments', '11'),
    { study_uid: 'S1', series_uid: null, text: 'study note', created_at: 500, updated_at: 500, deleted_at: null });
  deepEqual(outbox.readRecordState('comments', 'c-series'),
    { study_uid: 'S1', series_uid: 'SE-1', text: 'series note', created_at: 100, updated_at: 200, deleted_at: 900 });
  // ISO-8601 times of the local document go out in ms.
  deepEqual(outbox.readRecordState('reports', 'r1'), {
    study_uid: 'S1', name: 'report.pdf', type: 'application/pdf', size: 12, content_hash: null,
    created_at: Date.UTC(2026, 0, 2, 3, 4, 5), updated_at: Date.UTC(2026, 0, 3), deleted_at: null });
  assert.equal(outbox.readRecordState('comments', 'nope'), null);
  assert.equal(outbox.readRecordState('other_table', 'S1'), null);

  // Not in the notes document: the study model (a Map, as the page keeps it) answers.
  const studies = new Map([['S2', { description: 'From model', series: new Map(), comments: [] }]]);
  page.context._NotesInternals.useStudyModel(() => studies);
  deepEqual(outbox.readRecordState('study_notes', 'S2'), { description: 'From model' });
});

// ---- desktop mode -------------------------------------------------------------------------

function desktopPage({ tables, storage, failLoads } = {}) {
  const bridge = createSyncBridge(tables, { failLoads });
  return { page: loadSyncPage({ mode: 'desktop', runtime: bridge, storage, scripts: [] }), bridge };
}

test('desktop load moves older web-storage sync state into the tables once and keeps the schema device id', async () => {
  const tables = createSyncTables({
    state: { device_id: { value: 'schema-device', updated_at: 1 } },
    outbox: [{ operation_uuid: 'op-known', table_name: 'comments', record_key: 'c0', operation: 'insert',
      base_sync_version: 0, created_at: 50 }],
  });
  const storage = {
    'korvale-sync-state': JSON.stringify({ delta_cursor: 'old-cursor', device_id: 'web-device' }),
    'korvale-device-id': 'legacy-device',
    'korvale-sync-outbox': JSON.stringify([
      { operation_uuid: 'op-known', table_name: 'comments', record_key: 'c0', operation: 'insert', created_at: 50 },
      { operation_uuid: 'op-new', table_name: 'study_notes', record_key: 'S1', operation: 'update', base_sync_version: 3, created_at: 20 },
      { table_name: 'reports', record_key: 'r1', operation: 'delete', created_at: 40 },
    ]),
  };
  const { page } = desktopPage({ tables, storage });
  // Before hydration the older copies still answer.
  assert.equal(page.outbox.getCursor(), 'old-cursor');
  await page.clock.advance(0);
  await page.outbox.hydrateFromSqlite();

  assert.equal(tables.state.get('device_id').value, 'schema-device');
  assert.equal(tables.state.get('delta_cursor').value, 'old-cursor');
  deepEqual(tables.outbox.map((r) => r.operation_uuid).slice(0, 2), ['op-known', 'op-new']);
  assert.equal(tables.outbox.length, 3, 'the entry without a UUID got one of its own');
  assert.match(tables.outbox[2].operation_uuid, /^[0-9a-f-]{36}$/);
  deepEqual([tables.outbox[1].base_sync_version, tables.outbox[2].base_sync_version], [3, 0]);
  for (const key of ['korvale-sync-state', 'korvale-device-id', 'korvale-sync-outbox']) {
    assert.equal(page.storage.getItem(key), null, key);
  }
  assert.equal(page.outbox.getDeviceId(), 'schema-device');
  const pending = page.outbox.readPendingChanges();
  deepEqual(pending.map((e) => e.record_key), ['S1', 'r1', 'c0']);
  deepEqual(pending.map((e) => e.id), ['2', '3', '1']);

  // Should an older copy turn up again, entries already in the table are not inserted twice.
  const again = desktopPage({ tables, storage: { 'korvale-sync-outbox': JSON.stringify([
    { operation_uuid: 'op-known', table_name: 'comments', record_key: 'c0', operation: 'insert', created_at: 50 },
    { operation_uuid: 'op-new', table_name: 'study_notes', record_key: 'S1', operation: 'update', created_at: 20 }]) } });
  await again.page.clock.advance(0);
  await again.page.outbox.hydrateFromSqlite();
  assert.equal(tables.outbox.length, 3);
});

test('desktop: the working copy answers at once and the database follows behind it', async () => {
  const tables = createSyncTables({ state: { device_id: { value: 'dev-1', updated_at: 1 } } });
  const { page } = desktopPage({ tables });
  const { outbox } = page;
  const first = outbox.enqueueChange('study_notes', 'S1', 'update', 2);
  const second = outbox.enqueueChange('comments', 'c1', 'insert', 0);
  outbox.setCursor('cursor-9');
  deepEqual(outbox.readPendingChanges().map((e) => e.id), [first.id, second.id]);
  assert.equal(outbox.getCursor(), 'cursor-9');
  await page.clock.advance(0);
  await outbox.hydrateFromSqlite();
  await page.settle();
  deepEqual(tables.outbox.map((r) => [r.operation_uuid, r.record_key, r.base_sync_version]),
    [[first.operation_uuid, 'S1', 2], [second.operation_uuid, 'c1', 0]]);
  assert.equal(tables.state.get('delta_cursor').value, 'cursor-9');
  assert.equal(outbox.getDeviceId(), 'dev-1');

  outbox.markFailed([second.id], 'Sync request failed: 500');
  outbox.markSynced([first.id], Date.now());
  await page.settle();
  deepEqual(tables.outbox.map((r) => [r.operation_uuid, r.attempts, r.last_error]),
    [[second.operation_uuid, 1, 'Sync request failed: 500']]);
  deepEqual(outbox.readPendingChanges().map((e) => [e.id, e.attempts]), [[second.id, 1]]);
  // Nothing of the desktop state goes to web storage, and what older code writes there is scrubbed.
  page.storage.setItem('korvale-sync-outbox', '[]');
  outbox.setDeviceId('dev-2');
  await page.clock.advance(0);
  assert.equal(page.storage.getItem('korvale-sync-outbox'), null);
  assert.equal(page.storage.getItem('korvale-sync-state'), null);
  assert.equal(tables.state.get('device_id').value, 'dev-2');
});

test('desktop: a database that cannot be opened is logged, keeps the page working and is tried again', async () => {
  const tables = createSyncTables();
  const { page, bridge } = desktopPage({ tables, failLoads: 1,
    storage: { 'korvale-sync-state': JSON.stringify({ delta_cursor: 'kept' }) } });
  await page.clock.advance(0);
  assert.ok(page.logged('SyncOutbox: failed to open desktop SQLite:'));
  assert.equal(await page.outbox.hydrateFromSqlite(), false);
  // The desktop backend keeps refused opens for its retry window; the outbox simply asks again.
  await page.clock.advance(5000);
  const queued = page.outbox.enqueueChange('comments', 'c1', 'insert', 0);
  // Queuing before the move must not throw away the older copy that has not been moved yet.
  assert.notEqual(page.storage.getItem('korvale-sync-state'), null);
  assert.equal(await page.outbox.hydrateFromSqlite(), true);
  await page.settle();
  assert.ok(bridge.loads >= 2);
  deepEqual(tables.outbox.map((r) => r.operation_uuid), [queued.operation_uuid]);
  assert.equal(tables.state.get('delta_cursor').value, 'kept');
  assert.equal(page.storage.getItem('korvale-sync-state'), null);
});

test('desktop: the record state sent with a change is read from the library tables', async () => {
  const tables = createSyncTables();
  const rows = {
    study_notes: [{ description: null }],
    series_notes: [{ description: 'axial', updated_at: 40, deleted_at: null }],
    comments: [{ study_uid: 'S1', series_uid: '', text: 'note', time: 10, created_at: null, updated_at: 30, deleted_at: null }],
    reports: [{ study_uid: 'S1', name: 'r.pdf', type: 'application/pdf', size: 3, content_hash: 'abc', added_at: 5,
      updated_at: 6, deleted_at: null }],
  };
  const seen = [];
  const sql = tables.sql;
  tables.sql = (kind, query, values) => {
    const table = (query.match(/FROM (study_notes|series_notes|comments|reports) WHERE/) || [])[1];
    if (kind !== 'select' || !table) return sql(kind, query, values);
    seen.push([table, values]);
    return values.includes('missing') ? [] : rows[table];
  };
  const { page } = desktopPage({ tables });
  const { outbox } = page;
  deepEqual(await outbox.readRecordStateAsync('study_notes', 'S1'), { description: '' });
  deepEqual(await outbox.readRecordStateAsync('series_notes', JSON.stringify(['S1', 'SE-1'])),
    { study_uid: 'S1', series_uid: 'SE-1', description: 'axial', updated_at: 40, deleted_at: null });
  assert.equal(await outbox.readRecordStateAsync('series_notes', 'S1'), null);
  deepEqual(await outbox.readRecordStateAsync('comments', 'uuid-1'),
    { study_uid: 'S1', series_uid: null, text: 'note', created_at: 10, updated_at: 30, deleted_at: null });
  deepEqual(await outbox.readRecordStateAsync('reports', 'r1'), { study_uid: 'S1', name: 'r.pdf', type: 'application/pdf',
    size: 3, content_hash: 'abc', created_at: 5, updated_at: 6, deleted_at: null });
  assert.equal(await outbox.readRecordStateAsync('comments', 'missing'), null);
  deepEqual(seen.map(([table, values]) => [table, values]), [['study_notes', ['S1']], ['series_notes', ['S1', 'SE-1']],
    ['comments', ['uuid-1']], ['reports', ['r1']], ['comments', ['missing']]]);
});
