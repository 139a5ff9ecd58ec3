'use strict';
// The account interface on the real page markup against a scripted hosting server: session
// restore, token refresh, device registration and the engine it starts, the sign-in window, sign-out,
// the credential-store back end, and that the desktop program shows and sends nothing.
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadSyncPage, createSyncTables, createSyncBridge, makeToken } = require('./helpers/sync_page.js');

const plain = (value) => (value === undefined ? undefined : JSON.parse(JSON.stringify(value)));
const deepEqual = (actual, expected, message) => assert.deepEqual(plain(actual), plain(expected), message);

const NOW_S = Math.floor(Date.UTC(2026, 2, 1, 9, 0, 0) / 1000);
const FRESH = makeToken({ sub: 'u1', exp: NOW_S + 3600 }, 'fresh');
const RENEWED = makeToken({ sub: 'u1', exp: NOW_S + 7200 }, 'renewed');
const REFRESH = 'refresh-token-secret';

const signedIn = (access = FRESH, extra = {}) => ({
  'korvale-access-token': access,
  'korvale-refresh-token': REFRESH,
  'korvale-user-email': 'doc@example.org',
  'korvale-user-name': 'Dr Doc',
  ...extra,
});

function okRoutes(extra = {}) {
  return {
    '/api/auth/devices': () => ({ body: { device_id: 'device-42' } }),
    '/api/auth/refresh': () => ({ body: { access_token: RENEWED, refresh_token: 'refresh-2' } }),
    '/api/auth/login': () => ({ body: { access_token: FRESH, refresh_token: REFRESH } }),
    '/api/auth/signup': () => ({ status: 201, body: { ok: true } }),
    '/api/sync': () => ({ body: {} }),
    ...extra,
  };
}

const ALL = ['js/app/sync-status-ui.js', 'js/app/sync-engine.js', 'js/app/account-ui.js'];

async function accountPage(options = {}) {
  const page = loadSyncPage({ scripts: ALL, routes: okRoutes(options.routes), ...options, routes: okRoutes(options.routes) });
  await page.clock.advance(0);
  return page;
}

const requestsTo = (page, url) => page.requests.filter((r) => r.url === url);
const ui = (page) => page.context.KorvaleApp.accountUi;

function noSecretsLogged(page) {
  const text = page.allLines();
  for (const secret of [FRESH, RENEWED, REFRESH, 'refresh-2', 'hunter2']) assert.ok(!text.includes(secret), 'a secret reached the console');
}

test('desktop program: no status, no indicator, no sign-in window, no request, no engine', async () => {
  const tables = createSyncTables({ state: { device_id: { value: 'dev', updated_at: 1 } } });
  const bridge = createSyncBridge(tables);
  const page = loadSyncPage({ mode: 'desktop', runtime: bridge, storage: signedIn(), scripts: ALL, routes: okRoutes() });
  await page.clock.advance(0);
  page.fire('sync:auth-required');
  page.byId('accountStatus').click();
  await page.clock.advance(120000);
  assert.equal(page.context.CONFIG.deploymentMode, 'desktop');
  for (const id of ['accountStatus', 'accountModal', 'syncStatus', 'syncConflictBanner']) assert.equal(page.byId(id).hidden, true, id);
  assert.equal(page.byId('accountStatus').textContent, '');
  deepEqual(page.requests, []);
  assert.equal(page.context.KorvaleApp.syncEngine, undefined);
  assert.equal(page.context.syncEngine, undefined);
  assert.ok(!bridge.invokes.some((call) => /secure_auth_state/.test(call.command)), 'the credential store is not asked');
  assert.equal(page.storage.getItem('korvale-access-token'), FRESH, 'nothing of the hosted sign-in is touched');
});

