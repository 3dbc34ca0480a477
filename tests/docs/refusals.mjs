// The refusals of the service, provoked over raw connections: each documented refusal (status and
// exact body) has a way to bring it about for a given method and path. Both docs tests use them:
// api_md_live_test.mjs for the table of docs/api.md, openapi_live_test.mjs for each operation's
// responses.
//
// The service they speak to runs with REFUSAL_ARGS, limits small enough to reach.

import { spawn } from 'node:child_process';
import net from 'node:net';

const PORT = 8765;

// --max-body-size 1K: a body of 2 KiB is too large; --max-memory 256K: a head of 400 KiB would pass
// it (and stays within the 1 MiB of a head); --body-timeout 2: a body trickled in is refused after
// about 3 seconds.
export const REFUSAL_ARGS = ['--max-body-size', '1K', '--max-memory', '256K', '--body-timeout', '2'];

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// A request as sent: its head (the Host field first unless `host` is null) and body.
function request(method, target, { host = `127.0.0.1:${PORT}`, headers = {}, body = '' } = {}) {
  const fields = [];
  if (host !== null) fields.push(`Host: ${host}`);
  for (const [name, value] of Object.entries(headers)) fields.push(`${name}: ${value}`);
  if (body && !('Content-Length' in headers)) fields.push(`Content-Length: ${Buffer.byteLength(body)}`);
  return `${method} ${target} HTTP/1.1\r\n${fields.map((f) => f + '\r\n').join('')}\r\n${body}`;
}

// Parses the reply in `bytes` once it is whole (its head, and as many body bytes as it declares);
// nothing before. A 100 Continue ahead of it is skipped.
function parseReply(bytes, ended) {
  let text = bytes.toString('latin1');
  while (text.startsWith('HTTP/1.1 100 ')) text = text.slice(text.indexOf('\r\n\r\n') + 4);
  const end = text.indexOf('\r\n\r\n');
  if (end < 0) return null;
  const [statusLine, ...fieldLines] = text.slice(0, end).split('\r\n');
  const headers = {};
  for (const line of fieldLines) {
    const colon = line.indexOf(':');
    headers[line.slice(0, colon).toLowerCase()] = line.slice(colon + 1).trim();
  }
  const length = Number(headers['content-length'] ?? 0);
  const body = Buffer.from(text.slice(end + 4), 'latin1');
  if (body.length < length && !ended) return null;
  return { status: Number(statusLine.split(' ')[1]), headers, body: body.subarray(0, length).toString('utf8') };
}

// Sends `bytes` on a fresh connection and reads the reply. With `trickle`, one more byte of body
// follows every 200 ms until the reply comes. Resolves with the reply and whether the service
// closed the connection after it; rejects when no whole reply comes within 15 s.
export function rawExchange(bytes, { trickle = false } = {}) {
  return new Promise((resolve, reject) => {
    const socket = net.connect({ host: '127.0.0.1', port: PORT });
    let received = Buffer.alloc(0);
    let reply = null;
    let timer;
    const finish = (closed) => {
      clearInterval(timer);
      clearTimeout(deadline);
      socket.destroy();
      if (reply) resolve({ ...reply, closed });
      else reject(new Error(`no whole reply to ${JSON.stringify(bytes.slice(0, 80))}: ${JSON.stringify(received.toString('latin1'))}`));
    };
    const deadline = setTimeout(() => finish(false), 15_000);
    socket.on('data', (chunk) => {
      received = Buffer.concat([received, chunk]);
      reply ??= parseReply(received, false);
      // A reply that keeps the connection is complete here: the connection is then left open.
      if (reply && reply.headers.connection !== 'close') finish(false);
    });
    socket.on('end', () => { reply ??= parseReply(received, true); finish(true); });
    socket.on('error', () => { reply ??= parseReply(received, true); finish(true); });
    socket.write(bytes);
    if (trickle) timer = setInterval(() => { if (!socket.destroyed) socket.write('a'); }, 200);
  });
}

// The exchange of a client that runs as another user (nobody, 65534): a child Node.js process,
// which only root can start so. Nothing when this process cannot do that.
export async function exchangeAsOtherUser(bytes) {
  if (process.getuid?.() !== 0) return null;
  const script = `
    const socket = require('node:net').connect({ host: '127.0.0.1', port: ${PORT} });
    const chunks = [];
    socket.on('data', (c) => chunks.push(c));
    socket.on('close', () => process.stdout.write(Buffer.concat(chunks)));
    socket.on('error', () => {});
    socket.write(${JSON.stringify(bytes)});`;
  const child = spawn(process.execPath, ['-e', script], { uid: 65534, gid: 65534, stdio: ['ignore', 'pipe', 'pipe'] });
  const out = [];
  child.stdout.on('data', (c) => out.push(c));
  const status = await new Promise((resolve) => { child.on('error', () => resolve(null)); child.on('close', resolve); });
  if (status !== 0) return null;  // (a user namespace without that user, say)
  const reply = parseReply(Buffer.concat(out), true);
  return reply && { ...reply, closed: true };
}

