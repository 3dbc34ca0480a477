// The service as the documentation and browser tests see it: build/velk-backend started in a
// fresh working directory, with a stand-in model service on 127.0.0.1:11434 or none, and with or
// without the ollama and tesseract programs.
//
// Environment (set by tests/docs/CMakeLists.txt):
//   VELK_BACKEND       the server binary
//   VELK_FIXTURES      tests/fixtures
//   VELK_NODE_MODULES  node_modules installed by `npm ci` from tests/docs/package-lock.json
//   VELK_STANDIN_BIN_DIR  the build's stand-in programs "tesseract" and "ollama" (tests/standins)

import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import { createRequire } from 'node:module';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import zlib from 'node:zlib';

export const sourceDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');

function required(name) {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set; run this test through ctest`);
  return value;
}

// The npm packages of package.json, from the node_modules that `npm ci` made in the build tree.
export const npm = createRequire(pathToFileURL(path.join(required('VELK_NODE_MODULES'), 'noop.js')));

export const SERVICE = 'http://127.0.0.1:8765';
const SERVICE_PORT = 8765;
const MODEL_PORT = 11434;

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function portOpen(port) {
  return new Promise((resolve) => {
    const socket = net.connect({ host: '127.0.0.1', port });
    socket.once('connect', () => { socket.destroy(); resolve(true); });
    socket.once('error', () => resolve(false));
  });
}

// The sockets (inode numbers) that listen on TCP `port` in this network namespace.
function listeningSockets(port) {
  const inodes = [];
  for (const table of ['/proc/net/tcp', '/proc/net/tcp6']) {
    if (!fs.existsSync(table)) continue;
    // "sl local_address rem_address st ... inode": the local address is hexadecimal "ADDRESS:PORT";
    // state 0A is listening.
    for (const line of fs.readFileSync(table, 'utf8').split('\n').slice(1)) {
      const fields = line.trim().split(/\s+/);
      if (fields.length >= 10 && fields[3] === '0A' && parseInt(fields[1].split(':').at(-1), 16) === port)
        inodes.push(fields[9]);
    }
  }
  return inodes;
}

// The sockets `pid` holds open, by inode number.
function socketsOf(pid) {
  const dir = `/proc/${pid}/fd`;
  const inodes = [];
  try {
    for (const fd of fs.readdirSync(dir)) {
      try {
        const match = fs.readlinkSync(path.join(dir, fd)).match(/^socket:\[(\d+)\]$/);
        if (match) inodes.push(match[1]);
      } catch {}  // closed meanwhile
    }
  } catch {}  // ended
  return inodes;
}

// The running processes whose environment holds `entry` ("NAME=value").
function processesWithEnvironment(entry) {
  return fs.readdirSync('/proc').filter((name) => /^\d+$/.test(name)).filter((pid) => {
    try {
      return fs.readFileSync(`/proc/${pid}/environ`, 'latin1').split('\0').includes(entry);
    } catch {
      return false;
    }
  }).map(Number);
}

async function waitPort(port, open, ms) {
  for (const until = Date.now() + ms; Date.now() < until; await sleep(20)) {
    if ((await portOpen(port)) === open) return true;
  }
  return (await portOpen(port)) === open;
}

// The JSON text the service writes: compact, members in order, "<", ">", "&", U+2028 and U+2029
// escaped, control characters as \n, \r, \t or \u00XX.
export function serviceJson(value) {
  if (value === null || typeof value === 'boolean') return String(value);
  if (typeof value === 'number') {
    // A fraction (a word's confidence) as JavaScript writes it: the same text as the service's
    // for the documented ones, which end in no zero.
    if (!Number.isFinite(value)) throw new Error(`not a finite number: ${value}`);
    return String(value);
  }
  if (typeof value === 'string') {
    let out = '"';
    for (const ch of value) {
      const code = ch.codePointAt(0);
      if (ch === '"' || ch === '\\') out += '\\' + ch;
      else if (ch === '\n') out += '\\n';
      else if (ch === '\r') out += '\\r';
      else if (ch === '\t') out += '\\t';
      else if (code < 0x20 || '<>&'.includes(ch) || code === 0x2028 || code === 0x2029)
        out += '\\u' + code.toString(16).padStart(4, '0');
      else out += ch;
    }
    return out + '"';
  }
  if (Array.isArray(value)) return '[' + value.map(serviceJson).join(',') + ']';
  return '{' + Object.entries(value).map(([k, v]) => serviceJson(k) + ':' + serviceJson(v)).join(',') + '}';
}

// A PNG of the given size, all white: an image without text.
function blankPng(width, height) {
  const chunk = (type, data) => {
    const typed = Buffer.concat([Buffer.from(type, 'latin1'), data]);
    const out = Buffer.alloc(data.length + 12);
    out.writeUInt32BE(data.length, 0);
    typed.copy(out, 4);
    out.writeUInt32BE(zlib.crc32(typed), data.length + 8);
    return out;
  };
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header[8] = 8;  // 8-bit grey, no interlace
  const rows = Buffer.alloc((width + 1) * height, 255);
  for (let y = 0; y < height; ++y) rows[y * (width + 1)] = 0;  // filter byte: none
  return Buffer.concat([Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]), chunk('IHDR', header),
                       chunk('IDAT', zlib.deflateSync(rows)), chunk('IEND', Buffer.alloc(0))]);
}

// How every answer of the stand-in model service ended, on its last record as the real service
// tells it.
export const STOP_DETAILS = { done_reason: 'stop', total_duration: 412_345_678, prompt_eval_count: 26, eval_count: 3 };

// The text of an answer as a record carries it: a generation's "response", or a conversation's
// message of the assistant.
const answerOf = (chat, text) => (chat ? { message: { role: 'assistant', content: text } } : { response: text });

// A stand-in for the Ollama service on 127.0.0.1:11434. It lists `models`, answers a generation
// request (or a conversation's, POST /api/chat) for one of them with `answer`, and answers one for any other model with 404 and the
// real service's wording. It records the requests it receives.
//
// With `stream` set to { pieces, delay }, a generation request that asks for a stream
// ("stream": true) is answered as the C++ stand-in's StreamPlan does it: after `delay` ms before
// each, one NDJSON line per piece, then a last line with "done" true and STOP_DETAILS. Each such answer adds to
// `streams` what became of it: piecesSent, finished (the last line went out) and clientLeft (the
// service closed the connection before the end; nothing more is sent then).
export class ModelStandIn {
  constructor(models) {
    this.models = models;
    this.answer = '';
    this.stream = null;
    this.streams = [];
    this.requests = [];
    this.server = http.createServer((req, res) => {
      const chunks = [];
      req.on('data', (c) => chunks.push(c));
      req.on('end', () => this.reply(req, Buffer.concat(chunks).toString('utf8'), res));
    });
  }

  listen() {
    return new Promise((resolve, reject) => {
      this.server.once('error', (e) => reject(new Error(`the stand-in model service cannot listen on ${MODEL_PORT}: ${e.message}`)));
      this.server.listen(MODEL_PORT, '127.0.0.1', resolve);
    });
  }

  close() {
    this.server.closeAllConnections();
    return new Promise((resolve) => this.server.close(resolve));
  }

  reply(req, body, res) {
    this.requests.push({ method: req.method, url: req.url, body });
    const send = (status, value) => {
      res.writeHead(status, { 'Content-Type': 'application/json; charset=utf-8' });
      res.end(JSON.stringify(value));
    };
    if (req.method === 'GET' && req.url === '/api/tags') {
      return send(200, { models: this.models.map((name) => ({ name, model: name, ...STANDIN_MODEL_DETAILS[name] })) });
    }
    if (req.method === 'GET' && req.url === '/api/ps') {
      const loaded = this.models.filter((name) => STANDIN_LOADED.includes(name));
      return send(200, { models: loaded.map((name) => ({ name, model: name, ...STANDIN_MODEL_DETAILS[name], expires_at: '2026-01-12T10:30:00+01:00', size_vram: 0 })) });
    }
    if (req.method === 'POST' && (req.url === '/api/generate' || req.url === '/api/chat')) {
      const chat = req.url === '/api/chat';
      const { model, stream } = JSON.parse(body);
      if (!this.models.includes(model)) return send(404, { error: `model "${model}" not found, try pulling it first` });
      if (stream === true && this.stream) return this.streamAnswer(model, chat, res);
      return send(200, { model, created_at: new Date().toISOString(), ...answerOf(chat, this.answer), done: true, ...STOP_DETAILS });
    }
    send(404, { error: 'not found' });
  }

  async streamAnswer(model, chat, res) {
    const { pieces, delay } = this.stream;
    const record = { piecesSent: 0, finished: false, clientLeft: false };
    this.streams.push(record);
    res.on('close', () => { record.clientLeft = !res.writableFinished; });
    const line = (response, done) => JSON.stringify({ model, created_at: new Date().toISOString(), ...answerOf(chat, response),
                                                      done, ...(done ? STOP_DETAILS : {}) }) + '\n';
    res.writeHead(200, { 'Content-Type': 'application/x-ndjson' });
    for (const piece of pieces) {
      await sleep(delay);
      if (record.clientLeft) return;
      res.write(line(piece, false));
      ++record.piecesSent;
    }
    res.end(line('', true), () => { record.finished = true; });
  }
}

// How the service is set up for a test.
//   standin            a stand-in model service holding two models; tesseract from the system; no
//                      ollama program (the stand-in runs, so nothing would start one)
//   standin-no-models  the same holding no model
//   ollama-down        no model service; an `ollama` that exits at once is on PATH
//   no-programs        no model service, and neither ollama nor tesseract anywhere the service looks
export const SCENARIOS = ['standin', 'standin-no-models', 'ollama-down', 'no-programs'];
export const STANDIN_MODELS = ['llava:latest', 'llama3.2:latest'];
// What the stand-in's model listing (GET /api/tags) tells of each model, and which it lists as
// loaded (GET /api/ps).
const STANDIN_MODEL_DETAILS = {
  'llava:latest': {
    modified_at: '2026-01-12T09:30:00.123456789+01:00', size: 4733363377, digest: '8dd30f6b0cb1'.padEnd(64, '0'),
    details: { format: 'gguf', family: 'llama', families: ['llama', 'clip'], parameter_size: '7B', quantization_level: 'Q4_0' },
  },
  'llama3.2:latest': {
    modified_at: '2026-01-10T18:05:00.5+01:00', size: 2019393189, digest: 'a80c4f17acd5'.padEnd(64, '0'),
    details: { format: 'gguf', family: 'llama', families: ['llama'], parameter_size: '3.2B', quantization_level: 'Q4_K_M' },
  },
};
const STANDIN_LOADED = ['llava:latest'];

export class Skip extends Error {}

// The Tesseract that the documents' examples show, and the one installed here, which the service
// reports in their place: its path on PATH, the first line of `tesseract --version` and the
// languages `tesseract --list-langs` lists (another language pack, another version).
const DOCUMENTED_TESSERACT = { path: '/usr/bin/tesseract', version: 'tesseract 5.3.0', languages: ['eng', 'osd'] };

let installed;  // asked once

export function installedTesseract() {
  if (installed !== undefined) return installed;
  const program = which('tesseract');
  installed = null;
  if (!program) return installed;
  const version = spawnSync(program, ['--version'], { encoding: 'utf8' });
  const listing = spawnSync(program, ['--list-langs'], { encoding: 'utf8' });
  installed = {
    path: program,
    version: `${version.stdout}${version.stderr}`.split('\n')[0],
    // A header line ("List of available languages in ..."), then one name a line.
    languages: listing.stdout.split('\n').slice(1).filter((name) => name !== ''),
  };
  return installed;
}

// `text` (the service's JSON text, or a document holding it) as it reads on this machine: the
// documented Tesseract's path, version and languages are the installed one's.
export function asInstalledHere(text) {
  const here = installedTesseract();
  if (!here) return text;
  const from = DOCUMENTED_TESSERACT;
  return text
    .replaceAll(`"path":${serviceJson(from.path)}`, `"path":${serviceJson(here.path)}`)
    .replaceAll(`(using ${from.path})`, `(using ${here.path})`)
    .replaceAll(`"version":${serviceJson(from.version)}`, `"version":${serviceJson(here.version)}`)
    .replaceAll(`"languages":${serviceJson(from.languages)}`, `"languages":${serviceJson(here.languages)}`)
    .replaceAll(`(installed: ${from.languages.join(', ')})`, `(installed: ${here.languages.join(', ') || 'none'})`);
}

// The places besides PATH where the service looks for its programs; /usr/bin, which holds
// mount, is hidden last.
const FIXED_PROGRAM_DIRS = ['/usr/local/bin', '/usr/bin'];

// The path of a program on this process's PATH, or nothing.
function which(program) {
  return process.env.PATH.split(':').map((dir) => path.join(dir, program)).find((p) => fs.existsSync(p));
}

function canHidePrograms() {
  if (!which('unshare')) return false;
  const probe = spawnSync(which('unshare'), ['--mount', '--propagation', 'private', '--', 'mount', '-t', 'tmpfs', 'tmpfs', '/usr/local/bin']);
  return probe.status === 0;
}

// build/velk-backend running in a fresh working directory that holds hello.png (text),
// screen-dark.png (small light text on a dark theme), blank.png (no text) and broken.png (a PNG
// cut after its header). Options:
//   args             more command-line arguments for the service
//   standinPrograms  the build's stand-in tesseract and ollama come first on PATH; they record
//                    each run in the directory `state` (tesseract-argv, ollama-args)
export class LiveService {
  static async start(scenario, { args = [], standinPrograms = false } = {}) {
    if (!SCENARIOS.includes(scenario)) throw new Error(`unknown scenario ${scenario}`);
    const service = new LiveService();
    try {
      await service.#start(scenario, args, standinPrograms);
    } catch (e) {
      await service.stop();
      throw e;
    }
    return service;
  }

  async #start(scenario, args, standinPrograms) {
    this.root = fs.mkdtempSync(path.join(os.tmpdir(), 'velk-docs-'));
    this.dir = path.join(this.root, 'work');
    this.state = path.join(this.root, 'state');
    const stubs = path.join(this.root, 'bin');
    fs.mkdirSync(this.dir);
    fs.mkdirSync(this.state);
    fs.mkdirSync(stubs);
    for (const fixture of ['hello.png', 'screen-dark.png'])
      fs.copyFileSync(path.join(required('VELK_FIXTURES'), fixture), path.join(this.dir, fixture));
    fs.writeFileSync(path.join(this.dir, 'blank.png'), blankPng(320, 80));
    // A PNG's signature and header, and then nothing: taken for an image, which Tesseract cannot read.
    fs.writeFileSync(path.join(this.dir, 'broken.png'),
                     fs.readFileSync(path.join(required('VELK_FIXTURES'), 'hello.png')).subarray(0, 60));
    if (scenario === 'ollama-down') fs.writeFileSync(path.join(stubs, 'ollama'), '#!/bin/sh\nexit 0\n', { mode: 0o755 });

    if (!(await waitPort(SERVICE_PORT, false, 10_000))) throw new Error(`port ${SERVICE_PORT} is in use`);
    if (await portOpen(MODEL_PORT)) throw new Error(`port ${MODEL_PORT} is in use: stop the model service first`);
    if (scenario.startsWith('standin')) {
      this.model = new ModelStandIn(scenario === 'standin' ? STANDIN_MODELS : []);
      await this.model.listen();
    }

    // A stand-in's text is no worker's: with the stand-ins, the command line reads (the automatic
    // choice would start a worker once only to find that).
    const engine = standinPrograms && !args.includes('--ocr-engine') ? ['--ocr-engine', 'cli'] : [];
    let command = [required('VELK_BACKEND'), '--working-dir', this.dir, ...engine, ...args];
    let PATH = `${stubs}:${process.env.PATH}`;
    if (standinPrograms) PATH = `${required('VELK_STANDIN_BIN_DIR')}:${PATH}`;
    if (scenario === 'no-programs') {
      PATH = path.join(this.root, 'empty');
      const present = FIXED_PROGRAM_DIRS.flatMap((d) => ['ollama', 'tesseract'].map((p) => path.join(d, p)))
        .filter((p) => fs.existsSync(p));
      if (present.length > 0) {
        // Hide them in a mount namespace of the service's own.
        if (!canHidePrograms()) throw new Skip(`${present.join(', ')} exist and cannot be hidden (needs root)`);
        const mounts = FIXED_PROGRAM_DIRS.map((d) => `${which('mount')} -t tmpfs tmpfs ${d}`).join(' && ');
        command = [which('unshare'), '--mount', '--propagation', 'private', '--', which('sh'), '-c',
                   `${mounts} && exec "$0" "$@"`, ...command];
      }
    }

    this.output = '';
    this.process = spawn(command[0], command.slice(1), {
      env: { ...process.env, PATH, VELK_TEST_STATE: this.state },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    this.process.stdout.on('data', (d) => { this.output += d; });
    this.process.stderr.on('data', (d) => { this.output += d; });
    this.exited = new Promise((resolve) => this.process.once('exit', resolve));
    // Serving means: every listener on the port is the service's own, and it accepts connections.
    // A listener of anyone else is never spoken to.
    for (const until = Date.now() + 10_000; Date.now() < until; await sleep(10)) {
      if (this.process.exitCode !== null || this.process.signalCode !== null)
        throw new Error(`velk-backend exited at start-up: ${this.output}`);
      const listeners = listeningSockets(SERVICE_PORT);
      const ours = socketsOf(this.process.pid);
      if (listeners.some((socket) => !ours.includes(socket)))
        throw new Error(`port ${SERVICE_PORT} is held by another program than the velk-backend this test started`);
      if (listeners.length > 0 && (await portOpen(SERVICE_PORT))) return;
    }
    throw new Error('velk-backend did not start serving');
  }

  log() {
    const file = path.join(this.dir, 'logs', 'velk-backend.log');
    return fs.existsSync(file) ? fs.readFileSync(file, 'utf8') : '';
  }

  async stop() {
    if (this.process && this.process.exitCode === null && this.process.signalCode === null) {
      this.process.kill('SIGKILL');
      await this.exited;
    }
    // What the service started (a launched model service, a Tesseract run) may outlive it; each
    // carries its environment, state folder included, and is ended with it.
    let left = [];
    if (this.state) {
      for (const until = Date.now() + 10_000; Date.now() < until; await sleep(10)) {
        left = processesWithEnvironment(`VELK_TEST_STATE=${this.state}`);
        if (left.length === 0) break;
        for (const pid of left) {
          try {
            process.kill(pid, 'SIGKILL');
          } catch {}  // ended meanwhile
        }
      }
    }
    if (this.model) await this.model.close();
    if (this.root) fs.rmSync(this.root, { recursive: true, force: true });
    await waitPort(SERVICE_PORT, false, 5_000);
    if (left.length > 0) throw new Error(`processes the service started were not gone 10 s after SIGKILL: ${left.join(', ')}`);
  }
}

// One HTTP exchange with the service on a fresh connection.
export function exchange(method, target, { body, headers = {} } = {}) {
  return new Promise((resolve, reject) => {
    const req = http.request(SERVICE + target, { method, headers, agent: false }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks).toString('utf8') }));
    });
    req.setTimeout(30_000, () => req.destroy(new Error(`${method} ${target}: no reply in 30 s`)));
    req.on('error', reject);
    req.end(body);
  });
}
