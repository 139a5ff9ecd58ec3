// The library view: the "Studies" table of every study in the page's library, its sorting, the
// series list and detail panels of each study, descriptions saved as the user types, and the
// comment, report and reveal controls of each row. The table is rebuilt whole on every render;
// which panels are open and how the table is sorted survive the rebuild in this module's memory.

const utils = app.utils;
const esc = utils.escapeHtml;

const isMapLike = (value) => Boolean(value) && typeof value.get === 'function' && typeof value.keys === 'function';

function lookup(container, key) {
  if (!container || typeof container !== 'object' || key === null || key === undefined) return null;
  if (isMapLike(container)) return container.get(key) || null;
  return Object.prototype.hasOwnProperty.call(container, key) ? container[key] : null;
}

function entriesOf(container) {
  if (!container || typeof container !== 'object') return [];
  return isMapLike(container) ? Array.from(container.entries()) : Object.entries(container);
}

const DESCRIPTION_SAVE_DELAY_MS = 500;
const ASCENDING_FIRST = new Set(['name', 'description', 'modality']);
const NUMERIC_KEYS = new Set(['series', 'images', 'comments', 'reports', 'spine']);
const TEXT_KEYS = new Set(['name', 'date', 'description', 'modality']);
const SPINE_RANK = { yes: 3, unknown: 2, no: 1 };
const SPINE_LABELS = { yes: 'Yes', no: 'No', unknown: 'Unknown' };

// The Spine classifier alone may be missing (its script left out): every study then shows Unknown.
if (!app.anatomy || !isFunction(app.anatomy.classifySpine)) {
  console.warn('Spine classifier unavailable; every study shows Unknown.');
}
utils.needs('library', 'commentsUi', ['countLabel', 'renderComments', 'addComment', 'bindCommentButtons']);
utils.needs('library', 'reportsUi', ['countLabel', 'renderReports', 'addReport', 'attachReportEventHandlers']);
utils.needs('library', 'notesUi', ['trackSave', 'whenSaved']);
utils.needs('library', 'dicom', ['isTransferSyntaxDisplayable', 'getTransferSyntaxInfo']);
utils.needs('library', 'notesUi', ['migrateIfNeeded', 'loadNotesForStudies']);
utils.needs('library', 'rendering', ['getActiveDecodeMode']);
utils.needs('library', 'viewer', ['openViewer']);
utils.needs('library', 'contextMenu', ['show']);
utils.needs('library', 'desktopBridge', ['revealInFinder']);

// Panels and the expanded study, remembered across re-renders (in memory only). A study's panel is
// one panel whichever toggle opened it: each toggle closes it when it is open, and the comment
// toggle reads "Hide comments" exactly while it is open, before and after a re-render alike.
const openStudyPanels = new Set();
const openSeriesPanels = new Map();
const expandedStudies = new Set();
// One waiting description save per field key, and the last value each field knows is stored.
const saveTimers = new Map();
const storedDescriptions = new Map();
// Text typed but not yet stored, by field key, from the keystroke until its save has answered; a
// re-render in that window shows it instead of the older stored text that a notes reload, read
// before the save was written, brought back.
const pendingDescriptions = new Map();
// The last save of each field key. A field's saves run one after another, so an older text can
// never be written over a newer one that was saved after it.
const lastSaves = new Map();

const shownCount = (list) => (Array.isArray(list) ? list.filter((e) => e && typeof e === 'object' && !e.deletedAt).length : 0);

const commentLabel = (list) => app.commentsUi.countLabel(list);
const reportLabel = (list) => app.reportsUi.countLabel(list);

function spineClassOf(study) {
  if (study && typeof study === 'object' && Object.prototype.hasOwnProperty.call(SPINE_RANK, study.spineClass)) {
    return study.spineClass;
  }
  if (!app.anatomy || !isFunction(app.anatomy.classifySpine)) return 'unknown';
  const found = app.anatomy.classifySpine(study);
  return Object.prototype.hasOwnProperty.call(SPINE_RANK, found) ? found : 'unknown';
}

// ---- Sorting -------------------------------------------------------------------------------

const lowerTrim = (value) => String(value === null || value === undefined ? '' : value).trim().toLowerCase();

