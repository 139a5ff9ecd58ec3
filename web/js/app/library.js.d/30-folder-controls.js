// Library folder controls and import displays.
// Around the studies table: the library folder setting with its status and message lines, desktop
// scans applied to the page, the managed library's status footer, and the progress, result and
// too-large refusal of folder imports. The desktop program runs a managed library, so there the
// folder section stays hidden and the link "or choose a folder..." imports into the library instead.

const PRODUCT = 'quillora';
const TONES = new Set(['info', 'success', 'warning', 'error']);
const DEFAULT_SCAN_LABEL = 'Scanning library folder...';
const ENV_OVERRIDE_TEXT = 'Currently overridden by DICOM_LIBRARY environment variable.';
const IMPORT_HEADINGS = { scanning: 'Scanning source folder...', importing: 'Importing files...', preparing: 'Preparing import...' };
const SERVER_STUDIES_BASE = '/api/library';

const byId = (id) => global.document.getElementById(id);
const textOf = (value) => (value === null || value === undefined ? '' : String(value));
// Progress and result records come from other modules; a missing or broken count reads as 0.
const countOf = (value) => {
  const n = Number(value);
  return Number.isFinite(n) && n > 0 ? n : 0;
};
const errorMessage = (error, fallback) => {
  const message = error && typeof error === 'object' ? error.message : error;
  return typeof message === 'string' && message ? message : fallback;
};
const studyCountOf = (studies) => {
  if (!studies) return 0;
  if (studies instanceof Map) return studies.size;
  return typeof studies === 'object' ? Object.keys(studies).length : 0;
};
const asStudyMap = (studies) => (studies instanceof Map ? studies : new Map(Object.entries(studies || {})));

utils.needs('library', 'desktopLibrary', ['getConfig', 'pickAndSetFolder', 'loadStudies']);
utils.needs('library', 'NotesAPI', ['authenticatedFetch']);
utils.needs('library', 'sources', ['normalizeStudiesPayload']);

// With the import pipeline the chooser imports into the managed library (the same test the
// library layer makes before it opens its chooser).
function hasManagedImport() {
  const pipeline = app.importPipeline;
  return Boolean(pipeline) && isFunction(pipeline.importFromPaths) && isFunction(pipeline.getLibraryPath);
}

// Recording a scan's outcome in the stored configuration is not awaited by the view; a failure
// there must not hide the studies the scan found.
utils.needs('library', 'desktopLibrary', ['markScanComplete', 'markScanFailed']);

function recordScan(name, folder) {
  Promise.resolve()
    .then(() => app.desktopLibrary[name](folder))
    .catch((error) => console.warn(`Failed to record the library scan (${name}):`, error));
}

function dataLayerFetch() {
  const api = global.NotesAPI;
  return api.authenticatedFetch.bind(api);
}

async function readJson(response) {
  try {
    return await response.json();
  } catch (_error) {
    return undefined;
  }
}

const normalizeServerStudies = (payload) => app.sources.normalizeStudiesPayload(payload, SERVER_STUDIES_BASE);

const redraw = () => Promise.resolve(displayStudies());

// ---- Status and message lines.

function setLine(element, baseClass, message, tone) {
  if (!element) return;
  const text = textOf(message);
  // Only the four known tones become a class, so a caller's text can never add other classes.
  const cleanTone = TONES.has(tone) ? tone : '';
  element.className = cleanTone ? `${baseClass} ${cleanTone}` : baseClass;
  element.textContent = text;
  element.hidden = text === '';
}

function setLibraryFolderMessage(message, tone = '') {
  setLine(dom.libraryFolderMessage, 'library-folder-message', message, tone);
}

function setLibraryFolderStatus(message, tone = '') {
  setLine(dom.libraryFolderStatus, 'library-folder-status', message, tone);
}

// What the last complete desktop scan could not list, as a sentence ('' when it listed all).
let scanNotListedText = '';

