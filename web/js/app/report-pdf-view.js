// PDF reports, drawn page by page into canvases by the PDF library's own renderer. An attached
// file is the user's, not ours: the web view's built-in PDF viewer runs the scripts a document
// carries (an open action that never ends froze the whole window), while the library's parser and
// renderer never run them. The document is parsed in the library's worker, which is ended when
// the view closes or the document takes too long, so nothing in it can hold the page's thread.
(function (global) {
  'use strict';

  const app = global.KorvaleApp;

  const LIBRARY_URL = 'js/vendor/pdf.min.mjs';
  const WORKER_URL = 'js/vendor/pdf.worker.min.mjs';
  // A report that has not opened by then is not shown; its worker is ended.
  const OPEN_TIME_LIMIT_MS = 30000;
  // Pages shown at most, and the largest canvas drawn for one page (width times height, device
  // pixels): a report page is read on screen, and a page that claims a vast size must not take
  // the page's memory.
  const MAX_PAGES = 200;
  const MAX_CANVAS_PIXELS = 4096 * 4096;

  let library = null;
  // Each show() is one generation; a later show() or a clear() makes the earlier one's work stop
  // at its next step.
  let generation = 0;
  let loading = null;

  function loadLibrary() {
    if (!library) {
      const base = global.document ? global.document.baseURI : global.location.href;
      library = import(new URL(LIBRARY_URL, base).href).then((pdfjs) => {
        pdfjs.GlobalWorkerOptions.workerSrc = new URL(WORKER_URL, base).href;
        return pdfjs;
      });
      library.catch(() => {
        library = null;
      });
    }
    return library;
  }

  function endLoading() {
    if (loading) {
      const task = loading;
      loading = null;
      task.destroy().catch(() => {});
    }
  }

  function clear(container) {
    generation += 1;
    endLoading();
    if (container) {
      container.replaceChildren();
      delete container.dataset.state;
    }
  }

  function withTimeLimit(promise, ms) {
    let timer = null;
    const limit = new Promise((_resolve, reject) => {
      timer = global.setTimeout(() => reject(new Error(`the report did not open within ${ms / 1000} s`)), ms);
    });
    return Promise.race([promise, limit]).finally(() => global.clearTimeout(timer));
  }

  function showMessage(container, text) {
    const message = global.document.createElement('p');
    message.className = 'report-pdf-message';
    message.textContent = text;
    container.replaceChildren(message);
  }

  async function renderPage(doc, number, container, width, current) {
    const page = await doc.getPage(number);
    if (current !== generation) return;
    const natural = page.getViewport({ scale: 1 });
    const ratio = global.devicePixelRatio || 1;
    let scale = (Math.max(200, width) * ratio) / natural.width;
    const area = natural.width * natural.height * scale * scale;
    if (area > MAX_CANVAS_PIXELS) scale *= Math.sqrt(MAX_CANVAS_PIXELS / area);
    const viewport = page.getViewport({ scale });
    const canvas = global.document.createElement('canvas');
    canvas.className = 'report-pdf-page';
    canvas.width = Math.max(1, Math.floor(viewport.width));
    canvas.height = Math.max(1, Math.floor(viewport.height));
    canvas.style.width = `${Math.floor(viewport.width / ratio)}px`;
    canvas.dataset.page = String(number);
    container.appendChild(canvas);
    await page.render({ canvasContext: canvas.getContext('2d'), viewport }).promise;
    page.cleanup();
  }

  // Shows the PDF `bytes` (a Uint8Array) in `container`. Resolves when every shown page is drawn,
  // or when the view was cleared or replaced meanwhile; a document that cannot be shown leaves a
  // message in the container and rejects. Main thread.
  async function show(container, bytes) {
    clear(container);
    const current = generation;
    container.dataset.state = 'loading';
    try {
      const pdfjs = await loadLibrary();
      if (current !== generation) return;
      const task = pdfjs.getDocument({
        data: bytes,
        // Fonts are drawn from their outlines, never compiled into page code.
        isEvalSupported: false,
        enableXfa: false,
      });
      loading = task;
      const doc = await withTimeLimit(task.promise, OPEN_TIME_LIMIT_MS);
      if (current !== generation) return;
      const width = container.clientWidth || 800;
      const count = Math.min(doc.numPages, MAX_PAGES);
      for (let number = 1; number <= count; number += 1) {
        await renderPage(doc, number, container, width, current);
        if (current !== generation) return;
      }
      container.dataset.state = 'shown';
    } catch (error) {
      if (current !== generation) return;
      endLoading();
      container.dataset.state = 'failed';
      showMessage(container, `This report could not be shown: ${app.utils.getErrorMessage(error)}`);
      throw error;
    }
  }

  app.reportPdfView = { show, clear };
})(typeof window !== 'undefined' ? window : globalThis);
