// The front-end end to end: a private folder, a small library, `lumetto --http` and one
// headless Chromium per suite. Every wait is bounded so a hang fails the test.
//
//   const app = await startApp({ library: await libraryFixture() });
//   const page = await app.open(browser);            // the desktop page, signed in
//   const client = await app.mcp();                  // an MCP client: the test acts as the AI
import { execFileSync, spawn } from 'node:child_process';
import { copyFileSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { chromium } from 'playwright-core';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';

const lumetto = process.env.LUMETTO_PROGRAM;
const testServer = process.env.MCP_TEST_SERVER;
const fakeGoogle = process.env.FAKE_GOOGLE_SERVER;
if (!lumetto) throw new Error('LUMETTO_PROGRAM names the lumetto program');

export function withTimeout(promise, ms, what) {
  let timer;
  return Promise.race([
    promise,
    new Promise((_, reject) => {
      timer = setTimeout(() => reject(new Error(`${what}: nothing in ${ms} ms`)), ms);
    }),
  ]).finally(() => clearTimeout(timer));
}

// `extraArgs` add Chromium switches (the phone suites' fake camera).
export function launchBrowser(extraArgs = []) {
  return chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
           '--disable-background-networking', '--disable-component-update', '--disable-sync',
           ...extraArgs],
  });
}

function privateFolder() {
  const root = mkdtempSync(join(tmpdir(), 'lumetto-web-e2e-'));
  const home = join(root, 'home');
  for (const dir of ['.local/share', '.config', '.cache', 'Pictures']) {
    mkdirSync(join(home, dir), { recursive: true });
  }
  mkdirSync(join(root, 'run'), { mode: 0o700 });
  return { root, home, data: join(root, 'data') };
}

function ffmpeg(args) {
  execFileSync('/usr/bin/ffmpeg', ['-hide_banner', '-loglevel', 'error', '-y', ...args]);
}

/**
 * A library of three ffmpeg-made photos (320x180) and a 2 s MP4, as rows of
 * mcp_test_server's fixture format; `extra` rows and `albums` are added as they are.
 */
export function libraryFixture({ extra = [], albums = [] } = {}) {
  const folder = mkdtempSync(join(tmpdir(), 'lumetto-web-photos-'));
  const rows = [];
  ['testsrc', 'smptebars', 'rgbtestsrc'].forEach((source, i) => {
    const path = join(folder, `photo${i + 1}.jpg`);
    ffmpeg(['-f', 'lavfi', '-i', `${source}=size=320x180`, '-frames:v', '1', path]);
    rows.push({ key: `p${i + 1}`, path, width: 320, height: 180, file_name: `photo${i + 1}.jpg`,
                taken_at: `2024-05-0${i + 1} 12:00:00` });
  });
  const clip = join(folder, 'clip.mp4');
  ffmpeg(['-f', 'lavfi', '-i', 'testsrc=size=320x180:rate=15:duration=2', '-c:v', 'libx264',
          '-preset', 'veryfast', '-pix_fmt', 'yuv420p', clip]);
  rows.push({ key: 'v1', path: clip, kind: 'video', width: 320, height: 180, duration_ms: 2000,
              file_name: 'clip.mp4', taken_at: '2024-05-04 12:00:00' });
  return { folder, fixture: { assets: [...rows, ...extra], albums } };
}

/**
 * The gallery's library: twelve photos (one edited twice, one cropped, one with EXIF, one with a
 * markup file name, two in the trash), five 2 s videos of one clip (one trimmed) and the album
 * "Trip". Keys: p1..p12, v1..v5; p4 edited, p5 cropped, p6 EXIF, p7 markup, p11 and p12 trashed.
 */
