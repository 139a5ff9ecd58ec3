'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { loadPageScripts, DECODE_SCRIPTS } = require('./helpers/page.js');

const app = loadPageScripts(DECODE_SCRIPTS, { location: new URL('quillora://localhost/index.html') });
const { dicom } = app;

// A scripted worker: the test decides when and how each posted request is answered.
let workers = [];
class ScriptedWorker {
  constructor(url) {
    this.url = url;
    this.posted = [];
    this.terminated = false;
    workers.push(this);
  }
  postMessage(message, transfer) {
    if (this.failPost) throw new Error('DataCloneError: could not post');
    this.posted.push({ message, transfer });
  }
  terminate() {
    this.terminated = true;
  }
  reply(data) {
    this.onmessage({ data });
  }
  answer(index = this.posted.length - 1, extra = {}) {
    const { message } = this.posted[index];
    this.reply({ type: 'decoded', requestId: message.requestId, pixelData: new Uint16Array([message.requestId]),
      frameInfo: { width: message.expectedCols, height: message.expectedRows }, ...extra });
  }
}

const tick = () => new Promise((resolve) => setImmediate(resolve));

function fresh() {
  dicom.disposeJpeg2000Worker('reset between tests');
  workers = [];
  globalThis.Worker = ScriptedWorker;
}

function request(bytes = [1, 2, 3], rows = 4, cols = 5) {
  return dicom.decodeJ2KInWorker(Uint8Array.from(bytes), 16, 0, rows, cols);
}

function settled(promise) {
  const box = { state: 'pending' };
  promise.then((value) => Object.assign(box, { state: 'fulfilled', value }),
    (error) => Object.assign(box, { state: 'rejected', error }));
  return box;
}

test('requests go to one worker one at a time, each with a private copy handed over', async () => {
  fresh();
  const source = Uint8Array.from([9, 8, 7, 6]);
  const first = settled(dicom.decodeJ2KInWorker(source, 16, 1, 2, 3));
  const second = settled(request([5]));
  assert.equal(workers.length, 1);
  const [worker] = workers;
  assert.equal(worker.url, 'quillora://localhost/js/app/decode-worker.js');
  assert.equal(worker.posted.length, 1, 'the second request waits for the first reply');
  const { message, transfer } = worker.posted[0];
  assert.deepEqual({ ...message, frameData: Array.from(message.frameData) }, {
    type: 'decode-j2k', requestId: message.requestId, frameData: [9, 8, 7, 6], bitsAllocated: 16,
    pixelRepresentation: 1, expectedRows: 2, expectedCols: 3 });
  assert.notEqual(message.frameData.buffer, source.buffer);
  assert.deepEqual(transfer, [message.frameData.buffer]);
  worker.answer(0);
  await tick();
  assert.equal(first.state, 'fulfilled');
  assert.equal(worker.posted.length, 1 + 1);
  assert.equal(worker.posted[1].message.requestId, message.requestId + 1);
  worker.answer(1);
  await tick();
  assert.equal(second.state, 'fulfilled');
  assert.equal(workers.length, 1, 'the worker is reused');
});

test('a reply for another request ends the worker; the next request runs on a new one', async () => {
  fresh();
  const first = settled(request());
  const second = settled(request());
  const [old] = workers;
  old.reply({ type: 'decoded', requestId: old.posted[0].message.requestId + 100, pixelData: new Uint16Array(1) });
  await tick();
  assert.equal(first.state, 'rejected');
  assert.deepEqual([first.error.stage, first.error.message], ['pixel-conversion', 'JPEG 2000 worker returned an unexpected response.']);
  assert.equal(old.terminated, true);
  assert.equal(workers.length, 2);
  assert.equal(old.posted.length, 1);
  workers[1].answer(0);
  await tick();
  assert.equal(second.state, 'fulfilled');
  // A late message from the ended worker is ignored.
  old.onmessage && old.onmessage({ data: { type: 'decoded', requestId: 1, pixelData: new Uint16Array(1) } });
});

test('error replies keep the worker; invalid replies and error events replace it', async () => {
  fresh();
  const a = settled(request());
  const b = settled(request());
  const c = settled(request());
  const d = settled(request());
  const first = workers[0];
  first.reply({ type: 'error', requestId: first.posted[0].message.requestId, stage: 'codec-init', message: 'no module' });
  await tick();
  assert.deepEqual([a.error.stage, a.error.message], ['codec-init', 'no module']);
  assert.equal(first.terminated, false);
  first.reply({ type: 'error', requestId: first.posted[1].message.requestId });
  await tick();
  assert.deepEqual([b.error.stage, b.error.message], ['decode', 'JPEG 2000 worker decode failed']);
  first.reply({ type: 'decoded', requestId: first.posted[2].message.requestId });
  await tick();
  assert.deepEqual([c.error.stage, c.error.message], ['pixel-conversion', 'JPEG 2000 worker returned an invalid response.']);
  assert.equal(first.terminated, true);
  const second = workers[1];
  let prevented = false;
  second.onerror({ message: 'Script error', preventDefault() { prevented = true; } });
  await tick();
  assert.deepEqual([d.error.stage, d.error.message],
    ['codec-init', 'Script error (quillora://localhost/js/app/decode-worker.js)']);
  assert.equal(prevented, true);
  assert.equal(second.terminated, true);
  const e = settled(request());
  workers[2].onerror({});
  await tick();
  assert.equal(e.error.message, 'JPEG 2000 worker error (quillora://localhost/js/app/decode-worker.js)');
});

