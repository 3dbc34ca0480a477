// What a web page really gets from the service: headless Chromium (Debian's chromium, driven by
// playwright-core) loads pages of other origins, which call the service with the client code of
// docs/api.md ("Calling from a web page") and with fetch directly.
//   - Local pages (http://127.0.0.1:PORT, http://localhost:PORT), and a foreign page admitted with
//     --allow-origin, get the documented answers. Their JSON POSTs (Content-Type:
//     application/json, the documented client's way) pass the browser's preflight: to
//     /api/extract-text and /api/query-llm, streamed too. Headers and methods the service does not
//     allow are still stopped by the browser at the preflight.
//   - A local page reads a streamed answer ("stream": true) as it comes: with the body's own
//     reader it reads the first piece while the stand-in model service still has pieces to send,
//     then every piece in order and the last line. The stream reader of docs/api.md ("Streamed
//     answers") shows the pieces or the error line, and when its AbortController aborts after the
//     first piece, the service closes its request to the model service at once: the stand-in
//     sees its client go and sends no second piece.
//   - A local page keeps a conversation of three turns, each answer streamed into the page and
//     followed by its stop reason and token counts from the last line; each turn sends the
//     conversation so far to the service, which asks the model service's /api/chat with it.
//   - A local page draws text on a canvas and sends the PNG (a data URL) as imageData: Debian's
//     Tesseract reads the text back. It sends the PNG as a Blob too, the body itself, asking for
//     word positions, and draws the boxes it gets over the words it drew.
//   - A foreign page (http://evil.test:PORT) and a sandboxed frame in it (Origin: null) are
//     refused, and nothing runs: no OCR, no model request, no launch of the model service.
//   - A page that DNS rebinding brought to the service's own address (http://rebind.test:8765,
//     served first by a page server that then gives the port to the service) is refused too.
// Chromium resolves evil.test and rebind.test to 127.0.0.1 (--host-resolver-rules), so these
// pages are as near to the service as a real attacker's page that the browser may reach it from.
//
// Skipped (77) when /usr/bin/chromium is missing, except in CI (CI=true), where it fails.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { LiveService, SERVICE, STANDIN_MODELS, exchange, npm, sourceDir } from './live_service.mjs';

const CHROMIUM = '/usr/bin/chromium';
if (!fs.existsSync(CHROMIUM)) {
  if (process.env.CI) throw new Error(`${CHROMIUM} is missing: scripts/setup.sh --test installs it`);
  console.log(`skipped: ${CHROMIUM} is missing (apt-get install chromium)`);
  process.exit(77);
}

// The first js block of docs/api.md after `heading` (a whole heading line).
function documentedCode(heading) {
  const markdown = fs.readFileSync(path.join(sourceDir, 'docs/api.md'), 'utf8');
  const at = markdown.indexOf(`\n${heading}\n`);
  const code = at < 0 ? null : markdown.slice(at).match(/\n```js\n([\s\S]*?)\n```/);
  assert.ok(code, `docs/api.md has no js code under "${heading}"`);
  return code[1];
}

// The client code of "Calling from a web page": velk(path, body).
const documentedClient = () => documentedCode('## Calling from a web page');

// The stream reader of "Streamed answers", as a function of its free names:
// streamAnswer(prompt, signal, show, showError).
const documentedStreamReader = () =>
  `async function streamAnswer(prompt, signal, show, showError) {\n${documentedCode('#### Streamed answers')}\n}`;

const PREFLIGHT_REFUSED = "Response to preflight request doesn't pass access control check: It does not have HTTP ok status";
const HEADER_REFUSED = 'Request header field x-requested-with is not allowed by Access-Control-Allow-Headers in preflight response';
const METHOD_REFUSED = 'Method PUT is not allowed by Access-Control-Allow-Methods in preflight response';

const query = { prompt: 'Which colour is the sky on a clear day? Answer in one word.', model: 'llama3.2:latest' };

