// By hand: one step of the 밝기 slider to the load of the new preview picture in Chromium, on a
// 12 MP photo, beside render_draft at 1024 of the same recipes called alone from the page.
//   LUMETTO_PROGRAM=… MCP_TEST_SERVER=… node slider-preview.bench.mjs [steps]
import { execFileSync } from 'node:child_process';
import { launchBrowser, libraryFixture, startApp } from './harness.mjs';

const steps = Number(process.argv[2] ?? '20');
const library = libraryFixture();
const big = `${library.folder}/big.jpg`;
execFileSync('/usr/bin/ffmpeg', ['-hide_banner', '-loglevel', 'error', '-y', '-f', 'lavfi', '-i',
  'testsrc2=size=4000x3000', '-frames:v', '1', '-q:v', '3', big]);
library.fixture.assets.push({ key: 'big', path: big, width: 4000, height: 3000, file_name: 'big.jpg',
                              taken_at: '2024-05-06 12:00:00' });
const app = await startApp({ library });
const browser = await launchBrowser();
const page = await app.open(browser, '/', { contextOptions: { viewport: { width: 1280, height: 800 } } });
const quick = [];
page.on('request', (r) => {
  if (!r.url().endsWith('/ipc/render_draft')) return;
  const body = JSON.parse(r.postData());
  if (body.size === 1024) quick.push(body);
});

await page.getByRole('button', { name: 'big.jpg', exact: true }).click();
await page.getByRole('button', { name: '편집', exact: true }).click();
const slider = page.getByRole('slider', { name: '밝기', exact: true });
await slider.waitFor();
await page.evaluate(() => {
  window.__inputs = [];
  window.__loads = [];
  document.addEventListener('input', (e) => e.target.type === 'range' && window.__inputs.push(performance.now()), true);
  document.addEventListener('load', (e) => {
    if (e.target.tagName === 'IMG' && e.target.src.startsWith('blob:')) window.__loads.push(performance.now());
  }, true);
});
await page.waitForTimeout(3000);  // the first full render of the opened photo

const toLoad = [];
await slider.focus();
for (let i = 0; i < steps; i++) {
  await page.keyboard.press('ArrowRight');
  const ms = await page.waitForFunction(() => {
    const input = window.__inputs.at(-1);
    const load = window.__loads.find((t) => t > input);
    return load === undefined ? null : load - input;
  }, null, { timeout: 30000, polling: 5 });
  toLoad.push(await ms.jsonValue());
  // The full render that follows each pause, so the next step starts with none in flight.
  await page.waitForFunction(() => window.__loads.filter((t) => t > window.__inputs.at(-1)).length >= 2,
                             null, { timeout: 60000 });
  await page.waitForTimeout(200);
}

const median = (list) => [...list].sort((a, b) => a - b)[Math.floor(list.length / 2)];
const p90 = (list) => [...list].sort((a, b) => a - b)[Math.floor(list.length * 0.9)];
const line = (name, list) => `${name}: median ${median(list).toFixed(1)} ms, p90 ${p90(list).toFixed(1)} ms over ${list.length}`;
console.log(line('slider step to the new preview', toLoad));

// The same recipes at 1024, one call at a time, nothing else on the page going on (taken out
// of the list first: these calls are page requests too).
const alone = [];
for (const body of quick.splice(0)) {
  alone.push(await page.evaluate(async (b) => {
    const started = performance.now();
    const reply = await fetch('/ipc/render_draft', { method: 'POST', headers: { 'Content-Type': 'application/json' },
                                                     body: JSON.stringify(b) });
    await reply.arrayBuffer();
    return performance.now() - started;
  }, body));
}

console.log(line('render_draft 1024 alone', alone));
console.log(`goal 40 ms + 1.3 × render: ${(40 + 1.3 * median(alone)).toFixed(1)} ms`);
console.log(execFileSync('uptime').toString().trim());

await browser.close();
await app.stop();
