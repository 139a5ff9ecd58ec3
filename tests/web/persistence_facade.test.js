'use strict';
// The facade's choice of backend, the local backend on web storage, and the server backend against
// a small notes service stub on a local HTTP port: token handling, the 60 s breaker, the fallback
// to local storage only when the server is unreachable, the token kept to the page's own origin,
// and the changes queued for cloud sync.
const test = require('node:test');
const assert = require('node:assert/strict');
const http = require('node:http');
const { loadDataLayer, createBridge } = require('./helpers/persistence_page.js');

const plain = (value) => (value === undefined ? undefined : JSON.parse(JSON.stringify(value)));
const same = (actual, expected, message) => assert.deepStrictEqual(plain(actual), plain(expected), message);

// The notes service stub: answers per route from `routes` ("METHOD /path" -> (req, body) ->
// {status, json}) and records every request with its token header.
async function startStub(routes) {
  const requests = [];
  const server = http.createServer((req, res) => {
    let body = '';
    req.on('data', (chunk) => { body += chunk; });
    req.on('end', () => {
      const url = new URL(req.url, 'http://stub');
      requests.push({ method: req.method, path: url.pathname + url.search, token: req.headers['x-session-token'],
        type: req.headers['content-type'], body });
      const route = routes[`${req.method} ${url.pathname}`];
      const reply = route ? route(req, body, requests) : { status: 404, json: { error: 'not found' } };
      res.writeHead(reply.status || 200, { 'Content-Type': 'application/json' });
      res.end(reply.json === undefined ? '' : JSON.stringify(reply.json));
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const origin = `http://127.0.0.1:${server.address().port}`;
  return { origin, requests, close: () => new Promise((resolve) => server.close(resolve)) };
}

// A hosted page on the stub's origin; its fetch resolves relative URLs against that origin.
function hostedPage(origin, { hostname, storage, down = () => false, extra } = {}) {
  const fetched = [];
  const page = loadDataLayer({
    location: hostname ? `http://${hostname}/` : origin + '/',
    storage,
    extra,
    fetch: async (url, init = {}) => {
      const target = new URL(String(url), origin + '/');
      fetched.push({ url: target.href, headers: new Headers(init.headers) });
      if (down()) throw new TypeError('fetch failed');
      return fetch(target, init);
    },
  });
  return Object.assign(page, { fetched, api: page.context.NotesAPI });
}

test('desktop mode routes to the desktop backend even with the server flag on', async () => {
  const bridge = createBridge();
  const page = loadDataLayer({ runtime: bridge });
  const features = { notesServer: true, cloudSync: false };
  page.context.CONFIG = { deploymentMode: 'desktop', features };
  const result = await page.context.NotesAPI.saveStudyDescription('S', ' x ');
  same(result, { description: 'x', comments: [], series: {}, reports: [] });
  assert.ok(bridge.calls.some((c) => c.kind === 'execute' && /INSERT INTO study_notes/.test(c.query)));
  assert.equal(page.context.NotesAPI.isEnabled(), true);
});

test('server mode: descriptions, comments and reports go to the service with the session token', async () => {
  const stub = await startStub({
    'GET /api/session': () => ({ json: { token: 'tok-1' } }),
    'GET /api/notes/': () => ({ json: { studies: { 'a b': { description: 'remote' } } } }),
    'PUT /api/notes/a%2Fb/series/1.2%7Cx/description': (req, body) => ({ json: { description: JSON.parse(body).description } }),
    'POST /api/notes/S/comments': (req, body) => ({ json: Object.assign({ id: 99, record_uuid: 'uuid-9' }, JSON.parse(body)) }),
    'DELETE /api/notes/S/comments/c%201': () => ({ status: 204 }),
    'POST /api/notes/S/reports': () => ({ json: { id: 'r1', name: 'n' } }),
  });
  try {
    const page = hostedPage(stub.origin);
    const { api } = page;
    same(await api.loadNotes(['a b', '', 'c,d']), { studies: { 'a b': { description: 'remote' } } });
    same(await api.saveSeriesDescription('a/b', '1.2|x', 'd'), { description: 'd' });
    same(await api.addComment('S', { text: 't', time: 1 }), { id: 'uuid-9', record_uuid: 'uuid-9', text: 't', time: 1 });
    assert.equal(await api.deleteComment('S', 'c 1'), true);
    same(await api.uploadReport('S', new File(['%PDF'], 'f.pdf'), { id: 'r1', name: '', size: 4, addedAt: null }), { id: 'r1', name: 'n' });
    assert.equal(api.getReportFileUrl('r/1'), '/api/notes/reports/r%2F1/file');
    assert.equal(api.getReportFileUrl(''), '');
    assert.equal(api.getReportFilePath('r1'), '');
    assert.equal(await api.deleteReport('S', ''), false);
    same(await api.loadNotes([]), { studies: {} });
    assert.equal(stub.requests.filter((r) => r.path === '/api/session').length, 1, 'one token fetch for all requests');
    const notes = stub.requests.filter((r) => r.path !== '/api/session');
    same(notes.map((r) => [r.method, r.path, r.token]), [
      ['GET', '/api/notes/?studies=a%20b,c%2Cd', 'tok-1'],
      ['PUT', '/api/notes/a%2Fb/series/1.2%7Cx/description', 'tok-1'],
      ['POST', '/api/notes/S/comments', 'tok-1'],
      ['DELETE', '/api/notes/S/comments/c%201', 'tok-1'],
      ['POST', '/api/notes/S/reports', 'tok-1'],
    ]);
    assert.equal(notes[1].type, 'application/json');
    const form = notes[4].body;
    assert.match(form, /name="file"; filename="f.pdf"/);
    assert.match(form, /name="id"\r\n\r\nr1/);
    assert.match(form, /name="size"\r\n\r\n4/);
    assert.doesNotMatch(form, /name="name"|name="addedAt"|name="updatedAt"/);
  } finally {
    await stub.close();
  }
});

test('a 401 refetches the token once; a second 401 and an error status give null without a local write', async () => {
  let tokens = 0;
  let describeCalls = 0;
  const stub = await startStub({
    'GET /api/session': () => { tokens += 1; return { json: { token: `tok-${tokens}` } }; },
    'PUT /api/notes/S/description': () => { describeCalls += 1; return describeCalls === 1 ? { status: 401 } : { json: { ok: describeCalls } }; },
    'PUT /api/notes/T/description': () => ({ status: 401 }),
    'PUT /api/notes/E/description': () => ({ status: 500 }),
  });
  try {
    const page = hostedPage(stub.origin);
    same(await page.api.saveStudyDescription('S', 'x'), { ok: 2 });
    assert.equal(tokens, 2);
    assert.equal(await page.api.saveStudyDescription('T', 'x'), null);
    assert.equal(await page.api.saveStudyDescription('E', 'x'), null);
    assert.ok(page.warned('NotesAPI request failed:'));
    assert.equal(page.context.localStorage.getItem('korvale-notes-v3'), null, 'an error status is never answered locally');
    assert.equal(page.context._NotesServer.serverAvailable, true);
    same(stub.requests.filter((r) => r.path === '/api/notes/S/description').map((r) => r.token), ['tok-1', 'tok-2']);
  } finally {
    await stub.close();
  }
});

test('an unreachable server is answered locally for 60 s, then asked again', async () => {
  const stub = await startStub({
    'GET /api/session': () => ({ json: { token: 't' } }),
    'PUT /api/notes/S/description': (req, body) => ({ json: { server: JSON.parse(body).description } }),
  });
  try {
    let down = true;
    const page = hostedPage(stub.origin, { down: () => down });
    same(await page.api.saveStudyDescription('S', 'offline'), { description: 'offline', comments: [], series: {}, reports: [] });
    assert.ok(page.warned('NotesAPI: server unreachable, using local storage. Will retry in 60s.'));
    assert.equal(page.context._NotesServer.serverAvailable, false);
    down = false;
    const before = page.fetched.length;
    page.advance(30000);
    same(await page.api.saveStudyDescription('S', 'still local'), { description: 'still local', comments: [], series: {}, reports: [] });
    assert.equal(page.fetched.length, before, 'the server is not contacted inside the 60 s');
    page.advance(30000);
    same(await page.api.saveStudyDescription('S', 'back'), { server: 'back' });
    same(page.context._NotesInternals.loadStore().studies.S.description, 'still local');
  } finally {
    await stub.close();
  }
});

test('authenticatedFetch sends the session token only to the page\'s own origin', async () => {
  const stub = await startStub({
    'GET /api/session': () => ({ json: { token: 'secret-token' } }),
    'GET /api/library': (req) => (req.headers['x-session-token'] ? { json: { ok: true } } : { status: 401 }),
  });
  const other = await startStub({ 'GET /steal': () => ({ json: { got: true } }) });
  try {
    const page = hostedPage(stub.origin);
    const own = await page.api.authenticatedFetch('/api/library', { headers: { Accept: 'application/json' } });
    same(await own.json(), { ok: true });
    const foreign = await page.api.authenticatedFetch(other.origin + '/steal', { headers: { 'X-Custom': '1' } });
    assert.equal(foreign.status, 200);
    assert.equal(other.requests[0].token, undefined, 'no token to another origin');
    assert.equal(page.fetched.find((f) => f.url.startsWith(other.origin)).headers.get('x-custom'), '1');
    const absoluteOwn = await page.api.authenticatedFetch(stub.origin + '/api/library');
    assert.equal(absoluteOwn.status, 200);
  } finally {
    await stub.close();
    await other.close();
  }
});

test('a missing session token: requests go out without it and a token failure is logged', async () => {
  const stub = await startStub({
    'GET /api/session': () => ({ status: 503 }),
    'GET /api/notes/': () => ({ json: { studies: {} } }),
  });
  try {
    const page = hostedPage(stub.origin);
    same(await page.api.loadNotes(['S']), { studies: {} });
    assert.ok(page.warned('NotesAPI: failed to fetch session token:'));
    assert.equal(stub.requests.find((r) => r.path.startsWith('/api/notes')).token, undefined);
  } finally {
    await stub.close();
  }
});

test('local backend: copies of stored entries, ids per millisecond, edits at the time of the call', async () => {
  const page = loadDataLayer({ location: 'https://x.pages.quillora.invalid/' });
  assert.equal(page.context.CONFIG.deploymentMode, 'demo');
  const api2 = page.context.NotesAPI;
  const first = await api2.addComment('S', { text: ' one ', time: 5 });
  const second = await api2.addComment('S', { text: 'two', seriesUid: 'K' });
  const now = String(page.now());
  same([first.id, second.id], [now, `${now}-1`]);
  same([first.text, first.time, second.time], ['one', 5, page.now()]);
  page.advance(10);
  const edited = await api2.updateComment('S', Number(now), { text: ' edited ', time: 1 });
  same([edited.text, edited.time], ['edited', page.now()]);
  assert.equal(await api2.updateComment('S', 'nope', { text: 'x' }), null);
  assert.equal(await api2.updateComment('UNKNOWN', now, { text: 'x' }), null);
  same(await api2.saveStudyDescription('S', '  kept as typed '), (await api2.loadNotes(['S'])).studies.S);
  assert.equal((await api2.loadNotes(['S'])).studies.S.description, '  kept as typed ');
  assert.equal(await api2.uploadReport('S', new File(['x'], 'x.pdf'), { id: 'r' }), null);
  assert.equal(await api2.deleteReport('S', 'r'), true);
  assert.equal(await api2.migrate({ comments: {} }), null);
  assert.equal(api2.getReportFileUrl('r'), '');
});

test('local backend: a delete removes the id from every list; an unknown study is already done', async () => {
  const stored = { studies: {
    S: { description: 'd', comments: [{ id: '12', text: 'a' }, { id: 'x', text: 'b' }],
      series: { A: { description: '', comments: [{ id: 12, text: 'c' }] }, B: { description: '', comments: [{ id: '12.0', text: 'd' }] }, C: { description: '' } },
      reports: [{ id: 'r1', deletedAt: 5 }, { id: 'r2' }] },
  } };
  const page = loadDataLayer({ location: 'https://x.preview.quillora.invalid/', storage: { 'korvale-notes-v3': JSON.stringify(stored) } });
  const api = page.context.NotesAPI;
  same((await api.loadNotes(['S', 'missing'])).studies.S.reports, [{ id: 'r2' }]);
  assert.equal(await api.deleteComment('S', '12'), true);
  const after = page.context._NotesInternals.loadStore().studies.S;
  same([after.comments, after.series.A.comments, after.series.B.comments, after.series.C.comments], [[{ id: 'x', text: 'b' }], [], [], []]);
  assert.equal(await api.deleteComment('UNKNOWN', '1'), true);
  assert.equal(await api.deleteComment('S', null), false);
  page.context.localStorage.setItem('korvale-notes-v3', '{broken');
  same(await api.loadNotes(['S']), { studies: {} });
  assert.ok(page.warned('LocalBackend: failed to load:'));
});

test('cloud sync: each successful change is queued once with its record key and base version', async () => {
  const stub = await startStub({
    'GET /api/session': () => ({ json: { token: 't' } }),
    'PUT /api/notes/S/description': () => ({ json: { description: 'd' } }),
    'PUT /api/notes/S/series/K/description': () => ({ json: { description: 'd' } }),
    'POST /api/notes/S/comments': () => ({ json: { id: 5, record_uuid: 'u-5', time: 1 } }),
    'PUT /api/notes/S/comments/12': () => ({ json: { text: 'e' } }),
    'DELETE /api/notes/S/comments/12.0': () => ({ status: 200 }),
    'DELETE /api/notes/S/comments/missing': () => ({ status: 500 }),
    'POST /api/notes/S/reports': () => ({ status: 500 }),
    'DELETE /api/notes/S/reports/r1': () => ({ status: 200 }),
  });
  try {
    const queued = [];
    const studies = new Map([['S', { sync_version: 4, comments: [{ id: 12, record_uuid: 'u-12', sync_version: 7 }],
      series: { K: { sync_version: '3', comments: [] } }, reports: [{ id: 'r1', sync_version: 'x' }] }]]);
    const page = hostedPage(stub.origin, { hostname: 'app.quillora.invalid' });
    page.context._NotesInternals.useStudyModel(() => studies);
    assert.equal(page.context.CONFIG.deploymentMode, 'cloud');
    page.context._SyncOutbox = { enqueueChange: (...args) => queued.push(args) };
    const { api } = page;
    await api.saveStudyDescription('S', 'd');
    await api.saveSeriesDescription('S', 'K', 'd');
    await api.addComment('S', { text: 'c' });
    await api.updateComment('S', '12', { text: 'e' });
    await api.deleteComment('S', '12.0');
    await api.deleteComment('S', 'missing');
    await api.uploadReport('S', new File(['x'], 'x.pdf'), { id: 'up' });
    await api.deleteReport('S', 'r1');
    same(queued, [
      ['study_notes', 'S', 'update', 4],
      ['series_notes', '["S","K"]', 'update', 3],
      ['comments', 'u-5', 'insert', 0],
      ['comments', 'u-12', 'update', 7],
      ['comments', 'u-12', 'delete', 7],
      ['reports', 'r1', 'delete', 0],
    ]);
  } finally {
    await stub.close();
  }
});
