// By hand: one step of the 밝기 slider to the new preview picture shown in Chromium (its load in
// the page, or its coming in already loaded), and to the frame after it, on a 12 MP photo,
// beside render_draft at 1024 of the same recipes called alone from the page.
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
// The preview's renders are loaded by their images as GET calls, the arguments in the URL.
const isRender = (url) => new URL(url).pathname === '/ipc/render_draft';
const quick = [];
page.on('request', (r) => {
  if (!isRender(r.url())) return;
  const body = JSON.parse(r.postData() ?? new URL(r.url()).searchParams.get('args'));
  if (body.size === 1024) quick.push(body);
});

await page.getByRole('button', { name: 'big.jpg', exact: true }).click();
await page.getByRole('button', { name: '편집', exact: true }).click();
const slider = page.getByRole('slider', { name: '밝기', exact: true });
await slider.waitFor();
await page.evaluate(() => {
  window.__inputs = [];
  window.__loads = [];
  window.__requests = [];
  window.__swaps = [];
  new PerformanceObserver((list) => {
    for (const e of list.getEntries()) if (new URL(e.name).pathname === '/ipc/render_draft') window.__requests.push(e);
  }).observe({ type: 'resource' });
  window.__frames = [];
  // A picture counts as shown at its load in the page, or when it comes in already loaded;
  // the frame after it is when the browser can have painted it.
  const shown = () => {
    window.__loads.push(performance.now());
    requestAnimationFrame(() => setTimeout(() => window.__frames.push(performance.now())));
  };
  // A rendered draft: an image of its call's URL, or of a blob URL.
  const isPicture = (node) => node.tagName === 'IMG' &&
    (node.src.startsWith('blob:') || node.src.startsWith(location.origin + '/ipc/render_draft?'));
  new MutationObserver((changes) => {
    for (const c of changes) {
      if (c.type === 'attributes' && isPicture(c.target)) window.__swaps.push(performance.now());
      for (const node of c.addedNodes) {
        if (!isPicture(node)) continue;
        window.__swaps.push(performance.now());
        if (node.complete) shown();
      }
    }
  }).observe(document.body, { attributes: true, attributeFilter: ['src'], childList: true, subtree: true });
  window.__inputLags = [];  // the event's own time to its first listener here
  document.addEventListener('input', (e) => {
    if (e.target.type !== 'range') return;
    window.__inputs.push(performance.now());
    window.__inputLags.push(performance.now() - e.timeStamp);
  }, true);
  document.addEventListener('load', (e) => isPicture(e.target) && shown(), true);
});
await page.waitForTimeout(3000);  // the first full render of the opened photo

// The time from the last input to the first mark after it in the page's list `name`.
const sinceInput = (name) => page.waitForFunction((list) => {
  const input = window.__inputs.at(-1);
  const mark = window[list].find((t) => t > input);
  return mark === undefined ? null : mark - input;
}, name, { timeout: 30000, polling: 5 }).then((found) => found.jsonValue());

const toLoad = [];
const toFrame = [];
// Where each step's time goes: input → request started → reply's last byte → the stage's
// picture swapped → its load.
const phases = [];
await slider.focus();
for (let i = 0; i < steps; i++) {
  await page.keyboard.press('ArrowRight');
  toLoad.push(await sinceInput('__loads'));
  toFrame.push(await sinceInput('__frames'));
  phases.push(await page.evaluate(() => {
    const input = window.__inputs.at(-1);
    const request = window.__requests.find((e) => e.startTime > input);
    const swap = window.__swaps.find((t) => t > input);
    const load = window.__loads.find((t) => t > input);
    return request && swap ? [request.startTime - input, request.responseEnd - request.startTime,
                              swap - request.responseEnd, load - swap] : null;
  }));
  // The full render that follows each pause, so the next step starts with none in flight.
  await page.waitForFunction(() => window.__loads.filter((t) => t > window.__inputs.at(-1)).length >= 2,
                             null, { timeout: 60000 });
  await page.waitForTimeout(200);
}

const median = (list) => [...list].sort((a, b) => a - b)[Math.floor(list.length / 2)];
const p90 = (list) => [...list].sort((a, b) => a - b)[Math.floor(list.length * 0.9)];
const line = (name, list) => `${name}: median ${median(list).toFixed(1)} ms, p90 ${p90(list).toFixed(1)} ms over ${list.length}`;
console.log(line('slider step to the new preview', toLoad));
console.log(line('  to the frame after it', toFrame));
const timed = phases.filter(Boolean);
const phase = (i) => median(timed.map((p) => p[i])).toFixed(1);
console.log(`  medians: to the request ${phase(0)}, request to its reply's end ${phase(1)}, ` +
            `to the picture's swap ${phase(2)}, swap to load ${phase(3)} ms (over ${timed.length}); ` +
            `the input event's time to its listener ${median(await page.evaluate(() => window.__inputLags)).toFixed(1)} ms`);

// The same recipes at 1024, one call at a time, nothing else on the page going on (taken out
// of the list first: these calls are page requests too).
const alone = [];
const aloneTails = [];  // the reply's end to its bytes in the page, a share of the step's swap phase too
for (const body of quick.splice(0)) {
  const [ms, tail] = await page.evaluate(async (b) => {
    const started = performance.now();
    const reply = await fetch('/ipc/render_draft', { method: 'POST', headers: { 'Content-Type': 'application/json' },
                                                     body: JSON.stringify(b) });
    await reply.arrayBuffer();
    const done = performance.now();
    await new Promise((resolve) => setTimeout(resolve, 20));  // the resource entry comes later
    const entry = performance.getEntriesByType('resource').filter((e) => e.name.endsWith('/ipc/render_draft')).at(-1);
    return [done - started, done - entry.responseEnd];
  }, body);
  alone.push(ms);
  aloneTails.push(tail);
}

console.log(line('render_draft 1024 alone', alone));
console.log(`  median from the reply's end to its bytes in the page: ${median(aloneTails).toFixed(1)} ms`);
console.log(`goal 40 ms + 1.3 × render: ${(40 + 1.3 * median(alone)).toFixed(1)} ms`);
console.log(execFileSync('uptime').toString().trim());

await browser.close();
await app.stop();
