'use strict';
// Usage statistics in a page-like context: the record in the library database (through the real
// host-bridge script over a scripted SQL plugin) and in web storage, the modes in which the module
// stays off, counting, the consent dialog of the real page markup, the upload rules and the help
// panel. The real table is exercised end to end in tests/e2e/usage_stats.test.js.
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadUsagePage, createDesktopHost } = require('./helpers/usage_page.js');

const plain = (value) => (value === undefined ? undefined : JSON.parse(JSON.stringify(value)));
const same = (actual, expected, message) => assert.deepStrictEqual(plain(actual), plain(expected), message);
const UUID_V4 = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;
const ISO = /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z$/;
const STORAGE_KEY = 'korvale-instrumentation-v1';
const UPLOAD_URL = 'https://api.quillora.invalid/api/stats';

const storedRow = (overrides = {}) => ({
  version: 1, revision: 4, installation_id: 'abcdef12-3456-4789-8abc-def012345678', first_seen: '2025-03-02T10:00:00.000Z',
  sessions: 7, studies_imported: 3, share_enabled: 0, consent_decision_at: null, ...overrides,
});
const executes = (host) => host.calls.filter((c) => c.command === 'plugin:sql|execute');

// Runs the page start-up's two calls: count the app open, then start the dialog with that promise.
async function startPage(page) {
  const appOpen = page.Instrumentation.trackAppOpen();
  const dialog = page.Instrumentation.showConsentDialog(appOpen);
  await page.clock.settle();
  await appOpen;
  await dialog;
}

test('first desktop start: a new record, the app open saved as row 1, the dialog showing it', async () => {
  const host = createDesktopHost();
  const page = loadUsagePage({ host });
  await page.Instrumentation.ready;
  const before = page.Instrumentation.getStats();
  assert.equal(before.revision, 0);
  assert.equal(before.sessions, 0);
  assert.equal(executes(host).length, 0, 'a new record is not written before anything is counted');

  await startPage(page);
  const stats = page.Instrumentation.getStats();
  assert.deepEqual(Object.keys(stats), ['version', 'revision', 'installationId', 'firstSeen', 'sessions',
    'studiesImported', 'shareEnabled', 'consentDecisionAt']);
  assert.match(stats.installationId, UUID_V4);
  assert.match(stats.firstSeen, ISO);
  same({ ...stats, installationId: 'x', firstSeen: 'x' }, { version: 1, revision: 1, installationId: 'x', firstSeen: 'x',
    sessions: 1, studiesImported: 0, shareEnabled: false, consentDecisionAt: null });
  same(host.row, { version: 1, revision: 1, installation_id: stats.installationId, first_seen: stats.firstSeen,
    sessions: 1, studies_imported: 0, share_enabled: 0, consent_decision_at: null });
  assert.equal(host.calls.filter((c) => c.command === 'plugin:sql|load').length, 1);
  assert.ok(host.calls.every((c) => c.command === 'plugin:sql|load' || c.args.db === 'sqlite:viewer.db'));

  assert.equal(page.byId('usageStatsConsentDialog').open, true);
  assert.equal(page.byId('usageStatsConsentInstallId').textContent, stats.installationId.slice(0, 8));
  assert.equal(page.byId('usageStatsConsentSessions').textContent, '1');
  assert.equal(page.byId('usageStatsConsentStudiesImported').textContent, '0');
  assert.equal(page.storage.getItem(STORAGE_KEY), null, 'the desktop keeps no second copy in web storage');

  // The next start reads the same row back: same installation, the count goes on.
  const next = loadUsagePage({ host });
  await next.Instrumentation.trackAppOpen();
  const again = next.Instrumentation.getStats();
  assert.equal(again.installationId, stats.installationId);
  assert.equal(again.firstSeen, stats.firstSeen);
  assert.equal(again.sessions, 2);
  assert.equal(again.revision, 2);
});

