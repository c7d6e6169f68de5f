// The header's update notice over a signed feed: an https server on 127.0.0.1 with its own
// certificate and releases signed by Debian's minisign. The page's clock is Playwright's, so
// the daily check comes without waiting a day. The program runs from a folder of its own that
// carries the install marker, as an install would replace it.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { chmodSync, copyFileSync, mkdirSync, mkdtempSync, readFileSync, renameSync, rmSync,
         writeFileSync } from 'node:fs';
import { createServer } from 'node:https';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { launchBrowser, startApp } from './harness.mjs';

let folder;
let server;
let routes = {};  // path -> { status, body }
let offer;       // the feed's answer once it offers 1.2.0
const checks = [];
let app;
let browser;

const file = (...parts) => join(folder, ...parts);

// A tar.xz holding one file named lumetto.
function archive(name, text) {
  mkdirSync(file(name + '.d'));
  writeFileSync(file(name + '.d', 'lumetto'), text, { mode: 0o755 });
  execFileSync('tar', ['-cJf', file(name), '-C', file(name + '.d'), 'lumetto']);
  return file(name);
}

function sign(path, comment) {
  execFileSync('minisign', ['-S', '-s', file('a.key'), '-m', path, '-x', path + '.minisig', '-t', comment],
               { stdio: 'ignore' });
  return readFileSync(path + '.minisig').toString('base64');
}

before(async () => {
  folder = mkdtempSync(join(tmpdir(), 'lumetto-web-updates-'));
  execFileSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1',
                           '-nodes', '-keyout', file('key.pem'), '-out', file('cert.pem'), '-days', '1',
                           '-subj', '/CN=127.0.0.1', '-addext', 'subjectAltName=IP:127.0.0.1'],
               { stdio: 'ignore' });
  execFileSync('minisign', ['-G', '-W', '-p', file('a.pub'), '-s', file('a.key')], { stdio: 'ignore' });
  server = createServer({ key: readFileSync(file('key.pem')), cert: readFileSync(file('cert.pem')) },
                        (req, res) => {
    if (req.url === '/updates/latest.json') checks.push(Date.now());
    const route = routes[req.url] ?? { status: 404, body: 'no such file' };
    res.writeHead(route.status);
    res.end(route.body);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const feed = `https://127.0.0.1:${server.address().port}`;

  // A release signed for 1.2.0 whose download is another archive.
  const signed = archive('signed.tar.xz', '#!/bin/sh\necho 1.2.0\n');
  const served = archive('served.tar.xz', '#!/bin/sh\necho other\n');
  routes = {
    '/updates/latest.json': { status: 204, body: '' },
    '/release.tar.xz': { status: 200, body: readFileSync(served) },
  };
  offer = {
    status: 200,
    body: JSON.stringify({
      version: '1.2.0', notes: '<b>새 기능</b>\n두 번째 줄', pub_date: '2026-01-02T03:04:05Z',
      platforms: { 'linux-x86_64': { url: feed + '/release.tar.xz', signature: sign(signed, 'lumetto 1.2.0') } },
    }),
  };

  mkdirSync(file('install'));
  copyFileSync(process.env.LUMETTO_PROGRAM, file('install', 'lumetto'));
  chmodSync(file('install', 'lumetto'), 0o755);
  writeFileSync(file('install', '.lumetto-install'), '');
  app = await startApp({
    program: file('install', 'lumetto'),
    env: { LUMETTO_UPDATE_URL: feed + '/updates/latest.json', LUMETTO_UPDATE_CA: file('cert.pem'),
           LUMETTO_UPDATE_PUBKEY: readFileSync(file('a.pub')).toString('base64') },
  });
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  if (app) assert.equal(await app.stop(), 0);
  server?.close();
  if (folder) rmSync(folder, { recursive: true, force: true });
});

// Node's own timers: the page's are Playwright's clock.
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function checked(count) {
  const deadline = Date.now() + 10000;
  while (checks.length < count && Date.now() < deadline) await sleep(50);
  assert.equal(checks.length, count);
}

test('nothing offered, then an offer a day later; a tampered release shows why it is refused', async () => {
  const context = await browser.newContext();
  await context.clock.install();
  const page = await context.newPage();
  await page.goto(`${app.url}?token=${app.token}`);
  await page.locator('header').waitFor();
  await checked(1);
  const button = page.getByRole('button', { name: '업데이트', exact: true });
  await sleep(300);
  assert.equal(await button.count(), 0);

  routes['/updates/latest.json'] = offer;
  await page.clock.fastForward('23:59:00');
  await sleep(300);
  assert.equal(checks.length, 1);
  await page.clock.fastForward('01:00');
  await checked(2);
  await button.waitFor();
  assert.equal(await button.getAttribute('title'), '새 버전이 나왔어요');

  await button.click();
  const dialog = page.getByRole('dialog', { name: '업데이트' });
  await dialog.getByRole('heading', { name: '루메토 1.2.0' }).waitFor();
  // Release notes are text, line breaks kept.
  assert.equal(await dialog.locator('b').count(), 0);
  assert.equal(await dialog.locator('p').first().innerText(), '<b>새 기능</b>\n두 번째 줄');
  await dialog.getByRole('button', { name: '지금 설치' }).click();
  await dialog.getByText('업데이트를 설치하지 못했어요: the signature does not match the download').waitFor();
  assert.equal(await dialog.getByRole('button', { name: '지금 설치' }).isEnabled(), true);
  // Nothing was replaced: the program in its folder is still the one copied there.
  assert.equal(readFileSync(file('install', 'lumetto')).subarray(0, 4).toString('hex'), '7f454c46');
  await dialog.getByRole('button', { name: '나중에' }).click();
  await dialog.waitFor({ state: 'detached' });
  assert.equal(await button.count(), 1);
  await context.close();
});

test('a program outside an install folder says in the notice why it is not updated', async () => {
  const context = await browser.newContext();
  const page = await context.newPage();
  await page.goto(`${app.url}?token=${app.token}`);
  const button = page.getByRole('button', { name: '업데이트', exact: true });
  await button.waitFor();  // the feed still offers 1.2.0
  renameSync(file('install', '.lumetto-install'), file('marker'));
  await button.click();
  const dialog = page.getByRole('dialog', { name: '업데이트' });
  await dialog.getByRole('button', { name: '지금 설치' }).click();
  await dialog.getByText('업데이트를 설치하지 못했어요: 이 폴더는 루메토 설치 폴더가 아니라서 업데이트하지 않았어요: ' +
                         file('install'), { exact: true }).waitFor();
  assert.equal(readFileSync(file('install', 'lumetto')).subarray(0, 4).toString('hex'), '7f454c46');
  renameSync(file('marker'), file('install', '.lumetto-install'));
  await context.close();
});
