// ---- exports ------------------------------------------------------------------------------

global._NotesDesktop = Object.freeze({
  DesktopBackend,
  getDesktopDb,
  initializeDesktopPersistence,
  normalizeDesktopLibraryConfig,
  loadDesktopLibraryConfig,
  saveDesktopLibraryConfig,
  loadDesktopScanCache,
  loadDesktopScanCachePage,
  scanCachePageQuery,
  saveDesktopScanCacheEntries,
  pruneDesktopScanCacheEntries,
  saveImportJob,
  updateImportJob,
  loadRunningImportJobs,
  migrateDesktopLocalStorage,
  migrateLegacyDesktopBrowserStores,
  storeDesktopReportWithDb,
  parseInteger,
  usePageTurn,
});
