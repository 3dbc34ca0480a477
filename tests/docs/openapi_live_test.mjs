// Every example answer in docs/openapi.yaml is what build/velk-backend answers: status,
// Content-Type, the documented headers and the body byte for byte.
//
// A response example is sent with the request example of the same name; an operation without a
// request body is sent without one. A 204 answer (a preflight's, which has no body to show as an
// example) is asked for as a browser asks, from a local page. The service runs in the standin
// scenario (live_service.mjs) unless the table below names another.
//
// The refusals (4xx and 5xx) are checked against each operation apart: every refusal that
// refusals.mjs can provoke is provoked at each operation, and the operation declares exactly those
// it gives, each as the response of its status, whose examples hold the text, with its headers.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import {
  LiveService, STANDIN_MODELS, Skip, asInstalledHere, exchange, installedTesseract, npm, serviceJson, sourceDir,
} from './live_service.mjs';
import { PROVOKE, REFUSAL_ARGS, provoke, refusalKey } from './refusals.mjs';

const YAML = npm('yaml');
const doc = YAML.parse(fs.readFileSync(path.join(sourceDir, 'docs/openapi.yaml'), 'utf8'));

// Examples that need another set-up than a running model service, by operationId/example.
const scenarioOf = {
  'ollamaStatus/noModels': 'standin-no-models',
  'ollamaStatus/notRunning': 'ollama-down',
  'models/noModels': 'standin-no-models',
  'models/notRunning': 'ollama-down',
  'queryLlm/ollamaNotRunning': 'ollama-down',
  'queryLlm/ollamaNotInstalled': 'no-programs',
  'extractText/tesseractNotInstalled': 'no-programs',
  'capabilities/nothingInstalled': 'no-programs',
};

// Examples of a language Tesseract lacks, by operationId/example: the language.
const missingLanguageOf = { 'extractText/languageNotInstalled': 'deu' };

const CORS = {
  'access-control-allow-origin': '*',
  'access-control-allow-methods': 'GET, POST, OPTIONS',
  'access-control-allow-headers': 'Content-Type',
};

function resolve(node) {
  while (node && node.$ref) {
    node = node.$ref.slice(2).split('/')
      .map((part) => part.replaceAll('~1', '/').replaceAll('~0', '~'))
      .reduce((at, part) => at[part], doc);
  }
  return node;
}

function collectCases() {
  const cases = [];
  for (const [target, item] of Object.entries(doc.paths)) {
    for (const method of ['get', 'put', 'post', 'delete', 'options', 'head', 'patch']) {
      const op = item[method];
      if (!op) continue;
      const requestExamples = op.requestBody ? resolve(op.requestBody).content['application/json'].examples : null;
      for (const [status, reply] of Object.entries(op.responses).map(([s, r]) => [s, resolve(r)])) {
        if (Number(status) >= 400) continue;  // a refusal: see "refusals at each operation"
        if (status === '204') {
          cases.push({
            id: `${op.operationId}/${status}`, method: method.toUpperCase(), target, status: 204,
            mediaType: undefined, headers: reply.headers ?? {}, expected: '', answer: '', scenario: 'standin',
            preflight: true,
          });
        }
        for (const [mediaType, media] of Object.entries(reply.content ?? {})) {
          for (const [name, example] of Object.entries(media.examples ?? {})) {
            const id = `${op.operationId}/${name}`;
            let body;
            if (requestExamples?.[name]) body = JSON.stringify(resolve(requestExamples[name]).value);
            else if (requestExamples) throw new Error(`${id}: no request example of the same name`);
            const value = resolve(example).value;
            cases.push({
              id, method: method.toUpperCase(), target, body, status: Number(status), mediaType,
              headers: reply.headers ?? {},
              expected: mediaType === 'application/json' ? serviceJson(value) + '\n' : value,
              answer: value?.response ?? '',
              scenario: scenarioOf[id] ?? 'standin',
            });
          }
        }
      }
    }
  }
  return cases;
}

const cases = collectCases();

test('every scenario entry names a documented example', () => {
  const ids = new Set(cases.map((c) => c.id));
  assert.deepEqual(Object.keys(scenarioOf).filter((id) => !ids.has(id)), []);
});

test('every operation has at least one example answer', () => {
  for (const [target, item] of Object.entries(doc.paths)) {
    for (const [method, op] of Object.entries(item)) {
      assert.ok(cases.some((c) => c.target === target && c.method === method.toUpperCase()), `${method} ${target}`);
    }
  }
});

test('the status example lists the stand-in models', () => {
  // Keeps the stand-in and the documented model list together.
  const running = cases.find((c) => c.id === 'ollamaStatus/running');
  assert.equal(running.expected, serviceJson({ running: true, models: STANDIN_MODELS }) + '\n');
});