test('a stored row is read with its types: share_enabled 1 is sharing, a decision time is kept', async () => {
  const host = createDesktopHost({ row: storedRow({ share_enabled: 1, consent_decision_at: '2025-04-01T08:00:00.000Z' }) });
  const page = loadUsagePage({ host });
  await page.Instrumentation.ready;
  same(page.Instrumentation.getStats(), { version: 1, revision: 4, installationId: 'abcdef12-3456-4789-8abc-def012345678',
    firstSeen: '2025-03-02T10:00:00.000Z', sessions: 7, studiesImported: 3, shareEnabled: true,
    consentDecisionAt: '2025-04-01T08:00:00.000Z' });
  // getStats gives a copy: changing it changes nothing inside.
  page.Instrumentation.getStats().sessions = 99;
  assert.equal(page.Instrumentation.getStats().sessions, 7);
});

test('the module stays off: no record, no counting, no dialog, the panel says so', async (t) => {
  const cases = [
    { name: 'mode demo', mode: 'demo', log: null },
    { name: 'desktop load refused', host: () => createDesktopHost({ failLoad: 'migration 9 checksum mismatch' }),
      log: 'Instrumentation: desktop SQL not available, disabling instrumentation:' },
    { name: 'desktop row unreadable', host: () => createDesktopHost({ row: storedRow(), failSelect: 'no such column' }),
      log: 'Instrumentation: failed to load from desktop SQL:' },
    { name: 'desktop page without a bridge', host: () => undefined, wait: 6000,
      log: 'Instrumentation: desktop SQL not available, disabling instrumentation:' },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const host = c.host ? c.host() : undefined;
      const rowBefore = host && plain(host.row);
      const page = loadUsagePage({ mode: c.mode || 'desktop', host });
      if (c.wait) await page.clock.advance(c.wait);
      await page.Instrumentation.ready;
      await startPage(page);
      await page.Instrumentation.trackStudiesImported(3);
      await page.Instrumentation.recordConsentDecision(true);
      await page.Instrumentation.setShareEnabled(true);
      await page.clock.advance(60000);
      assert.equal(page.Instrumentation.getStats(), null);
      assert.equal(page.byId('usageStatsConsentDialog').open, false);
      assert.equal(page.fetches.length, 0);
      assert.equal(page.storage.getItem(STORAGE_KEY), null);
      if (host) {
        assert.equal(executes(host).length, 0, 'nothing is written');
        same(host.row, rowBefore, 'a stored row is never replaced');
      }
      const panel = page.byId('usageStatsPanel');
      page.Instrumentation.renderStatsPanel(panel);
      assert.equal(panel.textContent, 'Usage stats are not available.');
      if (c.log) {
        const line = page.warnings.find((args) => String(args[0]) === c.log);
        assert.ok(line, `logged "${c.log}"`);
        assert.ok(line.length > 1, 'with the error');
      }
    });
  }
});

test('"Deny" records a decision with sharing off; nothing is sent and the dialog stays away', async () => {
  const host = createDesktopHost();
  const page = loadUsagePage({ host });
  await startPage(page);
  const dialog = page.byId('usageStatsConsentDialog');
  const share = page.byId('usageStatsConsentShare');
  const decline = page.byId('usageStatsConsentDecline');
  assert.equal(share.textContent, 'Agree');
  assert.equal(decline.textContent, 'Deny');
  decline.click();
  assert.equal(share.disabled && decline.disabled, true, 'both buttons are disabled while the decision is saved');
  await page.clock.settle();
  assert.equal(dialog.open, false);
  assert.equal(dialog.returnValue, 'decline');
  assert.equal(share.disabled || decline.disabled, false);
  const stats = page.Instrumentation.getStats();
  assert.equal(stats.shareEnabled, false);
  assert.match(stats.consentDecisionAt, ISO);
  assert.equal(host.row.consent_decision_at, stats.consentDecisionAt);
  assert.equal(host.row.share_enabled, 0);
  await page.Instrumentation.trackStudiesImported(2);
  await page.clock.advance(60000);
  assert.equal(page.fetches.length, 0);

  const next = loadUsagePage({ host });
  await startPage(next);
  assert.equal(next.byId('usageStatsConsentDialog').open, false);
});