export function galleryFixture() {
  const base = libraryFixture();
  const [photo, , , clip] = base.fixture.assets;
  const copy = (from, name) => {
    const path = join(base.folder, name);
    copyFileSync(from.path, path);
    return path;
  };
  const rows = base.fixture.assets;
  for (let i = 4; i <= 12; i++) {
    const file_name = i === 7 ? '<img src=x onerror=alert(1)>.jpg' : `photo${i}.jpg`;
    rows.push({ key: `p${i}`, path: copy(photo, `photo${i}.jpg`), width: 320, height: 180, file_name,
                taken_at: `2024-04-${String(30 - i).padStart(2, '0')} 12:00:00`,
                trashed: i >= 11 || undefined });
  }
  const row = (key) => rows.find((r) => r.key === key);
  row('p4').edits = ['{"ops":[{"op":"exposure","ev":0.4}]}', '{"ops":[{"op":"exposure","ev":0.8}]}'];
  row('p5').edits = ['{"ops":[{"op":"crop","x":0.25,"y":0,"width":0.5,"height":1}]}'];
  row('p6').exif = { camera: 'Fujifilm X100V', focal_length_mm: 23, focal_length_35mm: 35, aperture: 2,
                     shutter: '1/250', iso: 400 };
  for (let i = 2; i <= 5; i++) {
    rows.push({ ...clip, key: `v${i}`, path: copy(clip, `clip${i}.mp4`), file_name: `clip${i}.mp4`,
                taken_at: `2024-03-0${i} 12:00:00` });
  }
  row('v2').edits = ['{"ops":[{"op":"trim","start":0.5}]}'];
  base.fixture.albums = [{ name: 'Trip', members: ['p1', 'p2'] }];
  return base;
}

// Writes the library into the data folder with mcp_test_server, then stops it.
async function writeLibrary(data, root, library) {
  if (!testServer) throw new Error('MCP_TEST_SERVER names the mcp_test_server program');
  const file = join(root, 'fixture.json');
  writeFileSync(file, JSON.stringify(library.fixture));
  const child = spawn(testServer, ['--data-dir', data, '--export-dir', join(root, 'export'),
                                   '--fixture', file], { stdio: ['pipe', 'pipe', 'inherit'] });
  const exited = new Promise((resolve) => child.once('exit', resolve));
  const lines = createInterface({ input: child.stdout });
  const hello = await withTimeout(new Promise((resolve, reject) => {
    lines.once('line', (line) => resolve(JSON.parse(line)));
    child.once('exit', (code) => reject(new Error(`mcp_test_server exited with ${code}`)));
  }), 30000, 'mcp_test_server start');
  child.stdin.end();
  child.kill('SIGTERM');
  await withTimeout(exited, 10000, 'mcp_test_server stop');
  return Object.fromEntries(hello.assets.map((asset) => [asset.key, asset.id]));
}

/**
 * The variables that give an app the real lumetto-vision and the shipped segmentation model
 * (the part, background, face and erase tools); suites opt in through startApp's `env`.
 */
export function visionEnv() {
  const program = process.env.LUMETTO_VISION_PROGRAM;
  if (!program) throw new Error('LUMETTO_VISION_PROGRAM names the lumetto-vision helper');
  return { LUMETTO_VISION: program, LUMETTO_MODELS: new URL('../../models', import.meta.url).pathname };
}

// Outside services at a closed loopback port: no test call leaves the machine.
const closed = 'http://127.0.0.1:9';
const offline = {
  LUMETTO_ANTHROPIC_BASE: closed, LUMETTO_OPENAI_BASE: closed, LUMETTO_GEMINI_BASE: closed,
  LUMETTO_CHATGPT_BASE: closed, LUMETTO_OPENAI_AUTH_BASE: closed,
  LUMETTO_MODEL_BASE: closed, LUMETTO_UPDATE_URL: closed + '/updates/latest.json',
  ...googleAt(closed),
};

// The variables that point the app's Google addresses at one origin laid out as the fake's,
// and name the OAuth client the app offers Google Photos with (none: no Google Photos).
function googleAt(base, client) {
  return {
    LUMETTO_GOOGLE_AUTHORIZATION_URL: base + '/o/oauth2/v2/auth', LUMETTO_GOOGLE_TOKEN_URL: base + '/token',
    LUMETTO_GOOGLE_PICKER_BASE: base + '/v1', LUMETTO_GOOGLE_LIBRARY_BASE: base + '/v1',
    LUMETTO_GOOGLE_MEDIA_ORIGINS: base,
    ...(client && { LUMETTO_GOOGLE_CLIENT_ID: client.id, LUMETTO_GOOGLE_CLIENT_SECRET: client.secret }),
  };
}

/**
 * The Google fake (fake_google_server: OAuth, Picker and Library in their wire formats) on
 * loopback, the JPEG files `photos` being the ones the user picks. `env` points startApp at it;
 * `clientId` and `clientSecret` are the OAuth client it knows.
 */