test('restore with a usable token registers the device once and starts one engine with that token', async () => {
  const page = await accountPage({ storage: signedIn() });
  const [device] = requestsTo(page, '/api/auth/devices');
  assert.equal(device.method, 'POST');
  deepEqual(device.headers, { 'Content-Type': 'application/json', Authorization: `Bearer ${FRESH}` });
  deepEqual(device.body, { device_name: 'Linux Browser', platform: 'Linux' });
  assert.equal(page.outbox.getDeviceId(), 'device-42');
  assert.equal(requestsTo(page, '/api/auth/refresh').length, 0);
  const engine = page.context.KorvaleApp.syncEngine;
  assert.ok(engine && engine.isRunning());
  assert.equal(page.context.syncEngine, engine);
  const status = page.byId('accountStatus');
  assert.equal(status.hidden, false);
  assert.equal(status.textContent, 'doc@example.org');
  assert.ok(status.classList.contains('signed-in'));
  assert.equal(status.title, 'Click to sign out');
  assert.equal(page.byId('accountModal').hidden, true);

  await page.clock.advance(30000);
  const [sync] = requestsTo(page, '/api/sync');
  assert.equal(sync.headers.Authorization, `Bearer ${FRESH}`);
  assert.equal(sync.body.device_id, 'device-42');
  assert.equal(page.byId('syncStatusText').textContent, 'Synced');
  noSecretsLogged(page);
});

test('restore without a token shows "Sign In" and opens nothing', async () => {
  const page = await accountPage();
  const status = page.byId('accountStatus');
  assert.equal(status.hidden, false);
  assert.equal(status.textContent, 'Sign In');
  assert.equal(status.title, 'Click to sign in');
  assert.equal(page.byId('accountModal').hidden, true);
  deepEqual(page.requests, []);
  status.click();
  assert.equal(page.byId('accountModal').hidden, false);
});

test('tokens without a usable expiry, or expiring within 60 s, are refreshed before use', async () => {
  const cases = [
    ['no exp claim', makeToken({ sub: 'u1' })],
    ['exp as text', makeToken({ exp: String(NOW_S + 3600) })],
    ['two parts', 'abc.def'],
    ['payload not JSON', 'abc.bm90LWpzb24.sig'],
    ['expires in 60 s', makeToken({ exp: NOW_S + 60 })],
    ['expired', makeToken({ exp: NOW_S - 10 })],
  ];
  for (const [name, token] of cases) {
    const page = await accountPage({ storage: signedIn(token) });
    const refreshes = requestsTo(page, '/api/auth/refresh');
    assert.equal(refreshes.length, 1, name);
    deepEqual(refreshes[0].body, { refresh_token: REFRESH }, name);
    assert.equal(page.storage.getItem('korvale-access-token'), RENEWED, name);
    assert.equal(page.storage.getItem('korvale-refresh-token'), 'refresh-2', name);
    assert.equal(requestsTo(page, '/api/auth/devices')[0].headers.Authorization, `Bearer ${RENEWED}`, name);
    noSecretsLogged(page);
  }
  const page = await accountPage();
  assert.equal(ui(page).isTokenExpired(makeToken({ exp: NOW_S + 61 })), false);
  assert.equal(ui(page).isTokenExpired(makeToken({ exp: NOW_S + 61 }), 120), true);
  assert.equal(ui(page).isTokenExpired(null), true);
});

test('callers needing a token during one refresh share its request; an answer without a refresh token keeps the old one', async () => {
  let release;
  const page = await accountPage({ routes: {
    '/api/auth/refresh': () => new Promise((resolve) => { release = () => resolve({ body: { access_token: RENEWED } }); }),
  } });
  page.storage.setItem('korvale-access-token', makeToken({ exp: NOW_S - 1 }));
  page.storage.setItem('korvale-refresh-token', REFRESH);
  // The record was read at start (signed out); a fresh page reads the stored one.
  const fresh = loadSyncPage({ scripts: ALL, storage: Object.fromEntries(page.storage.items), routes: page.routes });
  const both = Promise.all([ui(fresh).getValidAccessToken(), ui(fresh).getValidAccessToken(), ui(fresh).getValidAccessToken()]);
  await fresh.settle();
  release();
  deepEqual(await both, [RENEWED, RENEWED, RENEWED]);
  await fresh.clock.advance(0);
  assert.equal(requestsTo(fresh, '/api/auth/refresh').length, 1);
  assert.equal(fresh.storage.getItem('korvale-refresh-token'), REFRESH);
});

test('a refused refresh token clears the sign-in record and opens the sign-in window', async () => {
  for (const status of [401, 403]) {
    const page = await accountPage({ storage: signedIn(makeToken({ exp: NOW_S - 1 })),
      routes: { '/api/auth/refresh': () => ({ status, body: { error: 'revoked' } }) } });
    for (const key of ['korvale-access-token', 'korvale-refresh-token', 'korvale-user-email', 'korvale-user-name']) {
      assert.equal(page.storage.getItem(key), null, `${status} ${key}`);
    }
    assert.equal(page.byId('accountModal').hidden, false);
    assert.equal(page.byId('accountStatus').textContent, 'Sign In');
    assert.equal(page.context.KorvaleApp.syncEngine, undefined);
    assert.equal(requestsTo(page, '/api/auth/devices').length, 0);
  }
});

