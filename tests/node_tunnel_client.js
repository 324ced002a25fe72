// Fetches each path through a CONNECT tunnel with Node's own https client,
// which refuses answers that carry both Content-Length and
// Transfer-Encoding, and body bytes after an answer that has none.
// Prints each answer's status and body, and its Content-Length when it has one.
// Usage: node node_tunnel_client.js <proxyPort> <host> <port> <caFile> <method:path>...
'use strict';
const http = require('http');
const https = require('https');
const tls = require('tls');
const fs = require('fs');

const [proxyPort, host, port, caFile, ...requests] = process.argv.slice(2);
const ca = fs.readFileSync(caFile);

function fetchOne(method, path) {
  return new Promise((resolve) => {
    const connect = http.request({ host: '127.0.0.1', port: proxyPort, method: 'CONNECT', path: `${host}:${port}` });
    connect.on('error', (e) => resolve({ method, path, error: 'connect: ' + e.message }));
    connect.on('connect', (res, socket) => {
      if (res.statusCode !== 200) return resolve({ method, path, error: 'connect status ' + res.statusCode });
      const secure = tls.connect({ socket, ca, host, servername: /^[0-9.]+$/.test(host) ? undefined : host });
      secure.on('error', (e) => resolve({ method, path, error: 'tls: ' + e.message }));
      const req = https.request({ host, port, method, path, createConnection: () => secure });
      req.on('error', (e) => resolve({ method, path, error: 'request: ' + e.message }));
      req.on('response', (resp) => {
        let body = '';
        resp.setEncoding('utf8');
        resp.on('data', (d) => (body += d));
        resp.on('error', (e) => resolve({ method, path, error: 'response: ' + e.message }));
        resp.on('end', () => {
          // Bytes after the answer arrive with its last record and would
          // already have raised a parser error on this turn of the loop.
          setImmediate(() => {
            secure.destroy();
            const length = resp.headers['content-length'];
            resolve({ method, path, status: resp.statusCode, body, ...(length !== undefined ? { length } : {}) });
          });
        });
      });
      req.end();
    });
    connect.end();
  });
}

(async () => {
  const results = [];
  for (const r of requests) {
    const [method, path] = r.split(':');
    results.push(await fetchOne(method, path));
  }
  // Sockets left open by a failed request must not keep the process alive.
  process.stdout.write(JSON.stringify(results) + '\n', () => process.exit(0));
})();
