// A tiny HTTPS server for the updater's download tests, on 127.0.0.1 with a self-signed
// certificate. Prints its port on the first line of standard output and runs until killed.
//   node https_server.js <cert.pem> <key.pem> <folder>
//   /file/<name>        the file <folder>/<name>
//   /redirect?to=<url>  302 to <url>
//   /signed-redirect?scheme=<http|https>  302 to a missing file under an address that carries a
//                       token in its query, as download hosts hand out
//   /endless            a chunked body without a length that never ends
//   /stall              headers and a few bytes, then silence
'use strict';
const https = require('node:https');
const fs = require('node:fs');
const path = require('node:path');

const [certFile, keyFile, folder] = process.argv.slice(2);
const server = https.createServer({ cert: fs.readFileSync(certFile), key: fs.readFileSync(keyFile) }, (req, res) => {
  const url = new URL(req.url, 'https://127.0.0.1');
  if (url.pathname.startsWith('/file/')) {
    const name = path.basename(url.pathname.slice('/file/'.length));
    fs.readFile(path.join(folder, name), (error, data) => {
      if (error) {
        res.writeHead(404).end('not found');
        return;
      }
      res.writeHead(200, { 'Content-Length': data.length }).end(data);
    });
  } else if (url.pathname === '/redirect') {
    res.writeHead(302, { Location: url.searchParams.get('to') }).end();
  } else if (url.pathname === '/signed-redirect') {
    const scheme = url.searchParams.get('scheme');
    const port = scheme === 'https' ? server.address().port : 9;
    res.writeHead(302, { Location: `${scheme}://127.0.0.1:${port}/file/missing?X-Signature=server-token-42` }).end();
  } else if (url.pathname === '/endless') {
    res.writeHead(200, { 'Content-Type': 'application/octet-stream' });
    const chunk = Buffer.alloc(64 * 1024, 1);
    const pump = () => {
      while (res.write(chunk)) { /* keep the socket full */ }
      res.once('drain', pump);
    };
    pump();
    req.on('close', () => res.destroy());
  } else if (url.pathname === '/stall') {
    res.writeHead(200, { 'Content-Length': 1000000 });
    res.write(Buffer.alloc(10, 1));
  } else {
    res.writeHead(404).end('not found');
  }
});
server.listen(0, '127.0.0.1', () => {
  process.stdout.write(`${server.address().port}\n`);
});