test('a transient refresh failure at start keeps the sign-in record for the next attempt', async () => {
  const cases = [
    [() => ({ status: 502, body: {} }), 'Token refresh failed: 502'],
    [() => { throw new Error('offline'); }, 'Token refresh failed: offline'],
  ];
  for (const [reply, message] of cases) {
    const expired = makeToken({ exp: NOW_S - 1 });
    const page = await accountPage({ storage: signedIn(expired), routes: { '/api/auth/refresh': reply } });
    assert.ok(page.logged('AccountUI: restoreSession deferred due to transient auth error:'), message);
    assert.ok(page.logged(message), message);
    assert.equal(page.storage.getItem('korvale-access-token'), expired);
    assert.equal(page.storage.getItem('korvale-refresh-token'), REFRESH);
    assert.equal(page.byId('accountModal').hidden, true);
    assert.equal(page.context.KorvaleApp.syncEngine, undefined);
    await assert.rejects(ui(page).getValidAccessToken(), { message });
    noSecretsLogged(page);
  }
});

function submit(page) {
  const event = new page.window.Event('submit', { cancelable: true });
  page.byId('loginForm').dispatchEvent(event);
  return event;
}

function fill(page, { email = '', password = '', name = '' }) {
  page.byId('accountEmail').value = email;
  page.byId('accountPassword').value = password;
  page.byId('accountName').value = name;
}

test('sign-in window: modes, validation, the busy button, failures and success', async () => {
  let loginReply = () => ({ status: 401, body: { error: 'Invalid credentials' } });
  const page = await accountPage({ routes: { '/api/auth/login': (request) => loginReply(request) } });
  ui(page).showLoginModal();
  await page.clock.advance(0);
  const byId = page.byId;
  assert.equal(page.document.activeElement, byId('accountEmail'));
  const texts = () => [byId('accountModalTitle').textContent, byId('accountSubmit').textContent,
    byId('accountToggleText').textContent, byId('accountToggleLink').textContent, byId('accountName').hidden,
    byId('accountName').required];
  deepEqual(texts(), ['Sign In', 'Sign In', "Don't have an account?", 'Sign Up', true, false]);
  byId('accountToggleLink').click();
  deepEqual(texts(), ['Create Account', 'Sign Up', 'Already have an account?', 'Sign In', false, true]);
  fill(page, { email: 'a@b.c', password: 'hunter2' });
  submit(page);
  assert.equal(byId('accountError').textContent, 'Name is required.');
  byId('accountToggleLink').click();
  deepEqual(texts(), ['Sign In', 'Sign In', "Don't have an account?", 'Sign Up', true, false]);

  fill(page, { email: '   ', password: 'hunter2' });
  assert.equal(submit(page).defaultPrevented, true);
  assert.equal(byId('accountError').textContent, 'Email and password are required.');
  assert.equal(byId('accountError').hidden, false);
  deepEqual(page.requests, []);

  fill(page, { email: '  doc@example.org ', password: 'hunter2' });
  submit(page);
  assert.equal(byId('accountSubmit').disabled, true);
  assert.equal(byId('accountSubmit').textContent, 'Signing In...');
  await page.clock.advance(0);
  assert.equal(byId('accountError').textContent, 'Invalid credentials');
  assert.equal(byId('accountSubmit').disabled, false);
  assert.equal(byId('accountSubmit').textContent, 'Sign In');
  deepEqual(requestsTo(page, '/api/auth/login')[0].body, { email: 'doc@example.org', password: 'hunter2' });

  loginReply = () => ({ status: 500 });
  submit(page);
  await page.clock.advance(0);
  assert.equal(byId('accountError').textContent, 'Login failed (500)');

  loginReply = () => ({ body: { access_token: FRESH, refresh_token: REFRESH } });
  submit(page);
  await page.clock.advance(0);
  assert.equal(byId('accountModal').hidden, true);
  assert.equal(byId('accountEmail').value, '', 'the form was reset');
  assert.equal(page.storage.getItem('korvale-access-token'), FRESH);
  assert.equal(page.storage.getItem('korvale-user-email'), 'doc@example.org');
  assert.equal(page.storage.getItem('korvale-user-name'), null, 'an empty name is not stored');
  assert.equal(byId('accountStatus').textContent, 'doc@example.org');
  assert.ok(page.context.KorvaleApp.syncEngine.isRunning());
  assert.equal(requestsTo(page, '/api/auth/devices').length, 1);
  noSecretsLogged(page);
});

