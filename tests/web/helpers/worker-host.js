// Runs the page's JPEG 2000 decode worker script in its own global scope, as a dedicated worker
// would: `self`, `importScripts`, `postMessage`, and `fetch` answered from the page's asset files.
'use strict';
const fs = require('node:fs');
const vm = require('node:vm');
const { resolvePageFile } = require('./page.js');

const PAGE_ORIGIN = 'quillora://localhost/';

// A script's path on the page; a relative URL resolves against the worker's own, as in a worker.
function pagePathOf(url, base) {
  const parsed = new URL(url, base);
  return parsed.pathname;
}

function createWorkerScope({ scriptPath = 'js/app/decode-worker.js', onReply, loaderOverride = null } = {}) {
  const scriptUrl = new URL(scriptPath, PAGE_ORIGIN).href;
  const context = vm.createContext({
    console, URL, TextDecoder, TextEncoder, setTimeout, clearTimeout, Promise, performance,
    WebAssembly, location: new URL(scriptUrl),
  });
  context.self = context;
  context.WorkerGlobalScope = function WorkerGlobalScope() {};
  context.importedScripts = [];
  context.importScripts = (...urls) => {
    for (const url of urls) {
      context.importedScripts.push(url);
      const file = loaderOverride ? loaderOverride(url) : resolvePageFile(pagePathOf(url, scriptUrl));
      vm.runInContext(fs.readFileSync(file, 'utf8'), context, { filename: file });
    }
  };
  context.fetchedUrls = [];
  context.fetch = async (url) => {
    context.fetchedUrls.push(String(url));
    const bytes = fs.readFileSync(resolvePageFile(pagePathOf(String(url), scriptUrl)));
    return new Response(bytes, { status: 200, headers: { 'content-type': 'application/wasm' } });
  };
  context.postMessage = (message, transfer) => onReply(message, transfer);
  const file = resolvePageFile(scriptPath);
  vm.runInContext(fs.readFileSync(file, 'utf8'), context, { filename: file });
  return {
    context,
    send(message) {
      context.onmessage({ data: message });
    },
  };
}

// A page-side `Worker` whose thread is a worker scope in this process; messages are cloned the
// structured way and delivered asynchronously in both directions, as between real threads.
class InProcessWorker {
  constructor(url) {
    this.url = url;
    this.scope = createWorkerScope({
      onReply: (message) => {
        const copy = structuredClone(message);
        setImmediate(() => this.onmessage && this.onmessage({ data: copy }));
      },
    });
  }
  postMessage(message, transfer) {
    const copy = structuredClone(message, { transfer });
    setImmediate(() => this.scope.send(copy));
  }
  terminate() {
    this.terminated = true;
  }
}

module.exports = { createWorkerScope, InProcessWorker, PAGE_ORIGIN };
