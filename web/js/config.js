// Deployment configuration: which kind of deployment this page runs in and which features that
// mode turns on. The mode is worked out again at every read, from the runtime and the origin, so a
// packaged desktop page counts as "desktop" even before the host bridge has been installed.
(function (global) {
  'use strict';

  // Host names of the hosted deployments. The desktop program never matches these.
  const SETTINGS = Object.freeze({
    appScheme: 'quillora:',
    appLocalHostName: 'quillora.localhost',
    staticHostingDomain: 'pages.quillora.invalid',
    previewHostingDomain: 'preview.quillora.invalid',
    webDomain: 'quillora.invalid',
  });

  function readLocation(runtime) {
    try {
      const location = runtime && runtime.location;
      return {
        protocol: String((location && location.protocol) || '').toLowerCase(),
        hostname: String((location && location.hostname) || '').toLowerCase(),
      };
    } catch (_error) {
      return { protocol: '', hostname: '' };
    }
  }

  function internalsNameAWindow(runtime) {
    try {
      const internals = runtime && runtime.__RUNTIME_INTERNALS__;
      const label = internals && internals.metadata && internals.metadata.currentWindow
        && internals.metadata.currentWindow.label;
      return typeof label === 'string' && label.length > 0;
    } catch (_error) {
      return false;
    }
  }

  function hostEndsWithDomain(hostname, domain) {
    return hostname === domain || hostname.endsWith('.' + domain);
  }

  function detectDeploymentMode(runtime = global) {
    if (runtime && typeof runtime.__RUNTIME__ !== 'undefined') return 'desktop';
    const { protocol, hostname } = readLocation(runtime);
    if (protocol === SETTINGS.appScheme || hostname === SETTINGS.appLocalHostName) return 'desktop';
    if (internalsNameAWindow(runtime)) return 'desktop';
    if (hostname && hostname.endsWith(SETTINGS.staticHostingDomain)) return 'demo';
    if (hostname && hostname.endsWith(SETTINGS.previewHostingDomain)) return 'preview';
    if (hostname && hostEndsWithDomain(hostname, SETTINGS.webDomain)) return 'cloud';
    return 'personal';
  }

  function featuresFor(mode) {
    return {
      notesServer: mode === 'personal' || mode === 'cloud',
      autoUpdate: mode === 'desktop',
      cloudSync: mode === 'cloud',
      userAccounts: mode === 'cloud',
      libraryAutoLoad: mode === 'personal' || mode === 'desktop',
      instrumentation: mode === 'desktop' || mode === 'personal',
    };
  }

  const CONFIG = Object.freeze({
    detectDeploymentMode,
    get deploymentMode() {
      return detectDeploymentMode(global);
    },
    get features() {
      return featuresFor(detectDeploymentMode(global));
    },
  });

  global.CONFIG = CONFIG;
})(typeof window !== 'undefined' ? window : globalThis);
