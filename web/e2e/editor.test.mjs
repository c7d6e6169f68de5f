// The editor in Chromium over the real application: a slider drag never has two renders in
// flight, undo and redo by keys, Escape asks before dropping changes, an AI edit made
// meanwhile blocks "완료" until a choice, a save stores its note; a 1:1 crop dragged by its
// corners, and a 6 s clip trimmed by drag whose playback loops inside the trim.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { launchBrowser, libraryFixture, startApp } from './harness.mjs';
import { compareScreen } from './screens.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

// Counts the page's render_draft requests and the most that were in flight at once.
function countRenders(page) {
  const seen = { total: 0, running: 0, most: 0 };
  const ended = (request) => {
    if (!request.url().endsWith('/ipc/render_draft')) return;
    seen.running -= 1;
  };
  page.on('request', (request) => {
    if (!request.url().endsWith('/ipc/render_draft')) return;
    seen.total += 1;
    seen.running += 1;
    seen.most = Math.max(seen.most, seen.running);
  });
  page.on('requestfinished', ended);
  page.on('requestfailed', ended);
  return seen;
}

test('drag, undo and redo, Escape, an AI edit meanwhile, and the saved note', async () => {
  const app = await startApp({ library: libraryFixture() });
  try {
    const page = await app.open(browser);
    const renders = countRenders(page);
    await page.getByRole('button', { name: 'photo2.jpg', exact: true }).click();
    await page.getByRole('button', { name: '편집', exact: true }).click();
    const slider = page.getByRole('slider', { name: '밝기', exact: true });
    await slider.waitFor();

    // A drag across the track: many input events, renders one at a time.
    const box = await slider.boundingBox();
    const y = box.y + box.height / 2;
    await page.mouse.move(box.x + box.width / 2, y);
    await page.mouse.down();
    for (let i = 1; i <= 30; i++) await page.mouse.move(box.x + box.width / 2 + i * (box.width / 80), y);
    await page.mouse.up();
    await page.getByText('저장하지 않은 편집이 있어요').waitFor();
    await page.waitForTimeout(1200);
    assert.ok(renders.total >= 1, 'the drag was rendered');
    assert.equal(renders.most, 1, 'never two render_draft in flight');
    const dragged = await slider.inputValue();
    assert.notEqual(dragged, '0');

    // Ctrl+Z steps back to the opened recipe, Ctrl+Shift+Z forward to the drag. A loaded machine
    // may pause a drag past the 350 ms that make a history entry, so the steps are counted (the
    // vitest cases hold the timing itself).
    const undo = page.getByRole('button', { name: '되돌리기' });
    let steps = 0;
    while (!(await undo.isDisabled()) && steps < 30) {
      await page.keyboard.press('Control+z');
      steps += 1;
    }
    await page.getByText('직접 편집 중 · 원본은 바뀌지 않아요').waitFor();
    assert.equal(await slider.inputValue(), '0');
    for (let i = 0; i < steps; i++) await page.keyboard.press('Control+Shift+z');
    await page.getByText('저장하지 않은 편집이 있어요').waitFor();
    assert.equal(await slider.inputValue(), dragged);
    assert.equal(await page.getByRole('button', { name: '다시 하기' }).isDisabled(), true);

    // Escape with changes asks; the viewer behind stays.
    await page.keyboard.press('Escape');
    await page.getByText('바꾼 것을 버릴까요?').waitFor();
    await page.getByRole('button', { name: '계속 편집' }).click();
    const header = await page.locator('header').filter({ hasText: '되돌리기' }).boundingBox();
    const panel = await page.locator('aside').filter({ hasText: '밝기' }).boundingBox();
    const rail = await page.getByRole('navigation', { name: '편집 도구' }).boundingBox();
    assert.deepEqual([header.height, panel.width, rail.width], [48, 300, 68]);
    const tab = await page.getByRole('button', { name: 'AI와 대화 열기' }).boundingBox();
    assert.ok(rail.x + rail.width <= tab.x, 'the closed dock\'s tab covers no part of the rail');
    await page.mouse.move(5, 5);
    await page.waitForFunction(() => [...document.images].every((image) => image.complete), null, { timeout: 15000 });
    await page.waitForTimeout(500);
    compareScreen('editor', await page.screenshot({ animations: 'disabled', caret: 'hide' }));

    // The AI edits the photo meanwhile: a warning, "완료" off, then the user's draft over it.
    const client = await app.mcp();
    const edited = await client.callTool({ name: 'apply_edits', arguments: {
      asset_id: app.ids.p2, ops: [{ op: 'contrast', amount: 20 }], note: '대비' } }, undefined, { timeout: 60000 });
    assert.equal(edited.isError, false);
    const warning = page.getByText('편집하는 동안 AI가 이 사진을 바꿨어요');
    await warning.waitFor({ timeout: 20000 });
    const done = page.getByRole('button', { name: '완료' });
    assert.equal(await done.isDisabled(), true);
    await page.getByRole('button', { name: '내 편집으로 덮기' }).click();
    await warning.waitFor({ state: 'detached' });
    assert.equal(await done.isDisabled(), false);
    await done.click();
    await page.getByRole('button', { name: '갤러리' }).waitFor();

    const history = await client.callTool({ name: 'get_edit_history', arguments: { asset_id: app.ids.p2 } });
    const text = history.content.map((c) => c.text ?? '').join('\n');
    assert.match(text, /직접 편집: 전체 밝기 [+]\d/, text);
    assert.equal(renders.most, 1);
    await page.context().close();
  } finally {
    assert.equal(await app.stop(), 0);
  }
});

