// The post preparation panel in Chromium over the real application: an empty draft, a
// caption saved on leaving the field, a hashtag typed with "#" stored without it.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { tmpdir } from 'node:os';
import { launchBrowser, libraryFixture, startApp } from './harness.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

test('an empty Instagram draft, its caption and a hashtag', async () => {
  const app = await startApp({ library: libraryFixture() });
  try {
    const page = await app.open(browser);
    await page.getByRole('button', { name: 'photo3.jpg', exact: true }).click();
    await page.getByRole('button', { name: '게시 준비', exact: true }).click();
    const panel = page.getByRole('complementary', { name: '게시 준비' });
    await panel.getByText('아직 Instagram용 초안이 없어요.').waitFor();
    assert.equal(await panel.getByRole('tab', { name: '릴스' }).count(), 0, 'no video placements for a photo');
    await panel.getByRole('button', { name: '빈 초안 만들기' }).click();

    const caption = panel.getByPlaceholder('올릴 글을 적어요');
    await caption.fill('바다 앞에서');
    await panel.getByLabel('해시태그 추가').click();
    await panel.getByLabel('해시태그 추가').fill('#여름');
    await panel.getByLabel('해시태그 추가').press('Enter');
    await panel.getByRole('button', { name: '#여름 ✕' }).waitFor();
    await panel.locator('[data-counter]').filter({ hasText: /^11 \/ / }).waitFor();
    await page.screenshot({ path: join(tmpdir(), 'lumetto-posts.png') });

    const client = await app.mcp();
    const listed = await client.callTool({ name: 'list_post_drafts', arguments: { asset_id: app.ids.p3 } });
    const text = listed.content.map((c) => c.text ?? '').join('\n');
    assert.match(text, /바다 앞에서/, text);
    assert.match(text, /"여름"/, text);
    await page.context().close();
  } finally {
    assert.equal(await app.stop(), 0);
  }
});