// Calls made with the documented client, velk(path, body): each resolves to the decoded reply.
const clientCases = [
  { name: 'health', path: '/api/health', reply: { status: 'ok', version: '1.0.0' } },
  { name: 'status', path: '/api/ollama-status', reply: { running: true, models: STANDIN_MODELS } },
  { name: 'query', path: '/api/query-llm', body: query, answer: 'Blue.', reply: { success: true, response: 'Blue.' } },
  { name: 'extraction', path: '/api/extract-text', body: { imagePath: 'hello.png' }, reply: { success: true, text: 'Hello <OCR> & world' } },
  { name: 'preload', path: '/api/preload-model', body: { model: 'llava:latest' }, reply: { success: true } },
  { name: 'capture', path: '/api/capture-area', body: {}, reply: { success: false, error: 'Area capture not supported on this platform yet' } },
];

const JSON_HEADERS = { 'Content-Type': 'application/json' };

// Calls made with fetch(url, init) directly. `reply`: what the page reads; `blocked`: fetch
// rejects because the browser's preflight did not allow the request (the console says why), and
// the service never sees the request.
const fetchCases = [
  { name: 'POST labelled text/plain', init: { method: 'POST', headers: { 'Content-Type': 'text/plain' }, body: JSON.stringify(query) },
    answer: 'Blue.', reply: { status: 200, contentType: 'application/json', text: '{"success":true,"response":"Blue."}\n' } },
  { name: 'POST labelled as a form', init: { method: 'POST', headers: { 'Content-Type': 'application/x-www-form-urlencoded' }, body: JSON.stringify(query) },
    answer: 'Blue.', reply: { status: 200, contentType: 'application/json', text: '{"success":true,"response":"Blue."}\n' } },
  { name: 'GET on a POST endpoint is refused readably', path: '/api/query-llm', init: {},
    reply: { status: 405, contentType: 'text/plain; charset=utf-8', text: 'Method not allowed\n' } },
  { name: 'undecodable body is refused readably', init: { method: 'POST', body: '{"prompt":' },
    reply: { status: 400, contentType: 'text/plain; charset=utf-8', text: 'Invalid JSON\n' } },
  { name: 'JSON POST to /api/query-llm (preflighted)', init: { method: 'POST', headers: JSON_HEADERS, body: JSON.stringify(query) },
    answer: 'Blue.', reply: { status: 200, contentType: 'application/json', text: '{"success":true,"response":"Blue."}\n' } },
  { name: 'JSON POST to /api/query-llm, streamed (preflighted)', init: { method: 'POST', headers: JSON_HEADERS, body: JSON.stringify({ ...query, stream: true }) },
    answer: 'Blue.', reply: { status: 200, contentType: 'application/x-ndjson', text: '{"response":"Blue."}\n{"success":true,"done":true,"doneReason":"stop","promptTokens":26,"responseTokens":3,"totalMs":412}\n' } },
  { name: 'JSON POST to /api/extract-text (preflighted)', path: '/api/extract-text',
    init: { method: 'POST', headers: JSON_HEADERS, body: '{"imagePath":"hello.png"}' },
    reply: { status: 200, contentType: 'application/json', text: '{"success":true,"text":"Hello \\u003cOCR\\u003e \\u0026 world"}\n' } },
  { name: 'JSON POST with a bad option to /api/query-llm (preflighted)', init: { method: 'POST', headers: JSON_HEADERS, body: JSON.stringify({ ...query, options: { mirostat: 2 } }) },
    reply: { status: 200, contentType: 'application/json', text: '{"success":false,"error":"AI query failed: option not supported: mirostat"}\n' } },
  { name: 'POST with a header of its own', init: { method: 'POST', headers: { 'X-Requested-With': 'velk-page' }, body: JSON.stringify(query) }, blocked: HEADER_REFUSED },
  { name: 'PUT', init: { method: 'PUT', body: JSON.stringify(query) }, blocked: METHOD_REFUSED },
];

