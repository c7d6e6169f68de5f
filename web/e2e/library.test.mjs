// The desktop page over a small library: the count, an edit by the AI refreshing one asset,
// a library whose only photos lie in the trash, and a folder imported twice.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { launchBrowser, libraryFixture, startApp } from './harness.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

test('the header counts the library, and an edit by the AI fetches that asset once', async () => {
  const app = await startApp({ library: libraryFixture() });
  try {
    const page = await app.open(browser);
    await page.locator('[data-count]').filter({ hasText: '4장' }).waitFor();
    assert.equal(await page.locator('[data-welcome]').count(), 0);
    const fetched = [];
    page.on('request', (request) => {
      if (request.url().endsWith('/ipc/get_asset')) fetched.push(JSON.parse(request.postData()));
    });
    const client = await app.mcp();
    const result = await client.callTool({
      name: 'apply_edits',
      arguments: { asset_id: app.ids.p1, note: '조금 밝게', ops: [{ op: 'exposure', ev: 0.5 }] },
    });
    assert.notEqual(result.isError, true, JSON.stringify(result.content));
    const deadline = Date.now() + 5000;
    while (fetched.length === 0 && Date.now() < deadline) await page.waitForTimeout(50);
    await page.waitForTimeout(500);
    assert.deepEqual(fetched, [{ id: app.ids.p1 }]);
    await page.context().close();
  } finally {
    assert.equal(await app.stop(), 0);
  }
});

test('a library whose photos are all in the trash shows the empty "all" view, not the welcome', async () => {
  const library = libraryFixture();
  for (const row of library.fixture.assets) row.trashed = true;
  const app = await startApp({ library });
  try {
    const page = await app.open(browser);
    const empty = page.locator('[data-empty="all"]');
    await empty.waitFor();
    assert.deepEqual(await empty.locator('p').allTextContents(),
                     ['사진이 없어요', '사진 가져오기로 시작해 보세요.']);
    assert.equal(await page.locator('[data-welcome]').count(), 0);
    assert.equal(await page.locator('[data-count]').count(), 0);
    await page.context().close();
  } finally {
    assert.equal(await app.stop(), 0);
  }
});

// Records every status text and whether the progress bar was drawn, from the page's start.
function watchHeader() {
  window.seen = { status: [], bar: false };
  new MutationObserver(() => {
    const status = document.querySelector('header [role=status]')?.textContent;
    if (status !== undefined && status !== window.seen.status.at(-1)) window.seen.status.push(status);
    if (document.querySelector('[role=progressbar]')) window.seen.bar = true;
  }).observe(document, { childList: true, subtree: true, characterData: true });
}

test('a folder picked in the dialog is imported with its progress, then again; a cancelled Apple pick', async () => {
  const files = libraryFixture();
  writeFileSync(join(files.folder, 'broken.jpg'), 'not a photo');
  const app = await startApp({ dialogAnswers: [files.folder, files.folder] });
  try {
    const page = await app.open(browser, '/', { initScript: watchHeader });
    await page.locator('[data-welcome]').waitFor();
    const pick = async () => {
      await page.getByRole('button', { name: '사진 가져오기' }).first().click();
      await page.getByRole('menuitem', { name: /폴더에서/ }).click();
    };
    const status = page.locator('header [role=status]');
    await pick();
    await status.filter({ hasText: /^4장을 가져왔어요 · 1장은 읽지 못했어요$/ }).waitFor({ timeout: 60000 });
    await page.locator('[data-count]').filter({ hasText: '4장' }).waitFor();
    const first = await page.evaluate(() => window.seen);
    assert.equal(first.bar, true);
    assert.ok(first.status.includes('사진을 찾는 중…'), first.status.join(' | '));
    assert.ok(first.status.some((text) => /^가져오는 중 \d+ \/ 5$/.test(text)), first.status.join(' | '));
    assert.equal(await page.locator('[role=progressbar]').count(), 0);

    await pick();
    await status.filter({ hasText: /^0장을 가져왔어요 · 4장은 이미 있어요 · 1장은 읽지 못했어요$/ })
      .waitFor({ timeout: 60000 });
    assert.equal(await page.getByRole('button', { name: '사진 가져오기' }).first().isEnabled(), true);

    // The scripted picker has no list left: a cancelled Apple Photos pick clears the notice.
    const asked = page.waitForRequest((request) => request.url().endsWith('/ipc/import_from_apple_photos'));
    await page.getByRole('button', { name: '사진 가져오기' }).first().click();
    await page.getByRole('menuitem', { name: /Apple 사진에서/ }).click();
    await asked;
    await page.waitForFunction(() => document.querySelector('header [role=status]').textContent === '' &&
                                     !document.querySelector('[role=progressbar]') &&
                                     !document.querySelector('header button[disabled]'), null, { timeout: 10000 });
    assert.equal(app.printed.some((line) => line.photo_picker), false);
    await page.context().close();
  } finally {
    assert.equal(await app.stop(), 0);
    rmSync(files.folder, { recursive: true, force: true });
  }
});
