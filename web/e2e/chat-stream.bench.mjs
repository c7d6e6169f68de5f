// By hand: a 2,000-delta answer streamed into the chat dock, beside a bare page of the same
// origin that appends the same agent-delta events to a <pre>. Both pages follow one run; for
// each, the time from the last delta reaching the browser (the first of the two pages) to the
// whole text on screen (the next animation frame after it is in the document).
//   LUMETTO_PROGRAM=… MCP_TEST_SERVER=… node chat-stream.bench.mjs [runs] [deltas]
import { execFileSync } from 'node:child_process';
import { anthropicTurn, startFake } from './fake-anthropic.mjs';
import { launchBrowser, libraryFixture, startApp } from './harness.mjs';

const [runs, deltas] = process.argv.slice(2).map(Number);
const rounds = runs || 5;
const count = deltas || 2000;
const marker = '끝났어요.';
const pieces = [...Array.from({ length: count - 1 }, (_, i) => `조각${i} `), marker];

const fake = await startFake({
  'GET /v1/models': [{ status: 200, body: { data: [{ id: 'claude-haiku-5-5', type: 'model' }] } }],
  'POST /v1/messages': [anthropicTurn({ text: pieces, delay: 1 })],
});
const app = await startApp({ library: libraryFixture(), env: { LUMETTO_ANTHROPIC_BASE: fake.base } });
// Two pages at once: neither may be throttled as a background one.
const browser = await launchBrowser(['--disable-renderer-backgrounding', '--disable-background-timer-throttling',
                                     '--disable-backgrounding-occluded-windows']);
const dock = await app.open(browser);
const ipc = (name, body) => dock.evaluate(async ([n, b]) => {
  const reply = await fetch('/ipc/' + n, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(b) });
  if (!reply.ok) throw new Error(n + ': ' + (await reply.text()));
  return reply.json();
}, [name, body]);
for (const [name, body] of [
  ['connect_chat_service', { provider: 'anthropic', key: 'sk-ant-bench-0123456789' }],
  ['choose_chat_service', { provider: 'anthropic' }],
  ['choose_chat_model', { provider: 'anthropic', model: 'claude-haiku-5-5' }],
  ['set_chat_consent', { provider: 'anthropic', agreed: true }],
]) await ipc(name, body);
await dock.reload();
await dock.getByRole('button', { name: 'AI와 대화 열기' }).click();
const box = dock.getByPlaceholder('무엇을 할까요? (⌘↩ 보내기)');
await box.waitFor();

// The bare page: the same origin (and cookie) in a window of its own, nothing but an
// EventSource and a <pre>.
const bareContext = await browser.newContext();
await bareContext.addCookies(await dock.context().cookies());
const bare = await bareContext.newPage();
await bare.route('**/bare', (route) => route.fulfill({ contentType: 'text/html', body: '<!doctype html><meta charset="utf-8"><pre></pre>' }));
await bare.goto(app.url.replace(/\/$/, '') + '/bare');

// In both pages, the wall time at which each delta arrives; the bare page also appends it.
const arrivals = (page) => page.evaluate(() => new Promise((resolve) => {
  const pre = document.querySelector('body > pre');
  const source = new EventSource('/events');
  source.addEventListener('open', resolve, { once: true });
  source.addEventListener('agent-delta', (message) => {
    if (pre) pre.append(JSON.parse(message.data).text ?? '');
    window.lastDelta = performance.timeOrigin + performance.now();
  });
}));
await arrivals(bare);
await arrivals(dock);

// Resolves with the wall time of the first frame after the text under `selector` ends with the marker.
const shown = (page, selector) => page.evaluate(([s, m]) => new Promise((resolve) => {
  const check = () => {
    if ((document.querySelector(s)?.textContent ?? '').includes(m)) {
      requestAnimationFrame(() => resolve(performance.timeOrigin + performance.now()));
    } else requestAnimationFrame(check);
  };
  check();
}), [selector, marker]);

const results = { dock: [], bare: [] };
for (let i = 0; i < rounds; i++) {
  await bare.evaluate(() => { document.querySelector('pre').textContent = ''; });
  await dock.getByRole('button', { name: '새 대화' }).click().catch(() => {});
  await dock.waitForTimeout(300);
  const seen = [shown(dock, '[data-messages]'), shown(bare, 'pre')];
  await box.fill('길게 말해줘');
  await box.press('Control+Enter');
  const [dockAt, bareAt] = await Promise.all(seen);
  // The last delta reached the browser when the first of the two pages had it.
  const last = Math.min(await bare.evaluate(() => window.lastDelta), await dock.evaluate(() => window.lastDelta));
  results.dock.push(dockAt - last);
  results.bare.push(bareAt - last);
  await dock.getByRole('button', { name: '보내기' }).waitFor({ timeout: 60000 });
}
const median = (list) => [...list].sort((a, b) => a - b)[Math.floor(list.length / 2)];
for (const [name, list] of Object.entries(results)) {
  console.log(`${name}: last delta to text on screen, median ${median(list).toFixed(1)} ms (${list.map((v) => v.toFixed(1)).join(', ')}) over ${count} deltas`);
}
console.log(`ratio of medians: ${(median(results.dock) / median(results.bare)).toFixed(2)}`);
console.log(execFileSync('uptime').toString().trim());

await browser.close();
await app.stop();
fake.stop();
