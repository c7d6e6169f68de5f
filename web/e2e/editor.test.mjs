// The editor in Chromium over the real application: a slider drag never has two renders in
// flight, undo and redo by keys, Escape asks before dropping changes, an AI edit made
// meanwhile blocks "완료" until a choice, and a save stores its note.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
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
