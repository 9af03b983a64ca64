// Opens the line dashboard in Debian's headless Chromium and reports, as one JSON
// object on stdout, what a person would see: each station's tile with its counts
// and ports, the last failure, before and after a new record lands (pushed by the
// command given), how long the page took to show it, and whether it reloaded.
//
//   node dashboard_check.mjs URL PUSH_COMMAND SCREENSHOT.png
import { chromium } from 'playwright-core';
import { execSync } from 'node:child_process';

const [url, pushCommand, screenshot] = process.argv.slice(2);
const browser = await chromium.launch({
  executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
  args: ['--no-sandbox', '--disable-gpu'],
  headless: true,
});
try {
  const page = await browser.newPage({ viewport: { width: 1280, height: 860 } });
  let loads = 0;
  page.on('load', () => loads++);
  await page.goto(url);
  await page.waitForSelector('.station', { timeout: 10000 });

  const look = () => page.evaluate(() => ({
    stations: [...document.querySelectorAll('.station')].map(s => ({
      name: s.dataset.station,
      counts: s.querySelector('.counts').textContent,
      ports: [...s.querySelectorAll('.port')].map(p => ({
        port: p.dataset.port, text: p.textContent, colour: getComputedStyle(p).backgroundColor })),
    })),
    total: document.querySelector('header .total').textContent,
    lastFailure: [...(document.querySelector('#last-failures tbody tr')?.children ?? [])].map(td => td.textContent),
    bars: document.querySelectorAll('#hours svg rect').length,
    updated: document.getElementById('updated').textContent,
  }));
  const before = await look();
  const firstFailure = JSON.stringify(before.lastFailure);
  const pushedAt = Date.now();
  execSync(pushCommand, { stdio: 'ignore' });
  let after = before;
  while (Date.now() - pushedAt < 5000) {
    after = await look();
    if (JSON.stringify(after.lastFailure) !== firstFailure) break;
    await page.waitForTimeout(100);
  }
  const shownAfterMs = Date.now() - pushedAt;
  await page.screenshot({ path: screenshot, fullPage: true });
  console.log(JSON.stringify({ before, after, shownAfterMs, loads }));
} finally {
  await browser.close();
}
