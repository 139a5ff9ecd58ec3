// ---- configuration values -----------------------------------------------------------------

async function readConfigValue(db, key) {
  const rows = await db.select('SELECT value FROM app_config WHERE key = ?', [key]);
  return Array.isArray(rows) && rows.length > 0 ? rows[0].value : null;
}

async function writeConfigValue(db, key, value) {
  await db.execute(
    'INSERT INTO app_config (key, value, updated_at) VALUES (?, ?, ?) '
      + 'ON CONFLICT(key) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at',
    [key, value, Date.now()],
  );
}

function isImportHistoryEntry(entry) {
  return isPlainObject(entry) && typeof entry.sourcePath === 'string' && typeof entry.importedAt === 'string'
    && typeof entry.fileCount === 'number' && typeof entry.studyCount === 'number';
}

function normalizeDesktopLibraryConfig(config) {
  const source = isPlainObject(config) ? config : {};
  return {
    folder: isNonEmptyText(source.folder) ? source.folder : null,
    lastScan: isNonEmptyText(source.lastScan) ? source.lastScan : null,
    managedLibrary: true,
    importHistory: Array.isArray(source.importHistory) ? source.importHistory.filter(isImportHistoryEntry) : [],
  };
}

function parseJsonOr(text, fallback) {
  if (typeof text !== 'string') return fallback;
  try {
    const value = JSON.parse(text);
    return value === undefined || value === null ? fallback : value;
  } catch (_error) {
    return fallback;
  }
}

async function loadDesktopLibraryConfig() {
  const db = await readyDb();
  return normalizeDesktopLibraryConfig(parseJsonOr(await readConfigValue(db, LIBRARY_CONFIG_KEY), {}));
}

async function saveDesktopLibraryConfig(config) {
  const normalized = normalizeDesktopLibraryConfig(config);
  const db = await readyDb();
  await writeConfigValue(db, LIBRARY_CONFIG_KEY, JSON.stringify(normalized));
  return normalized;
}