// The sentence for the files a scan could not list (its last report's reasons), '' for none:
// "3 files could not be read: 2 non-DICOM, 1 unreadable (Permission denied)."
function describeNotListedFiles(report) {
  const reasons = report && Array.isArray(report.notListedReasons) ? report.notListedReasons : [];
  const total = reasons.reduce((sum, r) => sum + (Number(r.count) || 0), 0);
  if (total <= 0) return '';
  const parts = reasons.map((r) => `${r.count} ${r.reason}${r.example ? ` (${r.example})` : ''}`);
  return `${total} ${total === 1 ? 'file' : 'files'} could not be read: ${parts.join(', ')}.`;
}

function updateDesktopScanMessage(stats, label) {
  const heading = label || DEFAULT_SCAN_LABEL;
  if (stats && stats.complete) scanNotListedText = describeNotListedFiles(stats);
  if (!stats || countOf(stats.discovered) === 0) {
    setLibraryFolderMessage(heading, 'info');
    return;
  }
  const text = `${heading} ${countOf(stats.processed)}/${countOf(stats.discovered)} files processed (${countOf(stats.valid)} viewable DICOM).`;
  setLibraryFolderMessage(text, 'info');
}

// ---- Library folder configuration.

function applyLibraryConfigPayload(payload, options = {}) {
  const config = payload && typeof payload === 'object' ? payload : {};
  state.libraryConfigReachable = true;
  state.libraryFolderSource = textOf(config.source);
  state.libraryFolderResolved = textOf(config.folderResolved);
  state.libraryFolder = textOf(config.folder);
  if (dom.libraryFolderInput && !options.keepInput) dom.libraryFolderInput.value = state.libraryFolder;
  if (state.libraryFolderSource === 'env') setLibraryFolderStatus(ENV_OVERRIDE_TEXT, 'warning');
  else setLibraryFolderStatus('');
}

let chooseLinkBound = false;
function bindChooseLinkOnce() {
  const link = byId('chooseImportFolder');
  if (chooseLinkBound || !link) return;
  chooseLinkBound = true;
  link.addEventListener('click', (event) => {
    event.preventDefault();
    saveLibraryFolderConfig();
  });
}

async function loadLibraryConfig() {
  bindChooseLinkOnce();
  const link = byId('chooseImportFolder');
  const input = dom.libraryFolderInput;
  const button = dom.saveLibraryFolderBtn;
  if (isDesktop()) {
    if (input) input.readOnly = true;
    if (button) button.textContent = 'Choose...';
    if (isManaged()) {
      if (dom.libraryFolderConfig) dom.libraryFolderConfig.hidden = true;
      if (link) link.hidden = false;
      const title = dom.folderZone ? dom.folderZone.querySelector('.folder-zone-title') : null;
      if (title) title.textContent = 'Drop a folder to import';
    } else if (link) {
      link.hidden = true;
    }
    const config = await app.desktopLibrary.getConfig();
    const folder = textOf(config && config.folder);
    applyLibraryConfigPayload({ folder, folderResolved: folder, source: 'local' });
    return config;
  }
  if (link) link.hidden = true;
  if (input) input.readOnly = false;
  if (button) button.textContent = 'Save';
  const response = await dataLayerFetch()('/api/library/config');
  if (!response.ok) throw new Error(`Failed to load library config: ${response.status}`);
  const payload = await readJson(response);
  if (!payload || typeof payload !== 'object') throw new Error('Library config response was not valid JSON');
  applyLibraryConfigPayload(payload);
  return payload;
}

async function chooseDesktopFolder() {
  const layer = app.desktopLibrary;
  const managedImport = hasManagedImport();
  const folder = await layer.pickAndSetFolder();
  if (!folder) {
    setLibraryFolderMessage('Library folder selection canceled.', 'info');
    return;
  }
  if (managedImport) {
    // The import has already merged its studies into the live library; apply them as a scan of
    // the managed folder.
    const libraryPath = await app.importPipeline.getLibraryPath();
    applyDesktopLibraryScan(libraryPath, state.studies);
    setLibraryFolderMessage('Import complete. Library updated.', 'success');
  } else {
    if (dom.libraryFolderInput) dom.libraryFolderInput.value = textOf(folder);
    const studies = await app.desktopLibrary.loadStudies(folder, { onProgress: (stats) => updateDesktopScanMessage(stats) });
    if (applyDesktopLibraryScan(folder, studies)) setLibraryFolderMessage('Library folder updated.', 'success');
  }
  await redraw();
}

