// What a person sees, light and dark, against the pictures in screens/ (pixelmatch). A new or
// changed look is written with LUMETTO_UPDATE_SCREENS=1; look at the pictures before committing.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { compareScreen as compare } from './screens.mjs';
import { galleryFixture, launchBrowser, startApp } from './harness.mjs';

let app;
let library;
let browser;

before(async () => {
  // As a build with an OAuth client, so the import menu shows every source.
  app = await startApp({
    env: { LUMETTO_GOOGLE_CLIENT_ID: '123.apps.googleusercontent.com', LUMETTO_GOOGLE_CLIENT_SECRET: 'secret' },
  });
  library = await startApp({ library: galleryFixture() });
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  if (app) assert.equal(await app.stop(), 0);
  if (library) assert.equal(await library.stop(), 0);
});

async function shoot(page, name, options = {}) {
  // Thumbnails load lazily: wait until every drawn one has arrived.
  await page.waitForFunction(() => [...document.images].every((image) => image.complete), null,
                             { timeout: 15000 });
  await page.waitForTimeout(300);
  // The data folder's size depends on the database's pages: masked wherever it shows.
  const sizes = [page.locator('nav .tabular-nums').last(), ...(options.mask ?? [])];
  compare(name, await page.screenshot({ animations: 'disabled', caret: 'hide', ...options, mask: sizes }));
}

async function openLibrary(scheme) {
  const page = await library.open(browser);
  await page.setViewportSize({ width: 1100, height: 700 });
  await page.emulateMedia({ colorScheme: scheme });
  await page.locator('button[aria-label="photo1.jpg"]').waitFor();
  return page;
}

for (const scheme of ['light', 'dark']) {
  test(`the welcome and the import menu, ${scheme}`, async () => {
    const page = await app.open(browser);
    await page.setViewportSize({ width: 960, height: 600 });
    await page.emulateMedia({ colorScheme: scheme });
    await page.getByRole('heading', { name: '찍기만 하세요. 편집은 AI가 합니다.' }).waitFor();
    await page.getByRole('button', { name: '사진 가져오기' }).first().click();
    await page.getByRole('menu').waitFor();
    await page.waitForTimeout(300);
    compare(`welcome-${scheme}`, await page.screenshot({ animations: 'disabled', caret: 'hide' }));
    await page.context().close();
  });
}

for (const scheme of ['light', 'dark']) {
  test(`the gallery with picks and its bar, ${scheme}`, async () => {
    const page = await openLibrary(scheme);
    await page.locator('button[aria-label="photo1.jpg"]').click({ modifiers: ['Control'] });
    await page.locator('button[aria-label="photo4.jpg"]').click({ modifiers: ['Control'] });
    await page.getByText('2개 선택').waitFor();
    await page.mouse.move(5, 690);
    await shoot(page, `gallery-${scheme}`);
    await page.context().close();
  });
}

test('the viewer comparing an edit with its original', async () => {
  const page = await openLibrary('light');
  await page.locator('button[aria-label="photo4.jpg"]').click();
  await page.getByRole('button', { name: '원본과 나란히 비교' }).click();
  const stage = page.locator('.cursor-ew-resize');
  const box = await stage.boundingBox();
  await page.mouse.move(box.x + box.width * 0.3, box.y + box.height / 2);
  await page.mouse.down();
  await page.mouse.up();
  await page.getByText('2번째 편집').first().waitFor();
  await shoot(page, 'viewer-compare');
  await page.context().close();
});

test('the trash and the storage dialog', async () => {
  const page = await openLibrary('light');
  await page.getByRole('button', { name: /^최근 삭제/ }).click();
  await page.getByText('30일 뒤 완전히 지워짐').first().waitFor();
  await page.mouse.move(5, 690);
  await shoot(page, 'trash');
  await page.getByRole('button', { name: /^저장 공간/ }).click();
  const dialog = page.getByRole('dialog', { name: '저장 공간' });
  await dialog.waitFor();
  await shoot(page, 'storage', { mask: [dialog.locator('h2, dd.tabular-nums')] });
  await page.context().close();
});