function sortValue(study, key) {
  switch (key) {
    case 'name': return lowerTrim(study.patientName);
    case 'date': return String(study.studyDate === null || study.studyDate === undefined ? '' : study.studyDate).replace(/\D/g, '');
    case 'description': return lowerTrim(study.studyDescription);
    case 'modality': return lowerTrim(study.modality);
    case 'spine': return SPINE_RANK[spineClassOf(study)];
    case 'series': return Number(study.seriesCount) || 0;
    case 'images': return Number(study.imageCount) || 0;
    case 'comments': return shownCount(study.comments);
    case 'reports': return shownCount(study.reports);
    default: return null;
  }
}

const uidOf = (study) => String(study.studyInstanceUid === null || study.studyInstanceUid === undefined ? '' : study.studyInstanceUid);

// The tie-break keeps equal rows in one order whichever way the column is sorted.
function compareStudies(a, b, sort) {
  const factor = sort.direction === 'asc' ? 1 : -1;
  const tieBreak = () => uidOf(a).localeCompare(uidOf(b));
  const key = sort.column;
  if (NUMERIC_KEYS.has(key)) {
    const difference = (sortValue(a, key) - sortValue(b, key)) * factor;
    return difference === 0 ? tieBreak() : difference;
  }
  if (TEXT_KEYS.has(key)) {
    const left = sortValue(a, key);
    const right = sortValue(b, key);
    if (!left && !right) return tieBreak();
    if (!left) return 1;
    if (!right) return -1;
    const order = left.localeCompare(right) * factor;
    return order === 0 ? tieBreak() : order;
  }
  return tieBreak();
}

function sortedStudies() {
  const sort = state.studySort || { column: 'date', direction: 'desc' };
  return entriesOf(state.studies)
    .filter(([, study]) => study && typeof study === 'object')
    .sort(([, a], [, b]) => compareStudies(a, b, sort));
}

function handleSortClick(e) {
  const target = e && e.target;
  const cell = target && isFunction(target.closest) ? target.closest('th[data-sort]') : null;
  if (!cell) return undefined;
  const column = cell.getAttribute('data-sort');
  const sort = state.studySort || { column: 'date', direction: 'desc' };
  if (sort.column === column) {
    state.studySort = { column, direction: sort.direction === 'asc' ? 'desc' : 'asc' };
  } else {
    state.studySort = { column, direction: ASCENDING_FIRST.has(column) ? 'asc' : 'desc' };
  }
  return displayStudies();
}

function updateSortHeaders() {
  const head = dom.studiesTableHead || global.document.getElementById('studiesTableHead');
  if (!head) return;
  const sort = state.studySort || {};
  for (const cell of head.querySelectorAll('th[data-sort]')) {
    let arrow = cell.querySelector('.sort-arrow');
    if (!arrow) {
      arrow = global.document.createElement('span');
      arrow.className = 'sort-arrow';
      cell.appendChild(arrow);
    }
    const sorted = cell.getAttribute('data-sort') === sort.column;
    const ascending = sort.direction === 'asc';
    arrow.textContent = sorted ? (ascending ? ' ▲' : ' ▼') : '';
    cell.setAttribute('aria-sort', sorted ? (ascending ? 'ascending' : 'descending') : 'none');
  }
}

// ---- Study folder --------------------------------------------------------------------------

function parentFolder(filePath) {
  const clean = String(filePath).replace(/\\/g, '/').replace(/\/+/g, '/');
  const at = clean.lastIndexOf('/');
  if (at < 0) return null;
  return at === 0 ? '/' : clean.slice(0, at);
}

function firstPathOf(series) {
  const slices = series && Array.isArray(series.slices) ? series.slices : [];
  for (const slice of slices) {
    const source = slice && slice.source;
    if (source && source.kind === 'path' && source.path) return String(source.path);
  }
  return null;
}

function getStudyFolder(study) {
  const folders = [];
  for (const [, series] of entriesOf(study && study.series)) {
    const file = firstPathOf(series);
    const folder = file ? parentFolder(file) : null;
    if (folder) folders.push(folder);
  }
  if (folders.length === 0) return null;
  if (folders.length === 1) return folders[0];
  const segmentsOf = (folder) => (folder === '/' ? [''] : folder.split('/'));
  let common = segmentsOf(folders[0]);
  for (const folder of folders.slice(1)) {
    const segments = segmentsOf(folder);
    let n = 0;
    while (n < common.length && n < segments.length && common[n] === segments[n]) n += 1;
    common = common.slice(0, n);
  }
  if (common.length === 0) return folders[0];
  if (common.length === 1 && common[0] === '') return '/';
  return common.join('/');
}

