// Google Photos from the desktop page against the Google fake on loopback: the connection
// dialog with the user's own client, the sign-in in the browser, and the import it resumes.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { launchBrowser, startApp, startGoogle } from './harness.mjs';

let google;
let app;
let browser;
let photos;

before(async () => {
  photos = mkdtempSync(join(tmpdir(), 'lumetto-web-google-'));
  const files = ['testsrc', 'smptebars'].map((source, i) => {
    const path = join(photos, `picked${i + 1}.jpg`);
    execFileSync('/usr/bin/ffmpeg', ['-hide_banner', '-loglevel', 'error', '-y', '-f', 'lavfi',
                                     '-i', `${source}=size=320x180`, '-frames:v', '1', path]);
    return path;
  });
  google = await startGoogle(files);
  app = await startApp({ env: google.env });
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  if (app) assert.equal(await app.stop(), 0);
  await google?.stop();
  rmSync(photos, { recursive: true, force: true });
});

// Opens the dialog from the import menu and signs in with the fake's client; answers the
// consent page's address the program handed to the browser.
async function startSignIn(target, page) {
  await page.getByRole('button', { name: '사진 가져오기' }).first().click();
  await page.getByRole('menuitem', { name: /Google Photos에서/ }).click();
  const dialog = page.getByRole('dialog', { name: 'Google Photos 연결' });
  await dialog.getByRole('button', { name: '내 OAuth 클라이언트 쓰기' }).click();
  await dialog.getByLabel('클라이언트 ID').fill(google.clientId);
  await dialog.getByLabel('클라이언트 보안 비밀').fill(google.clientSecret);
  await dialog.getByRole('button', { name: 'Google로 로그인' }).click();
  await dialog.getByRole('button', { name: '브라우저에서 로그인을 마쳐 주세요…' }).waitFor();
  const opened = await target.waitForPrinted(
    (entry) => entry.open_url?.startsWith(google.base + '/o/oauth2/v2/auth?'));
  return { dialog, consent: opened.open_url };
}

test('Google without an account opens the connection dialog, which keeps focus', async () => {
  const page = await app.open(browser);
  const menu = page.getByRole('button', { name: '사진 가져오기' }).first();
  await menu.click();
  await page.getByRole('menuitem', { name: /Google Photos에서/ }).click();
  const dialog = page.getByRole('dialog', { name: 'Google Photos 연결' });
  await dialog.waitFor();
  await dialog.getByText('한 번만 연결하면 됩니다. Lumetto는 브라우저에서 직접 고른 사진만 받아 오고, 보관함의 다른 사진은 볼 수 없어요.').waitFor();
  // The own-client form, its login disabled while a field is blank.
  await dialog.getByRole('button', { name: '내 OAuth 클라이언트 쓰기' }).click();
  await dialog.getByText('준비 (처음 한 번)').waitFor();
  const login = dialog.getByRole('button', { name: 'Google로 로그인' });
  assert.equal(await login.isDisabled(), true);
  await dialog.getByLabel('클라이언트 ID').fill('123.apps.googleusercontent.com');
  await dialog.getByLabel('클라이언트 보안 비밀').fill('  ');
  assert.equal(await login.isDisabled(), true);
  await dialog.getByLabel('클라이언트 보안 비밀').fill('secret');
  assert.equal(await login.isDisabled(), false);
  // Tab stays inside the dialog.
  for (let i = 0; i < 8; i++) {
    await page.keyboard.press('Tab');
    assert.equal(await page.evaluate(() => !!document.activeElement.closest('[role=dialog]')), true);
  }
  await page.keyboard.press('Escape');
  await dialog.waitFor({ state: 'detached' });
  assert.equal(await page.evaluate(() => document.activeElement.textContent), '사진 가져오기');
  await page.context().close();
});

test('signing in through the browser closes the dialog and the import goes on', async () => {
  const page = await app.open(browser);
  await page.getByRole('heading', { name: '찍기만 하세요. 편집은 AI가 합니다.' }).waitFor();
  const { dialog, consent } = await startSignIn(app, page);
  const url = new URL(consent);
  assert.equal(url.searchParams.get('client_id'), google.clientId);
  assert.equal(url.searchParams.get('code_challenge_method'), 'S256');

  // The user's browser: the consent page sends it back to the program's loopback listener.
  const tab = await page.context().newPage();
  await tab.goto(consent);
  await tab.getByText('연결이 끝났어요. 이 창을 닫고 Lumetto로 돌아가세요.').waitFor();
  assert.match(tab.url(), /^http:\/\/127\.0\.0\.1:\d+\/\?state=/);
  await tab.close();
  await dialog.waitFor({ state: 'detached', timeout: 10000 });

  // The import resumes: the picker opens in the browser, and the picked photos arrive.
  await app.waitForPrinted(
    (entry) => entry.open_url === 'https://photos.google.com/picker/session-1/autoclose');
  await page.waitForFunction(() =>
    document.querySelector('header [role=status]')?.textContent === '2장을 가져왔어요',
    null, { timeout: 30000 });
  assert.equal(await page.locator('[data-count]').textContent(), '2장');
  const status = await page.evaluate(async () =>
    (await fetch('/ipc/google_status', { method: 'POST', headers: { 'Content-Type': 'application/json' },
                                         body: '{}' })).json());
  assert.equal(status.connected, true);
  await page.context().close();
});

test('a sign-in still waiting for the browser lets the program end at once', async () => {
  const waiting = await startApp({ env: google.env });
  const page = await waiting.open(browser);
  await startSignIn(waiting, page);
  await page.context().close();
  const begun = Date.now();
  assert.equal(await waiting.stop(), 0);
  assert.ok(Date.now() - begun < 5000, `stopped after ${Date.now() - begun} ms`);
});
