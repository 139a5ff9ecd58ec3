// ---- exports

app.libraryScan = {
  DESKTOP_PATH_QUEUE_HIGH_WATER_MARK,
  DESKTOP_PATH_QUEUE_LOW_WATER_MARK,
  DESKTOP_LARGE_FILE_THRESHOLD,
  DESKTOP_MAX_CONCURRENT_LARGE_READS,
  SCAN_YIELD_INTERVAL_MS,
  SCAN_ROWS_AHEAD_OF_SAVE,
  createDesktopScanCacheEntry,
  loadStudiesFromDesktopPaths,
};
app.sources.scanDroppedPathsWith(loadStudiesFromDesktopPaths);
