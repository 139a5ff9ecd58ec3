// ---- report files -------------------------------------------------------------------------

const REPORT_EXTENSIONS = ['pdf', 'png', 'jpg'];

const FS_NOT_READY = 'Desktop filesystem runtime is not ready.';

const reportPaths = new Map();
let appDataDirPromise = null;

function appDataDir(pathApi) {
  if (!appDataDirPromise) {
    appDataDirPromise = Promise.resolve(pathApi.appDataDir());
    appDataDirPromise.catch(() => {
      appDataDirPromise = null;
    });
  }
  return appDataDirPromise;
}

// A study UID names exactly one folder directly inside "reports".
function checkReportStudyUid(studyUid) {
  const uid = textOf(studyUid);
  if (!uid || uid === '.' || uid === '..' || /[/\\\0]/.test(uid)) {
    throw new Error(`Invalid study UID for a report folder: ${JSON.stringify(uid)}`);
  }
  return uid;
}

async function reportFolder(apis, studyUid) {
  const uid = checkReportStudyUid(studyUid);
  const base = await appDataDir(apis.path);
  return apis.path.join(base, 'reports', uid);
}

// True only for a file directly inside the study's own report folder. Every report file the page
// removes is checked with it first, so a stored or imported path that points anywhere else (the
// user's own documents, another study) is never touched.
function isInsideReportFolder(folder, filePath) {
  if (!isNonEmptyText(folder) || !isNonEmptyText(filePath) || filePath.includes('\0')) return false;
  const separator = folder.includes('/') || !folder.includes('\\') ? '/' : '\\';
  if (!filePath.startsWith(folder + separator)) return false;
  const name = filePath.slice(folder.length + 1);
  return name !== '' && name !== '.' && name !== '..' && !/[/\\]/.test(name);
}

async function pathExists(fs, filePath) {
  try {
    return Boolean(await fs.exists(filePath));
  } catch (_error) {
    return false;
  }
}

// A report's file name: a readable part of its id and a digest of the whole id, so ids that
// read alike ("a/b", "a?b") never share a file. Files named by the older rule (the readable part
// alone) are still reached through the path their row records.
async function reportFileBase(reportId) {
  const readable = internals.sanitizeFilenamePart(reportId).slice(0, 48);
  const digest = new Uint8Array(await global.crypto.subtle.digest('SHA-256', new TextEncoder().encode(reportId)));
  const hex = Array.from(digest.subarray(0, 16), (byte) => byte.toString(16).padStart(2, '0')).join('');
  return `${readable}-${hex}`;
}

// Under the older rule two reports could share one file; such a file stays while another row
// still names it.
async function fileStillReferenced(db, filePath) {
  const rows = await db.select('SELECT id FROM reports WHERE file_path = ? LIMIT 1', [filePath]);
  return Array.isArray(rows) && rows.length > 0;
}

async function removeReportFile(fs, folder, filePath) {
  if (!isInsideReportFolder(folder, filePath)) {
    console.warn('DesktopBackend: report file lies outside its study report folder and is left in place:', filePath);
    return false;
  }
  if (!isFunction(fs.remove) || !(await pathExists(fs, filePath))) return false;
  await fs.remove(filePath);
  return true;
}

function reportExtension(file, metadata) {
  const declared = typeof metadata.type === 'string' ? metadata.type.trim().toLowerCase() : '';
  if (REPORT_EXTENSIONS.includes(declared)) return declared;
  const byMime = { 'application/pdf': 'pdf', 'image/png': 'png', 'image/jpeg': 'jpg' }[textOf(file.type)];
  if (byMime) return byMime;
  const name = textOf(file.name).toLowerCase();
  for (const [ending, extension] of [['.pdf', 'pdf'], ['.png', 'png'], ['.jpg', 'jpg'], ['.jpeg', 'jpg']]) {
    if (name.endsWith(ending)) return extension;
  }
  throw new Error('Unsupported report file type.');
}

async function fileBytes(file) {
  if (file instanceof ArrayBuffer) return new Uint8Array(file);
  if (ArrayBuffer.isView(file)) return new Uint8Array(file.buffer, file.byteOffset, file.byteLength);
  if (isFunction(file.arrayBuffer)) return new Uint8Array(await file.arrayBuffer());
  throw new Error('Unsupported report file type.');
}