test('sign-up creates the account, then signs in with the same details and keeps the name', async () => {
  let signupReply = () => ({ status: 409, body: { message: 'Email already registered' } });
  const page = await accountPage({ routes: { '/api/auth/signup': () => signupReply() } });
  ui(page).showLoginModal();
  page.byId('accountToggleLink').click();
  fill(page, { email: 'new@example.org', password: 'hunter2', name: ' Dr New ' });
  submit(page);
  assert.equal(page.byId('accountSubmit').textContent, 'Creating Account...');
  await page.clock.advance(0);
  assert.equal(page.byId('accountError').textContent, 'Email already registered');
  assert.equal(requestsTo(page, '/api/auth/login').length, 0);
  assert.equal(page.byId('accountSubmit').textContent, 'Sign Up');

  signupReply = () => ({ status: 500 });
  submit(page);
  await page.clock.advance(0);
  assert.equal(page.byId('accountError').textContent, 'Signup failed (500)');

  signupReply = () => ({ status: 201, body: {} });
  submit(page);
  await page.clock.advance(0);
  deepEqual(requestsTo(page, '/api/auth/signup').at(-1).body, { email: 'new@example.org', password: 'hunter2', name: 'Dr New' });
  deepEqual(requestsTo(page, '/api/auth/login')[0].body, { email: 'new@example.org', password: 'hunter2' });
  assert.equal(page.storage.getItem('korvale-user-name'), 'Dr New');
  assert.equal(page.byId('accountModal').hidden, true);
});

test('sign-out stops the engine and forgets the device; signing in again registers it again', async () => {
  const page = await accountPage({ storage: signedIn() });
  const engine = page.context.KorvaleApp.syncEngine;
  page.byId('accountStatus').click();
  await page.clock.advance(0);
  deepEqual(page.confirms, ['Sign out?']);
  assert.equal(engine.isRunning(), false);
  assert.equal(page.context.KorvaleApp.syncEngine, undefined);
  assert.equal(page.context.syncEngine, undefined);
  assert.equal(page.storage.getItem('korvale-access-token'), null);
  assert.equal(page.outbox.getDeviceId(), null);
  assert.equal(page.byId('accountModal').hidden, false);
  assert.equal(page.byId('accountStatus').textContent, 'Sign In');

  fill(page, { email: 'doc@example.org', password: 'hunter2' });
  submit(page);
  await page.clock.advance(0);
  assert.equal(requestsTo(page, '/api/auth/devices').length, 2);
  assert.ok(page.context.KorvaleApp.syncEngine.isRunning());
  assert.notEqual(page.context.KorvaleApp.syncEngine, engine);
});

test('declining the sign-out question keeps the session', async () => {
  const page = await accountPage({ storage: signedIn(), confirmAnswer: false });
  page.byId('accountStatus').click();
  await page.clock.advance(0);
  assert.ok(page.context.KorvaleApp.syncEngine.isRunning());
  assert.equal(page.storage.getItem('korvale-access-token'), FRESH);
});

test('the window hides on Escape and on a backdrop click, and opens on "sync:auth-required"', async () => {
  const page = await accountPage();
  const modal = page.byId('accountModal');
  page.fire('sync:auth-required');
  assert.equal(modal.hidden, false);
  page.byId('accountModalTitle').click();
  assert.equal(modal.hidden, false, 'a click inside the box keeps it');
  modal.click();
  assert.equal(modal.hidden, true);
  ui(page).showLoginModal();
  page.document.dispatchEvent(new page.window.KeyboardEvent('keydown', { key: 'Escape' }));
  assert.equal(modal.hidden, true);
});

test('a 401 from the sync service stops the engine and opens the sign-in window once', async () => {
  const page = await accountPage({ storage: signedIn(), routes: { '/api/sync': () => ({ status: 401, body: {} }) } });
  await page.clock.advance(30000);
  assert.equal(page.context.KorvaleApp.syncEngine.isRunning(), false);
  assert.equal(page.eventsOf('sync:auth-required').length, 1);
  assert.equal(page.byId('accountModal').hidden, false);
  // The failed cycle is reported after the sign-in request, so the indicator ends on the error.
  assert.equal(page.byId('syncStatusText').textContent, 'Sync error');
});

