// Notes, comments and reports in the library view: loading stored notes into the records,
// optimistic comments, report attachments, the report viewer and menus, the shared context menu,
// the reveal call and the one-time legacy migration.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadLibraryPage, makeStudy, setStudies, settleAll } = require('./helpers/library_page.js');

const HOSTED = 'http://localhost:8080/index.html';

async function pageWith(options, studies) {
  const page = loadLibraryPage(options);
  setStudies(page.app, studies);
  await page.app.library.displayStudies();
  return page;
}

const shownComments = (page, uid, key = null) => Array.from(page.byData('.comment-list', uid, key).querySelectorAll('.comment-item'))
  .map((item) => item.querySelector('.comment-text').textContent);

test('stored notes replace the records\' notes; unknown studies and series are ignored', async () => {
  const store = {
    studies: {
      a: {
        description: 'study note',
        comments: [{ text: 'no id', time: 1 }, { id: 7, text: 'old', time: 2 }],
        reports: [{ id: 'r1', name: 'r.pdf', type: 'pdf', size: 10 }],
        series: { s1: { description: null, comments: [{ id: 'c', text: 'series', time: 3 }] }, ghost: { description: 'x' } },
      },
      ghost: { description: 'nobody' },
    },
  };
  const page = await pageWith({ notes: { loadNotes: () => store } }, [
    makeStudy('a', { description: 'before' }, [{ key: 's1', noteDescription: 'series before' }]),
    makeStudy('b', { description: 'kept', comments: [{ id: 'k', text: 'kept', time: 1 }] }),
  ]);
  assert.deepEqual(page.notes.callsOf('loadNotes'), [[['a', 'b']]]);
  const a = page.app.state.studies.get('a');
  assert.equal(a.description, 'study note');
  assert.match(a.comments[0].id, /^local-[0-9a-f-]{36}$/);
  assert.equal(a.comments[1].id, 7);
  assert.equal(a.reports.length, 1);
  assert.equal(a.series.get('s1').description, '');
  assert.equal(a.series.get('s1').comments[0].text, 'series');
  assert.equal(a.series.has('ghost'), false);
  assert.equal(page.app.state.studies.has('ghost'), false);
  assert.equal(page.app.state.studies.get('b').description, 'kept');
  assert.equal(page.byData('.description-input', 'a').value, 'study note');
  assert.equal(page.byData('.comment-toggle', 'a').textContent, '2 comments');
  assert.equal(page.byData('.comment-toggle', 'b').textContent, '1 comment');

  const empty = loadLibraryPage();
  await empty.app.notesUi.loadNotesForStudies();
  assert.deepEqual(empty.notes.callsOf('loadNotes'), []);
});

test('comment lists leave out deleted entries and show the time and escaped text', () => {
  const page = loadLibraryPage();
  const time = new Date(2026, 2, 7, 9, 5).getTime();
  const html = page.app.commentsUi.renderComments([
    { id: 'x', record_uuid: 'u-1', text: '<script>bad()</script>', time },
    { id: 'y', text: 'gone', time, deletedAt: time },
  ], 'st"1', 'se<1');
  const holder = page.document.createElement('div');
  holder.innerHTML = html;
  assert.equal(holder.querySelectorAll('script').length, 0);
  assert.equal(holder.querySelectorAll('.comment-item').length, 1);
  assert.equal(holder.querySelector('.comment-text').textContent, '<script>bad()</script>');
  assert.equal(holder.querySelector('.comment-time').textContent, 'Mar 7, 2026, 9:05 AM');
  const edit = holder.querySelector('.comment-edit-btn');
  assert.deepEqual([edit.dataset.studyUid, edit.dataset.seriesUid, edit.dataset.commentId], ['st"1', 'se<1', 'u-1']);
  assert.equal(page.app.commentsUi.renderComments([{ id: 'y', text: 'gone', time, deletedAt: 1 }], 's'), '');
  assert.equal(page.app.commentsUi.renderComments([], 's'), '');
});

