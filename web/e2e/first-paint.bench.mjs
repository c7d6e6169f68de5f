// By hand: first contentful paint of the desktop page from `lumetto --http` beside the same
// built files from nginx, cold loads in fresh browser contexts, the two servers taking turns.
//   LUMETTO_PROGRAM=… MCP_TEST_SERVER=… node first-paint.bench.mjs <dist folder> [loads]
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { printResults, startNginx } from './bench-peers.mjs';
import { launchBrowser, startApp } from './harness.mjs';

const [dist, count = '20'] = process.argv.slice(2);
if (!dist) throw new Error('usage: node first-paint.bench.mjs <dist folder> [loads]');
const loads = Number(count);

const folder = mkdtempSync(join(tmpdir(), 'lumetto-first-paint-'));
const nginx = await startNginx(folder, dist, 'charset utf-8;');

const app = await startApp();
const browser = await launchBrowser();

async function firstPaint(url, cookie) {
  const context = await browser.newContext();
  if (cookie) await context.addCookies([cookie]);
  const page = await context.newPage();
  await page.goto(url, { waitUntil: 'load' });
  const ms = await page.evaluate(() => new Promise((resolve) => {
    const found = () => performance.getEntriesByName('first-contentful-paint')[0]?.startTime;
    if (found() !== undefined) return resolve(found());
    new PerformanceObserver(() => found() !== undefined && resolve(found()))
      .observe({ type: 'paint', buffered: true });
  }));
  await context.close();
  return ms;
}

// The test mode's cookie, as the token link sets it.
const signIn = await browser.newContext();
const page = await signIn.newPage();
await page.goto(`${app.url}?token=${app.token}`);
const [cookie] = await signIn.cookies();
await signIn.close();

const results = { lumetto: [], nginx: [] };
await firstPaint(app.url, cookie);
await firstPaint(nginx.url);
for (let i = 0; i < loads; i++) {
  results.lumetto.push(await firstPaint(app.url, cookie));
  results.nginx.push(await firstPaint(nginx.url));
}
printResults(results);

await browser.close();
await app.stop();
nginx.stop();
rmSync(folder, { recursive: true, force: true });
