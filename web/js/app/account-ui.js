// Page module; its behaviour arrives with its own change. Until then it only claims its namespace.
(function (global) {
  'use strict';
  const app = (global.KorvaleApp = global.KorvaleApp || {});
  app.accountUi = app.accountUi || {};
})(typeof window !== 'undefined' ? window : globalThis);
