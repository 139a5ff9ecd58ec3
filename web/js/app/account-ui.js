// The account interface `KorvaleApp.accountUi`: sign-in and sign-up against the hosting server,
// the sign-in record, device registration and the one sync engine of the page. Only the hosted
// deployment turns accounts on; in the desktop program and every other mode this script does
// nothing after loading. Tokens go only to this page's own origin and are never written to the
// console.
(function (global) {
  'use strict';

  const app = (global.KorvaleApp = global.KorvaleApp || {});
  app.utils.needs('accountUi', 'utils', ['detectPlatformName']);
  app.utils.needs('accountUi', '_SyncOutbox', ['hydrateFromSqlite', 'getDeviceId', 'setDeviceId']);
  app.utils.needs('accountUi', '_SyncEngine', ['SyncEngine']);

  const TOKEN_EXPIRY_BUFFER_SECONDS = 60;
  const STORAGE_KEYS = Object.freeze({
    accessToken: 'korvale-access-token',
    refreshToken: 'korvale-refresh-token',
    userEmail: 'korvale-user-email',
    userName: 'korvale-user-name',
  });
  const FIELDS = Object.keys(STORAGE_KEYS);
  const MODES = Object.freeze({
    signIn: { title: 'Sign In', submit: 'Sign In', busy: 'Signing In...', toggleText: "Don't have an account?", toggleLink: 'Sign Up' },
    signUp: { title: 'Create Account', submit: 'Sign Up', busy: 'Creating Account...', toggleText: 'Already have an account?', toggleLink: 'Sign In' },
  });

  let initialized = false;
  let elements = null;
  let mode = 'signIn';
  let record = emptyRecord();
  let recordLoaded = false;
  let loading = null;
  let refreshing = null;
  let engine = null;
  // Set while a "sync:auth-required" of this turn is being handled, so the engine's report and the
  // callback it makes right after it open the sign-in window once.
  let authRequiredThisTurn = false;

  function emptyRecord() {
    return { accessToken: null, refreshToken: null, userEmail: null, userName: null };
  }

  function isFunction(value) {
    return typeof value === 'function';
  }

  const hasValue = (value) => value !== null && value !== undefined && value !== '';
  const valueOrNull = (value) => (hasValue(value) ? String(value) : null);

  function accountsEnabled() {
    const config = global.CONFIG;
    return Boolean(config && config.features && config.features.userAccounts === true);
  }

  function getStorage() {
    try {
      return global.localStorage || null;
    } catch (_error) {
      return null;
    }
  }

  // ---- storage of the sign-in record --------------------------------------------------------

  function credentialStore() {
    const config = global.CONFIG;
    const runtime = global.__RUNTIME__;
    if (!config || config.deploymentMode !== 'desktop') return null;
    return runtime && runtime.core && isFunction(runtime.core.invoke) ? runtime.core : null;
  }

  function readLocalRecord() {
    const storage = getStorage();
    const result = emptyRecord();
    if (!storage) return result;
    for (const field of FIELDS) {
      try {
        result[field] = valueOrNull(storage.getItem(STORAGE_KEYS[field]));
      } catch (_error) {
        result[field] = null;
      }
    }
    return result;
  }

  function removeLocalKeys() {
    const storage = getStorage();
    if (!storage) return;
    for (const field of FIELDS) storage.removeItem(STORAGE_KEYS[field]);
  }

  function toSecureState(value) {
    return {
      access_token: valueOrNull(value.accessToken),
      refresh_token: valueOrNull(value.refreshToken),
      user_email: valueOrNull(value.userEmail),
      user_name: valueOrNull(value.userName),
    };
  }

  async function persistRecord(value) {
    const core = credentialStore();
    if (core) {
      await core.invoke('store_secure_auth_state', { state: toSecureState(value) });
      removeLocalKeys();
      return;
    }
    // Hosted mode keeps the sign-in record in this origin's web storage, as the hosted page always
    // has; nothing else on the page reads these keys.
    const storage = getStorage();
    if (!storage) return;
    for (const field of FIELDS) {
      if (hasValue(value[field])) storage.setItem(STORAGE_KEYS[field], String(value[field]));
      else storage.removeItem(STORAGE_KEYS[field]);
    }
  }

  async function saveRecord(value) {
    record = { ...emptyRecord(), ...value };
    recordLoaded = true;
    try {
      await persistRecord(record);
    } catch (error) {
      console.warn('AccountUI: failed to save auth state:', error && error.message ? error.message : error);
    }
  }

  async function clearRecord() {
    record = emptyRecord();
    recordLoaded = true;
    const core = credentialStore();
    if (core) {
      try {
        await core.invoke('clear_secure_auth_state');
      } catch (error) {
        console.warn('AccountUI: failed to clear secure auth state:', error && error.message ? error.message : error);
      }
    }
    removeLocalKeys();
  }

  async function loadFromStores() {
    const local = readLocalRecord();
    const core = credentialStore();
    if (!core) return local;
    const secure = await core.invoke('load_secure_auth_state');
    const stored = secure && typeof secure === 'object' ? secure : {};
    const merged = {
      accessToken: valueOrNull(stored.access_token) || local.accessToken,
      refreshToken: valueOrNull(stored.refresh_token) || local.refreshToken,
      userEmail: valueOrNull(stored.user_email) || local.userEmail,
      userName: valueOrNull(stored.user_name) || local.userName,
    };
    if (FIELDS.some((field) => local[field] !== null)) {
      try {
        await persistRecord(merged);
      } catch (error) {
        console.warn('AccountUI: failed to migrate legacy desktop auth state:', error && error.message ? error.message : error);
      }
    }
    return merged;
  }

  // One load at a time; callers arriving while it runs share it.
  function loadRecord() {
    if (!loading) {
      loading = (async () => {
        try {
          record = { ...emptyRecord(), ...(await loadFromStores()) };
        } catch (error) {
          console.warn('AccountUI: failed to load auth state:', error && error.message ? error.message : error);
          record = emptyRecord();
        }
        recordLoaded = true;
        return record;
      })().finally(() => {
        loading = null;
      });
    }
    return loading;
  }

  async function currentRecord() {
    return recordLoaded ? record : loadRecord();
  }

  // ---- tokens -------------------------------------------------------------------------------

  function decodeBase64Url(text) {
    const base64 = text.replace(/-/g, '+').replace(/_/g, '/');
    const padded = base64 + '='.repeat((4 - (base64.length % 4)) % 4);
    const binary = global.atob(padded);
    const bytes = Uint8Array.from(binary, (c) => c.charCodeAt(0));
    return isFunction(global.TextDecoder) ? new global.TextDecoder().decode(bytes) : binary;
  }

  // Reads only the expiry claim, to know when to refresh; the server checks the token itself.
  function isTokenExpired(token, bufferSeconds = TOKEN_EXPIRY_BUFFER_SECONDS) {
    if (typeof token !== 'string') return true;
    const parts = token.split('.');
    if (parts.length !== 3) return true;
    let exp;
    try {
      const payload = JSON.parse(decodeBase64Url(parts[1]));
      exp = payload && typeof payload === 'object' ? payload.exp : undefined;
    } catch (_error) {
      return true;
    }
    if (typeof exp !== 'number' || !Number.isFinite(exp)) return true;
    const buffer = Number.isFinite(Number(bufferSeconds)) ? Number(bufferSeconds) : TOKEN_EXPIRY_BUFFER_SECONDS;
    return exp * 1000 - Date.now() <= buffer * 1000;
  }

  async function postJson(path, body, headers = {}) {
    const response = await global.fetch(path, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', ...headers },
      body: JSON.stringify(body),
    });
    let payload = null;
    try {
      payload = await response.json();
    } catch (_error) {
      payload = null;
    }
    return { response, payload: payload && typeof payload === 'object' ? payload : {} };
  }

  async function requestRefresh() {
    const current = await currentRecord();
    if (!hasValue(current.refreshToken)) return null;
    let answer;
    try {
      answer = await postJson('/api/auth/refresh', { refresh_token: current.refreshToken });
    } catch (error) {
      const message = error && error.message ? error.message : '';
      console.warn('AccountUI: token refresh failed:', message || 'network error');
      throw new Error(`Token refresh failed: ${message || 'network error'}`);
    }
    const { response, payload } = answer;
    if (response.status === 401 || response.status === 403) {
      await clearRecord();
      return null;
    }
    if (!response.ok) throw new Error(`Token refresh failed: ${response.status}`);
    if (!hasValue(payload.access_token)) throw new Error('Token refresh failed: no access token in the answer');
    await saveRecord({
      ...record,
      accessToken: String(payload.access_token),
      refreshToken: hasValue(payload.refresh_token) ? String(payload.refresh_token) : record.refreshToken,
    });
    return record.accessToken;
  }

  // All callers that need a fresh token while one refresh runs share its request.
  function refreshAccessToken() {
    if (!refreshing) {
      refreshing = requestRefresh().finally(() => {
        refreshing = null;
      });
    }
    return refreshing;
  }

  async function getValidAccessToken() {
    const current = await currentRecord();
    if (!hasValue(current.accessToken)) return null;
    if (!isTokenExpired(current.accessToken)) return current.accessToken;
    const token = await refreshAccessToken();
    if (token) return token;
    updateStatus();
    showLoginModal();
    return null;
  }

  // ---- device registration and the engine ---------------------------------------------------

  async function registerDevice(token) {
    const outbox = global._SyncOutbox;
    try {
      await outbox.hydrateFromSqlite();
    } catch (error) {
      console.warn('AccountUI: failed to load sync state:', error);
    }
    if (hasValue(outbox.getDeviceId())) return;
    const platform = app.utils.detectPlatformName();
    try {
      const { response, payload } = await postJson('/api/auth/devices',
        { device_name: `${platform} Browser`, platform }, { Authorization: `Bearer ${token}` });
      if (!response.ok) {
        console.warn('AccountUI: device registration failed:', response.status);
        return;
      }
      if (hasValue(payload.device_id)) outbox.setDeviceId(String(payload.device_id));
    } catch (error) {
      console.warn('AccountUI: device registration failed:', error && error.message ? error.message : error);
    }
  }

  function reportAuthRequired() {
    if (authRequiredThisTurn) return;
    if (isFunction(global.dispatchEvent) && isFunction(global.CustomEvent)) {
      global.dispatchEvent(new global.CustomEvent('sync:auth-required'));
    }
  }

  function stopSyncEngine() {
    if (engine) engine.stop();
    engine = null;
    if (app.syncEngine) delete app.syncEngine;
    if (global.syncEngine) delete global.syncEngine;
  }

  async function startSyncEngine(token) {
    await registerDevice(token);
    stopSyncEngine();
    engine = new global._SyncEngine.SyncEngine({ getAccessToken: getValidAccessToken, onAuthRequired: reportAuthRequired });
    app.syncEngine = engine;
    global.syncEngine = engine;
    engine.start();
  }

  // ---- the sign-in window and the status ----------------------------------------------------

  function showError(message) {
    if (!elements) return;
    elements.error.textContent = message || '';
    elements.error.hidden = !message;
  }

  function setMode(next) {
    mode = next;
    if (!elements) return;
    const labels = MODES[mode];
    elements.title.textContent = labels.title;
    elements.submit.textContent = labels.submit;
    elements.toggleText.textContent = labels.toggleText;
    elements.toggleLink.textContent = labels.toggleLink;
    const signUp = mode === 'signUp';
    elements.name.hidden = !signUp;
    elements.name.required = signUp;
  }

  function isModalShown() {
    return Boolean(elements) && !elements.modal.hidden;
  }

  function showLoginModal() {
    if (!elements) return;
    showError('');
    setMode('signIn');
    elements.modal.hidden = false;
    const focus = () => elements.email.focus();
    if (isFunction(global.requestAnimationFrame)) global.requestAnimationFrame(focus);
    else global.setTimeout(focus, 0);
  }

  function hideLoginModal() {
    if (!elements) return;
    elements.modal.hidden = true;
    elements.form.reset();
    showError('');
  }

  function updateStatus() {
    if (!elements) return;
    const status = elements.status;
    status.hidden = false;
    if (hasValue(record.accessToken)) {
      status.textContent = record.userEmail || '';
      status.classList.add('signed-in');
      status.title = 'Click to sign out';
    } else {
      status.textContent = 'Sign In';
      status.classList.remove('signed-in');
      status.title = 'Click to sign in';
    }
  }

  async function failureMessage(answer, fallback) {
    const { response, payload } = answer;
    return payload.error || payload.message || `${fallback} (${response.status})`;
  }

  async function submit(event) {
    if (event && isFunction(event.preventDefault)) event.preventDefault();
    showError('');
    const email = String(elements.email.value || '').trim();
    const password = String(elements.password.value || '');
    const name = String(elements.name.value || '').trim();
    const signUp = mode === 'signUp';
    if (!email || !password) {
      showError('Email and password are required.');
      return;
    }
    if (signUp && !name) {
      showError('Name is required.');
      return;
    }
    elements.submit.disabled = true;
    elements.submit.textContent = MODES[mode].busy;
    try {
      if (signUp) {
        const created = await postJson('/api/auth/signup', { email, password, name });
        if (!created.response.ok) throw new Error(await failureMessage(created, 'Signup failed'));
      }
      const login = await postJson('/api/auth/login', { email, password });
      if (!login.response.ok) throw new Error(await failureMessage(login, 'Login failed'));
      if (!hasValue(login.payload.access_token)) throw new Error('Authentication failed. Please try again.');
      await saveRecord({
        accessToken: String(login.payload.access_token),
        refreshToken: valueOrNull(login.payload.refresh_token),
        userEmail: email,
        userName: name || record.userName || '',
      });
      hideLoginModal();
      updateStatus();
      startSyncEngine(record.accessToken).catch((error) => console.warn('AccountUI: failed to start sync:', error));
    } catch (error) {
      showError((error && error.message) || 'Authentication failed. Please try again.');
    } finally {
      elements.submit.disabled = false;
      elements.submit.textContent = MODES[mode].submit;
    }
  }

  async function logout() {
    stopSyncEngine();
    await clearRecord();
    global._SyncOutbox.setDeviceId(null);
    updateStatus();
    showLoginModal();
  }

  async function restoreSession() {
    const current = await loadRecord();
    if (!hasValue(current.accessToken)) {
      updateStatus();
      return;
    }
    let token;
    try {
      token = await getValidAccessToken();
    } catch (error) {
      console.warn('AccountUI: restoreSession deferred due to transient auth error:', error && error.message ? error.message : error);
      updateStatus();
      return;
    }
    if (!token) {
      await clearRecord();
      updateStatus();
      return;
    }
    await saveRecord(record);
    updateStatus();
    await startSyncEngine(token);
  }

  function findElements() {
    const document = global.document;
    const byId = (id) => (document ? document.getElementById(id) : null);
    const modal = byId('accountModal');
    if (!modal) return null;
    return {
      modal,
      title: byId('accountModalTitle'),
      form: byId('loginForm'),
      email: byId('accountEmail'),
      password: byId('accountPassword'),
      name: byId('accountName'),
      submit: byId('accountSubmit'),
      toggleText: byId('accountToggleText'),
      toggleLink: byId('accountToggleLink'),
      error: byId('accountError'),
      status: byId('accountStatus'),
    };
  }

  function bindEvents() {
    elements.form.addEventListener('submit', submit);
    elements.toggleLink.addEventListener('click', (event) => {
      event.preventDefault();
      showError('');
      setMode(mode === 'signIn' ? 'signUp' : 'signIn');
    });
    elements.modal.addEventListener('click', (event) => {
      if (event.target === elements.modal) hideLoginModal();
    });
    global.document.addEventListener('keydown', (event) => {
      if (event.key === 'Escape' && isModalShown()) hideLoginModal();
    });
    elements.status.addEventListener('click', () => {
      if (hasValue(record.accessToken)) {
        if (isFunction(global.confirm) && global.confirm('Sign out?')) logout();
      } else {
        showLoginModal();
      }
    });
    global.addEventListener('sync:auth-required', () => {
      authRequiredThisTurn = true;
      Promise.resolve().then(() => {
        authRequiredThisTurn = false;
      });
      updateStatus();
      showLoginModal();
    });
  }

  function init() {
    if (initialized || !accountsEnabled()) return;
    initialized = true;
    const found = findElements();
    if (!found || Object.values(found).some((el) => !el)) {
      console.warn('AccountUI: modal element not found in DOM');
      return;
    }
    elements = found;
    setMode('signIn');
    bindEvents();
    restoreSession().catch((error) => console.warn('AccountUI: failed to restore session:', error));
  }

  app.accountUi = {
    init,
    showLoginModal,
    hideLoginModal,
    logout,
    getValidAccessToken,
    isTokenExpired,
  };

  init();
})(typeof window !== 'undefined' ? window : globalThis);
