// The OCR peer of the benchmarks: a small HTTP server on 127.0.0.1 that reads the text of an image
// with tesseract.js (Tesseract compiled to WebAssembly), keeping its workers warm. It loads the
// language data from a local folder (Debian's tessdata), and its WebAssembly core from the npm
// package: nothing is fetched.
//   node ocr_server.mjs NODE_MODULES PORT [WORKERS] [TESSDATA]
// POST /ocr with the image file as the body answers {"text": "..."} (the text trimmed as the
// service trims it), or 500 {"error": "..."}. The workers start at once; a request that comes
// before the first is ready waits for it. Ends on SIGTERM or SIGINT.

import http from 'node:http';
import path from 'node:path';
import { createRequire } from 'node:module';
import { pathToFileURL } from 'node:url';

const [nodeModules, port, workers = '2', tessdata = '/usr/share/tesseract-ocr/5/tessdata'] = process.argv.slice(2);
if (!port) {
  console.error('usage: node ocr_server.mjs NODE_MODULES PORT [WORKERS] [TESSDATA]');
  process.exit(2);
}
const npm = createRequire(pathToFileURL(path.join(path.resolve(nodeModules), 'noop.js')));
const { createScheduler, createWorker, OEM, PSM } = npm('tesseract.js');

const MAX_BODY = 64 << 20;
const TRIMMED = /^[ \t\n\r\v\f\u00a0\u0085]+|[ \t\n\r\v\f\u00a0\u0085]+$/g;  // what the service trims

const scheduler = createScheduler();
// The service's reading: eng, the default engine (--oem 3; with an LSTM-only model as Debian's,
// tesseract.js takes its LSTM core), one block of text (--psm 6).
async function startWorker() {
  const worker = await createWorker('eng', OEM.DEFAULT, {
    langPath: tessdata,  // a local folder: read from disk, never downloaded
    gzip: false,  // eng.traineddata as Debian ships it, not eng.traineddata.gz
    cacheMethod: 'none',  // neither read from nor written to a cache
    errorHandler: (e) => console.error(`ocr-peer: ${e}`),
  });
  await worker.setParameters({ tessedit_pageseg_mode: PSM.SINGLE_BLOCK });
  scheduler.addWorker(worker);
}
const starting = Array.from({ length: Number(workers) }, startWorker);
const firstReady = Promise.any(starting);
Promise.all(starting).catch((e) => {
  console.error(`ocr-peer: a worker failed to start: ${e}`);
  process.exit(1);
});

function reply(res, status, value) {
  const body = JSON.stringify(value);
  res.writeHead(status, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(body) });
  res.end(body);
}

const server = http.createServer(async (req, res) => {
  if (req.method !== 'POST' || req.url !== '/ocr') return reply(res, 404, { error: 'POST /ocr only' });
  const chunks = [];
  let size = 0;
  for await (const chunk of req) {
    size += chunk.length;
    if (size > MAX_BODY) return reply(res, 413, { error: 'image too large' });
    chunks.push(chunk);
  }
  try {
    await firstReady;
    const { data } = await scheduler.addJob('recognize', Buffer.concat(chunks));
    reply(res, 200, { text: data.text.replace(TRIMMED, '') });
  } catch (e) {
    reply(res, 500, { error: String(e?.message ?? e) });
  }
});
server.keepAliveTimeout = 60_000;
server.listen(Number(port), '127.0.0.1');

for (const signal of ['SIGTERM', 'SIGINT']) {
  process.on(signal, async () => {
    server.close();
    await Promise.allSettled(starting);
    await scheduler.terminate();
    process.exit(0);
  });
}