async function saveServerFolder() {
  const input = dom.libraryFolderInput;
  const folder = input ? input.value.trim() : '';
  if (!folder) throw new Error('Enter a folder path.');
  const response = await dataLayerFetch()('/api/library/config', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ folder }),
  });
  const payload = await readJson(response);
  if (!response.ok) {
    const reason = payload && typeof payload.error === 'string' && payload.error ? payload.error : '';
    throw new Error(reason || `Failed to save library folder: ${response.status}`);
  }
  if (!payload || typeof payload !== 'object') throw new Error('Library config response was not valid JSON');
  const result = normalizeServerStudies(payload);
  state.studies = result.studies;
  state.libraryAvailable = Boolean(result.available);
  const overridden = Boolean(payload.overridden);
  applyLibraryConfigPayload(payload, { keepInput: overridden });
  if (overridden) setLibraryFolderMessage('Saved. Will take effect when the DICOM_LIBRARY environment variable is removed.', 'info');
  else setLibraryFolderMessage('Library folder updated.', 'success');
  await redraw();
}

// The link and the menu item can start a second save while one runs; the button keeps the label
// it had before the first one and gets it back when the last one ends.
let savesRunning = 0;
let labelBeforeSave = '';

async function saveLibraryFolderConfig() {
  const button = dom.saveLibraryFolderBtn;
  const desktop = isDesktop();
  if (savesRunning === 0) labelBeforeSave = button ? button.textContent : '';
  savesRunning += 1;
  if (button) {
    button.disabled = true;
    button.textContent = desktop ? 'Choosing...' : 'Saving...';
  }
  setLibraryFolderMessage('');
  try {
    if (desktop) await chooseDesktopFolder();
    else await saveServerFolder();
  } catch (error) {
    // The too-large refusal has been alerted by displayImportRejected already.
    if (!(error && error.name === 'ImportTooLargeError')) {
      const text = errorMessage(error, 'Failed to save library folder.');
      setLibraryFolderMessage(text, 'error');
      // A managed library hides the message line, so a failed import would otherwise go unseen;
      // it is alerted as a failed dropped-folder import is. An import aborted by a newer one is not
      // a failure the user must act on.
      if (isManaged() && !(error && error.name === 'AbortError')) global.alert(`Error: ${text}`);
    }
  } finally {
    savesRunning -= 1;
    if (button && savesRunning === 0) {
      button.disabled = false;
      button.textContent = labelBeforeSave;
    }
  }
}

// ---- Refresh.

async function refreshDesktopLibrary() {
  try {
    let folder = '';
    if (state.managedLibrary === true && app.importPipeline && isFunction(app.importPipeline.getLibraryPath)) {
      folder = await app.importPipeline.getLibraryPath();
    } else {
      folder = state.libraryFolder;
    }
    if (!folder) throw new Error('Choose a library folder first.');
    // The library shown is handed along: when it holds exactly the scan index's images, the
    // rescan keeps its unchanged files as they are.
    const studies = await app.desktopLibrary.loadStudies(folder, {
      onProgress: (stats) => updateDesktopScanMessage(stats), adopted: state.studies,
    });
    applyDesktopLibraryScan(folder, studies);
    await redraw();
  } catch (error) {
    try {
      await app.desktopLibrary.markScanFailed(state.libraryFolder);
    } catch (markError) {
      console.warn('Failed to record the failed library scan:', markError);
    }
    state.libraryAvailable = Boolean(state.libraryFolder);
    setLibraryFolderMessage(errorMessage(error, 'Failed to refresh library.'), 'error');
    await redraw();
  }
}