test('a failed device registration is logged and the engine starts without a device id', async () => {
  for (const reply of [() => ({ status: 500 }), () => { throw new Error('offline'); }]) {
    const page = await accountPage({ storage: signedIn(), routes: { '/api/auth/devices': reply } });
    assert.ok(page.logged('AccountUI: device registration failed:'));
    assert.equal(page.outbox.getDeviceId(), null);
    assert.ok(page.context.KorvaleApp.syncEngine.isRunning());
  }
});

// A desktop build with accounts switched on keeps the sign-in record in the credential store.
function credentialPage({ secure = null, storage = {}, failStore = false } = {}) {
  const commands = {
    load_secure_auth_state: () => secure,
    store_secure_auth_state: (args) => {
      if (failStore) throw new Error('keyring locked');
      secure = args.state;
      return true;
    },
    clear_secure_auth_state: () => {
      secure = null;
      return true;
    },
  };
  const bridge = createSyncBridge(createSyncTables(), { commands });
  const config = Object.freeze({ deploymentMode: 'desktop', features: Object.freeze({ userAccounts: true, cloudSync: false }) });
  const page = loadSyncPage({ mode: 'desktop', runtime: bridge, config, storage, scripts: ALL, routes: okRoutes() });
  return { page, bridge, secure: () => secure };
}

test('credential-store back end: older web-storage fields are merged in once and removed', async () => {
  const { page, bridge, secure } = credentialPage({
    secure: { access_token: FRESH, refresh_token: null, user_email: null, user_name: null },
    storage: { 'korvale-refresh-token': REFRESH, 'korvale-user-email': 'doc@example.org', 'korvale-access-token': 'stale' },
  });
  await page.clock.advance(0);
  deepEqual(secure(), { access_token: FRESH, refresh_token: REFRESH, user_email: 'doc@example.org', user_name: null });
  for (const key of ['korvale-access-token', 'korvale-refresh-token', 'korvale-user-email']) assert.equal(page.storage.getItem(key), null, key);
  assert.equal(page.byId('accountStatus').textContent, 'doc@example.org');
  assert.ok(bridge.invokes.some((call) => call.command === 'load_secure_auth_state'));

  ui(page).logout();
  await page.clock.advance(0);
  assert.equal(secure(), null);
  assert.ok(bridge.invokes.some((call) => call.command === 'clear_secure_auth_state'));
  noSecretsLogged(page);
});

test('credential-store back end: a failed move is logged and the merged record is still used', async () => {
  const { page } = credentialPage({ failStore: true, storage: signedIn() });
  await page.clock.advance(0);
  assert.ok(page.logged('AccountUI: failed to migrate legacy desktop auth state:'));
  assert.equal(page.byId('accountStatus').textContent, 'doc@example.org');
  assert.equal(page.storage.getItem('korvale-refresh-token'), REFRESH, 'the only copy is kept when the store refused it');
  noSecretsLogged(page);
});

test('a token that runs out and cannot be refreshed stops the engine with one sign-in request', async () => {
  const page = await accountPage({ storage: signedIn(makeToken({ exp: NOW_S + 100 })),
    routes: { '/api/auth/refresh': () => ({ status: 401, body: {} }) } });
  await page.clock.advance(30000);
  assert.equal(requestsTo(page, '/api/sync').length, 1);
  await page.clock.advance(30000);
  assert.equal(requestsTo(page, '/api/auth/refresh').length, 1);
  assert.equal(requestsTo(page, '/api/sync').length, 1);
  assert.equal(page.context.KorvaleApp.syncEngine.isRunning(), false);
  assert.equal(page.eventsOf('sync:auth-required').length, 1);
  assert.equal(page.byId('accountModal').hidden, false);
  assert.equal(page.byId('syncStatusText').textContent, 'Offline');
  assert.equal(page.storage.getItem('korvale-access-token'), null);
});

test('a page without the account window logs it and does nothing else', async () => {
  const page = loadSyncPage({ scripts: ALL, markup: false, storage: signedIn(), routes: okRoutes() });
  await page.clock.advance(60000);
  assert.ok(page.logged('AccountUI: modal element not found in DOM'));
  deepEqual(page.requests, []);
  assert.equal(page.context.KorvaleApp.syncEngine, undefined);
});
