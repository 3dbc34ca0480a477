// Renders the screen crops of bench/ocr-corpus.json with headless Chromium (Debian's, driven by
// playwright-core) into PNG files, each with the text the page rendered, and the full-HD mail
// screen. Local fonts only (DejaVu), no request leaves the page.
//   node render_corpus.mjs NODE_MODULES CORPUS_JSON OUT_DIR [--quick]
// Writes OUT_DIR/NAME.png and OUT_DIR/corpus.json: [{file, class, text}], class "small" (light
// crops), "dark" (dark crops) or "fullhd". --quick renders two crops of each theme and the full-HD
// screen.
//
// The ground truth is read back from the rendered page: every word's box, grouped into rows by
// its vertical centre and each row read left to right, so that words side by side (buttons, the
// columns of a mail line) come in the order a reader of the picture meets them.

import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';
import { pathToFileURL } from 'node:url';

const [nodeModules, corpusPath, outDir, ...flags] = process.argv.slice(2);
if (!outDir) {
  console.error('usage: node render_corpus.mjs NODE_MODULES CORPUS_JSON OUT_DIR [--quick]');
  process.exit(2);
}
const quick = flags.includes('--quick');
const npm = createRequire(pathToFileURL(path.join(path.resolve(nodeModules), 'noop.js')));
const { chromium } = npm('playwright-core');
const corpus = JSON.parse(fs.readFileSync(corpusPath, 'utf8'));

const THEMES = {
  light: { bg: '#ffffff', fg: '#1f1f1f', dim: '#5f6368', panel: '#f3f3f3', border: '#c4c4c4', button: '#f7f7f7', accent: '#0b57d0' },
  dark: { bg: '#1e1e1e', fg: '#d4d4d4', dim: '#9d9d9d', panel: '#252526', border: '#4a4a4a', button: '#333333', accent: '#4fc1ff' },
};
const SANS = "'DejaVu Sans', sans-serif";
const MONO = "'DejaVu Sans Mono', monospace";

const escape = (s) => s.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;');

// The HTML of one crop: a box around the text, as a piece of a desktop window.
function cropHtml(crop) {
  const t = THEMES[crop.theme];
  const cells = (line) => line.split('\t').map((c) => `<span>${escape(c)}</span>`).join('');
  let inner;
  switch (crop.kind) {
    case 'menubar':
    case 'tabs':
      inner = `<div class="row">${crop.lines.map((l) => `<span class="item">${escape(l)}</span>`).join('')}</div>`;
      break;
    case 'buttons':
      inner = `<div class="row">${crop.lines.map((l) => `<span class="button">${escape(l)}</span>`).join('')}</div>`;
      break;
    case 'dialog':
      inner = crop.lines.map((l) => `<p style="width:${crop.width}px">${escape(l)}</p>`).join('');
      break;
    case 'code':
    case 'terminal':
      inner = `<pre>${crop.lines.map(escape).join('\n')}</pre>`;
      break;
    default:  // menu, mail, status, form: columns per line
      inner = crop.lines.map((l) => `<div class="cols ${crop.kind}">${cells(l)}</div>`).join('');
  }
  const font = crop.kind === 'code' || crop.kind === 'terminal' ? MONO : SANS;
  return `<!doctype html><meta charset="utf-8"><style>
    html, body { margin: 0; background: ${t.panel}; }
    #crop { display: inline-block; padding: 6px 10px; background: ${t.bg}; color: ${t.fg};
            font: ${crop.px}px/1.45 ${font}; }
    p { margin: 2px 0 6px; }
    pre { margin: 0; font: inherit; white-space: pre; }
    .row { display: flex; gap: 14px; align-items: center; }
    .button { border: 1px solid ${t.border}; background: ${t.button}; border-radius: 4px; padding: 3px 14px; }
    .cols { display: flex; gap: 28px; padding: 1px 0; }
    .menu { justify-content: space-between; min-width: 240px; }
    .menu span:last-child, .mail span:last-child, .status span:last-child { color: ${t.dim}; }
    .mail span:first-child { font-weight: bold; min-width: 110px; }
    .form span:first-child { color: ${t.dim}; min-width: 90px; }
    .status { justify-content: space-between; min-width: 360px; }
  </style><div id="crop">${inner}</div>`;
}