test('a frame that takes longer than 10 s times out; the next one gets a new worker and its own 10 s', async (t) => {
  fresh();
  t.mock.timers.enable({ apis: ['setTimeout'] });
  const stuck = settled(request([1, 2, 3, 4, 5]));
  const next = settled(request());
  t.mock.timers.tick(9999);
  await tick();
  assert.equal(stuck.state, 'pending');
  t.mock.timers.tick(1);
  await tick();
  assert.deepEqual([stuck.error.stage, stuck.error.message], ['decode-timeout', 'JPEG 2000 decode timeout (10s, 5 bytes)']);
  assert.equal(workers[0].terminated, true);
  assert.equal(workers.length, 2);
  t.mock.timers.tick(9999);
  await tick();
  assert.equal(next.state, 'pending', 'waiting in the queue did not count against its time');
  workers[1].answer(0);
  await tick();
  assert.equal(next.state, 'fulfilled');
  t.mock.timers.tick(20000);
  await tick();
  assert.equal(workers.length, 2, 'a settled request never times out');
});

test('size mismatches are delivered with a warning', async () => {
  fresh();
  const warnings = [];
  const originalWarn = console.warn;
  console.warn = (...args) => warnings.push(args.join(' '));
  try {
    const done = request([1], 4, 5);
    workers[0].answer(0, { frameInfo: { width: 6, height: 4 } });
    const samples = await done;
    assert.equal(samples.length, 1);
  } finally {
    console.warn = originalWarn;
  }
  assert.ok(warnings.some((w) => w.startsWith('JPEG 2000 worker width mismatch: 6 5')));
  assert.ok(!warnings.some((w) => w.includes('height mismatch')));
});

test('a failed post ends the worker, fails that request and goes on with the queue', async () => {
  fresh();
  globalThis.Worker = class extends ScriptedWorker {
    constructor(url) {
      super(url);
      this.failPost = workers.length === 1;
    }
  };
  const failed = settled(request());
  const next = settled(request());
  await tick();
  assert.deepEqual([failed.error.stage, failed.error.message], ['decode', 'DataCloneError: could not post']);
  assert.equal(workers[0].terminated, true);
  workers[1].answer(0);
  await tick();
  assert.equal(next.state, 'fulfilled');
});

test('a worker that cannot be created fails every queued request at codec-init', async () => {
  fresh();
  globalThis.Worker = class {
    constructor() {
      throw new Error('SecurityError: worker blocked');
    }
  };
  const a = settled(request());
  const b = settled(request());
  await tick();
  for (const box of [a, b]) assert.deepEqual([box.error.stage, box.error.message], ['codec-init', 'SecurityError: worker blocked']);
  delete globalThis.Worker;
  await assert.rejects(request(), { message: 'Web Workers are not available for JPEG 2000 decode.' });
});

test('dispose with a reason fails the active and queued requests; without one the queue waits for a new worker', async () => {
  fresh();
  const active = settled(request());
  const queued = settled(request());
  dicom.disposeJpeg2000Worker('Viewer closed before JPEG 2000 decode completed.');
  await tick();
  for (const box of [active, queued]) {
    assert.deepEqual([box.error.stage, box.error.message], ['decode', 'Viewer closed before JPEG 2000 decode completed.']);
  }
  assert.equal(workers[0].terminated, true);

  const running = settled(request());
  const waiting = settled(request());
  dicom.disposeJpeg2000Worker();
  await tick();
  assert.equal(running.state, 'rejected', 'its code stream went with the ended worker');
  assert.equal(running.error.stage, 'decode');
  assert.equal(waiting.state, 'pending');
  const later = settled(request());
  assert.equal(workers.length, 3, 'the next pump starts a new worker');
  workers[2].answer(0);
  await tick();
  workers[2].answer(1);
  await tick();
  assert.deepEqual([waiting.state, later.state], ['fulfilled', 'fulfilled']);
});

test('the worker URL resolves against the page, or stays relative when it cannot', () => {
  assert.equal(dicom.resolveJpeg2000WorkerUrl(), 'quillora://localhost/js/app/decode-worker.js');
  const saved = globalThis.location;
  globalThis.location = { href: 'not a url' };
  const originalWarn = console.warn;
  const warnings = [];
  console.warn = (...args) => warnings.push(args.join(' '));
  try {
    assert.equal(dicom.resolveJpeg2000WorkerUrl(), 'js/app/decode-worker.js');
  } finally {
    console.warn = originalWarn;
    globalThis.location = saved;
  }
  assert.ok(warnings[0].startsWith('Failed to resolve JPEG 2000 worker URL from page URL:'));
});