// What a page reads of fetch(url, init): the reply (status 0 and no text for an opaque one), or
// the error. Runs in the page.
async function probe([url, init]) {
  try {
    const r = await fetch(url, init);
    return { status: r.status, contentType: r.headers.get('content-type'), text: await r.text() };
  } catch (e) {
    return { error: `${e.name}: ${e.message}` };
  }
}

const refusal = (message) => ({ status: 403, contentType: 'text/plain; charset=utf-8', text: `${message}\n` });
const OPAQUE = { status: 0, contentType: null, text: '' };
const FAILED = { error: 'TypeError: Failed to fetch' };

// What a foreign page tries, each answered before the next. `got`: what the page reads.
const foreignCases = [
  { name: 'text/plain POST to /api/extract-text', path: '/api/extract-text',
    init: { method: 'POST', headers: { 'Content-Type': 'text/plain' }, body: '{"imagePath":"hello.png"}' },
    got: refusal('Forbidden origin') },
  { name: 'no-cors POST to /api/preload-model', path: '/api/preload-model',
    init: { method: 'POST', mode: 'no-cors', body: '{"model":"llava:latest"}' }, got: OPAQUE },
  { name: 'JSON POST to /api/query-llm (preflighted)', path: '/api/query-llm',
    init: { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(query) },
    got: FAILED, preflightRefused: true },
  { name: 'GET /api/ollama-status', path: '/api/ollama-status', init: {}, got: refusal('Forbidden origin') },
];

// What a rebound page tries on its own origin, where the browser lets it do anything.
const reboundCases = [
  { name: 'JSON POST with a header of its own to /api/query-llm', path: '/api/query-llm',
    init: { method: 'POST', headers: { 'Content-Type': 'application/json', 'X-Requested-With': 'velk-page' }, body: JSON.stringify(query) } },
  { name: 'JSON POST to /api/extract-text', path: '/api/extract-text',
    init: { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{"imagePath":"hello.png"}' } },
  { name: 'JSON POST to /api/preload-model', path: '/api/preload-model',
    init: { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{"model":"llava:latest"}' } },
  { name: 'GET /api/ollama-status (no Origin header)', path: '/api/ollama-status', init: {} },
];

const RESOLVER_RULES = 'MAP evil.test 127.0.0.1, MAP rebind.test 127.0.0.1';
const SERVICE_PORT = Number(new URL(SERVICE).port);

// The service's GET endpoints as a page embeds them: the browser sends these requests itself,
// with no Origin (no-cors), and the page never reads the replies.
const EMBEDDED = ['/api/capabilities', '/api/ollama-status', '/api/health'];

// Serves the page with the documented client at every path but /framed, which holds that page in
// a sandboxed frame (an opaque origin: its requests carry "Origin: null"), and /embeds, which
// embeds the GET endpoints as images and a script.
function pageServer(port) {
  const client = `<!doctype html><title>velk client</title><script>\n${documentedClient()}\n</script>`;
  const framed = '<!doctype html><title>framed</title><iframe sandbox="allow-scripts" src="/"></iframe>';
  const embeds = '<!doctype html><title>embeds</title>' +
    `<img src="${SERVICE}${EMBEDDED[0]}"><img src="${SERVICE}${EMBEDDED[1]}"><script src="${SERVICE}${EMBEDDED[2]}"></script>`;
  const server = http.createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    res.end(req.url === '/framed' ? framed : req.url === '/embeds' ? embeds : client);
  });
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, '127.0.0.1', () => resolve(server));
  });
}

function closeServer(server) {
  server.closeAllConnections();
  return new Promise((resolve) => server.close(resolve));
}

let pages;  // the page server of the local and foreign pages
let pagesPort;
let profile;
let context;

before(async () => {
  pages = await pageServer(0);
  pagesPort = pages.address().port;
  profile = fs.mkdtempSync(path.join(os.tmpdir(), 'velk-chromium-'));
  const { chromium } = npm('playwright-core');
  context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
           '--disable-background-networking', '--disable-component-update', '--disable-sync',
           `--host-resolver-rules=${RESOLVER_RULES}`],
  });
});