// ---- Rendering -----------------------------------------------------------------------------

const decodeModeForWarnings = () => app.rendering.getActiveDecodeMode();

function seriesWarning(series, decodeMode) {
  const syntax = series && series.transferSyntax;
  // A series that arrived without a transfer syntax (a server's or a directory's listing) has
  // nothing to warn about yet; its files are judged when they are read.
  if (!syntax) return '';
  if (app.dicom.isTransferSyntaxDisplayable(syntax, { decodeMode })) return '';
  const info = app.dicom.getTransferSyntaxInfo(syntax);
  return `<span class="series-warning" title="${esc(`${info.name} - may not display correctly`)}">⚠</span>`;
}

function commentSection(studyAttrs, comments, studyUid, seriesKey) {
  const list = app.commentsUi.renderComments(comments || [], studyUid, seriesKey);
  return `<div class="detail-section"><h4>Comments</h4><div class="comment-list" ${studyAttrs}>${list}</div>`
    + `<div class="comment-form"><input type="text" class="comment-input" ${studyAttrs} placeholder="Write a comment...">`
    + `<button type="button" class="comment-add-btn" ${studyAttrs}>Add</button></div></div>`;
}

function studyRowsHtml(uid, study, decodeMode) {
  const attrs = `data-study-uid="${esc(uid)}"`;
  const spine = spineClassOf(study);
  const modality = study.modality ? `<span class="modality-badge">${esc(study.modality)}</span>` : '-';
  const reports = app.reportsUi.renderReports(study.reports || [], uid);
  const row = `<tr class="study-row" ${attrs}>`
    + '<td class="col-expand"><span class="expand-mark">▶</span></td>'
    + `<td class="col-patient">${esc(study.patientName || '-')}</td>`
    + `<td class="col-date">${esc(utils.formatDate(study.studyDate || ''))}</td>`
    + `<td class="col-description">${esc(study.studyDescription || '-')}</td>`
    + `<td class="col-modality">${modality}</td>`
    + `<td class="col-spine"><span class="spine-badge spine-${spine}">${SPINE_LABELS[spine]}</span></td>`
    + `<td class="col-series">${esc(Number(study.seriesCount) || 0)}</td>`
    + `<td class="col-images">${esc(Number(study.imageCount) || 0)}</td>`
    + `<td class="col-comments comments-cell"><button type="button" class="comment-toggle" ${attrs}>${esc(commentLabel(study.comments))}</button></td>`
    + `<td class="col-reports reports-cell"><button type="button" class="report-toggle" ${attrs}>${esc(reportLabel(study.reports))}</button></td>`
    + '</tr>';
  const detail = `<tr class="study-detail-row" ${attrs} hidden><td colspan="10"><div class="detail-panel">`
    + `<div class="detail-section"><h4>Description</h4><textarea class="description-input" ${attrs} placeholder="Add a more detailed description...">${esc(study.description || '')}</textarea></div>`
    + commentSection(attrs, study.comments, uid, null)
    + `<div class="detail-section"><h4>Reports</h4><div class="report-list" ${attrs}>${reports}</div>`
    + `<button type="button" class="report-upload-btn" ${attrs}>Upload Report</button>`
    + `<input type="file" class="report-file-input" ${attrs} accept=".pdf,.png,.jpg,.jpeg" hidden></div>`
    + '</div></td></tr>';
  const seriesItems = entriesOf(study.series).map(([key, series]) => {
    const seriesAttrs = `${attrs} data-series-uid="${esc(key)}"`;
    const label = series && series.seriesDescription ? series.seriesDescription : `Series ${(series && series.seriesNumber) || '?'}`;
    const slices = series && Array.isArray(series.slices) ? series.slices.length : 0;
    return `<div class="series-entry" ${seriesAttrs}>`
      + `<div class="series-line" ${seriesAttrs}><span class="series-icon" aria-hidden="true"></span>${seriesWarning(series, decodeMode)}`
      + `<span class="series-name">${esc(label)}</span><span class="series-slices">${esc(`${slices} slices`)}</span>`
      + `<button type="button" class="comment-toggle" ${seriesAttrs}>${esc(commentLabel(series && series.comments))}</button></div>`
      + `<div class="series-detail" ${seriesAttrs} hidden>`
      + `<div class="detail-section"><h4>Description</h4><textarea class="description-input" ${seriesAttrs} placeholder="Add a more detailed description...">${esc((series && series.description) || '')}</textarea></div>`
      + commentSection(seriesAttrs, series && series.comments, uid, key)
      + '</div></div>';
  }).join('');
  const seriesRow = `<tr class="series-row" ${attrs} hidden><td colspan="10"><div class="series-list">${seriesItems}</div></td></tr>`;
  return row + detail + seriesRow;
}

