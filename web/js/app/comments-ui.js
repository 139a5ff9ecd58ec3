// Comment lists of studies and series: rendering, and optimistic add, edit and delete on top of the
// data layer. A comment shows at once under a local id and takes its stored id when the save
// succeeds; a comment whose save fails is taken out again.
(function (global) {
  'use strict';
  const app = (global.KorvaleApp = global.KorvaleApp || {});
  const utils = app.utils;
  utils.needs('commentsUi', '_NotesInternals', ['normalizeCommentId']);
  utils.needs('commentsUi', 'NotesAPI', ['isEnabled', 'addComment', 'updateComment', 'deleteComment']);
  utils.needs('commentsUi', 'notesUi', ['trackSave']);

  const isMapLike = (value) => Boolean(value) && typeof value.get === 'function' && typeof value.keys === 'function';

  function lookup(container, key) {
    if (!container || typeof container !== 'object' || key === null || key === undefined) return null;
    if (isMapLike(container)) return container.get(key) || null;
    return Object.prototype.hasOwnProperty.call(container, key) ? container[key] : null;
  }

  // Old stored comments have numeric ids, which reach the page as numbers or as text.
  function normalizeCommentId(value) {
    if (value === null || value === undefined || value === '') return null;
    return global._NotesInternals.normalizeCommentId(value);
  }

  const canonicalId = (comment) => (comment.record_uuid !== null && comment.record_uuid !== undefined && comment.record_uuid !== ''
    ? comment.record_uuid : comment.id);

  const isLocalId = (id) => typeof id === 'string' && id.startsWith('local-');
  const isShown = (comment) => Boolean(comment) && typeof comment === 'object' && !comment.deletedAt;

  function countLabel(comments) {
    const n = Array.isArray(comments) ? comments.filter(isShown).length : 0;
    if (n === 0) return 'Add comment';
    return n === 1 ? '1 comment' : `${n} comments`;
  }

  function owner(studyUid, seriesUid) {
    const study = lookup(app.state.studies, studyUid);
    if (!study) return null;
    if (seriesUid === null || seriesUid === undefined || seriesUid === '') return study;
    return lookup(study.series, seriesUid);
  }

  function findComment(list, commentId) {
    const wanted = normalizeCommentId(commentId);
    if (wanted === null || !Array.isArray(list)) return null;
    return list.find((c) => c && typeof c === 'object'
      && (normalizeCommentId(c.record_uuid) === wanted || normalizeCommentId(c.id) === wanted)) || null;
  }

  function renderComments(comments, studyUid, seriesUid = null) {
    if (!Array.isArray(comments)) return '';
    const shown = comments.filter(isShown);
    if (shown.length === 0) return '';
    const esc = utils.escapeHtml;
    const seriesAttr = seriesUid === null || seriesUid === undefined ? '' : ` data-series-uid="${esc(seriesUid)}"`;
    return shown.map((comment) => {
      const attrs = `data-study-uid="${esc(studyUid)}"${seriesAttr} data-comment-id="${esc(canonicalId(comment))}"`;
      return `<div class="comment-item">`
        + `<div class="comment-header"><span class="comment-time">${esc(app.notesUi.formatTimestamp(comment.time))}</span>`
        + `<span class="comment-actions"><button type="button" class="comment-edit-btn" ${attrs}>Edit</button>`
        + `<button type="button" class="comment-delete-btn" ${attrs}>Delete</button></span></div>`
        + `<div class="comment-text">${esc(comment.text)}</div></div>`;
    }).join('');
  }

  // Elements are matched by comparing their data values, so no UID is ever spliced into a selector.
  function findElements(selector, studyUid, seriesUid) {
    const wantSeries = seriesUid === null || seriesUid === undefined ? null : String(seriesUid);
    return Array.from(global.document.querySelectorAll(selector)).filter((el) => el.dataset.studyUid === String(studyUid)
      && (el.dataset.seriesUid === undefined ? null : el.dataset.seriesUid) === wantSeries);
  }

  function bindCommentButtons(container) {
    if (!container) return;
    const seriesOf = (button) => (button.dataset.seriesUid === undefined ? null : button.dataset.seriesUid);
    for (const button of container.querySelectorAll('.comment-edit-btn')) {
      button.addEventListener('click', (event) => {
        event.stopPropagation();
        app.commentsUi.editComment(button.dataset.studyUid, seriesOf(button), button.dataset.commentId);
      });
    }
    for (const button of container.querySelectorAll('.comment-delete-btn')) {
      button.addEventListener('click', (event) => {
        event.stopPropagation();
        app.commentsUi.deleteComment(button.dataset.studyUid, seriesOf(button), button.dataset.commentId);
      });
    }
  }

  function updateCommentListUI(studyUid, seriesUid) {
    const target = owner(studyUid, seriesUid);
    const comments = target && Array.isArray(target.comments) ? target.comments : [];
    for (const list of findElements('.comment-list', studyUid, seriesUid)) {
      list.innerHTML = renderComments(comments, studyUid, seriesUid);
      bindCommentButtons(list);
    }
    for (const toggle of findElements('.comment-toggle', studyUid, seriesUid)) {
      if (toggle.textContent !== 'Hide comments') toggle.textContent = countLabel(comments);
    }
    for (const input of findElements('.comment-input', studyUid, seriesUid)) input.value = '';
  }

  // The data layer's answer, or none after a rejection, whose error is kept for the alert.
  async function settle(call) {
    try {
      return { value: await call(), error: null };
    } catch (error) {
      console.warn('Comment operation failed:', error);
      return { value: null, error };
    }
  }

  const alertFailure = (text, error) => global.alert(utils.withFailureReason(text, error));

  const notesEnabled = () => Boolean(global.NotesAPI.isEnabled());

  async function addComment(studyUid, seriesUid, text) {
    const trimmed = String(text === null || text === undefined ? '' : text).trim();
    if (!trimmed) return;
    const target = owner(studyUid, seriesUid);
    if (!target) return;
    if (!Array.isArray(target.comments)) target.comments = [];
    const localId = app.notesUi.generateLocalCommentId();
    const comment = { id: localId, text: trimmed, time: Date.now() };
    target.comments.push(comment);
    updateCommentListUI(studyUid, seriesUid);
    const seriesKey = seriesUid === undefined || seriesUid === '' ? null : seriesUid;
    const saved = await settle(() => global.NotesAPI.addComment(studyUid, { text: trimmed, time: comment.time, seriesUid: seriesKey }));
    const stored = saved.value;
    if (stored && typeof stored === 'object') {
      if (stored.record_uuid !== null && stored.record_uuid !== undefined && stored.record_uuid !== '') {
        comment.id = stored.record_uuid;
        comment.record_uuid = stored.record_uuid;
      } else if (stored.id !== null && stored.id !== undefined && stored.id !== '') {
        comment.id = stored.id;
      }
      const editedMeanwhile = comment.text !== trimmed;
      if (stored.time !== null && stored.time !== undefined && !editedMeanwhile) comment.time = stored.time;
      updateCommentListUI(studyUid, seriesUid);
      await reconcileAfterSave(studyUid, seriesUid, comment, localId, trimmed, editedMeanwhile);
      return;
    }
    deletedWhileSaving.delete(localId);
    // The list may have been replaced by a render meanwhile; then there is nothing to take out.
    const list = target.comments;
    const at = Array.isArray(list) ? list.indexOf(comment) : -1;
    if (at >= 0) list.splice(at, 1);
    updateCommentListUI(studyUid, seriesUid);
    if (notesEnabled()) alertFailure('Failed to save comment. Please try again.', saved.error);
  }

  // Local ids of comments the user deleted while their first save was still outstanding.
  const deletedWhileSaving = new Set();

  // A comment edited or deleted while its first save was outstanding was changed on the page only;
  // once it has a stored id the same change is sent, so the next render does not bring back the
  // old text or the deleted comment.
  async function reconcileAfterSave(studyUid, seriesUid, comment, localId, savedText, editedMeanwhile) {
    const id = canonicalId(comment);
    if (deletedWhileSaving.has(localId)) {
      deletedWhileSaving.delete(localId);
      const deleted = await settle(() => global.NotesAPI.deleteComment(studyUid, id));
      if (!deleted.value) alertFailure('Failed to delete comment. Please try again.', deleted.error);
      return;
    }
    if (!editedMeanwhile) return;
    const text = comment.text;
    const updated = await settle(() => global.NotesAPI.updateComment(studyUid, id, { text, time: comment.time }));
    if (updated.value) return;
    if (comment.text === text) comment.text = savedText;
    updateCommentListUI(studyUid, seriesUid);
    alertFailure('Failed to update comment. Please try again.', updated.error);
  }

  async function editComment(studyUid, seriesUid, commentId) {
    const target = owner(studyUid, seriesUid);
    const comment = target ? findComment(target.comments, commentId) : null;
    if (!comment) return;
    const answer = global.prompt('Edit comment:', comment.text);
    if (answer === null || answer === undefined || !String(answer).trim()) return;
    const previous = { text: comment.text, time: comment.time };
    comment.text = String(answer).trim();
    comment.time = Date.now();
    updateCommentListUI(studyUid, seriesUid);
    const id = canonicalId(comment);
    if (isLocalId(id)) return;
    const edited = { text: comment.text, time: comment.time };
    const stored = await settle(() => global.NotesAPI.updateComment(studyUid, id, edited));
    if (stored.value) return;
    // A later edit made while this one was outstanding is the user's newer text: it stays.
    if (comment.text === edited.text && comment.time === edited.time) {
      comment.text = previous.text;
      comment.time = previous.time;
    }
    updateCommentListUI(studyUid, seriesUid);
    alertFailure('Failed to update comment. Please try again.', stored.error);
  }

  async function deleteComment(studyUid, seriesUid, commentId) {
    const target = owner(studyUid, seriesUid);
    const comment = target ? findComment(target.comments, commentId) : null;
    if (!comment) return;
    const id = canonicalId(comment);
    if (isLocalId(id)) {
      deletedWhileSaving.add(id);
    } else {
      const deleted = await settle(() => global.NotesAPI.deleteComment(studyUid, id));
      if (!deleted.value) {
        alertFailure('Failed to delete comment. Please try again.', deleted.error);
        return;
      }
    }
    const list = target.comments;
    const at = Array.isArray(list) ? list.indexOf(comment) : -1;
    if (at >= 0) list.splice(at, 1);
    updateCommentListUI(studyUid, seriesUid);
  }

  // Each change is tracked until the data layer has answered, so closing the window waits for it.
  const tracked = (operation) => (...args) => {
    return app.notesUi.trackSave(operation(...args));
  };

  app.commentsUi = {
    renderComments,
    addComment: tracked(addComment),
    editComment: tracked(editComment),
    deleteComment: tracked(deleteComment),
    updateCommentListUI,
    bindCommentButtons,
    countLabel,
    findComment,
  };
})(typeof window !== 'undefined' ? window : globalThis);