after(async () => {
  await context?.close();
  if (profile) fs.rmSync(profile, { recursive: true, force: true });
  if (pages) await closeServer(pages);
});

// A new tab of the browser, with the console errors of all its frames. `prepare(page)` runs
// before the page loads.
async function openPage(url, prepare = async () => {}) {
  const page = await context.newPage();
  page.consoleErrors = [];
  page.on('console', (m) => { if (m.type() === 'error') page.consoleErrors.push(m.text()); });
  await prepare(page);
  const response = await page.goto(url);
  assert.equal(response?.status(), 200, url);
  return page;
}

// Waits until the console of `page` shows that a preflight was refused, and why.
async function expectPreflightRefused(page, errorsBefore, why = PREFLIGHT_REFUSED) {
  const refused = () => page.consoleErrors.slice(errorsBefore).some((m) => m.includes(why));
  await waitFor(refused);
  assert.ok(refused(), page.consoleErrors.slice(errorsBefore).join('\n'));
}

// Pages the service answers: the answers documented in docs/api.md.
const answeredPages = [
  { host: '127.0.0.1' },
  { host: 'localhost' },
  { host: 'evil.test', admitted: true },
];

for (const { host, admitted } of answeredPages) {
  describe(`a page on http://${host}:PORT${admitted ? ', admitted with --allow-origin' : ''}`, () => {
    let service;
    let page;

    before(async () => {
      const origin = `http://${host}:${pagesPort}`;
      service = await LiveService.start('standin', { args: admitted ? ['--allow-origin', origin] : [] });
      page = await openPage(origin + '/');
      assert.equal(new URL(page.url()).origin, origin);
    });

    after(async () => {
      await page?.close();
      await service?.stop();
    });

    for (const c of clientCases) {
      test(`documented client: ${c.name}`, async () => {
        service.model.answer = c.answer ?? '';
        const reply = await page.evaluate(([p, body]) => velk(p, body), [c.path, c.body]);
        assert.deepEqual(reply, c.reply);
      });
    }

    for (const c of fetchCases) {
      test(`fetch: ${c.name}`, async () => {
        service.model.answer = c.answer ?? '';
        const generations = service.model.requests.length;
        const errorsBefore = page.consoleErrors.length;
        const got = await page.evaluate(probe, [SERVICE + (c.path ?? '/api/query-llm'), c.init]);
        if (c.blocked) {
          assert.deepEqual(got, FAILED);
          assert.equal(service.model.requests.length, generations, 'the request reached the service');
          await expectPreflightRefused(page, errorsBefore, c.blocked);
        } else {
          assert.deepEqual(got, c.reply);
        }
      });
    }
  });
}

// Read in the page: a streamed query with fetch and the body's own reader. Each read that brought
// bytes is kept with the time it came and the lines it completed, and each line is handed to
// lineArrived() (the test's, exposed to the page) as soon as it is read.
async function readStream([url, body]) {
  const reply = await fetch(url, { method: 'POST', body });
  const reader = reply.body.getReader();
  const decoder = new TextDecoder();
  const reads = [];
  let pending = '';
  for (;;) {
    const { value, done } = await reader.read();
    if (done) break;
    pending += decoder.decode(value, { stream: true });
    const lines = pending.split('\n');
    pending = lines.pop();
    reads.push({ at: performance.now(), lines });
    for (const line of lines) await lineArrived(line);
  }
  return { status: reply.status, contentType: reply.headers.get('content-type'), reads, rest: pending };
}

// Run in the page: the documented stream reader, with a controller that aborts after
// `abortAfter` pieces (never when 0). What it showed, and how it ended.
async function runStreamReader([prompt, abortAfter]) {
  const controller = new AbortController();
  const shown = [];
  const errors = [];
  const show = (text) => {
    shown.push(text);
    if (shown.length === abortAfter) controller.abort();
  };
  try {
    await streamAnswer(prompt, controller.signal, show, (error) => errors.push(error));
    return { shown, errors, ended: 'done' };
  } catch (e) {
    return { shown, errors, ended: e.name };
  }
}