// The full-HD mail screen: menu bar, tool bar, folders, the message list and the reading pane.
function mailScreenHtml(s) {
  const t = THEMES.light;
  const list = s.messages.map(([from, subject, when], i) =>
    `<div class="msg${i === 0 ? ' sel' : ''}"><span class="from">${escape(from)}</span>` +
    `<span class="subj">${escape(subject)}</span><span class="when">${escape(when)}</span></div>`).join('');
  return `<!doctype html><meta charset="utf-8"><style>
    html, body { margin: 0; width: 1920px; height: 1080px; overflow: hidden; background: ${t.bg}; color: ${t.fg};
                 font: ${s.px}px/1.45 ${SANS}; display: flex; flex-direction: column; }
    .bar { display: flex; gap: 22px; padding: 5px 14px; background: ${t.panel}; border-bottom: 1px solid ${t.border}; }
    .tools span { border: 1px solid ${t.border}; border-radius: 4px; padding: 3px 12px; background: ${t.button}; }
    main { display: flex; flex: 1; }
    nav { width: 220px; padding: 10px 14px; background: ${t.panel}; border-right: 1px solid ${t.border}; }
    nav div { padding: 4px 0; }
    .list { width: 700px; border-right: 1px solid ${t.border}; }
    .msg { display: flex; gap: 16px; padding: 8px 14px; border-bottom: 1px solid #e4e4e4; }
    .msg.sel { background: #d3e3fd; }
    .from { width: 130px; font-weight: bold; } .subj { flex: 1; } .when { color: ${t.dim}; }
    article { flex: 1; padding: 16px 24px; }
    article .head div { padding: 1px 0; color: ${t.dim}; }
    article p { margin: 6px 0; }
    footer { display: flex; justify-content: space-between; padding: 4px 14px; background: ${t.panel};
             border-top: 1px solid ${t.border}; color: ${t.dim}; font-size: 12px; }
  </style>
  <div class="bar">${s.menubar.map((m) => `<span>${escape(m)}</span>`).join('')}</div>
  <div class="bar tools">${s.toolbar.map((m) => `<span>${escape(m)}</span>`).join('')}</div>
  <main><nav>${s.folders.map((f) => `<div>${escape(f)}</div>`).join('')}</nav>
  <div class="list">${list}</div>
  <article><div class="head">${s.reading.header.map((h) => `<div>${escape(h)}</div>`).join('')}</div><hr>
  ${s.reading.body.map((b) => `<p>${escape(b)}</p>`).join('')}</article></main>
  <footer>${s.status.map((x) => `<span>${escape(x)}</span>`).join('')}</footer>`;
}

// In the page: the words inside `selector`'s box, in rows by their vertical centres, each row
// read left to right.
function renderedText(selector) {
  const box = document.querySelector(selector).getBoundingClientRect();
  const words = [];
  const range = document.createRange();
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    for (const m of node.data.matchAll(/\S+/g)) {
      range.setStart(node, m.index);
      range.setEnd(node, m.index + m[0].length);
      const r = range.getBoundingClientRect();
      const y = (r.top + r.bottom) / 2;
      if (r.width === 0 || r.left < box.left || r.right > box.right || y < box.top || y > box.bottom) continue;
      words.push({ text: m[0], x: r.left, y, h: r.height });
    }
  }
  words.sort((a, b) => a.y - b.y || a.x - b.x);
  const rows = [];
  for (const w of words) {
    const row = rows[rows.length - 1];
    if (row && Math.abs(w.y - row.y) < Math.min(w.h, row.h) / 2) row.words.push(w);
    else rows.push({ y: w.y, h: w.h, words: [w] });
  }
  return rows.map((r) => r.words.sort((a, b) => a.x - b.x).map((w) => w.text).join(' ')).join('\n');
}

fs.mkdirSync(outDir, { recursive: true });
const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'velk-corpus-chromium-'));
const context = await chromium.launchPersistentContext(profile, {
  executablePath: '/usr/bin/chromium',
  headless: true,
  viewport: { width: 1920, height: 1080 },
  deviceScaleFactor: 1,
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
         '--disable-component-update', '--disable-sync', '--font-render-hinting=none'],
});
const written = [];
try {
  await context.route('**/*', (route) => route.abort());  // the pages are set inline: nothing to fetch
  const page = context.pages()[0] ?? await context.newPage();
  let crops = corpus.crops.map((crop, i) => ({ ...crop, name: `crop-${String(i + 1).padStart(2, '0')}-${crop.theme}-${crop.kind}` }));
  if (quick) crops = [...crops.filter((c) => c.theme === 'light').slice(0, 2), ...crops.filter((c) => c.theme === 'dark').slice(0, 2)];
  for (const crop of crops) {
    await page.setContent(cropHtml(crop));
    const file = `${crop.name}.png`;
    await page.locator('#crop').screenshot({ path: path.join(outDir, file) });
    written.push({ file, class: crop.theme === 'dark' ? 'dark' : 'small', text: await page.evaluate(renderedText, '#crop') });
  }
  await page.setContent(mailScreenHtml(corpus.mailScreen));
  await page.screenshot({ path: path.join(outDir, 'mail-screen.png') });
  written.push({ file: 'mail-screen.png', class: 'fullhd', text: await page.evaluate(renderedText, 'body') });
} finally {
  await context.close();
  fs.rmSync(profile, { recursive: true, force: true });
}
for (const w of written) {
  if (!w.text.trim()) throw new Error(`${w.file}: no text rendered`);
}
fs.writeFileSync(path.join(outDir, 'corpus.json'), JSON.stringify(written, null, 1) + '\n');
console.log(`rendered ${written.length} images into ${outDir}`);
