// The viewer in Chromium over the real application: arrows and Escape, deleting the last
// asset opens the one before and deleting the only one closes it, an export's outcome in the
// footer, a pressed panel button under the pointer, a history card opened by Space, and a 4×
// export whose model comes from a fake model hub on 127.0.0.1.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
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
    await page.getByRole('button', { name: '1번째 편집', exact: true }).click();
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

test('a pressed panel button stays pressed under the pointer; a history card\'s header is a button Space opens', async () => {
  const library = libraryFixture();
  library.fixture.assets[2].edits = ['{"ops":[{"op":"exposure","ev":0.4}]}', '{"ops":[{"op":"exposure","ev":0.8}]}'];
  const app = await startApp({ library });
  try {
    const page = await app.open(browser);
    await page.locator('button[aria-label="photo3.jpg"]').click();
    const notes = page.getByRole('button', { name: '편집 노트', exact: true });
    assert.equal(await notes.getAttribute('aria-pressed'), 'true');

    // Hovered, it keeps the pressed fill and colour of its theme.
    await notes.hover();
    const look = () => notes.evaluate((button) => {
      const style = getComputedStyle(button);
      return [style.backgroundColor, style.color];
    });
    const pressed = await notes.evaluate((button) => {
      const probe = document.createElement('span');
      probe.style.backgroundColor = 'var(--select-soft)';
      probe.style.color = 'var(--select)';
      button.parentElement.append(probe);
      const style = getComputedStyle(probe);
      const colours = [style.backgroundColor, style.color];
      probe.remove();
      return colours;
    });
    await page.waitForTimeout(400);
    assert.deepEqual(await look(), pressed);

    // The card's header is the button, named by the card's title; the revert sits beside it.
    const first = page.getByRole('button', { name: '1번째 편집', exact: true });
    await page.getByRole('button', { name: '2번째 편집', exact: true }).waitFor();
    assert.equal(await page.getByRole('button', { name: '원본', exact: true }).count(), 1);
    await first.focus();
    await page.keyboard.press('Space');
    const revert = page.getByRole('button', { name: '이 모습으로 되돌리기', exact: true });
    await revert.waitFor();
    assert.equal(await first.getAttribute('aria-pressed'), 'true');
    assert.equal(await page.locator('button button').count(), 0);
    await page.waitForFunction(() => /&at=1$/.test(document.querySelector('img[alt="photo3.jpg"]')?.src ?? ''));
    await page.context().close();
  } finally {
    assert.equal(await app.stop(), 0);
  }
});