// How each refusal is brought about, by "STATUS BODY" (the body as a JSON string), for a request
// of `method` to `target` (an operation's; `preflight` when it is a browser's preflight). Each
// gives the raw request, and whether its body trickles in or it comes from another user.
// `anyPath` ones are not of an operation: they are sent as they are.
export const PROVOKE = {
  '400 "Invalid JSON\\n"': (op) => ({ bytes: request(op.method, op.target, { headers: op.headers, body: '{"prompt":' }) }),
  // An image sent as the body, with a query string that cannot be read: only text extraction
  // takes one (elsewhere the body is read as JSON, or not at all).
  '400 "Invalid query string\\n"': (op) => ({
    bytes: request(op.method, `${op.target}?lang=%zz`, { headers: { ...op.headers, 'Content-Type': 'image/png' }, body: 'x' }),
  }),
  '400 "400 Bad Request"': (op) => ({ bytes: request(op.method, op.target, { host: null, headers: op.headers }) }),
  '400 ""': { anyPath: true, bytes: request('GET', '*') },
  '403 "Forbidden origin\\n"': (op) => ({ bytes: request(op.method, op.target, { headers: { ...op.headers, Origin: 'http://evil.example' } }) }),
  '403 "Forbidden host\\n"': (op) => ({ bytes: request(op.method, op.target, { host: 'evil.example', headers: op.headers }) }),
  '403 "Forbidden user\\n"': (op) => ({ bytes: request(op.method, op.target, { headers: op.headers }), otherUser: true }),
  '404 "404 page not found\\n"': { anyPath: true, bytes: request('GET', '/api/unknown') },
  // Another method than the operation's: GET for a POST, an OPTIONS that is no preflight for a
  // preflight, PUT for the endpoints that take any method.
  '405 "Method not allowed\\n"': (op) => ({
    bytes: op.preflight ? request('OPTIONS', op.target) : request(op.method === 'POST' ? 'GET' : 'PUT', op.target),
  }),
  '408 "408 Request Timeout"': (op) => ({
    bytes: request(op.method, op.target, { headers: { ...op.headers, 'Content-Length': '1000' } }), trickle: true,
  }),
  '413 "Request body too large\\n"': (op) => ({
    bytes: request(op.method, op.target, { headers: { ...op.headers, 'Content-Length': '2048', Expect: '100-continue' } }),
  }),
  '417 "417 Expectation Failed"': (op) => ({ bytes: request(op.method, op.target, { headers: { ...op.headers, Expect: 'something-else' } }) }),
  '431 "431 Request Header Fields Too Large"': (op) => ({
    bytes: request(op.method, op.target, { headers: { ...op.headers, Origin: 'http://' + 'a'.repeat(70_000) } }),
  }),
  '501 "Unsupported transfer encoding\\n"': (op) => ({
    bytes: request(op.method, op.target, { headers: { ...op.headers, 'Transfer-Encoding': 'gzip' } }),
  }),
  '503 "Server busy\\n"': (op) => ({ bytes: request(op.method, op.target, { headers: { ...op.headers, 'X-Padding': 'a'.repeat(400 * 1024) } }) }),
};

export const refusalKey = (status, body) => `${status} ${JSON.stringify(body)}`;

// The operation a refusal is shown at when one is enough (the docs table): the query, unless only
// another operation gives it.
const EXTRACT = { method: 'POST', target: '/api/extract-text', headers: {} };
const QUERY = { method: 'POST', target: '/api/query-llm', headers: {} };
export const operationOf = (key) => (key === refusalKey(400, 'Invalid query string\n') ? EXTRACT : QUERY);

// The reply to the refusal `key` for `op` ({ method, target, headers, preflight }); null when it
// cannot be provoked here (another user's client, without root).
export async function provoke(key, op) {
  const how = PROVOKE[key];
  if (!how) throw new Error(`no way to provoke ${key}`);
  const plan = how.anyPath ? how : how(op);
  if (plan.otherUser) return exchangeAsOtherUser(plan.bytes);
  return rawExchange(plan.bytes, { trickle: plan.trickle });
}

// A request that has begun to come when the service stops (SIGTERM): its reply.
export async function provokeStopping(service) {
  const socket = net.connect({ host: '127.0.0.1', port: PORT });
  await new Promise((resolve, reject) => { socket.once('connect', resolve); socket.once('error', reject); });
  const chunks = [];
  socket.on('data', (c) => chunks.push(c));
  const closed = new Promise((resolve) => { socket.on('close', resolve); socket.on('error', () => {}); });
  socket.write('GET /api/health HTTP/1.1\r\nHost: 12');
  await sleep(300);  // the service has read it: it waits for the rest of the head
  service.process.kill('SIGTERM');
  await closed;
  const reply = parseReply(Buffer.concat(chunks), true);
  return reply && { ...reply, closed: true };
}