export async function startGoogle(photos = []) {
  if (!fakeGoogle) throw new Error('FAKE_GOOGLE_SERVER names the fake_google_server program');
  const child = spawn(fakeGoogle, photos, { stdio: ['pipe', 'pipe', 'inherit'] });
  const exited = new Promise((resolve) => child.once('exit', resolve));
  const lines = createInterface({ input: child.stdout });
  const hello = await withTimeout(new Promise((resolve, reject) => {
    lines.once('line', (line) => resolve(JSON.parse(line)));
    child.once('exit', (code) => reject(new Error(`fake_google_server exited with ${code}`)));
  }), 30000, 'fake_google_server start');
  return {
    base: hello.base,
    clientId: hello.client_id,
    clientSecret: hello.client_secret,
    env: googleAt(hello.base, { id: hello.client_id, secret: hello.client_secret }),
    async stop() {
      child.stdin.end();
      return withTimeout(exited, 10000, 'fake_google_server stop');
    },
  };
}

/**
 * Starts `lumetto --http` over a private folder. `library` comes from libraryFixture();
 * `dialogAnswers` script the open dialog; `env` adds variables, or is a function of the
 * library's ids giving them (a fake service that must name an asset); `program` runs another
 * copy of the program (one an update may replace).
 */
export async function startApp({ library, dialogAnswers = [], env = {}, program = lumetto } = {}) {
  const { root, home, data } = privateFolder();
  const ids = library ? await writeLibrary(data, root, library) : {};
  const extraEnv = typeof env === 'function' ? await env(ids) : env;
  const child = spawn(program, ['--http'], {
    env: {
      ...process.env,
      HOME: home,
      XDG_DATA_HOME: join(home, '.local/share'),
      XDG_CONFIG_HOME: join(home, '.config'),
      XDG_CACHE_HOME: join(home, '.cache'),
      XDG_RUNTIME_DIR: join(root, 'run'),
      LUMETTO_DATA_DIR: data,
      LUMETTO_DIALOG_ANSWERS: JSON.stringify(dialogAnswers),
      ...offline,
      ...extraEnv,
    },
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve(code ?? signal)));
  const lines = createInterface({ input: child.stdout });
  const printed = [];
  const first = await withTimeout(new Promise((resolve, reject) => {
    lines.once('line', (line) => resolve(JSON.parse(line)));
    child.once('exit', (code) => reject(new Error(`lumetto --http exited with ${code}`)));
  }), 60000, 'lumetto --http start');
  lines.on('line', (line) => printed.push(JSON.parse(line)));
  const { url, token } = first;
  const clients = [];

  return {
    url,
    token,
    ids,
    home,
    data,
    printed,
    // A page in a fresh context, signed in by the token cookie, at `path`; `initScript`
    // runs before the page's own scripts; `contextOptions` go to the new context (viewport,
    // touch, permissions).
    async open(browser, path = '/', { initScript, contextOptions } = {}) {
      const context = await browser.newContext(contextOptions);
      if (initScript) await context.addInitScript(initScript);
      const page = await context.newPage();
      await page.goto(`${url}?token=${token}`);
      if (path !== '/') await page.goto(url.replace(/\/$/, '') + path);
      return page;
    },
    // Waits until the program printed a line (dialogs, opened URLs) that passes `test`.
    async waitForPrinted(test, ms = 10000) {
      const deadline = Date.now() + ms;
      for (;;) {
        const found = printed.find(test);
        if (found) return found;
        if (Date.now() > deadline) throw new Error(`waited ${ms} ms for a printed line`);
        await new Promise((resolve) => setTimeout(resolve, 20));
      }
    },
    async mcp() {
      const connection = JSON.parse(readFileSync(join(data, 'mcp.json'), 'utf8'));
      const client = new Client({ name: 'web-e2e', version: '1.0.0' });
      const transport = new StreamableHTTPClientTransport(new URL(connection.url), {
        requestInit: { headers: { Authorization: `Bearer ${connection.token}` } },
      });
      await client.connect(transport, { timeout: 30000 });
      clients.push(client);
      return client;
    },
    async stop() {
      for (const client of clients) await client.close().catch(() => {});
      child.kill('SIGTERM');
      const status = await withTimeout(exited, 20000, 'lumetto --http stop');
      rmSync(root, { recursive: true, force: true });
      if (library) rmSync(library.folder, { recursive: true, force: true });
      return status;
    },
  };
}
