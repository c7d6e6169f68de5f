// The editor in Chromium over the real application: a slider drag never has two renders in
// flight, undo and redo by keys, Escape asks before dropping changes, an AI edit made
// meanwhile blocks "완료" until a choice, and a save stores its note. The part and
// background tabs run the real lumetto-vision, and the erase model comes from a fake hub;
// closing leaves no blob URL behind. In the viewer: a text item is not saved by the Enter
// that ends a composition, and a history card reverts.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { copyFileSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { launchBrowser, libraryFixture, startApp, visionEnv } from './harness.mjs';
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

// Keeps the page's blob URLs that were made and not yet revoked.
function trackBlobs() {
  const live = new Set();
  const make = URL.createObjectURL.bind(URL);
  const revoke = URL.revokeObjectURL.bind(URL);
  URL.createObjectURL = (object) => {
    const url = make(object);
    live.add(url);
    return url;
  };
  URL.revokeObjectURL = (url) => {
    live.delete(url);
    revoke(url);
  };
  window.__liveBlobs = live;
}
const liveBlobs = (page) => page.evaluate(() => [...window.__liveBlobs]);

// The colour of the stage picture at a fraction of its size, once it is a rendered draft.
const stageColour = (page, fx, fy) => page.evaluate(([x, y]) => {
  const image = document.querySelector('.bg-stage img');
  if (!image?.src.startsWith('blob:') || !image.complete || image.naturalWidth === 0) return null;
  const canvas = document.createElement('canvas');
  canvas.width = image.naturalWidth;
  canvas.height = image.naturalHeight;
  const context = canvas.getContext('2d');
  context.drawImage(image, 0, 0);
  return [...context.getImageData(Math.floor(x * canvas.width), Math.floor(y * canvas.height), 1, 1).data.slice(0, 3)];
}, [fx, fy]);

test('the part and background tabs on the real vision helper; closing leaves no blob URL', async () => {
  const library = libraryFixture();
  const cat = join(library.folder, 'cat.jpg');
  copyFileSync(new URL('../../helpers/vision/testdata/chelsea.jpg', import.meta.url).pathname, cat);
  library.fixture.assets.push({ key: 'cat', path: cat, width: 451, height: 300, file_name: 'cat.jpg',
                                taken_at: '2024-05-05 12:00:00' });
  const app = await startApp({ library, env: visionEnv() });
  try {
    const page = await app.open(browser, '/', { initScript: trackBlobs });
    await page.getByRole('button', { name: 'cat.jpg', exact: true }).click();
    await page.getByRole('button', { name: '편집', exact: true }).waitFor();
    await page.waitForTimeout(500);
    const before = await liveBlobs(page);
    await page.getByRole('button', { name: '편집', exact: true }).click();
    const rail = page.getByRole('navigation', { name: '편집 도구' });
    const panel = page.locator('aside').filter({ has: page.locator('h2') }).first();
    const failure = page.locator('aside .text-danger');

    // 부분: the found subjects come back; a click picks the cat, and its 밝기 is written.
    await rail.getByRole('button', { name: '부분' }).click();
    await page.getByText('사진 속 대상을 찾는 중이에요…').waitFor({ state: 'detached', timeout: 60000 });
    assert.equal(await failure.count(), 0, (await failure.allTextContents()).join());
    const surface = page.locator('div[style*="crosshair"]');
    const box = await surface.boundingBox();
    await page.mouse.click(box.x + box.width * 0.5, box.y + box.height * 0.5);
    const brightness = page.getByRole('slider', { name: '밝기', exact: true });
    await brightness.waitFor({ timeout: 60000 });
    await brightness.focus();
    for (let i = 0; i < 5; i++) await page.keyboard.press('ArrowRight');
    await rail.getByRole('button', { name: '부분' }).getByLabel('바꿈').waitFor();
    await page.waitForFunction(() => !document.body.textContent.includes('고른 곳을 찾는 중…'));

    // 배경: white behind the cat; the photo's corner turns white in the preview.
    await rail.getByRole('button', { name: '배경' }).click();
    const corner = await stageColour(page, 0.02, 0.02);
    await panel.getByRole('button', { name: '흰색' }).click();
    let colour = null;
    for (let i = 0; i < 300; i++) {
      colour = await stageColour(page, 0.02, 0.02);
      if (colour && colour.every((c) => c > 240)) break;
      await page.waitForTimeout(100);
    }
    assert.ok(colour && colour.every((c) => c > 240), JSON.stringify([corner, colour, await failure.allTextContents()]));
    assert.equal(await failure.count(), 0, (await failure.allTextContents()).join());

    // Closing drops every preview, overlay and thumbnail URL the editor made.
    await page.getByRole('button', { name: '취소', exact: true }).click();
    await page.getByRole('button', { name: '버리기' }).click();
    await page.getByRole('button', { name: '편집', exact: true }).waitFor();
    await page.waitForTimeout(1000);
    assert.deepEqual(await liveBlobs(page), before);
    await page.context().close();
  } finally {
    assert.equal(await app.stop(), 0);
  }
});

