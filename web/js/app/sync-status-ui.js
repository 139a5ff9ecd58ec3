// The sync-status indicator `_SyncStatusUI` in the library header and the sync-conflict banner.
// It follows the sync engine's window events and the browser's online state. Only the hosted
// deployment with cloud sync shows it; everywhere else, the desktop program included, it stays
// hidden and listens to nothing.
(function (global) {
  'use strict';

  const CONFLICT_BANNER_TIMEOUT_MS = 10000;
  const RELATIVE_TIME_REFRESH_MS = 30000;

  const STATES = Object.freeze({
    synced: { label: 'Synced', tooltip: null },
    syncing: { label: 'Syncing...', tooltip: null },
    pending: { label: 'Pending', tooltip: null },
    offline: { label: 'Offline', tooltip: 'No network connection. Changes will sync when back online.' },
    error: { label: 'Sync error', tooltip: 'Sync failed. Will retry automatically.' },
  });

  let initialized = false;
  let status = 'synced';
  let lastSyncTimestamp = null;
  let bannerTimer = null;
  let refreshTimer = null;
  let listeners = [];

  function element(id) {
    const document = global.document;
    return document ? document.getElementById(id) : null;
  }

  function cloudSyncEnabled() {
    const config = global.CONFIG;
    return Boolean(config && config.features && config.features.cloudSync === true);
  }

  function formatRelativeTime(timeMs) {
    const seconds = Math.max(0, Math.floor((Date.now() - Number(timeMs)) / 1000));
    if (!Number.isFinite(seconds) || seconds < 10) return 'just now';
    if (seconds < 60) return `${seconds} seconds ago`;
    const minutes = Math.floor(seconds / 60);
    if (minutes === 1) return '1 minute ago';
    if (minutes < 60) return `${minutes} minutes ago`;
    const hours = Math.floor(minutes / 60);
    return hours === 1 ? '1 hour ago' : `${hours} hours ago`;
  }

  function tooltipFor(state) {
    if (state === 'synced') return lastSyncTimestamp === null ? null : `Last synced: ${formatRelativeTime(lastSyncTimestamp)}`;
    return STATES[state].tooltip;
  }

  function applyTooltip(root, state) {
    const tooltip = tooltipFor(state);
    if (tooltip === null) root.removeAttribute('title');
    else root.setAttribute('title', tooltip);
  }

  function setStatus(state) {
    if (!Object.prototype.hasOwnProperty.call(STATES, state)) return;
    status = state;
    const root = element('syncStatus');
    if (!root) return;
    root.className = `sync-status sync-status--${state}`;
    const text = element('syncStatusText');
    if (text) text.textContent = STATES[state].label;
    applyTooltip(root, state);
  }

  function hideConflictBanner() {
    if (bannerTimer !== null) global.clearTimeout(bannerTimer);
    bannerTimer = null;
    const banner = element('syncConflictBanner');
    if (banner) banner.hidden = true;
  }

  function showConflictBanner(message) {
    const banner = element('syncConflictBanner');
    const text = element('syncConflictText');
    if (text) text.textContent = message === null || message === undefined ? '' : String(message);
    if (banner) banner.hidden = false;
    if (bannerTimer !== null) global.clearTimeout(bannerTimer);
    bannerTimer = global.setTimeout(() => {
      bannerTimer = null;
      if (banner) banner.hidden = true;
    }, CONFLICT_BANNER_TIMEOUT_MS);
  }

  function onCompleted(event) {
    const detail = event && event.detail;
    const rejected = detail && Array.isArray(detail.rejected) ? detail.rejected : [];
    if (rejected.length > 0) {
      const n = rejected.length;
      showConflictBanner(n === 1 ? `${n} change had conflicts and were resolved by the server.`
        : `${n} changes had conflicts and were resolved by the server.`);
    }
    lastSyncTimestamp = Date.now();
    setStatus('synced');
  }

  function listen(target, type, handler) {
    if (!target || typeof target.addEventListener !== 'function') return;
    target.addEventListener(type, handler);
    listeners.push([target, type, handler]);
  }

  function init() {
    if (initialized || !cloudSyncEnabled()) return;
    const root = element('syncStatus');
    if (!root) return;
    initialized = true;
    root.hidden = false;
    setStatus('synced');
    listen(global, 'sync:started', () => setStatus('syncing'));
    listen(global, 'sync:completed', onCompleted);
    listen(global, 'sync:error', () => setStatus('error'));
    listen(global, 'sync:auth-required', () => setStatus('offline'));
    listen(global, 'sync:pending', () => {
      if (status !== 'syncing') setStatus('pending');
    });
    listen(global, 'online', () => {
      if (status === 'offline') setStatus('synced');
    });
    listen(global, 'offline', () => setStatus('offline'));
    listen(element('syncConflictDismiss'), 'click', hideConflictBanner);
    refreshTimer = global.setInterval(() => {
      const current = element('syncStatus');
      if (current && status === 'synced' && lastSyncTimestamp !== null) applyTooltip(current, status);
    }, RELATIVE_TIME_REFRESH_MS);
  }

  function destroy() {
    for (const [target, type, handler] of listeners) target.removeEventListener(type, handler);
    listeners = [];
    if (refreshTimer !== null) global.clearInterval(refreshTimer);
    refreshTimer = null;
    if (bannerTimer !== null) global.clearTimeout(bannerTimer);
    bannerTimer = null;
    initialized = false;
  }

  global._SyncStatusUI = Object.freeze({
    CONFLICT_BANNER_TIMEOUT_MS,
    RELATIVE_TIME_REFRESH_MS,
    init,
    destroy,
    setStatus,
    getStatus: () => status,
    getLastSyncTimestamp: () => lastSyncTimestamp,
    showConflictBanner,
    hideConflictBanner,
    formatRelativeTime,
  });

  init();
})(typeof window !== 'undefined' ? window : globalThis);
