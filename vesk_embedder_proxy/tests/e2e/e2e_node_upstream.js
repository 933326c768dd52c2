// An upstream on a Unix socket written with Node's own `http` module, for the
// end-to-end tests: Node frames every answer with chunked transfer encoding
// because no length is set, and parses our requests with its own parser.
//
//   node e2e_node_upstream.js SOCKET_PATH
//
// POST / answers a JSON-RPC result that echoes what Node saw of the request
// (method, url, raw headers in order and case, body) and, for methods that
// report one, the namespace argument, so the proxy's prefix stripping shows.
// Method "big" answers a large result in many chunks. GET /openrpc.json
// answers a fixed document in several chunks.
//
// Namespaces are kept as a real server keeps them, for every tenant at once:
// "namespace.create" adds the name it is given (already prefixed by the
// proxy), "namespace.list" answers all of them, written one byte per chunk so
// that every multi-byte character is split across chunks; with params
// ["content-length"] the listing is sent whole with a Content-Length instead.
'use strict';
const http = require('http');
const fs = require('fs');

const socketPath = process.argv[2];
if (!socketPath) {
    console.error('usage: node e2e_node_upstream.js SOCKET_PATH');
    process.exit(2);
}

const OPENRPC_PARTS = ['{"openrpc":"1.2.6",', '"info":{"title":"node upstream","version":"1"},',
                       '"methods":[{"name":"stats"}],"note":"caf\u00e9 acme.docs"}\n'];

// About 600 KB of JSON, sent in 4 KiB writes: many chunks, many reads.
function bigResult() {
    const items = [];
    for (let i = 0; i < 20000; i++) items.push({i: i, s: 'v' + i + '\u00e9'});
    return items;
}

// Names as a shared server holds them: other tenants' among them.
const namespaces = ['other.caf\u00e9', 'other.transfer-encoding: chunked'];

// One chunk per byte of the UTF-8 text.
function writeBytewise(res, text) {
    const bytes = Buffer.from(text, 'utf8');
    for (let i = 0; i < bytes.length; i++) res.write(bytes.subarray(i, i + 1));
    res.end();
}

const server = http.createServer((req, res) => {
    const parts = [];
    req.on('data', (d) => parts.push(d));
    req.on('end', () => {
        const body = Buffer.concat(parts).toString('utf8');
        if (req.method === 'GET' && req.url === '/openrpc.json') {
            res.writeHead(200, {'Content-Type': 'application/json'});
            for (const p of OPENRPC_PARTS) res.write(p);
            res.end();
            return;
        }
        let request;
        try {
            request = JSON.parse(body);
        } catch (e) {
            res.writeHead(400, {'Content-Type': 'text/plain'});
            res.end('bad json');
            return;
        }
        if (request.method === 'namespace.create' || request.method === 'namespace.list') {
            if (request.method === 'namespace.create') namespaces.push(request.params[0]);
            const result = request.method === 'namespace.create'
                ? {namespace: request.params[0], created: true}
                : namespaces.map((name) => ({name: name}));
            const answer = JSON.stringify({jsonrpc: '2.0', result: result, id: request.id});
            if (Array.isArray(request.params) && request.params[0] === 'content-length') {
                res.writeHead(200, {'Content-Type': 'application/json',
                                    'Content-Length': Buffer.byteLength(answer)});
                res.end(answer);
                return;
            }
            res.writeHead(200, {'Content-Type': 'application/json'});
            writeBytewise(res, answer);
            return;
        }
        res.writeHead(200, {'Content-Type': 'application/json'});
        if (request.method === 'big') {
            const answer = JSON.stringify({jsonrpc: '2.0', result: bigResult(), id: request.id});
            for (let at = 0; at < answer.length; at += 4096) res.write(answer.slice(at, at + 4096));
            res.end();
            return;
        }
        const seen = {method: req.method, url: req.url, rawHeaders: req.rawHeaders, body: body};
        const result = {seen: seen};
        if (Array.isArray(request.params) && typeof request.params[0] === 'string')
            result.namespace = request.params[0];
        const answer = JSON.stringify({jsonrpc: '2.0', result: result, id: request.id});
        // Several writes: several chunks on the wire.
        const third = Math.floor(answer.length / 3);
        res.write(answer.slice(0, third));
        res.write(answer.slice(third, 2 * third));
        res.end(answer.slice(2 * third));
    });
});

try { fs.unlinkSync(socketPath); } catch (e) { /* nothing there */ }
server.listen(socketPath, () => console.log('listening'));
process.on('SIGTERM', () => server.close(() => process.exit(0)));
