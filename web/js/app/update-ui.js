// Update banner: asks the shell's updater for a newer release a few seconds after start and when
// the user chooses "Check for Updates...", offers it, downloads and installs it, and restarts.
// Only the packaged desktop program checks; a page from the development server never does.
(function (global) {
  'use strict';

  const INITIAL_CHECK_DELAY_MS = 3000;
  const UP_TO_DATE_DISPLAY_MS = 4000;
  // The shell's own scheme and local host name: the page is packaged when it comes from either.
  const APP_PROTOCOL = 'quillora:';
  const APP_HOST_NAME = 'quillora.localhost';
  const CHECK_EVENT = 'desktop://check-for-updates';
  global.KorvaleApp.utils.needs('updateUi', 'KorvaleRuntimeCompat', ['waitForRuntime']);

  const MARK_RESTART = 'restart';
  const MARK_RETRY = 'retry';

  let initialized = false;
  let pendingUpdate = null;
  let installing = false;
  let runtime = null;

  function element(id) {
    const document = global.document;
    return document ? document.getElementById(id) : null;
  }

  function isPackaged() {
    try {
      const location = global.location;
      const protocol = String((location && location.protocol) || '').toLowerCase();
      const hostname = String((location && location.hostname) || '').toLowerCase();
      return protocol === APP_PROTOCOL || hostname === APP_HOST_NAME;
    } catch (_error) {
      return false;
    }
  }

  function autoUpdateEnabled() {
    const config = global.CONFIG;
    return Boolean(config && config.features && config.features.autoUpdate);
  }

  function isFunction(value) {
    return typeof value === 'function';
  }

  function hasUpdaterBridge(candidate) {
    return Boolean(candidate && candidate.updater && isFunction(candidate.updater.check)
      && candidate.event && isFunction(candidate.event.listen));
  }

  function setMark(button, mark) {
    if (mark) button.dataset.updateAction = mark;
    else delete button.dataset.updateAction;
  }

  function markOf(button) {
    return (button && button.dataset.updateAction) || '';
  }

  // Sets the text; with an action label shows the action button enabled and unmarked, without one
  // hides it. Dismiss and the banner are always shown.
  function showBanner(text, actionLabel) {
    const banner = element('updateBanner');
    const textEl = element('updateBannerText');
    const action = element('updateBannerAction');
    const dismiss = element('updateBannerDismiss');
    if (textEl) textEl.textContent = text;
    if (action) {
      if (actionLabel) {
        action.textContent = actionLabel;
        action.disabled = false;
        setMark(action, '');
        action.hidden = false;
      } else {
        action.hidden = true;
      }
    }
    if (dismiss) dismiss.hidden = false;
    if (banner) banner.hidden = false;
  }

  function hideBanner() {
    const banner = element('updateBanner');
    if (banner) banner.hidden = true;
  }

  // The short messages go away by themselves. The timer is not cancelled by a later message: it
  // hides whatever the banner shows when it fires.
  function showBriefly(text) {
    showBanner(text);
    global.setTimeout(hideBanner, UP_TO_DATE_DISPLAY_MS);
  }

  function currentUpdater() {
    const updater = runtime && runtime.updater;
    return updater && isFunction(updater.check) ? updater : null;
  }

  async function checkForUpdates(manual) {
    const updater = currentUpdater();
    if (!updater) {
      if (manual) showBanner('Auto-update is not available in this build.');
      return;
    }
    if (manual) showBanner('Checking for updates...');
    let update;
    try {
      update = await updater.check();
    } catch (error) {
      console.warn('Update check failed:', error);
      if (manual) showBriefly('Could not check for updates.');
      return;
    }
    if (update) {
      pendingUpdate = update;
      showBanner(`Version ${update.version} is available.`, 'Download and Install');
      return;
    }
    // The service no longer offers what an earlier check found.
    pendingUpdate = null;
    if (manual) showBriefly('You are on the latest version.');
  }

  async function restart() {
    const process = runtime && runtime.process;
    // Without a restart the button stays inert: `installing` is never cleared.
    if (!process || !isFunction(process.relaunch)) return;
    try {
      await process.relaunch();
    } catch (error) {
      console.warn('Update restart failed:', error);
      installing = false;
    }
  }

  async function downloadAndInstall(action) {
    const update = pendingUpdate;
    installing = true;
    action.textContent = 'Downloading...';
    action.disabled = true;
    try {
      if (!update || !isFunction(update.downloadAndInstall)) throw new Error('The update cannot be installed.');
      await update.downloadAndInstall((progress) => {
        const kind = progress && progress.event;
        if (kind === 'Started') action.textContent = 'Downloading...';
        else if (kind === 'Finished') action.textContent = 'Restart Now';
      });
      pendingUpdate = null;
      installing = false;
      showBanner('Update installed. Restart to apply.', 'Restart Now');
      setMark(action, MARK_RESTART);
    } catch (error) {
      console.warn('Update install failed:', error);
      pendingUpdate = null;
      installing = false;
      showBanner('Update failed. Try again later.', 'Retry');
      setMark(action, MARK_RETRY);
    }
  }

  function onAction() {
    const action = element('updateBannerAction');
    if (!action || installing) return;
    const mark = markOf(action);
    if (mark === MARK_RESTART) {
      installing = true;
      restart();
      return;
    }
    if (mark === MARK_RETRY) {
      installing = false;
      checkForUpdates(true);
      return;
    }
    if (!pendingUpdate) return;
    downloadAndInstall(action);
  }

  async function init() {
    if (initialized) return;
    initialized = true;
    if (!autoUpdateEnabled() || !isPackaged()) return;

    const dismiss = element('updateBannerDismiss');
    const action = element('updateBannerAction');
    if (dismiss) dismiss.addEventListener('click', hideBanner);
    if (action) action.addEventListener('click', onAction);

    const found = await global.KorvaleRuntimeCompat.waitForRuntime({ validator: hasUpdaterBridge, fallbackRuntime: false });
    if (!found) return;
    runtime = found;

    try {
      Promise.resolve(found.event.listen(CHECK_EVENT, () => checkForUpdates(true))).catch((error) => {
        console.warn('Failed to listen for update checks:', error);
      });
    } catch (error) {
      console.warn('Failed to listen for update checks:', error);
    }
    global.setTimeout(() => checkForUpdates(false), INITIAL_CHECK_DELAY_MS);
  }

  global._UpdateUI = Object.freeze({ init, checkForUpdates });

  const document = global.document;
  if (document && document.readyState === 'loading') {
    document.addEventListener('DOMContentLoaded', () => init(), { once: true });
  } else {
    init();
  }
})(typeof window !== 'undefined' ? window : globalThis);
