// The viewer in Chromium over the real application: arrows and Escape, deleting the last
// asset opens the one before and deleting the only one closes it, and an export's outcome in
// the footer.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { galleryFixture, launchBrowser, libraryFixture, startApp } from './harness.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

test('steps, keys, delete of the last and of the only one, and the outcome of an export', async () => {
  const app = await startApp({ library: libraryFixture({ albums: [{ name: 'One', members: ['p3'] }] }) });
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

    await page.keyboard.press('Escape');
    await gallery.waitFor({ state: 'detached' });
    await page.locator(`button[aria-label="${names.find((n, i) => i < 3 && n.endsWith('.jpg'))}"]`).click();

    await page.getByRole('button', { name: '내보내기' }).click();
    await page.getByRole('menuitem', { name: /^파일로 저장/ }).click();
    const link = page.getByRole('button', { name: '저장했어요 · Finder에서 보기' });
    await link.waitFor({ timeout: 30000 });
    await link.click();
    const line = await app.waitForPrinted((entry) => JSON.stringify(entry).includes('reveal'));
    const path = JSON.stringify(line).match(/"(\/[^"]*\/Pictures\/Lumetto\/[^"]+)"/)?.[1];
    assert.ok(path && path.startsWith(app.home + '/Pictures/Lumetto/') && existsSync(path), JSON.stringify(line));

    await page.keyboard.press('Escape');
    await gallery.waitFor({ state: 'detached' });

    // The album holds one photo: deleting it from the viewer closes the viewer.
    await page.getByRole('navigation', { name: '사진 모음' }).getByRole('button', { name: /^One/ }).click();
    await page.locator('button[aria-label="photo3.jpg"]').click();
    await title.filter({ hasText: 'photo3.jpg' }).waitFor();
    await page.getByRole('button', { name: '지우기', exact: true }).first().click();
    await page.locator('header .btn-danger').click();
    await gallery.waitFor({ state: 'detached' });
    await page.locator('[data-empty="album"]').waitFor();
    await page.context().close();
  } finally {
    assert.equal(await app.stop(), 0);
  }
});

test('compare, hold-original, a version view ended by an MCP edit, and the edited video', async () => {
  const app = await startApp({ library: galleryFixture() });
  try {
    const page = await app.open(browser);
    const made = [];
    page.on('request', (request) => {
      if (request.url().endsWith('/ipc/make_video_preview')) made.push(JSON.parse(request.postData()));
    });
    const title = page.locator('header p').first();
    const label = page.locator('.float');
    const shows = (pattern) => page.waitForFunction((source) =>
      new RegExp(source).test(document.querySelector('img[alt="photo4.jpg"]')?.src ?? ''), pattern.source,
      { timeout: 10000 });
    await page.locator('button[aria-label="photo5.jpg"]').click();
    await title.filter({ hasText: 'photo5.jpg' }).waitFor();
    // Cropped: no compare, but the original can be held.
    await page.getByRole('button', { name: '누르고 있으면 원본' }).waitFor();
    assert.equal(await page.getByRole('button', { name: '원본과 나란히 비교' }).count(), 0);

    await page.keyboard.press('ArrowLeft');
    await title.filter({ hasText: 'photo4.jpg' }).waitFor();
    await page.getByRole('button', { name: '원본과 나란히 비교' }).waitFor();
    await page.getByRole('button', { name: '누르고 있으면 원본' }).hover();
    await page.mouse.down();
    await shows(/original=1/);
    assert.deepEqual(await label.allTextContents(), ['원본']);
    await page.mouse.up();
    await shows(/&v=2$/);

    // A version from the notes, until the AI saves a newer one.
    await page.locator('[role=button]', { hasText: '1번째 편집' }).click();
    await shows(/&at=1$/);
    assert.deepEqual(await label.allTextContents(), ['1번째 편집 때의 모습']);
    assert.equal(await page.getByRole('button', { name: '원본과 나란히 비교' }).count(), 0);
    const client = await app.mcp();
    const edit = await client.callTool({ name: 'apply_edits',
      arguments: { asset_id: app.ids.p4, note: '더 밝게', ops: [{ op: 'exposure', ev: 1 }] } });
    assert.notEqual(edit.isError, true, JSON.stringify(edit.content));
    await shows(/&v=3$/);
    assert.deepEqual(await label.allTextContents(), []);
    await page.keyboard.press('Escape');
    await title.filter({ hasText: 'photo4.jpg' }).waitFor({ state: 'detached' });

    // A file name with markup is text, in the grid and in the viewer.
    const markup = '<img src=x onerror=alert(1)>.jpg';
    page.on('dialog', (dialog) => assert.fail('a dialog opened: ' + dialog.message()));
    await page.locator(`button[aria-label="${markup}"]`).click();
    await title.filter({ hasText: markup }).waitFor();
    assert.equal(await page.locator('img[src="x"]').count(), 0);
    await page.keyboard.press('Escape');

    // Stepping over the trimmed video starts no render; staying on it renders once.
    await page.locator('button[aria-label="clip3.mp4"]').click();
    await page.keyboard.press('ArrowRight');
    await title.filter({ hasText: 'clip2.mp4' }).waitFor();
    await page.keyboard.press('ArrowLeft');
    await title.filter({ hasText: 'clip3.mp4' }).waitFor();
    await page.waitForTimeout(1000);
    assert.deepEqual(made, []);
    await page.keyboard.press('ArrowRight');
    await page.getByText(/^편집본을 준비하는 중/).waitFor();
    await label.filter({ hasText: '편집본 재생 중' }).waitFor({ timeout: 30000 });
    assert.deepEqual(made, [{ id: app.ids.v2, version: 1 }]);
    // The player keeps its keys.
    await page.locator('video').focus();
    await page.keyboard.press('Escape');
    await title.filter({ hasText: 'clip2.mp4' }).waitFor();
    await page.context().close();
  } finally {
    assert.equal(await app.stop(), 0);
  }
});