// The box of a locator, with its right and bottom edges.
async function boxOf(locator) {
  const { x, y, width, height } = await locator.boundingBox();
  return { x, y, width, height, right: x + width, bottom: y + height };
}

// A pointer drag from a point of `from` (fractions of its box; the middle by default) by
// (dx, dy), in steps.
async function dragBy(page, from, dx, dy, { steps = 12, at = [0.5, 0.5] } = {}) {
  const box = await from.boundingBox();
  const [x, y] = [box.x + box.width * at[0], box.y + box.height * at[1]];
  await page.mouse.move(x, y);
  await page.mouse.down();
  for (let i = 1; i <= steps; i++) await page.mouse.move(x + (dx * i) / steps, y + (dy * i) / steps);
  await page.mouse.up();
}

test('a 1:1 crop dragged by its corners stays square and inside; a 6 s clip trimmed by drag plays inside', async () => {
  const folder = mkdtempSync(join(tmpdir(), 'lumetto-six-'));
  const six = join(folder, 'six.mp4');
  execFileSync('/usr/bin/ffmpeg', ['-hide_banner', '-loglevel', 'error', '-f', 'lavfi', '-i', 'testsrc=size=160x90:rate=10:duration=6',
    '-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p', six]);
  const library = libraryFixture({ extra: [{ key: 'v6', path: six, kind: 'video', width: 160, height: 90, duration_ms: 6000,
    file_name: 'six.mp4', taken_at: '2024-05-06 12:00:00' }] });
  const app = await startApp({ library });
  try {
    const page = await app.open(browser);
    const rail = page.getByRole('navigation', { name: '편집 도구' });
    await page.getByRole('button', { name: 'photo1.jpg', exact: true }).click();
    await page.getByRole('button', { name: '편집', exact: true }).click();
    await rail.getByRole('button', { name: '자르기' }).click();
    const picture = page.locator('[data-crop-layer]');
    const crop = page.locator('[data-crop]');
    await page.waitForFunction(() => document.querySelector('[data-crop-layer]')?.getBoundingClientRect().width > 0);
    await page.getByRole('button', { name: '1:1', exact: true }).click();

    // Square in pixels of the shown picture, and inside it, after each drag.
    const check = async (what) => {
      const [p, c] = [await boxOf(picture), await boxOf(crop)];
      assert.ok(Math.abs(c.width - c.height) <= 1.5, `${what}: square, ${c.width} × ${c.height}`);
      assert.ok(c.x >= p.x - 0.5 && c.y >= p.y - 0.5 && c.right <= p.right + 0.5 && c.bottom <= p.bottom + 0.5,
                `${what}: inside, ${JSON.stringify(c)} in ${JSON.stringify(p)}`);
      return c;
    };
    const fitted = await check('fitted');
    const shown = await boxOf(picture);
    assert.ok(Math.abs(fitted.height - shown.height) <= 1.5, 'the fitted square takes the full height');
    await dragBy(page, page.locator('[data-handle="nw"]'), shown.width * 0.3, shown.height * 0.2);
    const shrunk = await check('the nw corner pulled in');
    assert.ok(shrunk.width < fitted.width - 10, 'the corner drag shrank the square');
    await dragBy(page, page.locator('[data-handle="se"]'), shown.width, shown.height);
    const grown = await check('the se corner pulled past the picture');
    assert.ok(Math.abs(grown.bottom - shown.bottom) <= 1.5, 'grown to the bottom edge');
    await dragBy(page, crop, -shown.width, 0);
    await check('moved to the left edge');

    await page.getByRole('button', { name: '완료' }).click();
    await page.getByRole('button', { name: '갤러리' }).click();

    // The trim: start near 1.5 s, end near 4 s, then playback loops inside them.
    await page.getByRole('button', { name: 'six.mp4', exact: true }).click();
    await page.getByRole('button', { name: '편집', exact: true }).click();
    await rail.getByRole('button', { name: '길이·속도' }).click();
    const bar = page.locator('[data-bar]');
    await page.waitForFunction(() => document.querySelector('video')?.readyState >= 1, null, { timeout: 20000 });
    const width = (await bar.boundingBox()).width;
    // The handles stand half outside the bar at its ends: each is taken by its inner half.
    await dragBy(page, page.locator('[data-handle="start"]'), (width * 1.5) / 6, 0, { at: [0.75, 0.5] });
    await dragBy(page, page.locator('[data-handle="end"]'), -(width * 2) / 6, 0, { at: [0.25, 0.5] });
    const value = async (name) => Number(await page.getByRole('slider', { name, exact: true }).getAttribute('aria-valuenow'));
    const [start, end] = [await value('시작'), await value('끝')];
    assert.ok(Math.abs(start - 1.5) <= 0.2 && Math.abs(end - 4) <= 0.2, `trimmed to ${start}–${end}`);
    await page.getByText('편집된 길이 0:0' + (end - start).toFixed(1).padStart(3, '0')).waitFor();

    const times = await page.evaluate(async () => {
      const video = document.querySelector('video');
      video.muted = true;
      await video.play();
      const seen = [];
      for (let i = 0; i < 45; i++) {
        await new Promise((resolve) => setTimeout(resolve, 100));
        seen.push(video.currentTime);
      }
      video.pause();
      return seen;
    });
    const inside = times.every((t) => t >= start - 0.1 && t <= end + 0.3);
    assert.ok(inside, `playback stays inside ${start}–${end}: ${times.map((t) => t.toFixed(2)).join(' ')}`);
    assert.ok(times.some((t, i) => i > 0 && t < times[i - 1] - 1), `playback looped: ${times.map((t) => t.toFixed(2)).join(' ')}`);

    await page.getByRole('button', { name: '완료' }).click();
    await page.getByRole('button', { name: '갤러리' }).waitFor();
    // What was saved: the square crop of the 320×180 photo inside it, the trim of the handles.
    const client = await app.mcp();
    const saved = async (id, op) => {
      const history = await client.callTool({ name: 'get_edit_history', arguments: { asset_id: id } });
      const { versions } = JSON.parse(history.content[0].text);
      return versions.find((v) => v.current).set.find((o) => o.op === op);
    };
    const cropped = await saved(app.ids.p1, 'crop');
    assert.ok(Math.abs(cropped.width * 320 - cropped.height * 180) < 0.5, JSON.stringify(cropped));
    assert.ok(cropped.x >= 0 && cropped.y >= 0 && cropped.x + cropped.width <= 1.0001 && cropped.y + cropped.height <= 1.0001,
              JSON.stringify(cropped));
    const trim = await saved(app.ids.v6, 'trim');
    assert.ok(Math.abs(trim.start - start) < 0.01 && Math.abs(trim.end - end) < 0.01, JSON.stringify(trim));
    await page.context().close();
  } finally {
    assert.equal(await app.stop(), 0);
    rmSync(folder, { recursive: true, force: true });
  }
});
