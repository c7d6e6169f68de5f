// The embedded page in headless Chromium over `lumetto --http`: one program, one browser for
// the suite.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { mkdtempSync, mkdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { chromium } from 'playwright-core';

let program;
let browser;
let page;
let folder;

before(async () => {
  folder = mkdtempSync(join(tmpdir(), 'lumetto-e2e-'));
  mkdirSync(join(folder, 'home'));
  const env = { ...process.env, HOME: join(folder, 'home'), LUMETTO_DATA_DIR: join(folder, 'data'),
                XDG_RUNTIME_DIR: folder,
                // The page checks for updates when it starts: a closed port on loopback.
                LUMETTO_UPDATE_URL: 'https://127.0.0.1:9/updates/latest.json' };
  program = spawn(process.env.LUMETTO_PROGRAM, ['--http'], { env, stdio: ['ignore', 'pipe', 'inherit'] });
  const lines = createInterface({ input: program.stdout });
  const first = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('no address line')), 60000);
    lines.once('line', (line) => { clearTimeout(timer); resolve(line); });
  });
  const { url, token } = JSON.parse(first);
  browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
           '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  page = await browser.newPage();
  await page.goto(`${url}?token=${token}`);
  await page.waitForSelector('header');
});

// A command as the page sends it (the cookie carries the token).
function invoke(name, args = {}) {
  return page.evaluate(async ([name, args]) => {
    const reply = await fetch('/ipc/' + encodeURIComponent(name), {
      method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(args),
    });
    return { ok: reply.ok, body: reply.ok ? await reply.json() : await reply.text() };
  }, [name, args]);
}

after(async () => {
  await browser?.close();
  if (program) {
    const ended = new Promise((resolve) => program.once('exit', resolve));
    program.kill('SIGTERM');
    await ended;
  }
  rmSync(folder, { recursive: true, force: true });
});

test('the page loads from the table and a JSON command answers', async () => {
  assert.equal(await page.title(), 'Lumetto');
  assert.deepEqual(await invoke('manual_camera_available'), { ok: true, body: false });
  assert.deepEqual(await invoke('get_asset', { id: 'x' }), { ok: false, body: 'photo not found: x' });
});

test('an event reaches the page through the event stream', async () => {
  await page.evaluate(() => new Promise((resolve) => {
    const stream = new EventSource('/events');
    window.seenEvents = [];
    stream.addEventListener('google-import-finished',
                            (event) => window.seenEvents.push(JSON.parse(event.data)));
    stream.onopen = resolve;
  }));
  await invoke('import_from_google_photos');
  const seen = await page.waitForFunction(() => window.seenEvents[0]);
  // No Google account here: the import fails and the event says why.
  const payload = await seen.jsonValue();
  assert.deepEqual(Object.keys(payload), ['ok', 'error']);
  assert.equal(payload.ok, null);
  assert.ok(typeof payload.error === 'string' && payload.error.length > 0);
});

test('a bytes command answers a JPEG', async () => {
  const photos = join(folder, 'photos');
  mkdirSync(photos);
  execFileSync('/usr/bin/convert', ['-size', '160x100', 'gradient:red-blue', join(photos, 'a.jpg')]);
  assert.equal((await invoke('import_folder', { path: photos })).ok, true);
  const listed = await invoke('list_assets');
  assert.equal(listed.body.length, 1);
  const head = await page.evaluate(async (id) => {
    const reply = await fetch('/ipc/render_draft', {
      method: 'POST', headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ id, recipe: { ops: [] }, size: 80 }),
    });
    const bytes = new Uint8Array(await reply.arrayBuffer());
    return [reply.status, reply.headers.get('content-type'), bytes[0], bytes[1],
            bytes[bytes.length - 2], bytes[bytes.length - 1]].join(' ');
  }, listed.body[0].id);
  assert.equal(head, '200 application/octet-stream 255 216 255 217');
});
