// The post preparation panel in Chromium over the real application: an empty draft, a
// caption saved on leaving the field, a hashtag typed with "#" stored without it, the caption
// limit, a long video's clip, and quick clip drags saved once.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { tmpdir } from 'node:os';
import { launchBrowser, libraryFixture, startApp } from './harness.mjs';
import { compareScreen } from './screens.mjs';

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
    const [side, tab] = [await panel.boundingBox(), await page.getByRole('button', { name: 'AI와 대화 열기' }).boundingBox()];
    assert.ok(side.x + side.width <= tab.x, 'the closed dock\'s tab covers no part of the panel');
    assert.equal(await panel.getByRole('tab', { name: '릴스' }).count(), 0, 'no video placements for a photo');
    await panel.getByRole('button', { name: '빈 초안 만들기' }).click();

    const caption = panel.getByPlaceholder('올릴 글을 적어요');
    await caption.fill('바다 앞에서');
    await panel.getByLabel('해시태그 추가').click();
    await panel.getByLabel('해시태그 추가').fill('#여름');
    await panel.getByLabel('해시태그 추가').press('Enter');
    await panel.getByRole('button', { name: '#여름 ✕' }).waitFor();
    await panel.locator('[data-counter]').filter({ hasText: /^11 \/ / }).waitFor();
    await page.evaluate(() => document.activeElement?.blur());
    await panel.evaluate((el) => [el, ...el.querySelectorAll('*')].forEach((n) => n.scrollTo?.(0, 0)));
    await page.mouse.move(5, 5);
    await page.waitForFunction(() => [...document.images].every((image) => image.complete), null, { timeout: 15000 });
    compareScreen('post-panel', await panel.screenshot({ animations: 'disabled', caret: 'hide' }));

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

test('a caption at the limit is saved and one more is refused; a 90 s video gets 0–60 on a 60 s placement', async () => {
  const folder = mkdtempSync(join(tmpdir(), 'lumetto-long-clip-'));
  const long = join(folder, 'long.mp4');
  execFileSync('/usr/bin/ffmpeg', ['-hide_banner', '-loglevel', 'error', '-f', 'lavfi', '-i', 'testsrc=size=64x36:rate=2:duration=90',
    '-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p', long]);
  const library = libraryFixture({ extra: [{ key: 'v2', path: long, kind: 'video', width: 64, height: 36, duration_ms: 90000,
    file_name: 'long.mp4', taken_at: '2024-05-05 12:00:00' }] });
  const app = await startApp({ library });
  try {
    const client = await app.mcp();
    const drafts = async (id) => {
      const listed = await client.callTool({ name: 'list_post_drafts', arguments: { asset_id: id } });
      return listed.content.map((c) => c.text ?? '').join('\n');
    };
    const page = await app.open(browser);
    await page.getByRole('button', { name: 'photo1.jpg', exact: true }).click();
    await page.getByRole('button', { name: '게시 준비', exact: true }).click();
    const panel = page.getByRole('complementary', { name: '게시 준비' });
    await panel.getByRole('tab', { name: 'X' }).click();
    await panel.getByRole('button', { name: '빈 초안 만들기' }).click();
    const caption = panel.getByPlaceholder('올릴 글을 적어요');
    await caption.fill('가'.repeat(280));
    await caption.press('Tab');
    await panel.locator('[data-counter]').filter({ hasText: /^280 \/ 280$/ }).waitFor();
    for (let i = 0; i < 50 && !(await drafts(app.ids.p1)).includes('가'.repeat(280)); i++) await page.waitForTimeout(100);
    assert.match(await drafts(app.ids.p1), new RegExp('가{280}'));
    await caption.fill('가'.repeat(281));
    await caption.press('Tab');
    await panel.getByText('해시태그를 합쳐 280자를 넘으면 저장되지 않아요.').waitFor();
    await page.waitForTimeout(500);
    assert.doesNotMatch(await drafts(app.ids.p1), new RegExp('가{281}'));

    await page.getByRole('button', { name: '갤러리' }).click();
    await page.getByRole('button', { name: 'long.mp4', exact: true }).click();
    await page.getByRole('button', { name: '게시 준비', exact: true }).click();
    await panel.getByRole('tab', { name: '스토리' }).click();
    await panel.getByRole('button', { name: '빈 초안 만들기' }).click();
    for (let i = 0; i < 50 && !/"clip"/.test(await drafts(app.ids.v2)); i++) await page.waitForTimeout(100);
    const text = await drafts(app.ids.v2);
    assert.match(text, /"clip":\{"end":60(\.0)?,"start":0(\.0)?\}/, text);
    await page.context().close();
  } finally {
    assert.equal(await app.stop(), 0);
    rmSync(folder, { recursive: true, force: true });
  }
});

test('quick drags of the clip handles give one save_post, 400 ms after the last move', async () => {
  const app = await startApp({ library: libraryFixture() });
  try {
    const page = await app.open(browser);
    await page.getByRole('button', { name: 'clip.mp4', exact: true }).click();
    await page.getByRole('button', { name: '게시 준비', exact: true }).click();
    const panel = page.getByRole('complementary', { name: '게시 준비' });
    await panel.getByRole('button', { name: '빈 초안 만들기' }).click();
    const start = panel.getByRole('slider', { name: '시작', exact: true });
    await start.waitFor();
    // The cover picture loaded first, so the strip stays where it was measured.
    await page.waitForFunction(() => [...document.images].every((image) => image.complete), null, { timeout: 15000 });
    await panel.locator('[data-bar]').scrollIntoViewIfNeeded();

    const saves = [];
    page.on('request', (request) => {
      if (request.url().endsWith('/ipc/save_post')) saves.push({ at: Date.now(), body: JSON.parse(request.postData()) });
    });
    // Two drags, one right after the other: the start handle in, then the end handle in.
    const end = panel.getByRole('slider', { name: '끝', exact: true });
    const bar = await panel.locator('[data-bar]').boundingBox();
    // Each handle stands half outside the bar at its end: it is taken by its inner half.
    const grip = async (locator, fraction) => {
      const box = await locator.boundingBox();
      return [box.x + box.width * fraction, box.y + box.height / 2];
    };
    const drags = [[await grip(start, 0.75), bar.width * 0.3], [await grip(end, 0.25), -bar.width * 0.2]];
    // The wait counts from the last move the page took, before the release: on a loaded
    // machine the release's answer can come tens of milliseconds later.
    let last = 0;
    for (const [[x, y], dx] of drags) {
      await page.mouse.move(x, y);
      await page.mouse.down();
      for (let i = 1; i <= 6; i++) await page.mouse.move(x + (dx * i) / 6, y);
      last = Date.now();
      await page.mouse.up();
    }
    await page.waitForTimeout(1500);

    assert.equal(saves.length, 1, JSON.stringify(saves));
    assert.ok(saves[0].at - last >= 350, `saved ${saves[0].at - last} ms after the last move`);
    const [kept, stop] = [Number(await start.getAttribute('aria-valuenow')), Number(await end.getAttribute('aria-valuenow'))];
    assert.ok(kept > 0.4 && stop < 1.8, `moved to ${kept}–${stop}`);
    assert.deepEqual(saves[0].body.words.clip, { start: kept, end: stop });
    await page.context().close();
  } finally {
    assert.equal(await app.stop(), 0);
  }
});