test('"Agree" uploads once right after the saved decision, then once 5 s after the last save of a burst', async () => {
  const host = createDesktopHost();
  const page = loadUsagePage({ host });
  await startPage(page);
  let rowAtUpload = null;
  page.context.fetch = ((original) => (url, options) => {
    rowAtUpload = plain(host.row);
    return original(url, options);
  })(page.context.fetch);
  page.byId('usageStatsConsentShare').click();
  await page.clock.settle();
  assert.equal(page.byId('usageStatsConsentDialog').returnValue, 'share');
  assert.equal(page.fetches.length, 1);
  const [upload] = page.fetches;
  const stats = page.Instrumentation.getStats();
  assert.equal(upload.url, UPLOAD_URL);
  assert.equal(upload.method, 'POST');
  same(upload.headers, { 'Content-Type': 'application/json' });
  assert.deepEqual(Object.keys(upload.body), ['version', 'revision', 'installationId', 'sessions', 'studiesImported']);
  same(upload.body, { version: 1, revision: 2, installationId: stats.installationId, sessions: 1, studiesImported: 0 });
  assert.equal(rowAtUpload.share_enabled, 1, 'the decision is stored before anything is sent');
  assert.equal(rowAtUpload.consent_decision_at, stats.consentDecisionAt);

  await page.Instrumentation.trackAppOpen();
  await page.clock.advance(3000);
  await page.Instrumentation.trackStudiesImported(4);
  await page.clock.advance(4999);
  assert.equal(page.fetches.length, 1, 'the burst restarts the 5 s wait');
  await page.clock.advance(1);
  assert.equal(page.fetches.length, 2);
  same(page.fetches[1].body, { version: 1, revision: 4, installationId: stats.installationId, sessions: 2, studiesImported: 4 });
  await page.clock.advance(60000);
  assert.equal(page.fetches.length, 2, 'no retry and no upload without a save');
});

test('a failing upload is silent and changes nothing', async () => {
  const page = loadUsagePage({ host: createDesktopHost(), fetchReply: () => Promise.reject(new TypeError('Load failed')) });
  await startPage(page);
  await page.Instrumentation.recordConsentDecision(true);
  await page.Instrumentation.trackAppOpen();
  await page.clock.advance(5000);
  assert.equal(page.fetches.length, 2);
  assert.equal(page.warnings.length, 0);
  assert.equal(page.Instrumentation.getStats().sessions, 2);
});

test('the panel switch: unticking cancels a pending upload, ticking again sends one at once', async () => {
  const decidedAt = '2025-05-05T05:05:05.000Z';
  const host = createDesktopHost({ row: storedRow({ share_enabled: 1, consent_decision_at: decidedAt }) });
  const page = loadUsagePage({ host });
  await startPage(page);
  assert.equal(page.byId('usageStatsConsentDialog').open, false, 'a decision exists');
  const panel = page.byId('usageStatsPanel');
  page.Instrumentation.renderStatsPanel(panel);
  const toggle = panel.querySelector('#statsShareToggle');
  assert.equal(toggle.checked, true);

  await page.clock.advance(2000);
  toggle.checked = false;
  toggle.dispatchEvent(new page.window.Event('change'));
  await page.clock.settle();
  await page.clock.advance(60000);
  assert.equal(page.fetches.length, 0, 'the upload of the app open was cancelled');
  assert.equal(host.row.share_enabled, 0);

  toggle.checked = true;
  toggle.dispatchEvent(new page.window.Event('change'));
  await page.clock.settle();
  assert.equal(page.fetches.length, 1);
  assert.equal(page.fetches[0].body.revision, host.row.revision, 'sent after the save finished');
  await page.clock.advance(60000);
  assert.equal(page.fetches.length, 1, 'no second upload from that save');
  assert.equal(page.Instrumentation.getStats().consentDecisionAt, decidedAt, 'the switch keeps the decision time');
  assert.equal(host.row.share_enabled, 1);
});