// Writes the report file next to its final name and moves it over, keeping the previous file as
// a backup until the row is stored, so a failure at any step leaves the previous file in place.
async function storeDesktopReportWithDb(db, studyUid, file, metadata) {
  const meta = isPlainObject(metadata) ? metadata : {};
  if (!studyUid || !file || meta.id === null || meta.id === undefined || meta.id === '') return null;
  const apis = internals.getDesktopRuntimeApis();
  const { fs } = apis;
  if (!fs || !isFunction(fs.writeFile) || !isFunction(fs.rename) || !isFunction(fs.exists) || !apis.path
    || !isFunction(apis.path.appDataDir) || !isFunction(apis.path.join)) {
    throw new Error(FS_NOT_READY);
  }
  const extension = reportExtension(file, meta);
  const uid = checkReportStudyUid(studyUid);
  const reportId = String(meta.id);
  // The ownership check comes before anything is created on disk.
  const existingRows = await db.select('SELECT file_path, added_at, study_uid FROM reports WHERE id = ?', [reportId]);
  const existing = Array.isArray(existingRows) && existingRows.length > 0 ? existingRows[0] : null;
  if (existing && existing.study_uid !== uid) throw new Error('Report ID already belongs to a different study.');

  const folder = await reportFolder(apis, uid);
  if (isFunction(fs.mkdir)) await fs.mkdir(folder, { recursive: true });
  const base = await reportFileBase(reportId);
  const finalPath = await apis.path.join(folder, `${base}.${extension}`);
  const tempPath = await apis.path.join(folder, `${base}.${extension}.tmp-${Date.now()}`);
  const bytes = await fileBytes(file);

  const now = Date.now();
  const addedAt = parseInteger(meta.addedAt, existing ? parseInteger(existing.added_at, now) : now);
  const updatedAt = parseInteger(meta.updatedAt, now);
  const name = textOf(meta.name || file.name || 'report').trim() || 'report';
  const type = meta.type ? String(meta.type) : extension;
  const size = parseInteger(meta.size, parseInteger(file.size, bytes.byteLength));

  let backupPath = null;
  const restoreBackup = async () => {
    if (backupPath && (await pathExists(fs, backupPath))) await fs.rename(backupPath, finalPath);
  };
  try {
    await fs.writeFile(tempPath, bytes);
    if (await pathExists(fs, finalPath)) {
      const candidate = await apis.path.join(folder, `${base}.${extension}.bak-${Date.now()}`);
      await fs.rename(finalPath, candidate);
      backupPath = candidate;
    }
    await fs.rename(tempPath, finalPath);
  } catch (error) {
    await restoreBackup().catch(() => {});
    await removeReportFile(fs, folder, tempPath).catch(() => {});
    throw error;
  }

  try {
    await db.execute(
      'INSERT INTO reports (id, study_uid, name, type, size, file_path, added_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?) '
        + 'ON CONFLICT(id) DO UPDATE SET name = excluded.name, type = excluded.type, size = excluded.size, '
        + 'file_path = excluded.file_path, added_at = excluded.added_at, updated_at = excluded.updated_at',
      [reportId, uid, name, type, size, finalPath, addedAt, updatedAt],
    );
  } catch (error) {
    await removeReportFile(fs, folder, finalPath).catch(() => {});
    await restoreBackup().catch(() => {});
    throw error;
  }

  if (backupPath) {
    try {
      await removeReportFile(fs, folder, backupPath);
    } catch (error) {
      console.warn('DesktopBackend: failed to remove report backup file:', error);
    }
  }
  if (existing && isNonEmptyText(existing.file_path) && existing.file_path !== finalPath) {
    try {
      if (await fileStillReferenced(db, existing.file_path)) {
        console.warn('DesktopBackend: superseded report file is still used by another report and is kept:', existing.file_path);
      } else {
        await removeReportFile(fs, folder, existing.file_path);
      }
    } catch (error) {
      console.warn('DesktopBackend: failed to remove superseded report file:', error);
    }
  }
  reportPaths.set(reportId, finalPath);
  return { id: reportId, name, type, size, filePath: finalPath, addedAt, updatedAt };
}
