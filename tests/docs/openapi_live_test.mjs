// Every example answer in docs/openapi.yaml is what build/velk-backend answers: status,
// Content-Type, the documented headers and the body byte for byte.
//
// A response example is sent with the request example of the same name. A 400 example is sent
// with a body that ends early, a 403 example from a foreign origin; an operation without a request
// body is sent without one. A 204 answer (a preflight's, which has no body to show as an example)
// is asked for as a browser asks, from a local page. The
// service runs in the standin scenario (live_service.mjs) unless the table below names another.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import {
  LiveService, STANDIN_MODELS, Skip, asInstalledHere, exchange, installedTesseract, npm, serviceJson, sourceDir,
} from './live_service.mjs';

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
            else if (status === '400') body = '{"prompt":';
            else if (status === '403') body = requestExamples ? '{}' : undefined;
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
        if (c.status === 403) headers.Origin = 'http://evil.example';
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
