// What a web page really gets from the service: headless Chromium (Debian's chromium, driven by
// playwright-core) loads a page from another local origin, which calls the service with the
// client code of docs/api.md ("Calling from a web page") and with fetch directly.
//
// Skipped (77) when /usr/bin/chromium is missing, except in CI (CI=true), where it fails.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { LiveService, SERVICE, STANDIN_MODELS, npm, sourceDir } from './live_service.mjs';

const CHROMIUM = '/usr/bin/chromium';
if (!fs.existsSync(CHROMIUM)) {
  if (process.env.CI) throw new Error(`${CHROMIUM} is missing: scripts/setup.sh --test installs it`);
  console.log(`skipped: ${CHROMIUM} is missing (apt-get install chromium)`);
  process.exit(77);
}

// The first js block after the heading "## Calling from a web page".
function documentedClient() {
  const markdown = fs.readFileSync(path.join(sourceDir, 'docs/api.md'), 'utf8');
  const section = markdown.slice(markdown.indexOf('\n## Calling from a web page'));
  const code = section.match(/\n```js\n([\s\S]*?)\n```/);
  assert.ok(code, 'docs/api.md has no client code under "Calling from a web page"');
  return code[1];
}

const PREFLIGHT_REFUSED = "Response to preflight request doesn't pass access control check: It does not have HTTP ok status";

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

// Calls made with fetch(url, init) directly. `reply`: what the page reads; `blocked`: fetch
// rejects because the browser's preflight got 405, and the service never sees the request.
const fetchCases = [
  { name: 'POST labelled text/plain', init: { method: 'POST', headers: { 'Content-Type': 'text/plain' }, body: JSON.stringify(query) },
    answer: 'Blue.', reply: { status: 200, contentType: 'application/json', text: '{"success":true,"response":"Blue."}\n' } },
  { name: 'POST labelled as a form', init: { method: 'POST', headers: { 'Content-Type': 'application/x-www-form-urlencoded' }, body: JSON.stringify(query) },
    answer: 'Blue.', reply: { status: 200, contentType: 'application/json', text: '{"success":true,"response":"Blue."}\n' } },
  { name: 'GET on a POST endpoint is refused readably', path: '/api/query-llm', init: {},
    reply: { status: 405, contentType: 'text/plain; charset=utf-8', text: 'Method not allowed\n' } },
  { name: 'undecodable body is refused readably', init: { method: 'POST', body: '{"prompt":' },
    reply: { status: 400, contentType: 'text/plain; charset=utf-8', text: 'Invalid JSON\n' } },
  { name: 'POST labelled application/json', init: { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(query) }, blocked: true },
  { name: 'POST with a header of its own', init: { method: 'POST', headers: { 'X-Requested-With': 'velk-page' }, body: JSON.stringify(query) }, blocked: true },
  { name: 'PUT', init: { method: 'PUT', body: JSON.stringify(query) }, blocked: true },
];

describe('a web page of another origin', () => {
  let service;
  let pageServer;
  let pageOrigin;
  let profile;
  let context;
  let page;
  const consoleErrors = [];

  before(async () => {
    service = await LiveService.start('standin');
    const html = `<!doctype html><title>velk client</title><script>\n${documentedClient()}\n</script>`;
    pageServer = http.createServer((req, res) => {
      res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
      res.end(html);
    });
    await new Promise((resolve) => pageServer.listen(0, '127.0.0.1', resolve));
    pageOrigin = `http://127.0.0.1:${pageServer.address().port}`;

    profile = fs.mkdtempSync(path.join(os.tmpdir(), 'velk-chromium-'));
    const { chromium } = npm('playwright-core');
    context = await chromium.launchPersistentContext(profile, {
      executablePath: CHROMIUM,
      headless: true,
      args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
             '--disable-background-networking', '--disable-component-update', '--disable-sync'],
    });
    page = context.pages()[0] ?? await context.newPage();
    page.on('console', (m) => { if (m.type() === 'error') consoleErrors.push(m.text()); });
    await page.goto(pageOrigin + '/');
    assert.notEqual(new URL(page.url()).origin, SERVICE);
  });

  after(async () => {
    await context?.close();
    if (profile) fs.rmSync(profile, { recursive: true, force: true });
    pageServer?.close();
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
      const errorsBefore = consoleErrors.length;
      const url = SERVICE + (c.path ?? '/api/query-llm');
      const got = await page.evaluate(async ([u, init]) => {
        try {
          const r = await fetch(u, init);
          return { status: r.status, contentType: r.headers.get('content-type'), text: await r.text() };
        } catch (e) {
          return { error: `${e.name}: ${e.message}` };
        }
      }, [url, c.init]);
      if (c.blocked) {
        assert.deepEqual(got, { error: 'TypeError: Failed to fetch' });
        assert.equal(service.model.requests.length, generations, 'the request reached the service');
        await waitFor(() => consoleErrors.length > errorsBefore);
        assert.ok(consoleErrors.slice(errorsBefore).some((m) => m.includes(PREFLIGHT_REFUSED)),
                  consoleErrors.slice(errorsBefore).join('\n'));
      } else {
        assert.deepEqual(got, c.reply);
      }
    });
  }
});

async function waitFor(condition) {
  for (let i = 0; i < 100 && !condition(); ++i) await new Promise((resolve) => setTimeout(resolve, 20));
}