test('in the viewer: Enter ending a composition saves no text, and a history card reverts', async () => {
  const library = libraryFixture();
  const first = '{"ops":[{"op":"exposure","ev":0.4}]}';
  library.fixture.assets[2].edits = [first, '{"ops":[{"op":"exposure","ev":0.4},{"op":"text","items":[{"text":"안녕"}]}]}'];
  const app = await startApp({ library });
  try {
    const page = await app.open(browser);
    const saves = [];
    page.on('request', (r) => r.url().endsWith('/ipc/update_text') && saves.push(JSON.parse(r.postData()).text));
    await page.getByRole('button', { name: 'photo3.jpg', exact: true }).click();
    await page.getByRole('button', { name: '글자', exact: true }).click();
    const field = page.getByRole('textbox', { name: '글자 1', exact: true });
    await field.waitFor();
    assert.equal(await field.inputValue(), '안녕');

    // An input method composes "요"; its Enter belongs to the composition.
    await field.click();
    await page.keyboard.press('End');
    const cdp = await page.context().newCDPSession(page);
    await cdp.send('Input.imeSetComposition', { text: '요', selectionStart: 1, selectionEnd: 1 });
    await page.keyboard.press('Enter');
    await page.waitForTimeout(300);
    assert.deepEqual(saves, []);
    assert.equal(await field.evaluate((f) => f === document.activeElement), true);
    await cdp.send('Input.insertText', { text: '요' });
    await page.keyboard.press('Enter');
    await page.getByText('AI 편집 3회차').waitFor({ timeout: 20000 });
    assert.equal(saves.length, 1);
    assert.match(saves[0], /^안녕\s*요$/);

    // The first version's card, then its revert: a fourth version with the first one's recipe.
    await page.getByRole('button', { name: '편집 노트', exact: true }).click();
    await page.getByRole('button', { name: /^1번째 편집/ }).click();
    await page.getByRole('button', { name: '이 모습으로 되돌리기', exact: true }).click();
    await page.getByRole('button', { name: /^4번째 편집\s*지금/ }).waitFor({ timeout: 20000 });
    await page.getByText('AI 편집 4회차').waitFor();
    const recipe = await page.evaluate(async (id) => {
      const reply = await fetch('/ipc/current_recipe', { method: 'POST', headers: { 'Content-Type': 'application/json' },
                                                          body: JSON.stringify({ id }) });
      return reply.json();
    }, app.ids.p3);
    assert.deepEqual(recipe, JSON.parse(first));
    await page.context().close();
  } finally {
    assert.equal(await app.stop(), 0);
  }
});

// A loopback model hub serving an erase model that names the helper's built-in telea engine:
// a filler file at once, then the manifest after a pause, so the percent shows between them.
async function startHub(folder) {
  const revision = '89abcdef0123456789abcdef0123456789abcdef';
  const filler = Buffer.alloc(1000, 7);
  const manifest = Buffer.from('{"engine":"telea"}'.padEnd(1000, ' '));
  const files = { 'LaMa.mlpackage/filler.bin': filler, 'LaMa.mlpackage/manifest.json': manifest };
  const asked = [];
  const server = createServer((request, reply) => {
    asked.push(request.url);
    const name = Object.keys(files).find((f) => request.url === `/owner/telea/resolve/${revision}/${f}`);
    if (!name) {
      reply.writeHead(404).end();
      return;
    }
    setTimeout(() => reply.writeHead(200, { 'Content-Length': files[name].length }).end(files[name]),
               name.endsWith('manifest.json') ? 2000 : 0);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const table = join(folder, 'models.json');
  writeFileSync(table, JSON.stringify([{
    name: 'lama', label: '지우기 모델', repository: 'owner/telea', revision, package: 'LaMa.mlpackage',
    files: Object.entries(files).map(([path, bytes]) => ({
      path, sha256: createHash('sha256').update(bytes).digest('hex'), size: bytes.length })),
  }]));
  return { base: `http://127.0.0.1:${server.address().port}`, table, asked, stop: () => server.close() };
}

test('erase: the model comes from the hub with its percent, then one spot per erase', async () => {
  const folder = mkdtempSync(join(tmpdir(), 'lumetto-fake-hub-'));
  const hub = await startHub(folder);
  const app = await startApp({ library: libraryFixture(), env: {
    ...visionEnv(), LUMETTO_MODEL_TABLE: hub.table, LUMETTO_MODEL_BASE: hub.base } });
  try {
    const page = await app.open(browser);
    await page.getByRole('button', { name: 'photo1.jpg', exact: true }).click();
    await page.getByRole('button', { name: '편집', exact: true }).click();
    await page.getByRole('navigation', { name: '편집 도구' }).getByRole('button', { name: '지우기' }).click();
    await page.getByText('지우기 모델(2KB)', { exact: false }).waitFor();
    await page.getByRole('button', { name: '지우기 모델 받기' }).click();
    await page.getByText('받는 중 50%').waitFor({ timeout: 20000 });
    const erase = page.getByRole('button', { name: '고른 것 지우기' });
    await erase.waitFor({ timeout: 60000 });
    assert.equal(hub.asked.length, 2, hub.asked.join());

    const surface = page.locator('div[style*="crosshair"]');
    for (const [count, fx] of [[1, 0.3], [2, 0.7]]) {
      const box = await surface.boundingBox();
      await page.mouse.click(box.x + box.width * fx, box.y + box.height * 0.5);
      await page.waitForFunction(() => !document.body.textContent.includes('고른 곳을 찾는 중…'));
      await erase.click({ timeout: 60000 });
      await page.getByText(`지운 곳 ${count}`, { exact: true }).waitFor({ timeout: 60000 });
    }
    await page.getByRole('button', { name: '마지막 지우기 취소' }).click();
    await page.getByText('지운 곳 1', { exact: true }).waitFor();
    assert.equal(await page.locator('aside .text-danger').count(), 0);
    await page.context().close();
  } finally {
    assert.equal(await app.stop(), 0);
    hub.stop();
    rmSync(folder, { recursive: true, force: true });
  }
});