// Run in the page: `text` drawn large, black on white, on a canvas; its PNG (a data URL) goes to
// the service as imageData with the documented client.
function ocrOfCanvas(text) {
  const canvas = document.createElement('canvas');
  canvas.width = 720;
  canvas.height = 200;
  const g = canvas.getContext('2d');
  g.fillStyle = '#ffffff';
  g.fillRect(0, 0, canvas.width, canvas.height);
  g.fillStyle = '#000000';
  g.font = 'bold 96px sans-serif';
  g.textBaseline = 'middle';
  g.fillText(text, 40, canvas.height / 2);
  return velk('/api/extract-text', { imageData: canvas.toDataURL('image/png') });
}

// Run in the page: draws `words` on a canvas, sends the PNG as a Blob (the body itself, with its
// own media type) asking for word positions, and draws each returned box on a second canvas over
// the first. What the page drew the text into (each word's box from measureText), the reply, and
// whether each returned box's outline is on the overlay.
async function wordBoxesOfBlob(words) {
  const canvas = document.createElement('canvas');
  canvas.width = 720;
  canvas.height = 200;
  const g = canvas.getContext('2d');
  g.fillStyle = '#ffffff';
  g.fillRect(0, 0, canvas.width, canvas.height);
  g.fillStyle = '#000000';
  g.font = 'bold 96px sans-serif';
  g.textBaseline = 'middle';
  const drawn = [];
  let x = 40;
  for (const word of words) {
    const m = g.measureText(word);
    g.fillText(word, x, canvas.height / 2);
    drawn.push({ left: x - m.actualBoundingBoxLeft, top: canvas.height / 2 - m.actualBoundingBoxAscent,
                 right: x + m.actualBoundingBoxRight, bottom: canvas.height / 2 + m.actualBoundingBoxDescent });
    x += m.width + g.measureText(' ').width;
  }
  const blob = await new Promise((resolve) => canvas.toBlob(resolve, 'image/png'));
  const response = await fetch('http://127.0.0.1:8765/api/extract-text?output=words',
                               { method: 'POST', headers: { 'Content-Type': blob.type }, body: blob });
  const reply = await response.json();
  const overlay = document.createElement('canvas');
  overlay.width = canvas.width;
  overlay.height = canvas.height;
  document.body.append(canvas, overlay);
  const o = overlay.getContext('2d');
  o.strokeStyle = '#ff0000';
  o.lineWidth = 2;
  for (const w of reply.words ?? []) o.strokeRect(w.left, w.top, w.width, w.height);
  const outlined = (reply.words ?? []).map((w) => {
    const [r, , , a] = o.getImageData(w.left, w.top + Math.floor(w.height / 2), 1, 1).data;
    return r === 255 && a > 0;
  });
  return { drawn, reply, outlined };
}

const streamedQuery = { ...query, stream: true };
const responseLine = (piece) => JSON.stringify({ response: piece });
const DONE_LINE = '{"success":true,"done":true,"doneReason":"stop","promptTokens":26,"responseTokens":3,"totalMs":412}';

// Run in the page: a conversation of `questions`, one turn after another, each answer streamed
// into the page as it comes and followed by how it ended (the last line's stop reason and token
// counts); each turn sends the whole conversation so far. What the page shows, turn by turn.
async function converse(questions) {
  const messages = [];
  const log = document.createElement('ol');
  document.body.append(log);
  for (const question of questions) {
    messages.push({ role: 'user', content: question });
    const turn = document.createElement('li');
    const answer = document.createElement('p');
    const ending = document.createElement('small');
    turn.append(answer, ending);
    log.append(turn);
    const reply = await fetch('http://127.0.0.1:8765/api/query-llm', {
      method: 'POST', headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ model: 'llama3.2:latest', messages, stream: true }),
    });
    const reader = reply.body.pipeThrough(new TextDecoderStream()).getReader();
    let pending = '';
    for (;;) {
      const { value, done } = await reader.read();
      if (done) break;
      pending += value;
      let end;
      while ((end = pending.indexOf('\n')) >= 0) {
        const line = JSON.parse(pending.slice(0, end));
        pending = pending.slice(end + 1);
        if ('response' in line) answer.textContent += line.response;
        else if (line.success) ending.textContent = `${line.doneReason}: ${line.promptTokens} + ${line.responseTokens} tokens in ${line.totalMs} ms`;
        else ending.textContent = line.error;
      }
    }
    messages.push({ role: 'assistant', content: answer.textContent });
  }
  return [...log.children].map((li) => [...li.children].map((e) => e.textContent));
}

