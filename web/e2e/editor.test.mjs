// The editor in Chromium over the real application: a slider drag never has two renders in
// flight, undo and redo by keys, Escape asks before dropping changes, an AI edit made
// meanwhile blocks "완료" until a choice, a save stores its note; the looks' thumbnails made
// once per editor, the icons of the crop and video chips; a 1:1 crop dragged by its
// corners, and a 6 s clip trimmed by drag whose playback loops inside the trim. The part and
// background tabs run the real lumetto-vision, and the erase model comes from a fake hub;
// closing leaves no blob URL behind. In the viewer: a text item is not saved by the Enter
// that ends a composition, and a history card reverts.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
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

// Counts the page's render_draft requests (loaded by images, or posted) and the most that were
// in flight at once.
function countRenders(page) {
  const seen = { total: 0, running: 0, most: 0 };
  const isRender = (request) => new URL(request.url()).pathname === '/ipc/render_draft';
  const ended = (request) => {
    if (!isRender(request)) return;
    seen.running -= 1;
  };
  page.on('request', (request) => {
    if (!isRender(request)) return;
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

test('the looks\' thumbnails are made once while the editor stays open; the crop and video chips carry icons', async () => {
  const app = await startApp({ library: libraryFixture() });
  try {
    const page = await app.open(browser);
    const thumbnails = [];
    page.on('request', (request) => {
      if (request.method() === 'POST' && request.url().endsWith('/ipc/render_draft')) thumbnails.push(request.postData());
    });
    await page.getByRole('button', { name: 'photo1.jpg', exact: true }).click();
    await page.getByRole('button', { name: '편집', exact: true }).click();
    const rail = page.getByRole('navigation', { name: '편집 도구' });
    const panel = page.locator('aside').filter({ has: page.locator('h2') }).first();
    const drawn = panel.locator('.grid img');

    // 필터, away and back: the looks keep their thumbnails and none is asked again.
    await rail.getByRole('button', { name: '필터' }).click();
    await panel.locator('.grid button').first().waitFor();
    const looks = await panel.locator('.grid button').count();
    await page.waitForFunction((n) => document.querySelectorAll('aside .grid img').length === n, looks, { timeout: 60000 });
    assert.equal(thumbnails.length, looks);
    await rail.getByRole('button', { name: '조정' }).click();
    await rail.getByRole('button', { name: '필터' }).click();
    assert.equal(await drawn.count(), looks);
    await page.waitForTimeout(1000);
    assert.equal(thumbnails.length, looks);

    // Each chip and reset of the crop tab draws its icon.
    await rail.getByRole('button', { name: '자르기' }).click();
    for (const name of ['90°', '좌우', '상하', '자르기 원래대로']) {
      assert.equal(await panel.getByRole('button', { name, exact: true }).locator('svg').count(), 1, name);
    }
    await page.waitForTimeout(300);
    compareScreen('editor-crop', await panel.screenshot({ animations: 'disabled', caret: 'hide' }));
    await page.getByRole('button', { name: '취소', exact: true }).click();
    await page.getByRole('button', { name: '갤러리' }).click();

    await page.getByRole('button', { name: 'clip.mp4', exact: true }).click();
    await page.getByRole('button', { name: '편집', exact: true }).click();
    await rail.getByRole('button', { name: '길이·속도' }).click();
    for (const name of ['소리 끄기', '길이·속도 원래대로']) {
      assert.equal(await panel.getByRole('button', { name, exact: true }).locator('svg').count(), 1, name);
    }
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

// The colour of the stage picture at a fraction of its size, once it is a rendered draft (loaded
// by its call's URL, or of a blob URL).
const stageColour = (page, fx, fy) => page.evaluate(([x, y]) => {
  const image = document.querySelector('.bg-stage img');
  const drawn = image && (image.src.startsWith('blob:') || image.src.startsWith(location.origin + '/ipc/render_draft?'));
  if (!drawn || !image.complete || image.naturalWidth === 0) return null;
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
    const fourth = page.getByRole('button', { name: '4번째 편집', exact: true });
    await fourth.waitFor({ timeout: 20000 });
    await fourth.locator('xpath=..').getByText('지금', { exact: true }).waitFor();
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
    // The hub closes first: left open, a failed exit would keep the suite from ending.
    const stopped = await app.stop();
    hub.stop();
    rmSync(folder, { recursive: true, force: true });
    assert.equal(stopped, 0);
  }
});