test('a comment shows at once, is stored trimmed under the data layer\'s id, and Edit and Delete address that id', async () => {
  let release;
  const page = await pageWith({
    prompt: () => '  changed  ',
    notes: {
      addComment: (uid, payload) => new Promise((resolve) => { release = () => resolve({ id: 41, record_uuid: 'rec-1', text: payload.text, time: 5 }); }),
    },
  }, [makeStudy('s')]);
  const input = page.byData('.comment-input', 's');
  input.value = '   ';
  page.click(page.byData('.comment-add-btn', 's'));
  assert.deepEqual(page.notes.callsOf('addComment'), []);
  input.value = ' hello ';
  input.dispatchEvent(new page.window.KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
  const comment = page.app.state.studies.get('s').comments[0];
  assert.deepEqual(shownComments(page, 's'), ['hello']);
  assert.match(comment.id, /^local-/);
  assert.equal(input.value, '');
  assert.equal(page.byData('.comment-toggle', 's').textContent, '1 comment');
  const [[uid, payload]] = page.notes.callsOf('addComment');
  assert.equal(uid, 's');
  assert.deepEqual(Object.keys(payload).sort(), ['seriesUid', 'text', 'time']);
  assert.equal(payload.text, 'hello');
  assert.equal(payload.seriesUid, null);
  release();
  await settleAll();
  assert.equal(comment.id, 'rec-1');
  assert.equal(comment.record_uuid, 'rec-1');
  assert.equal(comment.time, 5);
  page.click(page.byData('.comment-list', 's').querySelector('.comment-edit-btn'));
  await settleAll();
  assert.equal(page.prompts[0].message, 'Edit comment:');
  assert.equal(page.prompts[0].value, 'hello');
  const [[, editedId, change]] = page.notes.callsOf('updateComment');
  assert.equal(editedId, 'rec-1');
  assert.equal(change.text, 'changed');
  assert.deepEqual(shownComments(page, 's'), ['changed']);
  page.click(page.byData('.comment-toggle', 's'));
  page.click(page.byData('.comment-list', 's').querySelector('.comment-delete-btn'));
  await settleAll();
  assert.deepEqual(page.notes.callsOf('deleteComment'), [['s', 'rec-1']]);
  assert.deepEqual(shownComments(page, 's'), []);
  assert.equal(page.byData('.comment-toggle', 's').textContent, 'Hide comments', 'the open panel keeps its label');
  page.click(page.byData('.comment-toggle', 's'));
  assert.equal(page.byData('.comment-toggle', 's').textContent, 'Add comment');
  assert.deepEqual(page.alerts, []);
});

test('a failed add takes the comment out again and alerts; series comments go to the series list', async () => {
  // An empty answer has no reason to tell; a rejection's reason (a full disk) is part of the alert.
  const answers = [[() => null, 'Failed to save comment. Please try again.'],
    [() => Promise.reject(new Error('database or disk is full')),
      'Failed to save comment. Please try again.\n\nReason: database or disk is full']];
  for (const [answer, alerted] of answers) {
    const page = await pageWith({ notes: { addComment: answer } }, [makeStudy('s', {}, [{ key: 'k' }])]);
    page.click(page.byData('.comment-toggle', 's', 'k'));
    const input = page.byData('.comment-input', 's', 'k');
    input.value = 'note';
    page.click(page.byData('.comment-add-btn', 's', 'k'));
    assert.deepEqual(shownComments(page, 's', 'k'), ['note']);
    assert.deepEqual(shownComments(page, 's'), []);
    assert.equal(page.notes.callsOf('addComment')[0][1].seriesUid, 'k');
    await settleAll();
    assert.deepEqual(shownComments(page, 's', 'k'), []);
    assert.deepEqual(page.app.state.studies.get('s').series.get('k').comments, []);
    assert.equal(input.value, '');
    assert.deepEqual(page.alerts, [alerted]);
  }
});

test('editing: a cancelled or blank answer changes nothing; a failed update restores text and time', async () => {
  const stored = { id: 12, text: 'first', time: 100 };
  for (const answer of [null, '', '   ']) {
    const page = await pageWith({ prompt: () => answer }, [makeStudy('s', { comments: [{ ...stored }] })]);
    await page.app.commentsUi.editComment('s', null, '12');
    assert.deepEqual(page.app.state.studies.get('s').comments[0], stored);
    assert.deepEqual(page.notes.callsOf('updateComment'), []);
  }
  const page = await pageWith({ prompt: () => 'second', notes: { updateComment: () => null } }, [makeStudy('s', { comments: [{ ...stored }] })]);
  // Old numeric ids match whether they arrive as numbers or as text.
  await page.app.commentsUi.editComment('s', null, '12.0');
  assert.deepEqual(page.notes.callsOf('updateComment').map((args) => args[1]), [12]);
  assert.deepEqual(page.app.state.studies.get('s').comments[0], stored);
  assert.deepEqual(shownComments(page, 's'), ['first']);
  assert.deepEqual(page.alerts, ['Failed to update comment. Please try again.']);
});

test('deleting: a local comment goes without a call or message; a failed delete keeps the comment', async () => {
  const page = await pageWith({ notes: { deleteComment: () => false } }, [makeStudy('s', {
    comments: [{ id: 'local-1', text: 'unsaved', time: 1 }, { id: 'x', record_uuid: 'u', text: 'saved', time: 2 }],
  })]);
  await page.app.commentsUi.deleteComment('s', null, 'local-1');
  assert.deepEqual(page.notes.callsOf('deleteComment'), []);
  assert.deepEqual(page.alerts, []);
  assert.deepEqual(shownComments(page, 's'), ['saved']);
  await page.app.commentsUi.deleteComment('s', null, 'u');
  assert.deepEqual(page.notes.callsOf('deleteComment'), [['s', 'u']]);
  assert.deepEqual(page.alerts, ['Failed to delete comment. Please try again.']);
  assert.deepEqual(shownComments(page, 's'), ['saved']);
  await page.app.commentsUi.deleteComment('s', null, 'missing');
  assert.equal(page.notes.callsOf('deleteComment').length, 1);
});

test('report types come from the MIME type, then the extension; sizes read in B, KB and MB', () => {
  const { app } = loadLibraryPage();
  const types = [
    [{ name: 'scan.JPEG', type: '' }, 'jpg'],
    [{ name: 'notes.txt', type: 'application/pdf' }, 'pdf'],
    [{ name: 'report', type: 'application/x-unknown' }, null],
    [{ name: 'x.png', type: 'text/plain' }, 'png'],
    [{ name: 'y', type: 'image/png' }, 'png'],
    [{ name: 'z.jpg', type: '' }, 'jpg'],
    [{ name: 'w.tiff', type: 'image/tiff' }, null],
  ];
  for (const [file, expected] of types) assert.equal(app.reportsUi.getReportType(file), expected, file.name);
  for (const [size, text] of [[1023, '1023 B'], [1536, '1.5 KB'], [3 * 1048576, '3.0 MB'], [0, '0 B']]) {
    assert.equal(app.reportsUi.formatFileSize(size), text);
  }
});

test('attaching reports: refused types alert; stored records are listed; failures depend on the mode', async () => {
  const pdf = () => new File(['%PDF-1.4'], 'scan <1>.pdf', { type: 'application/pdf' });
  const desktop = await pageWith({}, [makeStudy('s')]);
  await desktop.app.reportsUi.addReport('s', new File(['x'], 'notes.txt', { type: 'text/plain' }));
  assert.deepEqual(desktop.alerts, ['Unsupported file type. Please use PDF, PNG, or JPG.']);
  assert.deepEqual(desktop.notes.callsOf('uploadReport'), []);
  await desktop.app.reportsUi.addReport('s', pdf());
  const [[uid, file, report]] = desktop.notes.callsOf('uploadReport');
  assert.equal(uid, 's');
  assert.equal(file.name, 'scan <1>.pdf');
  assert.match(report.id, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
  assert.deepEqual([report.name, report.type, report.size, report.blob], ['scan <1>.pdf', 'pdf', 8, null]);
  const listed = desktop.app.state.studies.get('s').reports[0];
  assert.equal(listed.filePath, `/data/reports/${report.id}`);
  assert.equal(desktop.byData('.report-list', 's').querySelector('.report-name').textContent, 'scan <1>.pdf');
  assert.equal(desktop.byData('.report-list', 's').querySelector('.report-size').textContent, '8 B');
  assert.equal(desktop.byData('.report-toggle', 's').textContent, '1 report');

  // A failed upload in a mode without a server or database keeps the chosen file in memory and
  // still lists it.
  const kept = await pageWith({ url: 'https://notes.pages.quillora.invalid/index.html', notes: { uploadReport: () => null } }, [makeStudy('s')]);
  assert.equal(globalThis.CONFIG.deploymentMode, 'demo');
  const chosen = pdf();
  await kept.app.reportsUi.addReport('s', chosen);
  assert.equal(kept.app.state.studies.get('s').reports[0].blob, chosen);
  assert.deepEqual(kept.alerts, []);
  // Where a store should have kept it (the server, the desktop program's database), the failure is
  // told and nothing is listed that the next start would not show.
  const noSpace = 'failed to write file /data/reports/s/r.pdf.tmp-1: No space left on device (os error 28)';
  for (const [url, failing, alerted] of [
    [HOSTED, () => Promise.reject(new Error('500')), 'Failed to upload report. Please try again.\n\nReason: 500'],
    [undefined, () => null, 'Failed to upload report. Please try again.'],
    [undefined, () => Promise.reject(new Error(noSpace)), `Failed to upload report. Please try again.\n\nReason: ${noSpace}`]]) {
    const page = await pageWith({ url, notes: { uploadReport: failing } }, [makeStudy('s')]);
    await page.app.reportsUi.addReport('s', pdf());
    assert.deepEqual(page.alerts, [alerted], url || 'desktop');
    assert.deepEqual(page.app.state.studies.get('s').reports, []);
    assert.equal(page.byData('.report-list', 's').textContent, 'No reports attached');
  }
});

test('"Upload Report" hands the chosen file over and resets the chooser', async () => {
  const page = await pageWith({}, [makeStudy('s')]);
  const chooser = page.byData('.report-file-input', 's');
  assert.equal(chooser.getAttribute('accept'), '.pdf,.png,.jpg,.jpeg');
  let opened = 0;
  chooser.click = () => { opened += 1; };
  page.click(page.byData('.report-upload-btn', 's'));
  assert.equal(opened, 1);
  const file = new File(['png'], 'shot.png', { type: 'image/png' });
  Object.defineProperty(chooser, 'files', { configurable: true, value: [file] });
  let cleared = false;
  Object.defineProperty(chooser, 'value', { configurable: true, get: () => '', set: (v) => { cleared = v === ''; } });
  chooser.dispatchEvent(new page.window.Event('change'));
  await settleAll();
  assert.equal(page.notes.callsOf('uploadReport')[0][1], file);
  assert.equal(cleared, true);
});

test('deleting a report asks first; a failed delete alerts and keeps it', async () => {
  const reports = () => [{ id: 'r1', name: 'a.pdf', type: 'pdf', size: 1 }, { id: 'r2', name: 'b.png', type: 'png', size: 2 }];
  const cancel = await pageWith({ confirm: false }, [makeStudy('s', { reports: reports() })]);
  page_click_delete(cancel, 'r1');
  await settleAll();
  assert.deepEqual(cancel.confirms, ['Delete this report?']);
  assert.deepEqual(cancel.notes.callsOf('deleteReport'), []);
  const ok = await pageWith({ confirm: true }, [makeStudy('s', { reports: reports() })]);
  page_click_delete(ok, 'r1');
  await settleAll();
  assert.deepEqual(ok.notes.callsOf('deleteReport'), [['s', 'r1']]);
  assert.deepEqual(ok.app.state.studies.get('s').reports.map((r) => r.id), ['r2']);
  assert.equal(ok.byData('.report-toggle', 's').textContent, '1 report');
  const failing = await pageWith({ confirm: true, notes: { deleteReport: () => false } }, [makeStudy('s', { reports: reports() })]);
  page_click_delete(failing, 'r2');
  await settleAll();
  assert.deepEqual(failing.alerts, ['Failed to delete report. Please try again.']);
  assert.equal(failing.app.state.studies.get('s').reports.length, 2);
});

function page_click_delete(page, reportId) {
  const button = Array.from(page.byData('.report-list', 's').querySelectorAll('.report-delete-btn')).find((b) => b.dataset.reportId === reportId);
  page.click(button);
}

test('the report viewer shows one report, revokes its object URL on the next one and empties on close', async () => {
  const blob = new Blob(['img'], { type: 'image/png' });
  const page = await pageWith({ notes: { getReportFileUrl: (id) => (id === 'none' ? '' : `asset://localhost/reports/${id}.pdf`) } }, [makeStudy('s', {
    reports: [
      { id: 'mem', name: 'memory.png', type: 'png', size: 3, blob },
      { id: 'disk', name: 'disk.pdf', type: 'pdf', size: 3 },
      { id: 'none', name: 'lost.pdf', type: 'pdf', size: 3 },
    ],
  })]);
  // A PDF's bytes go to the PDF view, never to a frame of the web view's own viewer.
  const fetched = [];
  const realFetch = globalThis.fetch;
  globalThis.fetch = async (url) => {
    fetched.push(url);
    return { ok: true, status: 200, arrayBuffer: async () => new TextEncoder().encode('%PDF-1.7').buffer };
  };
  const shown = [];
  const cleared = [];
  page.app.reportPdfView = {
    show: async (container, bytes) => shown.push([container.id, new TextDecoder().decode(bytes)]),
    clear: (container) => cleared.push(container.id),
  };
  try {
    const viewer = page.document.getElementById('reportViewer');
    const pages = page.document.getElementById('reportPdfPages');
    const image = page.document.getElementById('reportImageView');
    assert.equal(page.document.querySelector('#reportViewer iframe'), null, 'no frame a document could run in');
    page.app.reportsUi.viewReport('s', 'mem');
    assert.equal(viewer.hidden, false);
    assert.equal(page.document.getElementById('reportViewerTitle').textContent, 'memory.png');
    assert.equal(image.getAttribute('src'), 'blob:test/1');
    assert.equal(image.hidden, false);
    assert.equal(pages.hidden, true);
    page.app.reportsUi.viewReport('s', 'disk');
    await settleAll();
    assert.deepEqual(page.objectUrls.revoked, ['blob:test/1']);
    assert.deepEqual(fetched, ['asset://localhost/reports/disk.pdf']);
    assert.deepEqual(shown, [['reportPdfPages', '%PDF-1.7']]);
    assert.equal(pages.hidden, false);
    assert.equal(image.hidden, true);
    cleared.length = 0;
    page.app.reportsUi.closeReportViewer();
    assert.equal(viewer.hidden, true);
    assert.deepEqual(cleared, ['reportPdfPages'], 'closing ends the PDF view');
    assert.equal(pages.hidden, true);
    assert.equal(image.getAttribute('src'), null);
    page.app.reportsUi.viewReport('s', 'none');
    assert.deepEqual(page.alerts, ['Report file not available.']);
    assert.equal(viewer.hidden, true);
  } finally {
    globalThis.fetch = realFetch;
  }
});

test('report menus: reveal and the added time in the desktop program; nothing without items', async () => {
  const invoked = [];
  const runtime = { core: { invoke: async (command, args) => { invoked.push([command, args]); } } };
  const added = new Date(2026, 2, 7, 9, 5).getTime();
  const reports = [{ id: 'r1', name: 'a.pdf', type: 'pdf', size: 1, addedAt: added }, { id: 'r2', name: 'b.pdf', type: 'pdf', size: 1 }];
  const page = await pageWith({ runtime }, [makeStudy('s', { reports: reports.map((r) => ({ ...r })) })]);
  const items = () => page.$$('.report-context-menu > *').map((e) => [e.className, e.textContent]);
  const itemOf = (id) => Array.from(page.byData('.report-list', 's').querySelectorAll('.report-item')).find((i) => i.dataset.reportId === id);
  let event = page.rightClick(itemOf('r1'));
  assert.equal(event.defaultPrevented, true);
  assert.deepEqual(items(), [['report-context-item', 'Show in Files'], ['report-context-sep', ''], ['report-context-meta', 'Added 3/7/26 9:05 AM']]);
  page.click(page.$('.report-context-meta'));
  assert.deepEqual(items(), [], 'a click anywhere dismisses the menu');
  page.rightClick(itemOf('r2'));
  assert.deepEqual(items(), [['report-context-item', 'Show in Files']]);
  page.click(page.$('.report-context-item'));
  await settleAll();
  assert.deepEqual(invoked, [['reveal_in_finder', { path: '/data/reports/r2' }]]);

  // Several reports: the toggle's right-click opens the panel; one report: its menu.
  page.rightClick(page.byData('.report-toggle', 's'));
  assert.equal(page.byData('.study-detail-row', 's').hidden, false);
  assert.deepEqual(items(), []);

  const hosted = await pageWith({ url: HOSTED }, [makeStudy('s', { reports: [{ ...reports[1] }] })]);
  event = hosted.rightClick(hosted.byData('.report-toggle', 's'));
  assert.equal(event.defaultPrevented, true);
  assert.deepEqual(hosted.$$('.report-context-menu'), []);
  const timed = await pageWith({ url: HOSTED }, [makeStudy('s', { reports: [{ ...reports[0] }] })]);
  timed.rightClick(timed.byData('.report-toggle', 's'));
  assert.deepEqual(timed.$$('.report-context-menu > *').map((e) => e.textContent), ['Added 3/7/26 9:05 AM']);
});

test('the context menu stays 8 pixels inside the window and only one is open', () => {
  const page = loadLibraryPage();
  const original = page.window.HTMLElement.prototype.getBoundingClientRect;
  page.window.HTMLElement.prototype.getBoundingClientRect = function box() {
    return this.classList.contains('report-context-menu') ? { width: 200, height: 100, left: 0, top: 0 } : original.call(this);
  };
  const at = (x, y) => ({ clientX: x, clientY: y, preventDefault() {}, stopPropagation() {} });
  page.app.contextMenu.show(at(1000, 760), [{ label: 'One', action() {} }]);
  const menu = page.$('.report-context-menu');
  assert.deepEqual([menu.style.left, menu.style.top, menu.style.visibility], ['816px', '660px', 'visible']);
  page.app.contextMenu.show(at(20, 30), [{ meta: 'info' }]);
  assert.equal(page.$$('.report-context-menu').length, 1);
  assert.deepEqual([page.$('.report-context-menu').style.left, page.$('.report-context-menu').style.top], ['20px', '30px']);
  page.rightClick(page.document.body);
  assert.equal(page.$$('.report-context-menu').length, 0);
});

test('revealInFinder: false for no path, no bridge or a refused request', async () => {
  const refused = loadLibraryPage({ runtime: { core: { invoke: async () => { throw { message: 'outside the allowed folders' }; } } } });
  assert.equal(await refused.app.desktopBridge.revealInFinder(''), false);
  assert.equal(await refused.app.desktopBridge.revealInFinder('/etc/passwd'), false);
  assert.ok(refused.logs.error.some((line) => line.startsWith('Failed to reveal in Finder:')));
  const windows = loadLibraryPage({ userAgent: 'Mozilla/5.0 (Windows NT 10.0)', runtime: { core: { invoke: async () => { throw new Error('no'); } } } });
  await windows.app.desktopBridge.revealInFinder('C:/x');
  assert.ok(windows.logs.error.some((line) => line.startsWith('Failed to reveal in File Explorer:')));
  const accepted = loadLibraryPage({ runtime: { core: { invoke: async () => null } } });
  assert.equal(await accepted.app.desktopBridge.revealInFinder('/data/x'), true);
});

test('the legacy migration never runs in the desktop program and sets its flag only on success elsewhere', async () => {
  const payload = JSON.stringify({ version: 1, studies: { s: { comments: [{ text: 'old' }] } } });
  const desktop = loadLibraryPage();
  desktop.window.localStorage.setItem('korvale-comments', payload);
  globalThis.localStorage = desktop.window.localStorage;
  await desktop.app.notesUi.migrateIfNeeded();
  assert.deepEqual(desktop.notes.callsOf('migrate'), []);
  assert.equal(localStorage.getItem('korvale-migrated'), null);

  const cases = [
    { stored: null, migrate: () => true, flag: '1', calls: 0 },
    { stored: '{not json', migrate: () => true, flag: null, calls: 0, log: 'Failed to parse legacy notes for migration:' },
    { stored: payload, migrate: () => null, flag: null, calls: 1 },
    { stored: payload, migrate: () => true, flag: '1', calls: 1 },
    { stored: JSON.stringify({ version: 2, studies: { s: { reports: [{ id: 'r' }] } } }), migrate: () => true, flag: '1', calls: 1 },
  ];
  for (const c of cases) {
    const page = loadLibraryPage({ url: HOSTED, notes: { migrate: c.migrate } });
    page.window.localStorage.clear();
    if (c.stored !== null) page.window.localStorage.setItem('korvale-comments', c.stored);
    await page.app.notesUi.migrateIfNeeded();
    assert.equal(page.window.localStorage.getItem('korvale-migrated'), c.flag, JSON.stringify(c));
    assert.equal(page.notes.callsOf('migrate').length, c.calls);
    if (c.log) assert.ok(page.logs.warn.some((line) => line.startsWith(c.log)));
    await page.app.notesUi.migrateIfNeeded();
    if (c.flag) assert.equal(page.notes.callsOf('migrate').length, c.calls, 'a set flag stops later runs');
  }
});

// An object database of the older build with the store "reports", or none when `records` is null.
function fakeIndexedDb(records) {
  const opened = { closed: 0 };
  const request = () => ({});
  return {
    opened,
    factory: {
      open(name, version) {
        const req = request();
        setImmediate(() => {
          if (records === null) {
            req.transaction = { abort() {} };
            req.result = { objectStoreNames: { contains: () => false }, close() { opened.closed += 1; } };
            req.onupgradeneeded();
            req.onsuccess();
            return;
          }
          assert.deepEqual([name, version], ['korvale-reports', 1]);
          req.result = {
            objectStoreNames: { contains: (store) => store === 'reports' },
            close() { opened.closed += 1; },
            transaction: () => ({
              objectStore: () => ({
                get(id) {
                  const get = {};
                  setImmediate(() => { get.result = records[id]; get.onsuccess(); });
                  return get;
                },
              }),
            }),
          };
          req.onsuccess();
        });
        return req;
      },
    },
  };
}

test('version-2 payloads move their stored report files; the flag waits until every upload succeeded', async () => {
  const payload = JSON.stringify({
    version: 2,
    studies: { s: { comments: [{ text: 'c' }], reports: [{ id: 'r1', name: 'one.pdf' }, { id: 'r2' }, { id: 'gone' }, { name: 'no id' }] } },
  });
  const records = { r1: { blob: new Blob(['a'], { type: 'application/pdf' }) }, r2: { blob: new Blob(['b'], { type: 'image/png' }) } };
  let failR2 = true;
  const page = loadLibraryPage({
    url: HOSTED,
    notes: { uploadReport: (uid, file, report) => (report.id === 'r2' && failR2 ? null : { ...report }) },
  });
  const db = fakeIndexedDb(records);
  globalThis.indexedDB = db.factory;
  page.window.localStorage.setItem('korvale-comments', payload);
  try {
    await page.app.notesUi.migrateIfNeeded();
    const uploads = page.notes.callsOf('uploadReport');
    assert.deepEqual(uploads.map(([uid, file, report]) => [uid, file.name, file.type, report.id]),
      [['s', 'one.pdf', 'application/pdf', 'r1'], ['s', 'report', 'image/png', 'r2']]);
    assert.equal(page.window.localStorage.getItem('korvale-migrated'), null);
    assert.ok(page.logs.warn.some((line) => line.includes('Failed to migrate legacy report r2')));
    assert.equal(db.opened.closed, 1);
    failR2 = false;
    await page.app.notesUi.migrateIfNeeded();
    assert.equal(page.window.localStorage.getItem('korvale-migrated'), '1');
    // A database that did not exist yet is not created and counts as holding nothing.
    const fresh = loadLibraryPage({ url: HOSTED });
    globalThis.indexedDB = fakeIndexedDb(null).factory;
    fresh.window.localStorage.setItem('korvale-comments', payload);
    await fresh.app.notesUi.migrateIfNeeded();
    assert.deepEqual(fresh.notes.callsOf('uploadReport'), []);
    assert.equal(fresh.window.localStorage.getItem('korvale-migrated'), '1');
  } finally {
    delete globalThis.indexedDB;
  }
});

test('with the real data layer of a page without a server, notes survive a re-render and a new page load', async () => {
  const url = 'https://demo.pages.quillora.invalid/index.html';
  const studies = () => [makeStudy('1.2.840.1', { patientName: 'A' }, [{ key: '1.2.840.1.5' }])];
  const first = await pageWith({ url, dataLayer: true, prompt: () => 'edited' }, studies());
  assert.equal(globalThis.CONFIG.deploymentMode, 'demo');
  first.window.localStorage.clear();
  const addStudyComment = async (page, text) => {
    page.byData('.comment-input', '1.2.840.1').value = text;
    page.click(page.byData('.comment-add-btn', '1.2.840.1'));
    await settleAll();
  };
  await addStudyComment(first, 'first');
  await addStudyComment(first, 'second');
  const seriesInput = first.byData('.comment-input', '1.2.840.1', '1.2.840.1.5');
  seriesInput.value = 'on the series';
  seriesInput.dispatchEvent(new first.window.KeyboardEvent('keydown', { key: 'Enter' }));
  await settleAll();
  const stored = first.app.state.studies.get('1.2.840.1').comments;
  assert.ok(stored.every((c) => !String(c.id).startsWith('local-')), 'stored comments carry the data layer\'s ids');
  await first.app.commentsUi.editComment('1.2.840.1', null, stored[0].id);
  await first.app.commentsUi.deleteComment('1.2.840.1', null, stored[1].id);
  await first.app.library.displayStudies();
  assert.deepEqual(shownComments(first, '1.2.840.1'), ['edited']);
  assert.deepEqual(first.alerts, []);

  // A new page over the same web storage reads the same notes back.
  const saved = first.window.localStorage.getItem('korvale-notes-v3');
  const second = loadLibraryPage({ url, dataLayer: true });
  second.window.localStorage.setItem('korvale-notes-v3', saved);
  setStudies(second.app, studies());
  await second.app.library.displayStudies();
  assert.deepEqual(shownComments(second, '1.2.840.1'), ['edited']);
  assert.deepEqual(shownComments(second, '1.2.840.1', '1.2.840.1.5'), ['on the series']);
  assert.equal(second.byData('.comment-toggle', '1.2.840.1').textContent, '1 comment');
});

test('an edit or delete made while the first save was outstanding is sent once the comment is stored', async () => {
  const releases = [];
  const slowAdd = (uid, payload) => new Promise((resolve) => releases.push(() => resolve({ record_uuid: `rec-${payload.text}`, text: payload.text, time: 9 })));
  const page = await pageWith({ prompt: () => 'edited early', notes: { addComment: slowAdd } }, [makeStudy('s')]);
  const ui = page.app.commentsUi;
  const adding = [ui.addComment('s', null, 'one'), ui.addComment('s', null, 'two')];
  const [one, two] = page.app.state.studies.get('s').comments;
  await ui.editComment('s', null, one.id);
  await ui.deleteComment('s', null, two.id);
  assert.deepEqual(page.notes.callsOf('updateComment'), [], 'nothing is sent for a local id');
  assert.deepEqual(page.notes.callsOf('deleteComment'), []);
  releases.forEach((release) => release());
  await Promise.all(adding);
  await settleAll();
  assert.deepEqual(page.notes.callsOf('updateComment').map(([uid, id, change]) => [uid, id, change.text]), [['s', 'rec-one', 'edited early']]);
  assert.deepEqual(page.notes.callsOf('deleteComment'), [['s', 'rec-two']]);
  assert.deepEqual(shownComments(page, 's'), ['edited early']);
  assert.equal(one.id, 'rec-one');
  assert.deepEqual(page.alerts, []);
});

test('a failed edit leaves a newer edit made meanwhile in place', async () => {
  const answers = ['older', 'newer'];
  let failOlder;
  const page = await pageWith({
    prompt: () => answers.shift(),
    notes: {
      updateComment: (uid, id, payload) => (payload.text === 'older'
        ? new Promise((resolve) => { failOlder = () => resolve(null); })
        : { id, ...payload }),
    },
  }, [makeStudy('s', { comments: [{ id: 'u', record_uuid: 'u', text: 'first', time: 100 }] })]);
  const older = page.app.commentsUi.editComment('s', null, 'u');
  await page.app.commentsUi.editComment('s', null, 'u');
  failOlder();
  await older;
  assert.deepEqual(shownComments(page, 's'), ['newer']);
  assert.equal(page.app.state.studies.get('s').comments[0].text, 'newer');
  assert.deepEqual(page.alerts, ['Failed to update comment. Please try again.']);
});

test('a re-render while a new comment is being saved keeps it shown, once', async () => {
  // The store writes the row when `write` runs and the call answers when `answer` runs; the
  // reload may read the store before or after the write.
  let write;
  let answer;
  let storedRows = [];
  const page = await pageWith({
    notes: {
      loadNotes: () => ({ studies: { s: { comments: storedRows.map((row) => ({ ...row })) } } }),
      addComment: (uid, payload) => new Promise((resolve) => {
        const n = storedRows.length + 1;
        const row = { id: `rec-${n}`, record_uuid: `rec-${n}`, text: payload.text, time: payload.time };
        write = () => { storedRows = storedRows.concat([row]); };
        answer = () => resolve(row);
      }),
    },
  }, [makeStudy('s')]);
  page.byData('.comment-input', 's').value = 'on its way';
  page.click(page.byData('.comment-add-btn', 's'));
  await page.app.library.displayStudies();
  assert.deepEqual(shownComments(page, 's'), ['on its way'], 'read before the write');
  assert.equal(page.byData('.comment-toggle', 's').textContent, '1 comment');
  write();
  answer();
  await settleAll();
  assert.deepEqual(shownComments(page, 's'), ['on its way']);
  assert.equal(page.app.state.studies.get('s').comments[0].id, 'rec-1');
  await page.app.library.displayStudies();
  assert.deepEqual(shownComments(page, 's'), ['on its way']);

  page.byData('.comment-input', 's').value = 'second';
  page.click(page.byData('.comment-add-btn', 's'));
  write();
  await page.app.library.displayStudies();
  assert.deepEqual(shownComments(page, 's'), ['on its way', 'second'], 'read after the write, before the answer');
  answer();
  await settleAll();
  assert.deepEqual(shownComments(page, 's'), ['on its way', 'second']);
  assert.deepEqual(page.alerts, []);
});