async function refreshServerLibrary() {
  try {
    const response = await dataLayerFetch()('/api/library/refresh', { method: 'POST' });
    const payload = await readJson(response);
    if (!response.ok) {
      const reason = payload && typeof payload.error === 'string' && payload.error ? payload.error : '';
      throw new Error(reason || `Failed to refresh library: ${response.status}`);
    }
    if (payload === undefined) throw new Error('Library refresh response was not valid JSON');
    const result = normalizeServerStudies(payload);
    state.studies = result.studies;
    if (result.folder) state.libraryFolder = textOf(result.folder);
    await redraw();
  } catch (error) {
    global.alert(`Failed to refresh library: ${errorMessage(error, 'unknown error')}`);
  }
}

async function refreshLibrary() {
  const controller = state.libraryAbort;
  if (controller && isFunction(controller.abort)) controller.abort();
  state.libraryAbort = null;
  const button = dom.refreshLibraryBtn;
  if (button) button.disabled = true;
  try {
    if (isDesktop()) await refreshDesktopLibrary();
    else await refreshServerLibrary();
  } finally {
    if (button) button.disabled = false;
  }
}

// ---- Desktop scans.

function adoptDesktopStudies(folder, studies) {
  const path = textOf(folder);
  state.studies = asStudyMap(studies);
  state.libraryAvailable = true;
  applyLibraryConfigPayload({ folder: path, folderResolved: path, source: 'local' });
  return path;
}

function applyDesktopLibraryScan(folder, studies) {
  const path = adoptDesktopStudies(folder, studies);
  state.lastScan = Date.now();
  if (studyCountOf(state.studies) > 0) {
    recordScan('markScanComplete', path);
    setLibraryFolderMessage(scanNotListedText, scanNotListedText ? 'warning' : '');
    updateLibraryStatusFooter();
    return true;
  }
  // The managed library starts empty and fills only through imports: a scan that finds nothing
  // there has succeeded. A folder the user chose and that holds nothing is worth the warning.
  if (isManaged()) {
    recordScan('markScanComplete', path);
    setLibraryFolderMessage(scanNotListedText, scanNotListedText ? 'warning' : '');
  } else {
    recordScan('markScanFailed', path);
    setLibraryFolderMessage(`No DICOM files found in ${path}.${scanNotListedText ? ` ${scanNotListedText}` : ''}`, 'warning');
  }
  updateLibraryStatusFooter();
  return false;
}

// The cached library shown at start-up: adopted as it is, without recording a scan.
function applyDesktopLibrarySnapshot(folder, studies) {
  adoptDesktopStudies(folder, studies);
  return studyCountOf(state.studies) > 0;
}

// ---- Status footer.

function scanAgeText(lastScan) {
  if (typeof lastScan !== 'number' || !Number.isFinite(lastScan)) return '';
  const age = Date.now() - lastScan;
  if (age < 60000) return 'Last updated just now';
  if (age < 3600000) return `Last updated ${Math.floor(age / 60000)}m ago`;
  return `Last updated ${Math.floor(age / 3600000)}h ago`;
}

function updateLibraryStatusFooter() {
  const footer = byId('libraryStatusFooter');
  if (!footer) return;
  const count = studyCountOf(state.studies);
  // Files that could not be listed are said even when nothing could be: an empty library is
  // then not taken for an empty folder.
  if (!isManaged() || (count === 0 && !scanNotListedText)) {
    footer.hidden = true;
    return;
  }
  const stats = byId('libraryStatusStats');
  const notice = byId('libraryStatusNotice');
  const timestamp = byId('libraryStatusTimestamp');
  if (stats) stats.textContent = count === 1 ? '1 study' : `${count} studies`;
  if (notice) {
    notice.textContent = scanNotListedText;
    notice.hidden = !scanNotListedText;
  }
  if (timestamp) timestamp.textContent = scanAgeText(state.lastScan);
  footer.hidden = false;
}

// ---- Import displays.

function hideImportProgress() {
  const panel = byId('importProgress');
  if (panel) panel.hidden = true;
}