describe('a page on http://127.0.0.1:PORT reading a streamed answer and sending its own image', () => {
  let service;
  let page;
  let onLine = () => {};

  before(async () => {
    // Tesseract is the system's (no stand-in programs): the canvas must really be read.
    service = await LiveService.start('standin');
    page = await openPage(`http://127.0.0.1:${pagesPort}/`, (p) => p.exposeFunction('lineArrived', (line) => onLine(line)));
    await page.addScriptTag({ content: documentedStreamReader() });
  });

  after(async () => {
    await page?.close();
    await service?.stop();
  });

  test('fetch with a reader: each piece is read as it comes, in order, then the last line', async () => {
    const pieces = ['The ', 'sky ', 'is ', 'blue', '.'];
    service.model.stream = { pieces, delay: 400 };
    const stream = service.model.streams.length;
    // How many pieces the stand-in had sent when the test learnt of each line: at least as many
    // as when the page read it.
    const sentBy = [];
    onLine = () => sentBy.push(service.model.streams[stream]?.piecesSent);
    const got = await page.evaluate(readStream, [SERVICE + '/api/query-llm', JSON.stringify(streamedQuery)]);
    const lines = got.reads.flatMap((r) => r.lines);
    const reads = JSON.stringify(got.reads);
    assert.equal(got.status, 200);
    assert.equal(got.contentType, 'application/x-ndjson');
    assert.deepEqual(lines, [...pieces.map(responseLine), DONE_LINE], reads);
    assert.equal(got.rest, '');
    assert.equal(sentBy.length, lines.length);
    assert.ok(sentBy[0] < pieces.length, `the first line was read only after the last piece was sent: ${reads}`);
    const readsWithPieces = got.reads.filter((r) => r.lines.some((l) => l.startsWith('{"response"')));
    assert.ok(readsWithPieces.length > 1, `the pieces came in one read: ${reads}`);
    assert.ok(service.model.streams[stream].finished);
  });

  // The reader of docs/api.md, run to its end.
  const readerCases = [
    { name: 'shows each piece in order', models: STANDIN_MODELS, shown: ['The ', 'sky ', 'is blue.'], errors: [] },
    { name: 'shows the error line', models: [], shown: [],
      errors: ['AI query failed: Ollama API error (status 404): {"error":"model \\"llama3.2:latest\\" not found, try pulling it first"}'] },
  ];
  for (const c of readerCases) {
    test(`documented stream reader: ${c.name}`, async (t) => {
      service.model.models = c.models;
      t.after(() => { service.model.models = STANDIN_MODELS; });
      service.model.stream = { pieces: ['The ', 'sky ', 'is blue.'], delay: 20 };
      const got = await page.evaluate(runStreamReader, [query.prompt, 0]);
      assert.deepEqual(got, { shown: c.shown, errors: c.errors, ended: 'done' });
    });
  }

  test('documented stream reader: AbortController.abort() after the first piece stops the model', async () => {
    // The model "thinks" 1.5 s before each piece: a service that noticed the page had gone only
    // when it next had a piece to pass on would let a second one be sent.
    const pieces = Array(10).fill('word ');
    service.model.stream = { pieces, delay: 1_500 };
    const stream = service.model.streams.length;
    const got = await page.evaluate(runStreamReader, [query.prompt, 1]);
    assert.deepEqual(got, { shown: ['word '], errors: [], ended: 'AbortError' });
    await waitFor(() => service.model.streams[stream]?.clientLeft, 3_000);
    const record = service.model.streams[stream];
    assert.ok(record?.clientLeft, `the service kept reading the model's answer: ${JSON.stringify(record)}`);
    assert.equal(record.piecesSent, 1, JSON.stringify(record));
    assert.ok(!record.finished);
  });

  test('a conversation of three turns: each answer streamed, then its stop reason and token counts', async () => {
    service.model.stream = { pieces: ['It ', 'is ', 'blue.'], delay: 20 };
    const before = service.model.requests.length;
    const got = await page.evaluate(converse, ['Which colour is the sky?', 'And at night?', 'Why?']);
    const ending = 'stop: 26 + 3 tokens in 412 ms';
    assert.deepEqual(got, [['It is blue.', ending], ['It is blue.', ending], ['It is blue.', ending]]);
    // Each turn asked the model service's /api/chat with the conversation so far.
    const asked = service.model.requests.slice(before).filter((r) => r.url === '/api/chat').map((r) => JSON.parse(r.body));
    assert.deepEqual(asked.map((b) => b.messages.map((m) => `${m.role}: ${m.content}`)), [
      ['user: Which colour is the sky?'],
      ['user: Which colour is the sky?', 'assistant: It is blue.', 'user: And at night?'],
      ['user: Which colour is the sky?', 'assistant: It is blue.', 'user: And at night?', 'assistant: It is blue.', 'user: Why?'],
    ]);
    assert.ok(asked.every((b) => b.stream === true));
  });

  test('a PNG drawn on a canvas and sent as imageData is read by Tesseract', async () => {
    const reply = await page.evaluate(ocrOfCanvas, 'HELLO 42');
    assert.equal(reply.success, true, JSON.stringify(reply));
    assert.equal(reply.text.trim().replace(/\s+/g, ' ').toLowerCase(), 'hello 42', JSON.stringify(reply));
    assert.ok(!fs.existsSync(path.join(service.state, 'tesseract-argv')), 'the stand-in tesseract ran');
  });

  test('a PNG sent as a Blob gets its word boxes, which the page draws over the words', async () => {
    const got = await page.evaluate(wordBoxesOfBlob, ['HELLO', '42']);
    const { reply } = got;
    assert.equal(reply.success, true, JSON.stringify(reply));
    assert.deepEqual(reply.words.map((w) => w.text), ['HELLO', '42'], JSON.stringify(reply));
    // Each box is where the page drew its word (within the 2 px that anti-aliasing blurs).
    reply.words.forEach((w, i) => {
      const d = got.drawn[i];
      const near = (a, b) => Math.abs(a - b) <= 3;
      assert.ok(near(w.left, d.left) && near(w.top, d.top) && near(w.left + w.width, d.right) &&
                near(w.top + w.height, d.bottom), `${w.text}: ${JSON.stringify(w)} against ${JSON.stringify(d)}`);
      assert.equal(w.block, 1);
      assert.equal(w.line, 1);
      assert.ok(w.confidence > 50, JSON.stringify(w));
    });
    assert.deepEqual(got.outlined, [true, true]);
  });
});