// Elements are matched by comparing their data values, so no UID is ever spliced into a selector.
function findAll(selector, studyUid, seriesKey) {
  const body = dom.studiesBody;
  if (!body) return [];
  const wantSeries = seriesKey === null || seriesKey === undefined ? null : String(seriesKey);
  return Array.from(body.querySelectorAll(selector)).filter((el) => el.dataset.studyUid === String(studyUid)
    && (el.dataset.seriesUid === undefined ? null : el.dataset.seriesUid) === wantSeries);
}
const findOne = (selector, studyUid, seriesKey) => findAll(selector, studyUid, seriesKey)[0] || null;

function setStudyExpanded(uid, expanded) {
  const row = findOne('.study-row', uid, null);
  const seriesRow = findOne('.series-row', uid, null);
  if (seriesRow) seriesRow.hidden = !expanded;
  if (row) {
    row.classList.toggle('expanded', expanded);
    const mark = row.querySelector('.expand-mark');
    if (mark) mark.textContent = expanded ? '▼' : '▶';
  }
}

// The clicked row stays where it was on screen: a study closed above it would otherwise pull it
// up by that study's series rows, and the next click would land on another row. The page is
// scrolled by what the row moved, as far as it can scroll.
function keepRowInPlace(uid, change) {
  const row = findOne('.study-row', uid, null);
  const scroller = global.document && (global.document.scrollingElement || global.document.documentElement);
  if (!row || !scroller || typeof row.getBoundingClientRect !== 'function') {
    change();
    return;
  }
  const before = row.getBoundingClientRect().top;
  change();
  const moved = row.getBoundingClientRect().top - before;
  if (moved !== 0) scroller.scrollTop += moved;
}

function toggleStudyExpanded(uid) {
  keepRowInPlace(uid, () => toggleStudyExpandedNow(uid));
}

function toggleStudyExpandedNow(uid) {
  const wasExpanded = expandedStudies.has(uid);
  for (const other of Array.from(expandedStudies)) setStudyExpanded(other, false);
  expandedStudies.clear();
  // Rows expanded by remembered series panels are closed as well, so at most one stays open.
  for (const row of dom.studiesBody.querySelectorAll('.study-row.expanded')) setStudyExpanded(row.dataset.studyUid, false);
  if (!wasExpanded) {
    expandedStudies.add(uid);
    setStudyExpanded(uid, true);
  }
}

function setStudyPanelOpen(uid, open) {
  const panel = findOne('.study-detail-row', uid, null);
  if (panel) panel.hidden = !open;
  if (open) openStudyPanels.add(uid);
  else openStudyPanels.delete(uid);
  const toggle = findOne('.comment-toggle', uid, null);
  const study = lookup(state.studies, uid);
  if (toggle) toggle.textContent = open ? 'Hide comments' : commentLabel(study && study.comments);
}

function setSeriesPanelOpen(uid, key, open) {
  const panel = findOne('.series-detail', uid, key);
  if (panel) panel.hidden = !open;
  let keys = openSeriesPanels.get(uid);
  if (open) {
    if (!keys) openSeriesPanels.set(uid, (keys = new Set()));
    keys.add(key);
  } else if (keys) {
    keys.delete(key);
    if (keys.size === 0) openSeriesPanels.delete(uid);
  }
  const toggle = findOne('.comment-toggle', uid, key);
  const study = lookup(state.studies, uid);
  const series = study ? lookup(study.series, key) : null;
  if (toggle) toggle.textContent = open ? 'Hide comments' : commentLabel(series && series.comments);
}