test('the panel switch before any decision records one with the new state', async () => {
  const page = loadUsagePage({ host: createDesktopHost() });
  await page.Instrumentation.ready;
  const panel = page.byId('usageStatsPanel');
  page.Instrumentation.renderStatsPanel(panel);
  const toggle = panel.querySelector('#statsShareToggle');
  assert.equal(toggle.checked, false);
  toggle.checked = true;
  toggle.dispatchEvent(new page.window.Event('change'));
  await page.clock.settle();
  const stats = page.Instrumentation.getStats();
  assert.equal(stats.shareEnabled, true);
  assert.match(stats.consentDecisionAt, ISO);
  assert.equal(page.fetches.length, 1);
});

test('trackStudiesImported ignores every count that is not a positive integer', async () => {
  const host = createDesktopHost({ row: storedRow() });
  const page = loadUsagePage({ host });
  for (const count of [0, -1, 2.5, '3', NaN, Infinity, null, undefined, 2 ** 60]) {
    await page.Instrumentation.trackStudiesImported(count);
  }
  assert.equal(executes(host).length, 0);
  assert.equal(page.Instrumentation.getStats().studiesImported, 3);
  await page.Instrumentation.trackStudiesImported(2);
  assert.equal(page.Instrumentation.getStats().studiesImported, 5);
  assert.equal(host.row.studies_imported, 5);
  assert.equal(host.row.revision, 5);
});

test('counts made while the record is still loading are kept', async () => {
  let release;
  const gate = new Promise((resolve) => (release = resolve));
  const host = createDesktopHost({ row: storedRow() });
  const select = host.internals.invoke;
  host.internals.invoke = async (command, args) => {
    if (command === 'plugin:sql|select') await gate;
    return select(command, args);
  };
  const page = loadUsagePage({ host });
  const counts = [page.Instrumentation.trackAppOpen(), page.Instrumentation.trackStudiesImported(2)];
  await page.clock.settle();
  assert.equal(page.Instrumentation.getStats(), null);
  release();
  await Promise.all(counts);
  assert.equal(host.row.sessions, 8);
  assert.equal(host.row.studies_imported, 5);
  assert.equal(host.row.revision, 6);
});

test('saves reach the database in order, and a failed save is written by the next one', async () => {
  let releaseFirst;
  const first = new Promise((resolve) => (releaseFirst = resolve));
  const host = createDesktopHost({
    row: storedRow(),
    executeGate: (n) => {
      if (n === 1) return first;
      if (n === 3) return Promise.reject('(code: 5) database is locked');
      return undefined;
    },
  });
  const page = loadUsagePage({ host });
  const a = page.Instrumentation.trackAppOpen();
  const b = page.Instrumentation.trackAppOpen();
  await page.clock.settle();
  assert.equal(executes(host).length, 1, 'the second write waits for the first');
  releaseFirst();
  await Promise.all([a, b]);
  same([host.row.sessions, host.row.revision], [9, 6]);

  await page.Instrumentation.trackStudiesImported(1);
  assert.ok(page.warned('Instrumentation: failed to save to desktop SQL:'));
  same([host.row.studies_imported, host.row.revision], [3, 6], 'the failed write left the row as it was');
  assert.equal(page.Instrumentation.getStats().studiesImported, 4, 'the count stays in memory');
  await page.Instrumentation.trackAppOpen();
  same([host.row.sessions, host.row.studies_imported, host.row.revision], [10, 4, 8]);
});

