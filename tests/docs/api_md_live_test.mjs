// docs/api.md tells the truth about build/velk-backend:
// - each ```sh block that starts with `curl` prints exactly the block that follows it (Date
//   headers aside), run against the service with a stand-in model service (scenario standin);
// - each reply body quoted anywhere in it is one of those outputs or an example of
//   docs/openapi.yaml, which openapi_live_test.mjs checks against the service;
// - the start-up line and the log lines it quotes are the ones the service writes.
// - its table of refusals lists every refusal the service sends, each provoked live with the
//   status, body, headers and connection it gives (refusals.mjs);
// - its table of options lists exactly the options `velk-backend --help` prints (those of another
//   platform aside).

import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { promisify } from 'node:util';

import { LiveService, asInstalledHere, exchange, npm, serviceJson, sourceDir } from './live_service.mjs';
import { PROVOKE, REFUSAL_ARGS, operationOf, provoke, provokeStopping, refusalKey } from './refusals.mjs';

const run = promisify(execFile);
const YAML = npm('yaml');
const markdown = fs.readFileSync(path.join(sourceDir, 'docs/api.md'), 'utf8');

// The fenced blocks of the document, in order.
function fencedBlocks(text) {
  const blocks = [];
  let open = null;
  text.split('\n').forEach((line, index) => {
    if (open === null) {
      const fence = line.match(/^```(\S*)/);
      if (fence) open = { info: fence[1], line: index + 1, lines: [] };
    } else if (line.startsWith('```')) {
      blocks.push({ info: open.info, line: open.line, content: open.lines.join('\n') + '\n' });
      open = null;
    } else {
      open.lines.push(line);
    }
  });
  return blocks;
}

const blocks = fencedBlocks(markdown);
const examples = blocks.flatMap((block, i) =>
  block.info === 'sh' && block.content.startsWith('curl ') ? [{ command: block, output: blocks[i + 1] }] : []);

const maskDate = (text) => text.replace(/^Date: .*$/gm, 'Date: <date>');

// Reply bodies quoted in the document: JSON objects in code spans or code lines whose first
// member is the first member of a reply.
function quotedReplies(text) {
  const candidates = [...text.matchAll(/`([^`\n]+)`/g)].map((m) => m[1])
    .concat(blocks.flatMap((b) => b.content.split('\n')));
  return candidates.filter((s) => {
    if (!s.startsWith('{"')) return false;
    try {
      // The last line of a streamed answer is checked by the end-to-end stream tests.
      const reply = JSON.parse(s);
      return ['success', 'running', 'status', 'version'].includes(Object.keys(reply)[0]) && !('done' in reply);
    } catch {
      return false;
    }
  });
}

function openapiReplies() {
  const doc = YAML.parse(fs.readFileSync(path.join(sourceDir, 'docs/openapi.yaml'), 'utf8'));
  const replies = [];
  const walk = (node) => {
    if (node === null || typeof node !== 'object') return;
    if (node['application/json']?.examples) {
      for (const example of Object.values(node['application/json'].examples)) replies.push(serviceJson(example.value));
    }
    Object.values(node).forEach(walk);
  };
  walk(doc.paths);
  return replies;
}

describe('docs/api.md against the service', () => {
  let service;
  const outputs = [];
  before(async () => { service = await LiveService.start('standin'); });
  after(() => service?.stop());

  test('there are curl examples, each followed by its output', () => {
    assert.ok(examples.length >= 10, `only ${examples.length} curl examples`);
    for (const e of examples) assert.ok(e.output && e.output.info !== 'sh', `api.md:${e.command.line}: no output block`);
  });

  for (const e of examples) {
    test(`api.md:${e.command.line} ${e.command.content.split('\n')[0]}`, async () => {
      const last = e.output.content.trimEnd().split('\n').at(-1);
      try {
        service.model.answer = JSON.parse(last).response ?? '';
      } catch {
        service.model.answer = '';
      }
      const { stdout } = await run('sh', ['-c', e.command.content], { cwd: service.dir, timeout: 30_000 });
      const printed = stdout.replaceAll('\r\n', '\n');
      // The Tesseract of the examples is the one installed here.
      assert.equal(maskDate(printed), maskDate(asInstalledHere(e.output.content)));
      outputs.push(e.output.content.trimEnd().split('\n').at(-1));
    });
  }

  test('every reply body it quotes is a checked answer', () => {
    const checked = new Set([...outputs, ...openapiReplies()]);
    const quoted = quotedReplies(markdown);
    assert.ok(quoted.length >= 15, `only ${quoted.length} quoted replies found`);
    assert.deepEqual(quoted.filter((q) => !checked.has(q)), []);
  });

  test('the start-up line is the one it quotes', () => {
    assert.equal(service.output, 'Quandrel Velk API server starting on port 8765\n');
    assert.ok(blocks.some((b) => b.content === service.output));
  });

  test('the preload log line is the one it quotes', async () => {
    await exchange('POST', '/api/preload-model', { body: '{"model":"llava:latest"}' });
    const line = await waitForLog(service, /Successfully sent preload request/);
    const quoted = blocks.map((b) => b.content).find((c) => c.includes('Successfully sent preload request'));
    assert.match(quoted, /^\d{4}\/\d\d\/\d\d \d\d:\d\d:\d\d /);
    assert.equal(quoted.slice(20), line.slice(20));
  });
});

describe('docs/api.md on a failed preload', () => {
  let service;
  before(async () => { service = await LiveService.start('ollama-down'); });
  after(() => service?.stop());

  test('the log line is the one it quotes', async () => {
    await exchange('POST', '/api/preload-model', { body: '{"model":"llava:latest"}' });
    const line = await waitForLog(service, /Error preloading model/);
    assert.ok(markdown.includes('`' + line.slice(20).trimEnd() + '`'), line);
  });
});

async function waitForLog(service, pattern) {
  for (let i = 0; i < 250; ++i) {
    const line = service.log().split('\n').find((l) => pattern.test(l));
    if (line) return line + '\n';
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
  throw new Error(`no log line matching ${pattern}: ${service.log()}`);
}

// The rows of the table whose header line is `header`, as arrays of cells.
function tableRows(header) {
  const lines = markdown.split('\n');
  const start = lines.indexOf(header);
  assert.ok(start >= 0, `no table "${header}" in api.md`);
  const rows = [];
  for (const line of lines.slice(start + 2)) {
    if (!line.startsWith('|')) break;
    // Cells split at | outside code spans; "\|" stays in its cell.
    rows.push(line.slice(1, -1).split(/(?<!\\)\|/).map((cell) => cell.trim()));
  }
  return rows;
}

// The refusals of the table: status, body (a JSON string in a code span), headers, connection.
const refusals = tableRows('| Status | Body | Headers | Connection | When |').map(([status, body, headers, connection]) => ({
  status: Number(status), body: JSON.parse(body.replace(/^`|`$/g, '')), headers, connection,
}));

// `reply` is what `row` says: status, body, Content-Type, headers and connection.
function assertRow(row, reply) {
  const what = `${row.status} ${JSON.stringify(row.body)}`;
  assert.equal(reply.status, row.status, what);
  assert.equal(reply.body, row.body, what);
  const noContentType = row.headers.includes('no `Content-Type`');
  assert.equal(reply.headers['content-type'], noContentType ? undefined : 'text/plain; charset=utf-8', `${what}: Content-Type`);
  const cors = row.headers.includes('CORS');
  for (const name of ['access-control-allow-origin', 'access-control-allow-methods', 'access-control-allow-headers'])
    assert.equal(name in reply.headers, cors, `${what}: ${name}`);
  assert.equal(reply.headers['x-content-type-options'], row.headers.includes('nosniff') ? 'nosniff' : undefined, `${what}: nosniff`);
  assert.equal(reply.headers['retry-after'], row.headers.includes('`Retry-After: 1`') ? '1' : undefined, `${what}: Retry-After`);
  assert.ok(['closes', 'stays open'].includes(row.connection), `${what}: connection "${row.connection}"`);
  const closes = row.connection === 'closes';
  assert.equal(reply.headers.connection, closes ? 'close' : undefined, `${what}: Connection`);
  assert.equal(reply.closed, closes, `${what}: the connection ${closes ? 'stays open' : 'closes'}`);
}

describe('docs/api.md refusals against the service', () => {
  let service;
  before(async () => { service = await LiveService.start('standin', { args: REFUSAL_ARGS }); });
  after(() => service?.stop());

  test('the table lists every refusal the tests can provoke, and no other', () => {
    assert.deepEqual(refusals.map((r) => refusalKey(r.status, r.body)).sort(), Object.keys(PROVOKE).sort());
  });

  for (const row of refusals) {
    test(`${row.status} ${JSON.stringify(row.body)}`, async (t) => {
      const key = refusalKey(row.status, row.body);
      const reply = await provoke(key, operationOf(key));
      if (reply === null) return t.skip('needs root to run a client as another user');
      assertRow(row, reply);
    });
  }
});

describe('docs/api.md refusal of a request that has begun when the service stops', () => {
  let service;
  before(async () => { service = await LiveService.start('standin'); });
  after(() => service?.stop());

  test('is its 503 row', async () => {
    const reply = await provokeStopping(service);
    assert.ok(reply, 'no reply');
    assertRow(refusals.find((r) => r.status === 503), reply);
    assert.equal(await service.exited, 0);
  });
});

test('the options table lists exactly the options of --help', async () => {
  const { stdout: help } = await run(process.env.VELK_BACKEND, ['--help']);
  // "  --port N   ..." and "  -h, --help ...": the names that begin an option's line.
  const printed = help.split('\n').flatMap((line) => {
    const m = line.match(/^  ((?:-[a-z], )?--[a-z][a-z0-9-]*)/);
    return m ? m[1].split(', ') : [];
  });
  const rows = tableRows('| Option | Effect |');
  // A row of another platform's option says so first ("Windows only"); --help does not print it.
  const ours = rows.filter(([, effect]) => !(process.platform !== 'win32' && effect.startsWith('Windows only')));
  const documented = ours.flatMap(([option]) => [...option.matchAll(/`(-{1,2}[a-z][a-z0-9-]*)/g)].map((m) => m[1]));
  assert.ok(printed.length >= 25, `only ${printed.length} options in --help`);
  assert.deepEqual([...documented].sort(), [...printed].sort());
});
