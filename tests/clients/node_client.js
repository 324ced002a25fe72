// Node's http and https clients through the proxy, as an application uses
// them: plain requests in absolute form on a keep-alive agent, and https
// requests on an agent whose connections are CONNECT tunnels.
//
// Usage: node node_client.js <proxyPort> <caFile> <plan.json>
// The plan is a list of steps run one after another:
//   {"method": "GET", "url": "...", "headers": {...}, "out": "file",
//    "etagFrom": <index of an earlier step whose ETag to send as If-None-Match>}
// Prints a JSON list, per step: status, headers, body length, whether the
// request went on a reused socket, the tunnel it went through, or an error.
'use strict';
const fs = require('fs');
const http = require('http');
const https = require('https');
const tls = require('tls');

const [proxyPort, caFile, planFile] = process.argv.slice(2);
const ca = fs.readFileSync(caFile);
const plan = JSON.parse(fs.readFileSync(planFile, 'utf8'));

let tunnels = 0;

// An https agent whose every connection is a tunnel through the proxy.
class TunnelAgent extends https.Agent {
  createConnection(options, done) {
    const target = `${options.host}:${options.port || 443}`;
    const connect = http.request({ host: '127.0.0.1', port: proxyPort, method: 'CONNECT', path: target,
                                   headers: { Host: target } });
    connect.once('error', (e) => done(e));
    connect.once('connect', (res, socket) => {
      if (res.statusCode !== 200) {
        socket.destroy();
        return done(new Error(`CONNECT ${target}: status ${res.statusCode}`));
      }
      const n = ++tunnels;
      const secure = tls.connect({ socket, ca, servername: options.host });
      secure.velkorTunnel = n;
      secure.once('secureConnect', () => done(null, secure));
      secure.once('error', (e) => done(e));
    });
    connect.end();
  }
}

const httpAgent = new http.Agent({ keepAlive: true, maxSockets: 1 });
const httpsAgent = new TunnelAgent({ keepAlive: true, maxSockets: 1 });

function run(step, results) {
  return new Promise((resolve) => {
    const u = new URL(step.url);
    const headers = Object.assign({}, step.headers || {});
    if (step.etagFrom !== undefined) headers['If-None-Match'] = (results[step.etagFrom].headers || {}).etag || '';
    let req;
    if (u.protocol === 'https:') {
      req = https.request({ host: u.hostname, port: u.port || 443, path: u.pathname + u.search,
                            method: step.method, headers, agent: httpsAgent });
    } else {
      headers.Host = u.host;
      req = http.request({ host: '127.0.0.1', port: proxyPort, path: step.url, method: step.method, headers,
                           agent: httpAgent });
    }
    req.setTimeout(60000, () => req.destroy(new Error('no answer within 60 s')));
    req.on('error', (e) => resolve({ error: `${step.method} ${step.url}: ${e.message}` }));
    req.on('response', (res) => {
      const chunks = [];
      res.on('data', (d) => chunks.push(d));
      res.on('error', (e) => resolve({ error: `${step.method} ${step.url}: ${e.message}` }));
      res.on('end', () => {
        const body = Buffer.concat(chunks);
        if (step.out) fs.writeFileSync(step.out, body);
        resolve({ status: res.statusCode, headers: res.headers, length: body.length,
                  reused: req.reusedSocket, tunnel: req.socket ? req.socket.velkorTunnel : undefined });
      });
    });
    req.end();
  });
}

(async () => {
  const results = [];
  for (const step of plan) results.push(await run(step, results));
  httpAgent.destroy();
  httpsAgent.destroy();
  process.stdout.write(JSON.stringify(results) + '\n', () => process.exit(0));
})();