test('closing the dialog without a button records nothing; it is shown again at the next start', async () => {
  const page = loadUsagePage({ mode: 'personal' });
  await startPage(page);
  const dialog = page.byId('usageStatsConsentDialog');
  assert.equal(dialog.open, true);
  dialog.close();
  await page.clock.settle();
  assert.equal(page.Instrumentation.getStats().consentDecisionAt, null);
  const stored = page.storage.getItem(STORAGE_KEY);

  const next = loadUsagePage({ mode: 'personal', storage: { [STORAGE_KEY]: stored } });
  await startPage(next);
  assert.equal(next.byId('usageStatsConsentDialog').open, true);
  assert.equal(next.byId('usageStatsConsentSessions').textContent, '2');
});

test('sharing on without a decision is no consent: nothing is sent and the dialog is shown', async () => {
  const record = { version: 1, revision: 2, installationId: 'rec-id', firstSeen: '2025-01-01T00:00:00.000Z',
    sessions: 4, studiesImported: 1, shareEnabled: true };
  const page = loadUsagePage({ mode: 'personal', storage: { [STORAGE_KEY]: JSON.stringify(record) } });
  await startPage(page);
  await page.Instrumentation.trackStudiesImported(3);
  await page.clock.advance(60000);
  assert.equal(page.fetches.length, 0);
  assert.equal(page.byId('usageStatsConsentDialog').open, true);
  assert.equal(page.byId('usageStatsConsentInstallId').textContent, 'rec-id');
  const panel = page.byId('usageStatsPanel');
  page.Instrumentation.renderStatsPanel(panel);
  assert.equal(panel.querySelector('#statsShareToggle').checked, false);
});

test('a stored value is upgraded field by field', async (t) => {
  const NEW = Symbol('new record');
  const cases = [
    { name: 'absent', stored: undefined, expect: NEW },
    { name: 'not JSON', stored: '{"sessions": 3', expect: NEW, log: 'Instrumentation: failed to load from localStorage:' },
    { name: 'a number', stored: '42', expect: NEW },
    { name: 'a list', stored: '[1,2]', expect: NEW },
    { name: 'null', stored: 'null', expect: NEW },
    {
      name: 'a sound record of the old shape',
      stored: { version: 0, revision: 9, installationId: 'id-1', firstSeen: '2024-02-02T00:00:00.000Z', lastSeen: 'x',
        sessions: 5, studiesImported: 2, shareEnabled: true, consentDecisionAt: '2024-03-03T00:00:00.000Z', extra: { a: 1 } },
      expect: { version: 1, revision: 9, installationId: 'id-1', firstSeen: '2024-02-02T00:00:00.000Z', sessions: 5,
        studiesImported: 2, shareEnabled: true, consentDecisionAt: '2024-03-03T00:00:00.000Z', extra: { a: 1 } },
    },
    {
      name: 'every field broken',
      stored: { version: 'one', revision: '3', installationId: '', firstSeen: 7, sessions: '5', studiesImported: null,
        shareEnabled: 'yes', consentDecisionAt: '' },
      expect: { version: 1, revision: 0, installationId: UUID_V4, firstSeen: ISO, sessions: 0, studiesImported: 0,
        shareEnabled: false, consentDecisionAt: null },
    },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const text = c.stored === undefined ? undefined : typeof c.stored === 'string' ? c.stored : JSON.stringify(c.stored);
      const page = loadUsagePage({ mode: 'personal', storage: text === undefined ? {} : { [STORAGE_KEY]: text } });
      await page.Instrumentation.ready;
      const stats = plain(page.Instrumentation.getStats());
      const expect = c.expect === NEW
        ? { version: 1, revision: 0, installationId: UUID_V4, firstSeen: ISO, sessions: 0, studiesImported: 0,
          shareEnabled: false, consentDecisionAt: null }
        : c.expect;
      assert.deepEqual(Object.keys(stats), Object.keys(expect));
      for (const [key, value] of Object.entries(expect)) {
        if (value instanceof RegExp) assert.match(stats[key], value, key);
        else assert.deepStrictEqual(stats[key], value, key);
      }
      if (c.log) assert.ok(page.warned(c.log));
    });
  }
});