function updateImportProgress(stats) {
  const panel = byId('importProgress');
  if (!panel) return;
  if (!stats || stats.phase === 'complete') {
    panel.hidden = true;
    return;
  }
  const processed = countOf(stats.processed);
  const discovered = countOf(stats.discovered);
  const parts = [];
  if (countOf(stats.copied) > 0) parts.push(`${countOf(stats.copied)} copied`);
  if (countOf(stats.skipped) > 0) parts.push(`${countOf(stats.skipped)} skipped`);
  if (countOf(stats.invalid) > 0) parts.push(`${countOf(stats.invalid)} non-DICOM`);
  if (countOf(stats.indexes) > 0) parts.push(`${countOf(stats.indexes)} DICOMDIR`);
  if (countOf(stats.errors) > 0) parts.push(`${countOf(stats.errors)} errors`);
  let detail = `${processed}/${discovered} files processed`;
  if (parts.length > 0) detail += ` (${parts.join(', ')})`;
  const percent = discovered > 0 ? Math.min(100, Math.round((processed / discovered) * 100)) : 0;
  const heading = byId('importProgressText');
  const detailLine = byId('importProgressDetail');
  const fill = byId('importProgressFill');
  if (heading) heading.textContent = IMPORT_HEADINGS[stats.phase] || 'Importing...';
  if (detailLine) detailLine.textContent = detail;
  if (fill) {
    fill.classList.remove('indeterminate');
    fill.style.width = `${percent}%`;
  }
  panel.hidden = false;
}

const plural = (n, one, many) => `${n} ${n === 1 ? one : many}`;

function importResultText(result) {
  const imported = countOf(result.imported);
  const skipped = countOf(result.skipped);
  const invalid = countOf(result.invalid);
  const errors = countOf(result.errors);
  const collisions = countOf(result.collisions);
  const sentences = [`Imported ${plural(imported, 'file', 'files')}`];
  if (skipped > 0) sentences.push(`${plural(skipped, 'duplicate', 'duplicates')} skipped`);
  if (invalid > 0) sentences.push(`${plural(invalid, 'non-DICOM file', 'non-DICOM files')} skipped`);
  const indexes = countOf(result.indexes);
  if (indexes > 0) sentences.push(`${plural(indexes, 'DICOMDIR index', 'DICOMDIR indexes')} skipped`);
  if (errors > 0) sentences.push(plural(errors, 'error', 'errors'));
  let text = `${sentences.join('. ')}.`;
  // The count alone does not say why ("1693 errors." on a full disk); the first failure's words do.
  const firstError = errors > 0 ? textOf(result.firstError).trim() : '';
  if (firstError) text += ` First error: ${firstError}${/[.!?]$/.test(firstError) ? '' : '.'}`;
  if (typeof result.duration === 'number' && Number.isFinite(result.duration)) {
    text += ` (${(result.duration / 1000).toFixed(1)}s)`;
  }
  if (collisions > 0) text += ` Warning: ${plural(collisions, 'file collision', 'file collisions')} detected.`;
  const cacheWarning = textOf(result.cacheWarning);
  if (cacheWarning) text += ` Warning: ${cacheWarning}`;
  const tone = errors > 0 || collisions > 0 || cacheWarning ? 'warning' : 'success';
  return { text, tone };
}

let dismissBound = false;
function displayImportResult(result) {
  const banner = byId('importResultBanner');
  if (!banner || !result || typeof result !== 'object') return;
  const { text, tone } = importResultText(result);
  const line = byId('importResultText');
  if (line) line.textContent = text;
  banner.classList.remove('success', 'warning');
  banner.classList.add(tone);
  const dismiss = byId('importResultDismiss');
  if (dismiss && !dismissBound) {
    dismissBound = true;
    dismiss.addEventListener('click', () => {
      banner.hidden = true;
    });
  }
  banner.hidden = false;
}

function displayImportRejected(result) {
  const valid = Boolean(result) && typeof result === 'object' && result.status === 'too-large'
    && Number.isSafeInteger(result.cap) && result.cap >= 1;
  if (!valid) throw new Error('Import rejection details were invalid');
  const cap = result.cap.toLocaleString();
  global.alert(`This folder contains more than ${cap} files, so ${PRODUCT} stopped before copying anything. `
    + `Choose smaller folders and import them in separate batches of ${cap} files or fewer.`);
}
