// The desktop page over a small library: the count, an edit by the AI refreshing one asset,
// and a library whose only photos lie in the trash.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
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