test('in a browser the record is kept in web storage as JSON', async () => {
  const page = loadUsagePage({ mode: 'personal' });
  await startPage(page);
  await page.Instrumentation.trackStudiesImported(2);
  const saved = JSON.parse(page.storage.getItem(STORAGE_KEY));
  same(saved, page.Instrumentation.getStats());
  same([saved.sessions, saved.studiesImported, saved.revision], [1, 2, 2]);
});

test('the panel shows the numbers as text, the date in long form, and a stored non-date as stored', async (t) => {
  const cases = [
    { name: 'a date', firstSeen: '2025-03-02T10:00:00.000Z',
      shown: new Date('2025-03-02T10:00:00.000Z').toLocaleDateString(undefined, { year: 'numeric', month: 'long', day: 'numeric' }) },
    { name: 'markup that is not a date', firstSeen: '<img src=x onerror=alert(1)>soon', shown: '<img src=x onerror=alert(1)>soon' },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const record = { version: 1, revision: 1, installationId: 'id', firstSeen: c.firstSeen, sessions: 12,
        studiesImported: 5, shareEnabled: false, consentDecisionAt: null };
      const page = loadUsagePage({ mode: 'personal', storage: { [STORAGE_KEY]: JSON.stringify(record) } });
      await page.Instrumentation.ready;
      const panel = page.byId('usageStatsPanel');
      panel.textContent = 'old';
      page.Instrumentation.renderStatsPanel(panel);
      page.Instrumentation.renderStatsPanel(panel);
      assert.equal(panel.querySelectorAll('table').length, 1, 'each render replaces the last');
      const table = panel.querySelector('table.help-stats-table');
      const rows = [...table.querySelectorAll('tr')].map((tr) => [...tr.querySelectorAll('td')].map((td) => td.textContent));
      same(rows, [['Using since', c.shown], ['Sessions', '12'], ['Studies imported', '5']]);
      assert.equal(panel.querySelector('img'), null, 'stored text is never markup');
      const label = panel.querySelector('label.help-stats-share-label');
      assert.equal(label.textContent, ' Share anonymous usage stats');
      assert.equal(label.firstChild.id, 'statsShareToggle');
      assert.equal(panel.querySelector('p.help-stats-disclosure').textContent,
        'Anonymous usage stats (app opens and studies imported) are shared with marrowfen Health to help improve the app. '
        + 'No medical images, patient data, file paths, or study contents are ever included. Uncheck to stop sharing.');
    });
  }
});

test('the dialog markup holds the texts and the value fields in order', () => {
  const page = loadUsagePage({ mode: 'demo' });
  const dialog = page.byId('usageStatsConsentDialog');
  const text = dialog.textContent.replace(/\s+/g, ' ').trim();
  const parts = ['Please help us improve quillora.',
    'Only if you allow it, quillora can share the following stats back to the developer:', 'Stats',
    'A random ID for this install', 'Unknown', "Total times you've opened the app", '0', "Total studies you've imported", '0',
    'No images, no personal information, absolutely nothing else. Just those three numbers.',
    "This information won't be sent elsewhere. It will be used exclusively to improve the application for users like you. Thanks in advance for your support!",
    'Agree', 'Deny'];
  let at = 0;
  for (const part of parts) {
    const found = text.indexOf(part, at);
    assert.ok(found >= 0, `"${part}" after position ${at}`);
    at = found + part.length;
  }
  for (const id of ['usageStatsConsentInstallId', 'usageStatsConsentSessions', 'usageStatsConsentStudiesImported',
    'usageStatsConsentShare', 'usageStatsConsentDecline']) {
    assert.ok(dialog.querySelector('#' + id), id);
  }
});
