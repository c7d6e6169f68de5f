// The viewer in Chromium over the real application: arrows and Escape, deleting the last
// asset opens the one before, and an export's outcome in the footer.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { launchBrowser, libraryFixture, startApp } from './harness.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

test('steps, keys, delete of the last and the outcome of an export', async () => {
  const app = await startApp({ library: libraryFixture() });
  try {
    const page = await app.open(browser);
    const cells = page.locator('button[aria-label$=".jpg"], button[aria-label$=".mp4"]');
    await page.locator('button[aria-label="photo1.jpg"]').waitFor();
    const names = await cells.evaluateAll((all) => all.map((b) => b.getAttribute('aria-label')));
    const title = page.locator('header p').first();
    const gallery = page.getByRole('button', { name: '갤러리' });

    await cells.nth(3).click();
    await title.filter({ hasText: names[3] }).waitFor();
    await page.keyboard.press('ArrowLeft');
    await title.filter({ hasText: names[2] }).waitFor();
    await page.keyboard.press('ArrowRight');
    await page.keyboard.press('ArrowRight');
    await title.filter({ hasText: names[3] }).waitFor();

    await page.getByRole('button', { name: '지우기', exact: true }).first().click();
    await page.locator('header .btn-danger').click();
    await title.filter({ hasText: names[2] }).waitFor();

    // video_file is not landed yet: the stage says so as text (keys on the player: see the units).
    if (names[2] === 'clip.mp4') await page.getByText('재생할 수 없어요: not available yet').waitFor();
    await page.keyboard.press('Escape');
    await gallery.waitFor({ state: 'detached' });
    await page.locator(`button[aria-label="${names.find((n, i) => i < 3 && n.endsWith('.jpg'))}"]`).click();

    await page.getByRole('button', { name: '내보내기' }).click();
    await page.getByRole('menuitem', { name: /^파일로 저장/ }).click();
    const link = page.getByRole('button', { name: '저장했어요 · Finder에서 보기' });
    const refused = page.getByText('내보내지 못했어요: not available yet');
    await link.or(refused).waitFor();
    // Until export_asset lands the footer shows its refusal; after, the file is revealed.
    if (await link.count()) {
      await link.click();
      const line = await app.waitForPrinted((entry) => JSON.stringify(entry).includes('reveal'));
      const path = JSON.stringify(line).match(/"(\/[^"]*\/Pictures\/Lumetto\/[^"]+)"/)?.[1];
      assert.ok(path && existsSync(path), JSON.stringify(line));
    }

    await page.keyboard.press('Escape');
    await gallery.waitFor({ state: 'detached' });
    await page.context().close();
  } finally {
    assert.equal(await app.stop(), 0);
  }
});