function reopenRememberedPanels() {
  for (const uid of Array.from(openStudyPanels)) {
    if (findOne('.study-detail-row', uid, null)) setStudyPanelOpen(uid, true);
  }
  for (const [uid, keys] of Array.from(openSeriesPanels)) {
    for (const key of Array.from(keys)) {
      if (!findOne('.series-detail', uid, key)) continue;
      setSeriesPanelOpen(uid, key, true);
      setStudyExpanded(uid, true);
    }
  }
  for (const uid of expandedStudies) setStudyExpanded(uid, true);
}

// ---- Descriptions --------------------------------------------------------------------------

const descriptionKey = (uid, seriesKey) => (seriesKey === null ? `study:${uid}` : `series:${uid}:${seriesKey}`);

function descriptionRecord(uid, seriesKey) {
  const study = lookup(state.studies, uid);
  if (!study || seriesKey === null) return study;
  return lookup(study.series, seriesKey);
}

async function saveDescription(uid, seriesKey, text) {
  const key = descriptionKey(uid, seriesKey);
  let result = null;
  try {
    result = seriesKey === null
      ? await global.NotesAPI.saveStudyDescription(uid, text)
      : await global.NotesAPI.saveSeriesDescription(uid, seriesKey, text);
  } catch (error) {
    console.error('Failed to persist description change:', error);
    result = null;
  }
  if (result) {
    storedDescriptions.set(key, text);
    return;
  }
  // Only a field the user has not changed since goes back; newer typing is kept and saved later.
  const stored = storedDescriptions.has(key) ? storedDescriptions.get(key) : '';
  const field = findOne('.description-input', uid, seriesKey);
  if (field && field.value === text) {
    field.value = stored;
    const record = descriptionRecord(uid, seriesKey);
    if (record) record.description = stored;
  }
  global.alert(seriesKey === null
    ? 'Failed to save study description. Please try again.'
    : 'Failed to save series description. Please try again.');
}

function startSave(key, pending) {
  const previous = lastSaves.get(key);
  const save = () => saveDescription(pending.uid, pending.seriesKey, pending.text);
  const running = (previous ? previous.then(save) : save())
    .catch((error) => console.error('Failed to persist description change:', error));
  lastSaves.set(key, running);
  running.then(() => {
    if (lastSaves.get(key) === running) lastSaves.delete(key);
    if (pendingDescriptions.get(key) === pending) pendingDescriptions.delete(key);
  });
  app.notesUi.trackSave(running);
  return running;
}

// Starts every description save still waiting for its delay and resolves once every save of the
// user's notes has answered; the window waits for it before it closes.
// Keys that reach the page while it waits start new saves, which it waits for too.
async function flushPendingSaves() {
  do {
    for (const [key, timer] of Array.from(saveTimers)) {
      clearTimeout(timer);
      saveTimers.delete(key);
      const pending = pendingDescriptions.get(key);
      if (pending) startSave(key, pending);
    }
    await Promise.all(Array.from(lastSaves.values()));
    await app.notesUi.whenSaved();
  } while (saveTimers.size > 0);
}

function bindDescription(field) {
  const uid = field.dataset.studyUid;
  const seriesKey = field.dataset.seriesUid === undefined ? null : field.dataset.seriesUid;
  const key = descriptionKey(uid, seriesKey);
  const record = descriptionRecord(uid, seriesKey);
  // While typed text waits for its save, the record holds that text, not what is stored.
  if (!pendingDescriptions.has(key)) storedDescriptions.set(key, record && record.description ? String(record.description) : '');
  field.addEventListener('click', (event) => event.stopPropagation());
  field.addEventListener('input', () => {
    const text = field.value;
    const current = descriptionRecord(uid, seriesKey);
    if (current) current.description = text;
    if (saveTimers.has(key)) clearTimeout(saveTimers.get(key));
    const pending = { uid, seriesKey, text };
    pendingDescriptions.set(key, pending);
    saveTimers.set(key, setTimeout(() => {
      saveTimers.delete(key);
      startSave(key, pending);
    }, DESCRIPTION_SAVE_DELAY_MS));
  });
}

