// What a person sees, light and dark, against the pictures in screens/ (pixelmatch). A new or
// changed look is written with LUMETTO_UPDATE_SCREENS=1; look at the pictures before committing.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { compareScreen as compare } from './screens.mjs';
import { launchBrowser, startApp } from './harness.mjs';

let app;
let browser;

before(async () => {
  app = await startApp();
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  if (app) assert.equal(await app.stop(), 0);
});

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
