// By hand: the gallery's first screen of 400 px thumbnails from `lumetto --http` (previews
// already cached) beside the same files from nginx in a page of the same images, cold browser
// caches, the two servers taking turns. Timed from the first thumbnail's request to the last
// one's end (Resource Timing).
//   LUMETTO_PROGRAM=… MCP_TEST_SERVER=… node thumbnails.bench.mjs [loads]
import { execFileSync } from 'node:child_process';
import { copyFileSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { printResults, startNginx } from './bench-peers.mjs';
import { launchBrowser, libraryFixture, startApp } from './harness.mjs';

const loads = Number(process.argv[2] ?? '20');
const viewport = { width: 1280, height: 800 };

// Sixty photos of 1600 x 1200, each its own file.
const base = libraryFixture();
const photos = [];
for (let i = 1; i <= 60; i++) {
  const path = join(base.folder, `big${i}.jpg`);
  if (i <= 3) {
    execFileSync('/usr/bin/ffmpeg', ['-hide_banner', '-loglevel', 'error', '-y', '-f', 'lavfi', '-i',
      `${['testsrc2', 'smptehdbars', 'mandelbrot'][i - 1]}=size=1600x1200`, '-frames:v', '1', '-q:v', '3', path]);
  } else {
    copyFileSync(join(base.folder, `big${(i - 1) % 3 + 1}.jpg`), path);
  }
  photos.push({ key: `b${i}`, path, width: 1600, height: 1200, file_name: `big${i}.jpg`,
                taken_at: `2024-06-01 12:${String(60 - i).padStart(2, '0')}:00` });
}
base.fixture.assets = photos;

const folder = mkdtempSync(join(tmpdir(), 'lumetto-thumbnails-'));
const root = join(folder, 'www');
mkdirSync(join(root, 'preview'), { recursive: true });
const app = await startApp({ library: base });
const browser = await launchBrowser();

// The thumbnails' timing in a fresh context: count, first start to last end.
async function load(url, cookie) {
  const context = await browser.newContext({ viewport });
  if (cookie) await context.addCookies([cookie]);
  const page = await context.newPage();
  await page.goto(url, { waitUntil: 'load' });
  await page.locator('img[src*="/preview/"]').first().waitFor({ timeout: 60000 });
  const span = await page.evaluate(async () => {
    const images = [...document.querySelectorAll('img[src*="/preview/"]')];
    await Promise.all(images.map((img) => img.decode().catch(() => {})));
    const entries = performance.getEntriesByType('resource').filter((e) => e.name.includes('/preview/'));
    return { count: entries.length, ms: Math.max(...entries.map((e) => e.responseEnd)) -
                                        Math.min(...entries.map((e) => e.startTime)),
             urls: entries.map((e) => new URL(e.name).pathname + new URL(e.name).search) };
  });
  await context.close();
  return span;
}

const signIn = await browser.newContext();
const signInPage = await signIn.newPage();
await signInPage.goto(`${app.url}?token=${app.token}`);
const [cookie] = await signIn.cookies();

// A first load renders and caches the previews; their bytes become nginx's files.
const warm = await load(app.url, cookie);
for (const url of warm.urls) {
  const id = url.match(/\/preview\/([^?]+)/)[1];
  const reply = await signIn.request.get(app.url.replace(/\/$/, '') + url);
  writeFileSync(join(root, 'preview', id), await reply.body());
}
await signIn.close();
// The same images in the same grid size, without the application around them.
writeFileSync(join(root, 'index.html'), `<!doctype html><meta charset="utf-8">
<style>body{margin:0;display:grid;grid-template-columns:repeat(6,190px);gap:3px}img{width:190px;height:190px;object-fit:cover}</style>
${warm.urls.map((url) => `<img src="${url}" alt="">`).join('\n')}
`);

execFileSync('chmod', ['-R', 'a+rX', folder]);
const nginx = await startNginx(folder, root, 'location /preview/ { default_type image/jpeg; }');
const peer = nginx.url;

const results = { lumetto: [], nginx: [] };
await load(peer);
for (let i = 0; i < loads; i++) {
  const ours = await load(app.url, cookie);
  const theirs = await load(peer);
  if (ours.count !== warm.count || theirs.count !== warm.count) {
    throw new Error(`thumbnails: ${ours.count} and ${theirs.count}, first load ${warm.count}`);
  }
  results.lumetto.push(ours.ms);
  results.nginx.push(theirs.ms);
}
console.log(`${warm.count} thumbnails of 400 px on the first screen (${viewport.width}x${viewport.height})`);
printResults(results);

await browser.close();
await app.stop();
nginx.stop();
rmSync(folder, { recursive: true, force: true });