// ---- Controls ------------------------------------------------------------------------------

const seriesKeyOf = (element) => (element.dataset.seriesUid === undefined ? null : element.dataset.seriesUid);

function submitComment(input) {
  app.commentsUi.addComment(input.dataset.studyUid, seriesKeyOf(input), input.value);
}

function bindControls(body) {
  for (const row of body.querySelectorAll('.study-row')) {
    row.addEventListener('click', (event) => {
      if (event.target.closest('.comments-cell, .reports-cell')) return;
      toggleStudyExpanded(row.dataset.studyUid);
    });
  }
  for (const toggle of body.querySelectorAll('.comment-toggle')) {
    toggle.addEventListener('click', (event) => {
      event.stopPropagation();
      const uid = toggle.dataset.studyUid;
      const key = seriesKeyOf(toggle);
      if (key === null) setStudyPanelOpen(uid, !openStudyPanels.has(uid));
      else setSeriesPanelOpen(uid, key, !(openSeriesPanels.get(uid) || new Set()).has(key));
    });
  }
  for (const toggle of body.querySelectorAll('.report-toggle')) {
    toggle.addEventListener('click', (event) => {
      event.stopPropagation();
      const uid = toggle.dataset.studyUid;
      setStudyPanelOpen(uid, !openStudyPanels.has(uid));
    });
  }
  for (const line of body.querySelectorAll('.series-line')) {
    line.addEventListener('click', (event) => {
      if (event.target.closest('.comment-toggle')) return;
      app.viewer.openViewer(line.dataset.studyUid, line.dataset.seriesUid);
    });
  }
  for (const button of body.querySelectorAll('.comment-add-btn')) {
    button.addEventListener('click', () => {
      const input = findOne('.comment-input', button.dataset.studyUid, seriesKeyOf(button));
      if (input) submitComment(input);
    });
  }
  for (const input of body.querySelectorAll('.comment-input')) {
    input.addEventListener('keydown', (event) => {
      if (event.key !== 'Enter') return;
      event.preventDefault();
      submitComment(input);
    });
  }
  for (const button of body.querySelectorAll('.report-upload-btn')) {
    button.addEventListener('click', () => {
      const chooser = findOne('.report-file-input', button.dataset.studyUid, null);
      if (chooser) chooser.click();
    });
  }
  for (const chooser of body.querySelectorAll('.report-file-input')) {
    chooser.addEventListener('change', async () => {
      const file = chooser.files && chooser.files[0];
      if (!file) return;
      try {
        await app.reportsUi.addReport(chooser.dataset.studyUid, file);
      } finally {
        // Cleared so that choosing the same file again still fires a change.
        chooser.value = '';
      }
    });
  }
  for (const field of body.querySelectorAll('.description-input')) bindDescription(field);
  app.commentsUi.bindCommentButtons(body);
}

function revealItems(path) {
  const bridge = app.desktopBridge;
  return [{ label: utils.getRevealActionLabel(), action: () => bridge.revealInFinder(path) }];
}

function onTableContextMenu(event) {
  const target = event.target;
  if (!target || !isFunction(target.closest)) return;
  if (target.closest('.comments-cell, .reports-cell, .comment-toggle, .report-toggle')) {
    event.preventDefault();
    return;
  }
  const menu = app.contextMenu;
  const bridge = app.desktopBridge;
  if (!isDesktop()) return;
  const line = target.closest('.series-line');
  if (line) {
    const study = lookup(state.studies, line.dataset.studyUid);
    const path = firstPathOf(study ? lookup(study.series, line.dataset.seriesUid) : null);
    if (path) menu.show(event, revealItems(path));
    return;
  }
  const row = target.closest('.study-row');
  if (row) {
    const folder = getStudyFolder(lookup(state.studies, row.dataset.studyUid));
    if (folder) menu.show(event, revealItems(folder));
  }
}

let tableMenuBound = false;
function bindTableMenuOnce() {
  if (tableMenuBound || !dom.studiesBody) return;
  tableMenuBound = true;
  dom.studiesBody.addEventListener('contextmenu', onTableContextMenu);
}

