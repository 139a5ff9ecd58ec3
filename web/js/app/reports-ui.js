// Report files attached to a study: lists, upload, delete, the full-window report viewer and the
// report's right-click menu. Also the page's shared small context menu and the desktop bridge's
// reveal-in-file-manager call, defined here unless an earlier module already did.
(function (global) {
  'use strict';
  const app = (global.KorvaleApp = global.KorvaleApp || {});
  const utils = app.utils;
  utils.needs('reportsUi', 'NotesAPI', ['isEnabled', 'uploadReport', 'deleteReport', 'getReportFileUrl', 'getReportFilePath']);
  utils.needs('reportsUi', 'notesUi', ['trackSave']);
  utils.needs('reportsUi', 'KorvaleRuntimeCompat', ['waitForRuntime']);
  const doc = () => global.document;

  const isMapLike = (value) => Boolean(value) && typeof value.get === 'function' && typeof value.keys === 'function';
  const isFunction = (value) => typeof value === 'function';

  function lookup(container, key) {
    if (!container || typeof container !== 'object' || key === null || key === undefined) return null;
    if (isMapLike(container)) return container.get(key) || null;
    return Object.prototype.hasOwnProperty.call(container, key) ? container[key] : null;
  }

  const isDesktop = () => Boolean(global.CONFIG) && global.CONFIG.deploymentMode === 'desktop';
  const isShown = (report) => Boolean(report) && typeof report === 'object' && !report.deletedAt;

  function countLabel(reports) {
    const n = Array.isArray(reports) ? reports.filter(isShown).length : 0;
    if (n === 0) return 'Add report';
    return n === 1 ? '1 report' : `${n} reports`;
  }

  // ---- Shared context menu -------------------------------------------------------------------

  function createContextMenu() {
    let open = null;

    function dismiss() {
      if (open && open.parentNode) open.parentNode.removeChild(open);
      open = null;
    }

    function show(e, items) {
      if (e) {
        if (isFunction(e.preventDefault)) e.preventDefault();
        if (isFunction(e.stopPropagation)) e.stopPropagation();
      }
      dismiss();
      if (!Array.isArray(items) || items.length === 0) return;
      const document = doc();
      const menu = document.createElement('div');
      menu.className = 'report-context-menu';
      for (const item of items) {
        const element = document.createElement('div');
        if (item && item.separator) {
          element.className = 'report-context-sep';
        } else if (item && item.meta !== undefined) {
          element.className = 'report-context-meta';
          element.textContent = String(item.meta);
        } else if (item) {
          element.className = 'report-context-item';
          element.textContent = String(item.label);
          element.addEventListener('click', (event) => {
            event.stopPropagation();
            dismiss();
            if (isFunction(item.action)) item.action();
          });
        }
        menu.appendChild(element);
      }
      menu.style.position = 'fixed';
      menu.style.left = '0px';
      menu.style.top = '0px';
      menu.style.visibility = 'hidden';
      document.body.appendChild(menu);
      const box = menu.getBoundingClientRect();
      const width = box.width || menu.offsetWidth || 0;
      const height = box.height || menu.offsetHeight || 0;
      const pointerX = e && Number.isFinite(e.clientX) ? e.clientX : 0;
      const pointerY = e && Number.isFinite(e.clientY) ? e.clientY : 0;
      const x = Math.min(pointerX, global.innerWidth - width - 8);
      const y = Math.min(pointerY, global.innerHeight - height - 8);
      menu.style.left = `${x}px`;
      menu.style.top = `${y}px`;
      menu.style.visibility = 'visible';
      open = menu;
    }

    const document = doc();
    if (document) {
      document.addEventListener('click', () => dismiss());
      document.addEventListener('contextmenu', (event) => {
        if (open && !open.contains(event.target)) dismiss();
      });
    }
    return { show, dismiss, isOpen: () => open !== null };
  }

  app.contextMenu = createContextMenu();

  // ---- Desktop bridge ------------------------------------------------------------------------

  function createDesktopBridge() {
    const hasInvoke = (runtime) => Boolean(runtime) && Boolean(runtime.core) && isFunction(runtime.core.invoke);

    async function getRuntime() {
      return global.KorvaleRuntimeCompat.waitForRuntime({ validator: hasInvoke, ready: global.__KORVALE_RUNTIME_READY__ });
    }

    async function revealInFinder(path) {
      if (!path) return false;
      try {
        const runtime = await getRuntime();
        if (!hasInvoke(runtime)) return false;
        await runtime.core.invoke('reveal_in_finder', { path: String(path) });
        return true;
      } catch (error) {
        console.error(`Failed to reveal in ${utils.getRevealTargetName()}:`, error);
        return false;
      }
    }

    return { getRuntime, revealInFinder };
  }

  app.desktopBridge = createDesktopBridge();

  // ---- Reports -------------------------------------------------------------------------------

  const MIME_TYPES = { 'application/pdf': 'pdf', 'image/png': 'png', 'image/jpeg': 'jpg' };
  const EXTENSIONS = { pdf: 'pdf', png: 'png', jpg: 'jpg', jpeg: 'jpg' };

  function getReportType(file) {
    if (!file) return null;
    const byMime = MIME_TYPES[String(file.type || '')];
    if (byMime) return byMime;
    const name = String(file.name || '');
    const dot = name.lastIndexOf('.');
    if (dot < 0) return null;
    return EXTENSIONS[name.slice(dot + 1).toLowerCase()] || null;
  }

  function formatFileSize(size) {
    const bytes = Number(size) || 0;
    if (bytes < 1024) return `${bytes} B`;
    if (bytes < 1024 * 1024) return `${(bytes / 1024).toFixed(1)} KB`;
    return `${(bytes / 1048576).toFixed(1)} MB`;
  }

  const reportsOf = (studyUid) => {
    const study = lookup(app.state.studies, studyUid);
    return study && Array.isArray(study.reports) ? study.reports : [];
  };

  const sameId = (a, b) => a !== null && a !== undefined && String(a) === String(b);
  const findReport = (studyUid, reportId) => reportsOf(studyUid).find((r) => r && sameId(r.id, reportId)) || null;

  function renderReports(reports, studyUid) {
    const shown = Array.isArray(reports) ? reports.filter(isShown) : [];
    if (shown.length === 0) return '<p class="no-reports">No reports attached</p>';
    const esc = utils.escapeHtml;
    return shown.map((report) => {
      // The style sheet draws the icon from the page's own images: no font on a desktop can be
      // relied on for pictographs.
      const icon = report.type === 'pdf' ? 'report-icon-pdf' : 'report-icon-image';
      const attrs = `data-study-uid="${esc(studyUid)}" data-report-id="${esc(report.id)}"`;
      return `<div class="report-item" ${attrs}><span class="report-icon ${icon}" aria-hidden="true"></span>`
        + `<span class="report-name">${esc(report.name)}</span>`
        + `<span class="report-size">${esc(formatFileSize(report.size))}</span>`
        + `<span class="report-actions"><button type="button" class="report-view-btn" ${attrs}>View</button>`
        + `<button type="button" class="report-delete-btn" ${attrs}>Delete</button></span></div>`;
    }).join('');
  }

  // Elements are matched by comparing their data values, so no UID is ever spliced into a selector.
  const byStudy = (selector, studyUid) => Array.from(doc().querySelectorAll(selector))
    .filter((el) => el.dataset.studyUid === String(studyUid));

  function updateReportListUI(studyUid) {
    const reports = reportsOf(studyUid);
    for (const list of byStudy('.report-list', studyUid)) {
      list.innerHTML = renderReports(reports, studyUid);
      bindReportItems(list, studyUid);
    }
    for (const toggle of byStudy('.report-toggle', studyUid)) toggle.textContent = countLabel(reports);
  }

  function bindReportItems(list, studyUid) {
    for (const button of list.querySelectorAll('.report-view-btn')) {
      button.addEventListener('click', (event) => {
        event.stopPropagation();
        viewReport(studyUid, button.dataset.reportId);
      });
    }
    for (const button of list.querySelectorAll('.report-delete-btn')) {
      button.addEventListener('click', (event) => {
        event.stopPropagation();
        if (global.confirm('Delete this report?')) app.reportsUi.deleteReport(studyUid, button.dataset.reportId);
      });
    }
    for (const item of list.querySelectorAll('.report-item')) {
      item.addEventListener('contextmenu', (event) => showReportContextMenu(event, list.dataset.studyUid, item.dataset.reportId));
    }
  }

  function attachReportEventHandlers(studyUid) {
    for (const list of byStudy('.report-list', studyUid)) bindReportItems(list, studyUid);
    for (const toggle of byStudy('.report-toggle', studyUid)) {
      toggle.addEventListener('contextmenu', (event) => {
        event.preventDefault();
        event.stopPropagation();
        const shown = reportsOf(studyUid).filter(isShown);
        if (shown.length === 1) showReportContextMenu(event, studyUid, shown[0].id);
        else if (shown.length > 1) toggle.click();
      });
    }
  }

  async function addReport(studyUid, file) {
    const type = getReportType(file);
    if (!type) {
      global.alert('Unsupported file type. Please use PDF, PNG, or JPG.');
      return;
    }
    const now = Date.now();
    const report = { id: utils.generateUUID(), name: file.name, type, size: file.size, addedAt: now, updatedAt: now, blob: null };
    let stored = null;
    let failure = null;
    try {
      stored = await global.NotesAPI.uploadReport(studyUid, file, { ...report });
    } catch (error) {
      console.warn('Failed to upload report:', error);
      stored = null;
      failure = error;
    }
    if (stored && typeof stored === 'object') {
      Object.assign(report, stored);
    } else if (stored) {
      // A bare success carries no record; the report as built is what was stored.
    } else {
      const mode = global.CONFIG ? global.CONFIG.deploymentMode : '';
      // The desktop program keeps reports in its library database alone: a report it did not
      // store would be listed only until the next start, as if it were attached, and then be gone.
      if (mode === 'personal' || mode === 'cloud' || mode === 'desktop') {
        global.alert(utils.withFailureReason('Failed to upload report. Please try again.', failure));
        return;
      }
      report.blob = file;
    }
    const study = lookup(app.state.studies, studyUid);
    if (!study) return;
    if (!Array.isArray(study.reports)) study.reports = [];
    study.reports.push(report);
    updateReportListUI(studyUid);
  }

  async function deleteReport(studyUid, reportId) {
    const report = findReport(studyUid, reportId);
    if (!report) return;
    let deleted = false;
    let failure = null;
    try {
      deleted = await global.NotesAPI.deleteReport(studyUid, report.id);
    } catch (error) {
      console.warn('Failed to delete report:', error);
      deleted = false;
      failure = error;
    }
    if (!deleted && global.NotesAPI.isEnabled()) {
      global.alert(utils.withFailureReason('Failed to delete report. Please try again.', failure));
      return;
    }
    const list = reportsOf(studyUid);
    const at = list.indexOf(report);
    if (at >= 0) list.splice(at, 1);
    updateReportListUI(studyUid);
  }

  // ---- Report viewer -------------------------------------------------------------------------

  let heldObjectUrl = null;

  function releaseObjectUrl() {
    if (heldObjectUrl && global.URL && isFunction(global.URL.revokeObjectURL)) global.URL.revokeObjectURL(heldObjectUrl);
    heldObjectUrl = null;
  }

  const byId = (id) => doc().getElementById(id);

  function emptyContent() {
    const pages = byId('reportPdfPages');
    const image = byId('reportImageView');
    if (pages) {
      app.reportPdfView.clear(pages);
      pages.hidden = true;
    }
    if (image) {
      image.removeAttribute('src');
      image.hidden = true;
    }
  }

  function viewReport(studyUid, reportId) {
    const report = findReport(studyUid, reportId);
    if (!report) return;
    releaseObjectUrl();
    let url = '';
    if (report.blob) {
      url = global.URL.createObjectURL(report.blob);
      heldObjectUrl = url;
    } else {
      url = global.NotesAPI.getReportFileUrl(report.id) || '';
    }
    if (!url) {
      global.alert('Report file not available.');
      return;
    }
    emptyContent();
    const title = byId('reportViewerTitle');
    if (title) title.textContent = report.name || 'Report';
    if (report.type === 'pdf') {
      const pages = byId('reportPdfPages');
      if (pages) {
        pages.hidden = false;
        showPdf(pages, report, url);
      }
    } else {
      const image = byId('reportImageView');
      if (image) {
        image.src = url;
        image.hidden = false;
      }
    }
    const viewer = byId('reportViewer');
    if (viewer) viewer.hidden = false;
  }

  // The document's bytes go to the PDF view, which draws its pages without running its scripts.
  async function showPdf(pages, report, url) {
    try {
      const bytes = report.blob ? await report.blob.arrayBuffer() : await fetchBytes(url);
      await app.reportPdfView.show(pages, new Uint8Array(bytes));
    } catch (error) {
      console.warn('Failed to show report:', error);
    }
  }

  async function fetchBytes(url) {
    const response = await global.fetch(url);
    if (!response.ok) throw new Error(`the report file could not be read (${response.status})`);
    return response.arrayBuffer();
  }

  function closeReportViewer() {
    releaseObjectUrl();
    emptyContent();
    const viewer = byId('reportViewer');
    if (viewer) viewer.hidden = true;
  }

  // ---- Report menu ---------------------------------------------------------------------------

  // "3/7/26 9:05 AM": month/day/two-digit year, 12-hour clock without a leading zero.
  function formatAddedTime(value) {
    const numeric = typeof value === 'string' && value.trim() !== '' && !Number.isNaN(Number(value)) ? Number(value) : value;
    const date = new Date(numeric);
    if (Number.isNaN(date.getTime())) return '';
    const hours = date.getHours();
    const hour12 = hours % 12 === 0 ? 12 : hours % 12;
    const minutes = String(date.getMinutes()).padStart(2, '0');
    const year = String(date.getFullYear() % 100).padStart(2, '0');
    return `${date.getMonth() + 1}/${date.getDate()}/${year} ${hour12}:${minutes} ${hours < 12 ? 'AM' : 'PM'}`;
  }

  function showReportContextMenu(e, studyUid, reportId) {
    const report = findReport(studyUid, reportId);
    const items = [];
    if (report) {
      const desktop = isDesktop();
      if (desktop) {
        items.push({
          label: utils.getRevealActionLabel(),
          action: () => {
            const path = global.NotesAPI.getReportFilePath(report.id);
            if (path) app.desktopBridge.revealInFinder(path);
          },
        });
      }
      const added = report.addedAt !== undefined && report.addedAt !== null ? report.addedAt : report.added_at;
      const text = added === undefined || added === null || added === '' ? '' : formatAddedTime(added);
      if (text) {
        if (desktop) items.push({ separator: true });
        items.push({ meta: `Added ${text}` });
      }
    }
    app.contextMenu.show(e, items);
  }

  // An upload or delete is tracked until the data layer has answered, so closing the window waits
  // for it.
  const tracked = (operation) => (...args) => {
    return app.notesUi.trackSave(operation(...args));
  };

  app.reportsUi = {
    getReportType,
    formatFileSize,
    countLabel,
    renderReports,
    updateReportListUI,
    attachReportEventHandlers,
    addReport: tracked(addReport),
    deleteReport: tracked(deleteReport),
    viewReport,
    closeReportViewer,
    showReportContextMenu,
  };
})(typeof window !== 'undefined' ? window : globalThis);