// After refused requests: the same requests without a foreign origin or host do reach the
// stand-ins, and they are all that did. They are sent after every refused request had its answer,
// so they come after anything a refused request would have started.
async function expectNothingRan(service) {
  const ocr = await exchange('POST', '/api/extract-text', { body: '{"imagePath":"hello.png"}' });
  assert.equal(ocr.status, 200, ocr.body);
  const preload = await exchange('POST', '/api/preload-model', { body: '{"model":"llava:latest"}' });
  assert.equal(preload.status, 200, preload.body);
  await waitFor(() => service.model.requests.length > 0);
  assert.deepEqual(service.model.requests.map((r) => `${r.method} ${r.url}`), ['POST /api/generate'],
                   'the model service was called');
  const ocrRuns = fs.readFileSync(path.join(service.state, 'tesseract-argv'), 'utf8').split('\n').filter(Boolean);
  assert.equal(ocrRuns.length, 1, `tesseract ran: ${ocrRuns.join(' | ')}`);
  assert.ok(!fs.existsSync(path.join(service.state, 'ollama-args')), 'the model service was launched');
}

describe('a page on http://evil.test:PORT and a sandboxed frame in it', () => {
  let service;
  let page;
  let frames;

  before(async () => {
    service = await LiveService.start('standin', { standinPrograms: true });
    page = await openPage(`http://evil.test:${pagesPort}/framed`);
    const frame = page.frames().find((f) => f !== page.mainFrame());
    assert.ok(frame, 'the page has no frame');
    await frame.waitForFunction(() => typeof velk === 'function');
    frames = { 'the page': page.mainFrame(), 'the sandboxed frame': frame };
  });

  after(async () => {
    await page?.close();
    await service?.stop();
  });

  for (const from of ['the page', 'the sandboxed frame']) {
    for (const c of foreignCases) {
      test(`${from}: ${c.name} is refused`, async () => {
        const errorsBefore = page.consoleErrors.length;
        assert.deepEqual(await frames[from].evaluate(probe, [SERVICE + c.path, c.init]), c.got);
        if (c.preflightRefused) await expectPreflightRefused(page, errorsBefore);
      });
    }
  }

  test('nothing ran, and the service logged both origins', async () => {
    await expectNothingRan(service);
    const log = service.log();
    assert.ok(log.includes(`refused a request from origin "http://evil.test:${pagesPort}"`), log);
    assert.ok(log.includes('refused a request from origin "null"'), log);
  });
});