// The hub's wire format: GET /<repository>/resolve/<revision>/<path>. It serves the upscaling
// package: the tiny four-times model of helpers/vision/make_test_models.py and 3 MiB of
// weights the model never reads, sent in slow pieces so the download shows its percent.
async function modelHub() {
  const folder = mkdtempSync(join(tmpdir(), 'lumetto-web-hub-'));
  execFileSync('/usr/bin/python3', [new URL('../../helpers/vision/make_test_models.py', import.meta.url).pathname,
                                    folder]);
  const repository = 'owner/esrgan';
  const revision = '89abcdef0123456789abcdef0123456789abcdef';
  const files = {
    'RealESRGAN_x4.mlpackage/weights.bin': Buffer.alloc(3 << 20, 7),
    'RealESRGAN_x4.mlpackage/model.onnx': readFileSync(join(folder, 'nearest4/model.onnx')),
  };
  const prefix = `/${repository}/resolve/${revision}/`;
  const requests = [];
  const server = createServer(async (request, response) => {
    requests.push(request.url);
    const body = request.url.startsWith(prefix) ? files[request.url.slice(prefix.length)] : undefined;
    if (request.method !== 'GET' || !body) return response.writeHead(404).end();
    response.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': body.length });
    const piece = 256 << 10;
    for (let at = 0; at < body.length && !response.destroyed; at += piece) {
      response.write(body.subarray(at, at + piece));
      await new Promise((resolve) => setTimeout(resolve, 60));
    }
    response.end();
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const table = join(folder, 'models.json');
  writeFileSync(table, JSON.stringify([{
    name: 'realesrgan-x4', label: '크게 키우기 모델', repository, revision, package: 'RealESRGAN_x4.mlpackage',
    files: Object.entries(files).map(([path, bytes]) =>
      ({ path, sha256: createHash('sha256').update(bytes).digest('hex'), size: bytes.length })),
  }]));
  return {
    requests,
    env: { LUMETTO_MODEL_TABLE: table, LUMETTO_MODEL_BASE: `http://127.0.0.1:${server.address().port}` },
    async close() {
      server.closeAllConnections();
      await new Promise((resolve) => server.close(resolve));
      rmSync(folder, { recursive: true, force: true });
    },
  };
}

test('a 4× export fetches the model from the hub with its percent, then saves the bigger photo', async () => {
  const vision = process.env.LUMETTO_VISION_PROGRAM;
  assert.ok(vision, 'LUMETTO_VISION_PROGRAM names the lumetto-vision helper');
  const hub = await modelHub();
  const app = await startApp({ library: libraryFixture(), env: { ...hub.env, LUMETTO_VISION: vision } });
  try {
    const page = await app.open(browser);
    await page.locator('button[aria-label="photo1.jpg"]').click();
    await page.locator('header p').first().filter({ hasText: 'photo1.jpg' }).waitFor();
    const menu = page.locator('button[aria-haspopup="menu"]', { hasText: '내보내기' });
    await menu.waitFor();
    // Every text the export button shows while it works.
    await menu.evaluate((button) => {
      window.exportTexts = [];
      new MutationObserver(() => window.exportTexts.push(button.textContent))
        .observe(button, { subtree: true, childList: true, characterData: true });
    });
    const seen = new Set();
    const reveal = async (name) => {
      const link = page.getByRole('button', { name });
      await link.waitFor({ timeout: 60000 });
      await link.click();
      const line = await app.waitForPrinted((entry) => JSON.stringify(entry).includes('reveal') &&
                                                       !seen.has(JSON.stringify(entry)));
      seen.add(JSON.stringify(line));
      return JSON.stringify(line).match(/"(\/[^"]*\/Pictures\/Lumetto\/[^"]+)"/)?.[1];
    };

    await menu.click();
    await page.getByRole('menuitem', { name: /^4배로 크게 저장/ }).click();
    const path = await reveal('4배로 크게 저장했어요 · Finder에서 보기');
    assert.ok(path && path.startsWith(app.home + '/Pictures/Lumetto/') && existsSync(path), path);
    assert.equal(execFileSync('identify', ['-format', '%wx%h', path]).toString(), '1280x720');
    const texts = await page.evaluate(() => window.exportTexts);
    const percents = texts.map((text) => text.match(/^모델 받는 중 (\d+)%$/)?.[1]).filter(Boolean).map(Number);
    assert.ok(percents.some((n) => n > 0 && n < 100), JSON.stringify(texts));
    assert.deepEqual(percents, [...percents].sort((a, b) => a - b), JSON.stringify(texts));
    assert.equal(hub.requests.length, 2, JSON.stringify(hub.requests));

    // Installed now: a 2× export asks the hub nothing and shows no download.
    await page.evaluate(() => { window.exportTexts = []; });
    await menu.click();
    await page.getByRole('menuitem', { name: /^2배로 크게 저장/ }).click();
    const twice = await reveal('2배로 크게 저장했어요 · Finder에서 보기');
    assert.equal(execFileSync('identify', ['-format', '%wx%h', twice]).toString(), '640x360');
    assert.ok(!(await page.evaluate(() => window.exportTexts)).some((text) => text.startsWith('모델 받는 중')));
    assert.equal(hub.requests.length, 2);
    await page.context().close();
  } finally {
    // The hub closes first: left open, a failed exit would keep the suite from ending.
    const stopped = await app.stop();
    await hub.close();
    assert.equal(stopped, 0);
  }
});
