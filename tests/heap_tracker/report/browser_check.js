// SPDX-License-Identifier: Apache-2.0
// Opens a heap report in Debian's chromium (headless, puppeteer-core) and prints what a reader
// would see as JSON: console errors, requests that left the file, the flame graphs' leaves, what
// hovering a frame shows, the timeline's figures, the process tree and the tables; a screenshot
// of each view goes to the artifact directory.
//   node browser_check.js PAGE.html ARTIFACT_DIR PREFIX [HOVER_NAME]
'use strict';
const fs = require('fs');
const os = require('os');
const path = require('path');
const puppeteer = require(process.env.KZ_PUPPETEER || 'puppeteer-core');

async function main() {
  const [page_path, artifacts, prefix, hoverName] = process.argv.slice(2);
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'kz-report-browser-'));
  const args = ['--headless', '--disable-gpu', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync', '--user-data-dir=' + profile];
  if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
  const browser = await puppeteer.launch({ executablePath: '/usr/bin/chromium', headless: true,
    args });
  const result = { errors: [], requests: [], views: {} };
  try {
    const page = await browser.newPage();
    await page.setViewport({ width: 1280, height: 800 });
    page.on('console', (m) => { if (m.type() === 'error') result.errors.push(m.text()); });
    page.on('pageerror', (e) => result.errors.push(String(e)));
    await page.setRequestInterception(true);
    const url = 'file://' + path.resolve(page_path);
    page.on('request', (r) => {
      if (r.url() !== url && !r.url().startsWith('data:')) result.requests.push(r.url());
      r.continue();
    });
    const started = Date.now();
    await page.goto(url, { waitUntil: 'load' });
    await page.waitForFunction(() => window.kzReport !== undefined);
    result.open_ms = Date.now() - started;
    const settle = () => new Promise((r) => setTimeout(r, 400));
    const views = await page.$$eval('nav.views button', (bs) => bs.map((b) => b.dataset.view));
    for (const view of views) {
      await page.click(`nav.views button[data-view="${view}"]`);
      await settle();
      const seen = await page.evaluate((v) => {
        const section = document.getElementById('view-' + v);
        const frames = [...section.querySelectorAll('g.frame')];
        const out = { text: section.innerText.slice(0, 2000),
          leaves: frames.filter((g) => g.__data__ && !g.__data__.children)
            .map((g) => g.getAttribute('name')),
          frames: frames.length };
        const plots = Object.values(window.kzReport.plots);
        if (v === 'timeline' && plots.length) {
          const u = plots[plots.length - 1];
          out.timeline_max = Math.max(...u.data[1].filter((x) => x !== null));
          out.peak_marks = u.data[4].filter((x) => x !== null);
          out.tool = Math.max(...u.data[3]);
        }
        const rows = [...section.querySelectorAll('table.sites tr')].slice(1);
        out.rows = rows.map((r) => [...r.cells].map((c) => c.innerText));
        return out;
      }, view);
      if (hoverName && seen.frames) {
        const target = await page.$(`#view-${view} g.frame[name="${hoverName}"] rect`);
        if (target) {
          await target.hover();
          await settle();
          seen.hover = await page.$eval(`#view-${view} .details`, (d) => d.textContent);
        }
      }
      if (hoverName && seen.frames) {
        await page.type('#search', hoverName);
        await settle();
        seen.found = await page.$$eval(`#view-${view} g.frame`, (gs) =>
          gs.filter((g) => g.__data__.highlight).map((g) => g.getAttribute('name')));
        await page.$eval('#search', (i) => { i.value = ''; i.dispatchEvent(new Event('input')); });
      }
      await page.screenshot({ path: path.join(artifacts, `${prefix}-${view}.png`) });
      result.views[view] = seen;
    }
    result.injected = await page.evaluate(() => window.injected !== undefined);
    result.tree = await page.evaluate(() => [...document.querySelectorAll('#processes a')].map(
      (a) => [a.textContent, a.closest('ul').closest('li') ?
        a.closest('ul').closest('li').querySelector('a').textContent : null]));
    const link = await page.$('#view-sites td.where a');
    if (link) {
      await page.click('nav.views button[data-view="sites"]');
      await link.click();
      await settle();
      result.stack = await page.$eval('#stack', (s) => s.innerText);
    }
  } finally {
    await browser.close();
    fs.rmSync(profile, { recursive: true, force: true });
  }
  process.stdout.write(JSON.stringify(result) + '\n');
}
main().catch((e) => { console.error(e); process.exit(1); });
