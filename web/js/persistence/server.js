// The server notes backend: a REST client of the notes service on the page's own origin, used by
// the hosted deployments. It holds a session token in memory only, fetches it once for all the
// requests that need it at the same time, and switches itself off for 60 s when the server cannot
// be reached, so that the facade answers from the local backend meanwhile. Publishes `_NotesServer`.
(function (global) {
  'use strict';

  const BASE_PATH = '/api/notes';
  const SESSION_PATH = '/api/session';
  const BREAKER_MS = 60000;
  const TOKEN_HEADER = 'X-Session-Token';

  let sessionToken = null;
  let tokenFetch = null;
  let serverAvailable = true;
  let unavailableSince = 0;

  function pageOrigin() {
    try {
      const origin = global.location && global.location.origin;
      return origin && origin !== 'null' ? origin : null;
    } catch (_error) {
      return null;
    }
  }

  // The token is for the notes service of this page's origin. A request for anywhere else goes out
  // without it, so a caller's absolute URL can never carry the session to a third party.
  function isOwnOrigin(url) {
    const origin = pageOrigin();
    if (!origin) return false;
    try {
      const text = typeof url === 'string' ? url : url && typeof url.url === 'string' ? url.url : String(url);
      return new URL(text, global.location.href).origin === origin;
    } catch (_error) {
      return false;
    }
  }

  async function requestSessionToken() {
    try {
      const response = await global.fetch(SESSION_PATH, { method: 'GET', credentials: 'same-origin' });
      if (!response.ok) {
        console.warn('NotesAPI: failed to fetch session token:', response.status);
        return null;
      }
      const body = await response.json();
      return body && typeof body.token === 'string' && body.token ? body.token : null;
    } catch (error) {
      console.warn('NotesAPI: session token fetch failed:', error);
      return null;
    }
  }

  // Requests that need a token at the same time share one fetch; once it settles it is forgotten,
  // so a later request without a token asks again.
  function ensureSessionToken() {
    if (sessionToken) return Promise.resolve(sessionToken);
    if (!tokenFetch) {
      tokenFetch = requestSessionToken().then((token) => {
        sessionToken = token;
        tokenFetch = null;
        return token;
      });
    }
    return tokenFetch;
  }

  function dropSessionToken() {
    sessionToken = null;
  }

  // True when the request may go to the server now; false while the breaker is off.
  function breakerAllows() {
    if (serverAvailable) return true;
    if (Date.now() - unavailableSince >= BREAKER_MS) {
      serverAvailable = true;
      return true;
    }
    return false;
  }

  function markUnavailable(error) {
    console.warn('NotesAPI unavailable:', error);
    serverAvailable = false;
    unavailableSince = Date.now();
    console.warn('NotesAPI: server unreachable, using local storage. Will retry in 60s.');
  }

  function headersWithToken(extra, token) {
    const headers = new Headers(extra || {});
    if (token) headers.set(TOKEN_HEADER, token);
    return headers;
  }

  // One request to the notes service. `kind` is "json" (the parsed answer, or null) or "flag"
  // (true, or false). `upload` marks the report form, whose failures are logged on their own and
  // whose retry always names the token header.
  async function request(method, path, { body, kind = 'json', upload = false } = {}) {
    const failed = kind === 'json' ? null : false;
    if (!breakerAllows()) return failed;
    const url = BASE_PATH + path;
    const send = (token, retry) => {
      const headers = new Headers();
      if (token) headers.set(TOKEN_HEADER, token);
      else if (upload && retry) headers.set(TOKEN_HEADER, '');
      const init = { method, headers, credentials: 'same-origin' };
      if (body !== undefined) {
        if (upload) {
          init.body = body;
        } else {
          headers.set('Content-Type', 'application/json');
          init.body = JSON.stringify(body);
        }
      }
      return global.fetch(url, init);
    };
    try {
      let response = await send(await ensureSessionToken(), false);
      if (response.status === 401) {
        dropSessionToken();
        response = await send(await ensureSessionToken(), true);
      }
      if (!response.ok) {
        if (upload) console.warn('NotesAPI report upload failed:', response.status);
        else console.warn('NotesAPI request failed:', response.status, url);
        return failed;
      }
      if (kind !== 'json') return true;
      return await response.json();
    } catch (error) {
      markUnavailable(error);
      return failed;
    }
  }

  const segment = (value) => encodeURIComponent(String(value));
  const missingId = (value) => value === null || value === undefined;

  const ServerBackend = {
    async loadNotes(studyUids) {
      const wanted = Array.isArray(studyUids) ? studyUids.filter(Boolean) : [];
      if (wanted.length === 0) return { studies: {} };
      return request('GET', '/?studies=' + wanted.map(segment).join(','));
    },

    async saveStudyDescription(studyUid, text) {
      if (!studyUid) return null;
      return request('PUT', `/${segment(studyUid)}/description`, { body: { description: text } });
    },

    async saveSeriesDescription(studyUid, seriesKey, text) {
      if (!studyUid || !seriesKey) return null;
      return request('PUT', `/${segment(studyUid)}/series/${segment(seriesKey)}/description`,
        { body: { description: text } });
    },

    async addComment(studyUid, payload) {
      if (!studyUid) return null;
      const result = await request('POST', `/${segment(studyUid)}/comments`, { body: payload });
      if (result && typeof result === 'object' && result.record_uuid !== undefined && result.record_uuid !== null) {
        result.id = result.record_uuid;
      }
      return result;
    },

    async updateComment(studyUid, commentId, payload) {
      if (!studyUid || missingId(commentId)) return null;
      return request('PUT', `/${segment(studyUid)}/comments/${segment(commentId)}`, { body: payload });
    },

    async deleteComment(studyUid, commentId) {
      if (!studyUid || missingId(commentId)) return false;
      return request('DELETE', `/${segment(studyUid)}/comments/${segment(commentId)}`, { kind: 'flag' });
    },

    async uploadReport(studyUid, file, metadata) {
      const meta = metadata && typeof metadata === 'object' ? metadata : {};
      if (!studyUid || !file) return null;
      const form = new FormData();
      form.append('file', file, meta.name || file.name || 'report');
      for (const key of ['id', 'name', 'type']) {
        if (meta[key] !== undefined && meta[key] !== null && meta[key] !== '') form.append(key, String(meta[key]));
      }
      for (const key of ['size', 'addedAt', 'updatedAt']) {
        if (meta[key] !== undefined && meta[key] !== null) form.append(key, String(meta[key]));
      }
      return request('POST', `/${segment(studyUid)}/reports`, { body: form, upload: true });
    },

    async deleteReport(studyUid, reportId) {
      if (!studyUid || !reportId) return false;
      return request('DELETE', `/${segment(studyUid)}/reports/${segment(reportId)}`, { kind: 'flag' });
    },

    async migrate(payload) {
      return request('POST', '/migrate', { body: payload });
    },

    getReportFileUrl(reportId) {
      if (missingId(reportId) || reportId === '') return '';
      return `${BASE_PATH}/reports/${segment(reportId)}/file`;
    },

    getReportFilePath() {
      return '';
    },
  };

  // The caller's request with the session token added when it goes to this page's own origin;
  // the response comes back as it is, and network failures reach the caller.
  async function authenticatedFetch(url, options = {}) {
    const init = options && typeof options === 'object' ? options : {};
    if (!isOwnOrigin(url)) return global.fetch(url, init);
    const send = (token) => global.fetch(url, Object.assign({}, init, { headers: headersWithToken(init.headers, token) }));
    const response = await send(await ensureSessionToken());
    if (response.status !== 401) return response;
    dropSessionToken();
    return send(await ensureSessionToken());
  }

  global._NotesServer = Object.freeze({
    ServerBackend,
    authenticatedFetch,
    get serverAvailable() {
      return serverAvailable;
    },
  });
})(typeof window !== 'undefined' ? window : globalThis);
