'use strict';
// The update banner against a scripted bridge (updater, events, restart) on the real page markup,
// in a fresh page context per test with its own clock.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');
const { Window } = require('happy-dom');
const { SOURCE_WEB } = require('./helpers/page.js');
const { createClock } = require('./helpers/usage_page.js');

const CHECK_EVENT = 'desktop://check-for-updates';

function deferred() {
  let resolve;
  let reject;
  const promise = new Promise((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

// An update offer whose download the test finishes by hand.
function offer(version) {
  const runs = [];
  return {
    version,
    runs,
    downloadAndInstall(onEvent) {
      const run = { onEvent, ...deferred() };
      runs.push(run);
      return run.promise;
    },
  };
}

// The shell's part of the bridge: `check` answers from a script of replies (a value, an Error to
// reject with, or a deferred to settle later).
function createBridge({ replies = [], withProcess = true } = {}) {
  const listeners = {};
  const calls = { check: 0, relaunch: 0, listen: [] };
  const bridge = {
    updater: {
      check() {
        calls.check += 1;
        const reply = replies.length ? replies.shift() : null;
        if (reply instanceof Error) return Promise.reject(reply);
        if (reply && reply.promise) return reply.promise;
        return Promise.resolve(reply);
      },
    },
    event: {
      async listen(event, handler) {
        calls.listen.push(event);
        listeners[event] = handler;
        return async () => {};
      },
    },
  };
  if (withProcess) {
    bridge.process = { relaunch: async () => { calls.relaunch += 1; } };
  }
  return { bridge, calls, replies, fire: (event) => listeners[event] && listeners[event]({ event, payload: null }) };
}

const LOCATIONS = {
  packaged: 'quillora://localhost/index.html',
  packagedLocalHost: 'http://quillora.localhost/index.html',
  devServer: 'http://localhost:1420/index.html',
  browser: 'http://localhost:8080/index.html',
};

function loadPage({ location = LOCATIONS.packaged, host } = {}) {
  const clock = createClock();
  const warnings = [];
  const window = new Window({
    url: 'http://localhost/',
    settings: { disableJavaScriptEvaluation: true, disableJavaScriptFileLoading: true, disableCSSFileLoading: true },
  });
  window.document.write(fs.readFileSync(path.join(SOURCE_WEB, 'index.html'), 'utf8'));
  const context = {
    console: { log() {}, info() {}, error: (...a) => warnings.push(a.map(String).join(' ')), warn: (...a) => warnings.push(a.map(String).join(' ')) },
    ...clock.api,
    location: new URL(location),
    document: window.document,
  };
  if (host) context.__RUNTIME__ = host.bridge;
  context.window = context;
  vm.createContext(context);
  for (const script of ['js/runtime-compat.js', 'js/config.js', 'js/app/utils.js', 'js/app/update-ui.js']) {
    const file = path.join(SOURCE_WEB, script);
    vm.runInContext(fs.readFileSync(file, 'utf8'), context, { filename: file });
  }
  const byId = (id) => window.document.getElementById(id);
  const banner = () => ({
    shown: !byId('updateBanner').hidden,
    text: byId('updateBannerText').textContent,
    action: byId('updateBannerAction').hidden ? null : byId('updateBannerAction').textContent,
    enabled: !byId('updateBannerAction').disabled,
    mark: byId('updateBannerAction').dataset.updateAction || '',
  });
  return {
    clock,
    warnings,
    byId,
    banner,
    click: async (id) => { byId(id).click(); await clock.settle(); },
    fire: async (event) => { host.fire(event); await clock.settle(); },
  };
}

test('a silent check runs 3 s after start and offers a newer release', async () => {
  const update = offer('1.2.0 <img src=x>');
  const host = createBridge({ replies: [update] });
  const page = loadPage({ host });
  await page.clock.settle();
  assert.deepEqual(host.calls.listen, [CHECK_EVENT]);
  await page.clock.advance(2999);
  assert.equal(host.calls.check, 0);
  assert.equal(page.banner().shown, false);
  await page.clock.advance(1);
  assert.equal(host.calls.check, 1);
  assert.deepEqual(page.banner(), {
    shown: true, text: 'Version 1.2.0 <img src=x> is available.', action: 'Download and Install', enabled: true, mark: '',
  });
  assert.equal(page.byId('updateBanner').querySelector('img'), null, 'the version is shown as text');
  assert.equal(page.byId('updateBannerDismiss').hidden, false);
});

test('the banner also runs when only the host name is the shell\'s', async () => {
  const host = createBridge({ replies: [offer('1.2.0')] });
  const page = loadPage({ host, location: LOCATIONS.packagedLocalHost });
  await page.clock.advance(3000);
  assert.equal(page.banner().text, 'Version 1.2.0 is available.');
});

test('a silent check that finds nothing or fails shows no banner', async () => {
  for (const reply of [null, new Error('offline')]) {
    const host = createBridge({ replies: [reply] });
    const page = loadPage({ host });
    await page.clock.advance(3000);
    assert.equal(host.calls.check, 1);
    assert.equal(page.banner().shown, false, String(reply));
    assert.equal(page.warnings.some((w) => w.startsWith('Update check failed:')), reply instanceof Error);
  }
});

test('outside the packaged desktop program nothing checks and the menu item has no effect', async () => {
  for (const location of [LOCATIONS.devServer, LOCATIONS.browser]) {
    // In the browser location there is no bridge at all: the mode is not "desktop".
    const host = createBridge({ replies: [offer('9.0.0'), offer('9.0.0')] });
    const page = loadPage({ host: location === LOCATIONS.browser ? undefined : host, location });
    await page.clock.advance(10000);
    host.fire(CHECK_EVENT);
    await page.clock.settle();
    assert.equal(host.calls.check, 0, location);
    assert.deepEqual(host.calls.listen, [], location);
    assert.equal(page.banner().shown, false, location);
  }
});

test('manual checks show their progress and their short results hide after 4 s', async () => {
  const cases = [
    { reply: null, text: 'You are on the latest version.' },
    { reply: new Error('bad manifest'), text: 'Could not check for updates.' },
  ];
  for (const { reply, text } of cases) {
    const pending = deferred();
    const host = createBridge({ replies: [null, pending] });
    const page = loadPage({ host });
    await page.clock.advance(3000);
    await page.fire(CHECK_EVENT);
    assert.deepEqual(page.banner(), { shown: true, text: 'Checking for updates...', action: null, enabled: true, mark: '' });
    if (reply instanceof Error) pending.reject(reply);
    else pending.resolve(reply);
    await page.clock.settle();
    assert.equal(page.banner().text, text);
    assert.equal(page.banner().action, null);
    await page.clock.advance(3999);
    assert.equal(page.banner().shown, true, text);
    await page.clock.advance(1);
    assert.equal(page.banner().shown, false, text);
  }
});

test('a short message\'s timer hides whatever the banner shows when it expires', async () => {
  const host = createBridge({ replies: [null, null, offer('1.2.0')] });
  const page = loadPage({ host });
  await page.clock.advance(3000);
  await page.fire(CHECK_EVENT);
  assert.equal(page.banner().text, 'You are on the latest version.');
  await page.clock.advance(2000);
  await page.fire(CHECK_EVENT);
  assert.equal(page.banner().text, 'Version 1.2.0 is available.');
  await page.clock.advance(2000);
  assert.equal(page.banner().shown, false);
});

test('a manual check while an offer shows replaces it with the new result', async () => {
  const pending = deferred();
  const host = createBridge({ replies: [offer('1.2.0'), pending] });
  const page = loadPage({ host });
  await page.clock.advance(3000);
  assert.equal(page.banner().text, 'Version 1.2.0 is available.');
  await page.fire(CHECK_EVENT);
  assert.equal(page.banner().text, 'Checking for updates...');
  assert.equal(page.banner().action, null);
  pending.resolve(offer('1.3.0'));
  await page.clock.settle();
  assert.equal(page.banner().text, 'Version 1.3.0 is available.');
});

test('download and install: progress labels, one download for two clicks, then restart', async () => {
  const update = offer('1.2.0');
  const host = createBridge({ replies: [update] });
  const page = loadPage({ host });
  await page.clock.advance(3000);
  await page.click('updateBannerAction');
  await page.click('updateBannerAction');
  assert.equal(update.runs.length, 1, 'a second click starts no second download');
  assert.equal(page.banner().action, 'Downloading...');
  assert.equal(page.banner().enabled, false);
  const run = update.runs[0];
  run.onEvent({ event: 'Started', data: { contentLength: 10 } });
  assert.equal(page.banner().action, 'Downloading...');
  run.onEvent({ event: 'Progress', data: { chunkLength: 10 } });
  run.onEvent({ event: 'Finished' });
  assert.equal(page.banner().action, 'Restart Now');
  assert.equal(page.banner().enabled, false);
  run.resolve();
  await page.clock.settle();
  assert.deepEqual(page.banner(), {
    shown: true, text: 'Update installed. Restart to apply.', action: 'Restart Now', enabled: true, mark: 'restart',
  });
  await page.click('updateBannerAction');
  await page.click('updateBannerAction');
  assert.equal(host.calls.relaunch, 1);
  assert.equal(update.runs.length, 1);
});

test('without a restart the "Restart Now" button stays inert', async () => {
  const update = offer('1.2.0');
  const host = createBridge({ replies: [update], withProcess: false });
  const page = loadPage({ host });
  await page.clock.advance(3000);
  await page.click('updateBannerAction');
  update.runs[0].resolve();
  await page.clock.settle();
  await page.click('updateBannerAction');
  await page.click('updateBannerAction');
  assert.equal(page.banner().text, 'Update installed. Restart to apply.');
  assert.equal(update.runs.length, 1);
  assert.equal(host.calls.check, 1);
});

test('a failed install offers Retry, which checks again and offers the release anew', async () => {
  const first = offer('1.2.0');
  const second = offer('1.2.0');
  const host = createBridge({ replies: [first, second] });
  const page = loadPage({ host });
  await page.clock.advance(3000);
  await page.click('updateBannerAction');
  first.runs[0].reject(new Error('the update\'s signature does not verify'));
  await page.clock.settle();
  assert.deepEqual(page.banner(), {
    shown: true, text: 'Update failed. Try again later.', action: 'Retry', enabled: true, mark: 'retry',
  });
  assert.ok(page.warnings.some((w) => w.startsWith('Update install failed:')));
  await page.click('updateBannerAction');
  assert.equal(host.calls.check, 2);
  assert.equal(page.banner().text, 'Version 1.2.0 is available.');
  assert.equal(page.banner().mark, '');
  await page.click('updateBannerAction');
  assert.equal(second.runs.length, 1, 'the fresh offer is the one downloaded');
  assert.equal(first.runs.length, 1);
});

test('Dismiss hides the banner in any state without cancelling; a later check shows it again', async () => {
  const update = offer('1.2.0');
  const host = createBridge({ replies: [update, null] });
  const page = loadPage({ host });
  await page.clock.advance(3000);
  await page.click('updateBannerAction');
  await page.click('updateBannerDismiss');
  assert.equal(page.banner().shown, false);
  update.runs[0].resolve();
  await page.clock.settle();
  assert.equal(page.banner().text, 'Update installed. Restart to apply.');
  await page.click('updateBannerDismiss');
  assert.equal(page.banner().shown, false);
  await page.fire(CHECK_EVENT);
  assert.equal(page.banner().shown, true);
  assert.equal(page.banner().text, 'You are on the latest version.');
});

test('a manual check after the updater went away says auto-update is not available', async () => {
  const host = createBridge({ replies: [null] });
  const page = loadPage({ host });
  await page.clock.advance(3000);
  delete host.bridge.updater;
  await page.fire(CHECK_EVENT);
  assert.deepEqual(page.banner(), {
    shown: true, text: 'Auto-update is not available in this build.', action: null, enabled: true, mark: '',
  });
});

test('a bridge without an updater is not waited on past the time-out and never checks', async () => {
  const host = createBridge();
  delete host.bridge.updater;
  const page = loadPage({ host });
  await page.clock.advance(20000);
  assert.deepEqual(host.calls.listen, []);
  assert.equal(page.banner().shown, false);
});