function updateChrome(studyCount) {
  if (dom.refreshLibraryBtn) dom.refreshLibraryBtn.hidden = !state.libraryAvailable;
  if (dom.libraryFolderConfig) {
    dom.libraryFolderConfig.hidden = isManaged() || !(state.libraryAvailable || state.libraryConfigReachable);
  }
  const compact = isManaged() && studyCount > 0;
  if (dom.folderZone) {
    dom.folderZone.classList.toggle('compact', compact);
    for (const part of dom.folderZone.querySelectorAll('.sample-prompt, .sample-buttons')) part.classList.toggle('de-emphasized', compact);
  }
  updateLibraryStatusFooter();
}

async function loadNotes() {
  await app.notesUi.migrateIfNeeded();
  await app.notesUi.loadNotesForStudies();
}

// A rebuild of the table (after an import or scan that ends while the user types) must not drop
// a comment not yet sent or move the caret out of the field being typed in.
function typingIn(body) {
  const drafts = [];
  for (const input of body.querySelectorAll('.comment-input')) {
    if (input.value) drafts.push({ uid: input.dataset.studyUid, seriesKey: seriesKeyOf(input), value: input.value });
  }
  const active = global.document.activeElement;
  let focus = null;
  if (active && body.contains(active) && active.matches('.comment-input, .description-input')) {
    focus = {
      selector: active.matches('.comment-input') ? '.comment-input' : '.description-input',
      uid: active.dataset.studyUid,
      seriesKey: seriesKeyOf(active),
      start: active.selectionStart,
      end: active.selectionEnd,
    };
  }
  return { drafts, focus };
}

function restoreTyping({ drafts, focus }) {
  for (const draft of drafts) {
    const input = findOne('.comment-input', draft.uid, draft.seriesKey);
    if (input && !input.value) input.value = draft.value;
  }
  if (!focus) return;
  const field = findOne(focus.selector, focus.uid, focus.seriesKey);
  if (!field || field.closest('[hidden]')) return;
  field.focus();
  if (Number.isInteger(focus.start) && Number.isInteger(focus.end)) {
    const length = field.value.length;
    field.setSelectionRange(Math.min(focus.start, length), Math.min(focus.end, length));
  }
}

async function displayStudies() {
  try {
    await loadNotes();
  } catch (error) {
    // The studies stay usable with the notes they already hold; the next render reads again.
    console.error('Failed to load notes:', error);
  }
  for (const { uid, seriesKey, text } of pendingDescriptions.values()) {
    const record = descriptionRecord(uid, seriesKey);
    if (record) record.description = text;
  }
  const rows = sortedStudies();
  updateChrome(rows.length);
  bindTableMenuOnce();
  if (rows.length === 0) {
    if (dom.emptyState) dom.emptyState.hidden = false;
    // While the start-up load runs, an empty table means "not yet", not "none".
    const loading = typeof state.libraryLoading === 'string' && state.libraryLoading ? state.libraryLoading : '';
    const title = dom.emptyState ? dom.emptyState.querySelector('.empty-state-title') : null;
    if (title) title.textContent = loading || 'No studies loaded';
    if (dom.emptyState) dom.emptyState.classList.toggle('loading', Boolean(loading));
    if (dom.emptyStateHint) {
      dom.emptyStateHint.hidden = Boolean(loading);
      dom.emptyStateHint.textContent = state.libraryAvailable
        ? `No DICOM files found in ${state.libraryFolder || 'your library folder'}.`
        : 'Drop a DICOM folder above to get started';
    }
    if (dom.studiesTable) dom.studiesTable.hidden = true;
    if (dom.studyCount) dom.studyCount.textContent = '';
    return;
  }
  if (dom.emptyState) dom.emptyState.hidden = true;
  if (dom.studiesTable) dom.studiesTable.hidden = false;
  if (dom.studyCount) dom.studyCount.textContent = `(${rows.length})`;
  const decodeMode = decodeModeForWarnings();
  const body = dom.studiesBody;
  const typing = typingIn(body);
  body.innerHTML = rows.map(([uid, study]) => studyRowsHtml(uid, study, decodeMode)).join('');
  bindControls(body);
  reopenRememberedPanels();
  restoreTyping(typing);
  for (const [uid] of rows) app.reportsUi.attachReportEventHandlers(uid);
  updateSortHeaders();
}