for (const scenario of [...new Set(cases.map((c) => c.scenario))]) {
  describe(`scenario ${scenario}`, () => {
    let service;
    let skip;
    before(async () => {
      try {
        service = await LiveService.start(scenario);
      } catch (e) {
        if (!(e instanceof Skip)) throw e;
        skip = e.message;
      }
    });
    after(() => service?.stop());

    for (const c of cases.filter((x) => x.scenario === scenario)) {
      test(`${c.method} ${c.target} ${c.status} ${c.id}`, async (t) => {
        if (skip) return t.skip(skip);
        const missing = missingLanguageOf[c.id];
        if (missing && installedTesseract()?.languages.includes(missing)) return t.skip(`${missing} is installed here`);
        if (service.model) service.model.answer = c.answer;
        const headers = c.body === undefined ? {} : { 'Content-Type': 'application/json' };
        if (c.preflight) {
          headers.Origin = 'http://localhost:5173';
          headers['Access-Control-Request-Method'] = 'POST';
          headers['Access-Control-Request-Headers'] = 'content-type';
        }
        const reply = await exchange(c.method, c.target, { body: c.body, headers });
        assert.equal(reply.status, c.status);
        assert.equal(reply.headers['content-type'], c.mediaType);
        for (const [name, header] of Object.entries(c.headers)) {
          assert.equal(reply.headers[name.toLowerCase()], resolve(header).schema.const, name);
        }
        for (const [name, value] of Object.entries(CORS)) assert.equal(reply.headers[name], value, name);
        // The Tesseract of the examples is the one installed here.
        assert.equal(reply.body, asInstalledHere(c.expected));
      });
    }
  });
}

// The operations, as refusals.mjs provokes at them.
const operations = Object.entries(doc.paths).flatMap(([target, item]) => Object.entries(item).map(([method, op]) => ({
  id: op.operationId, method: method.toUpperCase(), target, preflight: method === 'options',
  headers: method === 'options' ? { 'Access-Control-Request-Method': 'POST' } : {},
  refusals: Object.fromEntries(Object.entries(op.responses).filter(([s]) => Number(s) >= 400).map(([s, r]) => [s, resolve(r)])),
})));

// The headers a refusal may carry, which its response must declare when it does.
const REFUSAL_HEADERS = ['access-control-allow-origin', 'access-control-allow-methods', 'access-control-allow-headers',
  'x-content-type-options', 'retry-after', 'connection'];

// `reply` is one that `response` (a refusal of an operation) documents: its text among the
// examples, its content type, and the headers it declares (those required present), and no other
// of REFUSAL_HEADERS.
function assertDocumented(response, reply, what) {
  const [[mediaType, media]] = Object.entries(response.content);
  const texts = Object.values(media.examples).map((e) => resolve(e).value);
  assert.ok(texts.includes(reply.body), `${what}: ${JSON.stringify(reply.body)} is none of ${JSON.stringify(texts)}`);
  assert.equal(reply.headers['content-type'], mediaType, `${what}: Content-Type`);
  const declared = Object.fromEntries(Object.entries(response.headers ?? {}).map(([n, h]) => [n.toLowerCase(), resolve(h)]));
  for (const [name, header] of Object.entries(declared)) {
    if (header.required) assert.ok(name in reply.headers, `${what}: no ${name}`);
    if (name in reply.headers) assert.equal(reply.headers[name], header.schema.const, `${what}: ${name}`);
  }
  for (const name of REFUSAL_HEADERS) {
    if (name in reply.headers) assert.ok(name in declared, `${what}: ${name} is sent but not declared`);
  }
  assert.equal(reply.closed, reply.headers.connection === 'close', `${what}: closes the connection only with Connection: close`);
}

describe('refusals at each operation', () => {
  let service;
  before(async () => { service = await LiveService.start('standin', { args: REFUSAL_ARGS }); });
  after(() => service?.stop());

  test('every refusal example is one refusals.mjs provokes', () => {
    for (const [name, response] of Object.entries(doc.components.responses)) {
      for (const [status, op] of operations.flatMap((o) => Object.entries(o.refusals).map(([s]) => [s, o]))) {
        if (resolve(op.refusals[status]) !== response) continue;
        for (const example of Object.values(Object.values(response.content)[0].examples)) {
          assert.ok(PROVOKE[refusalKey(status, resolve(example).value)], `${name}: ${status} ${JSON.stringify(example.value)}`);
        }
      }
    }
  });

  for (const op of operations) {
    test(`${op.method} ${op.target}${op.preflight ? ' (preflight)' : ''} declares the refusals it gives`, async (t) => {
      const keys = Object.keys(PROVOKE).filter((key) => !PROVOKE[key].anyPath);
      // The trickled body takes seconds: it runs beside the others, which run one at a time (each
      // holds memory of the service's budget, which the refusal of too much held is about).
      const trickled = keys.find((key) => key.startsWith('408 '));
      const replies = { [trickled]: provoke(trickled, op) };
      for (const key of keys.filter((k) => k !== trickled)) replies[key] = await provoke(key, op);
      replies[trickled] = await replies[trickled];
      for (const [key, reply] of Object.entries(replies)) {
        if (reply === null) {
          t.diagnostic(`${key} not provoked: needs root to run a client as another user`);
          continue;
        }
        if (reply.status < 400) continue;  // not refused at this operation
        const response = op.refusals[reply.status];
        assert.ok(response, `${key}: ${reply.status} ${JSON.stringify(reply.body)} is not declared`);
        assertDocumented(response, reply, `${key}: the ${reply.status} response`);
      }
      // And each text it declares is what its provocation gives here.
      for (const [status, response] of Object.entries(op.refusals)) {
        for (const example of Object.values(Object.values(response.content)[0].examples)) {
          const key = refusalKey(status, resolve(example).value);
          const reply = replies[key];
          if (reply === null) continue;
          assert.ok(reply, `${key} is declared, and no provocation is known`);
          assert.equal(`${reply.status} ${JSON.stringify(reply.body)}`, key, `${key} is declared, but its provocation gets another answer`);
        }
      }
    });
  }
});
