'use strict';
// The sync-status indicator and the conflict banner on the real page markup: hidden and inert in
// the desktop program, following the engine's events and the browser's online state in the
// hosted mode.
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadSyncPage } = require('./helpers/sync_page.js');

const statusPage = (mode = 'cloud') => loadSyncPage({ mode, scripts: ['js/app/sync-status-ui.js'] });

function shown(page) {
  const root = page.byId('syncStatus');
  return { hidden: root.hidden, className: root.className, label: page.byId('syncStatusText').textContent,
    title: root.getAttribute('title') };
}

for (const mode of ['desktop', 'personal']) {
  test(`mode ${mode}: the indicator stays hidden and ignores sync events`, async () => {
    const page = statusPage(mode);
    for (const type of ['sync:started', 'sync:error', 'offline', 'sync:pending']) page.fire(type);
    page.fire('sync:completed', { rejected: [{}, {}] });
    await page.clock.advance(60000);
    assert.equal(page.byId('syncStatus').hidden, true);
    assert.equal(page.byId('syncStatus').className, 'sync-status');
    assert.equal(page.byId('syncConflictBanner').hidden, true);
    assert.equal(page.context._SyncStatusUI.getStatus(), 'synced');
    assert.equal(page.clock.pending(), 0, 'no refresh timer runs');
  });
}

test('hosted mode: events move the indicator through its states', () => {
  const page = statusPage();
  assert.deepEqual(shown(page), { hidden: false, className: 'sync-status sync-status--synced', label: 'Synced', title: null });
  const steps = [
    ['sync:pending', 'pending', 'Pending', null],
    ['sync:started', 'syncing', 'Syncing...', null],
    ['sync:pending', 'syncing', 'Syncing...', null],
    ['sync:error', 'error', 'Sync error', 'Sync failed. Will retry automatically.'],
    ['online', 'error', 'Sync error', 'Sync failed. Will retry automatically.'],
    ['offline', 'offline', 'Offline', 'No network connection. Changes will sync when back online.'],
    ['online', 'synced', 'Synced', null],
    ['sync:auth-required', 'offline', 'Offline', 'No network connection. Changes will sync when back online.'],
    ['sync:started', 'syncing', 'Syncing...', null],
    ['offline', 'offline', 'Offline', 'No network connection. Changes will sync when back online.'],
  ];
  for (const [event, state, label, title] of steps) {
    page.fire(event);
    assert.deepEqual(shown(page), { hidden: false, className: `sync-status sync-status--${state}`, label, title }, event);
    assert.equal(page.context._SyncStatusUI.getStatus(), state);
  }
});

test('a completed sync records the time, shows it in the tooltip and keeps it current', async () => {
  const page = statusPage();
  const ui = page.context._SyncStatusUI;
  page.fire('sync:started');
  page.fire('sync:completed', { rejected: [] });
  assert.equal(ui.getLastSyncTimestamp(), page.clock.now());
  assert.equal(shown(page).label, 'Synced');
  assert.equal(shown(page).title, 'Last synced: just now');
  assert.equal(page.byId('syncConflictBanner').hidden, true, 'no conflicts, no banner');
  await page.clock.advance(30000);
  assert.equal(shown(page).title, 'Last synced: 30 seconds ago');
  await page.clock.advance(60000);
  assert.equal(shown(page).title, 'Last synced: 1 minute ago');
  // In another state the periodic refresh leaves the tooltip alone.
  page.fire('sync:error');
  await page.clock.advance(30000);
  assert.equal(shown(page).title, 'Sync failed. Will retry automatically.');
});

test('conflicts: the banner names the count, hides after 10 s, and Dismiss hides it at once', async () => {
  const page = statusPage();
  page.fire('sync:completed', { rejected: [{ operation_uuid: 'a' }, { operation_uuid: 'b' }] });
  const banner = page.byId('syncConflictBanner');
  assert.equal(banner.hidden, false);
  assert.equal(page.byId('syncConflictText').textContent, '2 changes had conflicts and were resolved by the server.');
  await page.clock.advance(9999);
  assert.equal(banner.hidden, false);
  await page.clock.advance(1);
  assert.equal(banner.hidden, true);

  page.fire('sync:completed', { rejected: [{ operation_uuid: 'c' }] });
  assert.equal(page.byId('syncConflictText').textContent, '1 change had conflicts and were resolved by the server.');
  await page.clock.advance(6000);
  // A second conflict report starts the 10 s again.
  page.fire('sync:completed', { rejected: [{}, {}, {}] });
  await page.clock.advance(6000);
  assert.equal(banner.hidden, false);
  page.byId('syncConflictDismiss').click();
  assert.equal(banner.hidden, true);
  page.context._SyncStatusUI.showConflictBanner('again');
  await page.clock.advance(3000);
  page.byId('syncConflictDismiss').click();
  page.context._SyncStatusUI.showConflictBanner('once more');
  await page.clock.advance(7001);
  assert.equal(banner.hidden, false, 'the dismissed banner\'s timer was cancelled');
});

test('relative times', () => {
  const page = statusPage();
  const { formatRelativeTime } = page.context._SyncStatusUI;
  const now = page.clock.now();
  const cases = [[0, 'just now'], [9, 'just now'], [10, '10 seconds ago'], [59, '59 seconds ago'], [60, '1 minute ago'],
    [119, '1 minute ago'], [120, '2 minutes ago'], [3599, '59 minutes ago'], [3600, '1 hour ago'], [7199, '1 hour ago'],
    [7200, '2 hours ago'], [90000, '25 hours ago']];
  for (const [seconds, text] of cases) assert.equal(formatRelativeTime(now - seconds * 1000), text, `${seconds} s`);
});

test('destroy removes every listener and timer', async () => {
  const page = statusPage();
  const ui = page.context._SyncStatusUI;
  ui.showConflictBanner('x');
  ui.destroy();
  assert.equal(page.clock.pending(), 0);
  page.fire('sync:error');
  assert.equal(ui.getStatus(), 'synced');
  page.byId('syncConflictDismiss').click();
  assert.equal(page.byId('syncConflictBanner').hidden, false, 'Dismiss is no longer bound');
});