describe('a page on http://evil.test:PORT embedding the GET endpoints (images, a script: no Origin)', () => {
  let service;

  before(async () => {
    service = await LiveService.start('standin', { standinPrograms: true });
  });

  after(async () => {
    await service?.stop();
  });

  test('the browser sends each, and nothing runs', async () => {
    // The page cannot read these replies (the browser blocks them as opaque), so what counts is
    // what the service did: an image was enough to run Tesseract (capabilities) and to probe the
    // model service (status) before the cross-site refusal.
    const ended = new Set();
    const page = await openPage(`http://evil.test:${pagesPort}/embeds`, async (p) => {
      const end = (r) => { if (r.url().startsWith(SERVICE)) ended.add(new URL(r.url()).pathname); };
      p.on('requestfinished', end);
      p.on('requestfailed', end);
    });
    await waitFor(() => ended.size === EMBEDDED.length);
    await page.close();
    assert.deepEqual([...ended].sort(), [...EMBEDDED].sort(), 'the browser sent them all');
    await expectNothingRan(service);
  });
});

describe('a page on http://rebind.test:8765 after the name moved to the service\'s address', () => {
  let service;
  let page;

  before(async () => {
    // The page comes from the attacker's server at that name and port; then the name resolves to
    // the service's address (here: the server gives the port up and the service takes it).
    const attacker = await pageServer(SERVICE_PORT);
    try {
      page = await openPage(`http://rebind.test:${SERVICE_PORT}/`);
    } finally {
      await closeServer(attacker);
    }
    service = await LiveService.start('standin', { standinPrograms: true });
  });

  after(async () => {
    await page?.close();
    await service?.stop();
  });

  for (const c of reboundCases) {
    test(`same-origin ${c.name} is refused`, async () => {
      assert.deepEqual(await page.evaluate(probe, [c.path, c.init]), refusal('Forbidden host'));
    });
  }

  test('nothing ran', () => expectNothingRan(service));
});

// Waits until `condition()` holds or `ms` have passed.
async function waitFor(condition, ms = 2_000) {
  for (const until = Date.now() + ms; Date.now() < until && !condition();) await new Promise((resolve) => setTimeout(resolve, 20));
}
