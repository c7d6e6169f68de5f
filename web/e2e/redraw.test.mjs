// Redrawing through an outside image service in Chromium over the real application, with
// OpenAI faked on loopback and the key in the private keyring: nothing reaches the service
// before "보내기", Enter and Escape only ever decline, and the AI's requests come one by one.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { launchBrowser, libraryFixture, startApp, withTimeout } from './harness.mjs';
import { compareScreen } from './screens.mjs';

const fakeLlm = new URL('../../vesk/testkit/fake_llm.mjs', import.meta.url).pathname;
const EDITS = '/v1/images/edits';

// The service's answer: a small orange PNG made by ffmpeg.
const picture = execFileSync('/usr/bin/ffmpeg', ['-hide_banner', '-loglevel', 'error', '-f', 'lavfi', '-i',
  'color=c=orange:s=160x90', '-frames:v', '1', '-f', 'image2pipe', '-vcodec', 'png', '-']).toString('base64');

async function startFake() {
  const folder = mkdtempSync(join(tmpdir(), 'lumetto-fake-openai-'));
  const capture = join(folder, 'capture.jsonl');
  const script = join(folder, 'script.json');
  writeFileSync(script, JSON.stringify({ capture, routes: {
    'GET /v1/models': [{ status: 200, body: { data: [{ id: 'gpt-image-1' }] } }],
    [`POST ${EDITS}`]: [{ status: 200, body: { data: [{ b64_json: picture }] } }],
  } }));
  const child = spawn(process.execPath, [fakeLlm, script], { stdio: ['pipe', 'pipe', 'inherit'] });
  const port = await withTimeout(new Promise((resolve) => createInterface({ input: child.stdout }).once('line', resolve)),
    10000, 'fake_llm start');
  return {
    base: `http://127.0.0.1:${port}`,
    edits() {
      try {
        return readFileSync(capture, 'utf8').trim().split('\n').filter(Boolean).map((l) => JSON.parse(l)).filter((r) => r.path === EDITS).length;
      } catch {
        return 0;
      }
    },
    stop() {
      child.stdin.end();
      child.kill('SIGTERM');
      rmSync(folder, { recursive: true, force: true });
    },
  };
}

let browser;
let fake;
let app;
before(async () => {
  browser = await launchBrowser();
  fake = await startFake();
  app = await startApp({ library: libraryFixture(), env: { LUMETTO_OPENAI_BASE: fake.base } });
});
after(async () => {
  if (app) assert.equal(await app.stop(), 0);
  fake?.stop();
  await browser?.close();
});

const wide = { contextOptions: { viewport: { width: 1100, height: 700 } } };

async function shoot(page, name) {
  await page.waitForFunction(() => [...document.images].every((image) => image.complete), null, { timeout: 15000 });
  await page.mouse.move(5, 695);
  await page.waitForTimeout(300);
  // The data folder's size in the sidebar depends on the database's pages.
  const sizes = page.locator('nav .tabular-nums').last();
  compareScreen(name, await page.screenshot({ animations: 'disabled', caret: 'hide', mask: [sizes] }));
}

async function connect(page) {
  const status = await page.evaluate(async () => {
    const reply = await fetch('/ipc/connect_image_service', {
      method: 'POST', headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ provider: 'openai', key: 'sk-e2e-image-key-41d8' }),
    });
    return reply.status + ' ' + (await reply.text());
  });
  assert.match(status, /^200/, status);
}

test('in the editor: the dialog opens on "취소", Enter and Escape send nothing, "보내기" sends once', async () => {
  const page = await app.open(browser, '/', wide);
  await connect(page);
  await page.getByRole('button', { name: 'photo1.jpg', exact: true }).click();
  await page.getByRole('button', { name: '편집', exact: true }).click();
  await page.getByRole('navigation', { name: '편집 도구' }).getByRole('button', { name: 'AI 그리기' }).click();
  const request = page.getByRole('textbox', { name: '무엇을 바꿀까요?' });
  await request.fill('하늘을 노을로');
  const dialog = page.getByRole('dialog', { name: '사진 보내기 확인' });

  await page.getByRole('button', { name: 'AI로 다시 그리기…' }).click();
  await dialog.getByRole('img', { name: '보낼 사진' }).waitFor();
  await dialog.getByText('바꿀 곳을 고르지 않아서 사진 전체가 바뀔 수 있어요.').waitFor();
  assert.equal(await page.evaluate(() => document.activeElement?.textContent), '취소');
  // The closed chat dock's tab lies under the scrim, not over it.
  const onTab = await page.evaluate(() => {
    const box = document.querySelector('[aria-label="AI와 대화 열기"]').getBoundingClientRect();
    const top = document.elementFromPoint(box.x + box.width / 2, box.y + box.height / 2);
    const scrim = document.querySelector('[aria-label="사진 보내기 확인"]').parentElement;
    return scrim.contains(top) ? 'scrim' : (top?.outerHTML ?? 'nothing').slice(0, 120);
  });
  assert.equal(onTab, 'scrim');
  await page.keyboard.press('Enter');
  await dialog.waitFor({ state: 'detached' });

  await page.getByRole('button', { name: 'AI로 다시 그리기…' }).click();
  await dialog.getByRole('img', { name: '보낼 사진' }).waitFor();
  await shoot(page, 'send-photo');
  await page.keyboard.press('Escape');
  await dialog.waitFor({ state: 'detached' });
  assert.equal(await page.getByText('바꾼 것을 버릴까요?').count(), 0, 'Escape stayed in the dialog');
  assert.equal(fake.edits(), 0, 'nothing sent before "보내기"');

  // Picks on the stage, as the overlay requests name the target each time it changes.
  const overlays = [];
  const sent = [];
  page.on('request', (r) => {
    if (r.url().endsWith('/ipc/target_overlay')) overlays.push(JSON.parse(r.postData()).target);
    if (r.url().endsWith('/ipc/redraw_patch')) sent.push(JSON.parse(r.postData()).target);
  });
  const surface = page.locator('div[style*="crosshair"]');
  const box = await surface.boundingBox();
  const at = (fx, fy) => [box.x + box.width * fx, box.y + box.height * fy];
  const settled = async (count) => {
    await page.waitForFunction(() => !document.body.textContent.includes('고른 곳을 찾는 중…'));
    for (let i = 0; i < 100 && overlays.length < count; i++) await page.waitForTimeout(50);
    const shown = await page.locator('aside .text-danger').allTextContents();
    assert.equal(overlays.length, count, JSON.stringify([overlays, shown]));
    return overlays[count - 1];
  };
  const drag = async (points) => {
    await page.mouse.move(...at(...points[0]));
    await page.mouse.down();
    for (const p of points.slice(1)) await page.mouse.move(...at(...p), { steps: 4 });
    await page.mouse.up();
  };
  await page.mouse.click(...at(0.5, 0.5));
  assert.equal((await settled(1)).points.length, 1);
  await page.keyboard.down('Shift');
  await page.mouse.click(...at(0.3, 0.5));
  await page.keyboard.up('Shift');
  assert.deepEqual((await settled(2)).points.map((p) => p[2]), [1, 1]);
  await page.keyboard.down('Alt');
  await page.mouse.click(...at(0.7, 0.5));
  await page.keyboard.up('Alt');
  assert.deepEqual((await settled(3)).points.map((p) => p[2]), [1, 1, 0]);
  await page.getByRole('button', { name: '상자', exact: true }).click();
  await drag([[0.2, 0.2], [0.6, 0.7]]);
  const boxed = await settled(4);
  assert.ok(boxed.kind === 'area' && !boxed.lasso && boxed.points.length > 0, JSON.stringify(boxed));
  await page.getByRole('button', { name: '올가미', exact: true }).click();
  await drag([[0.2, 0.2], [0.8, 0.2], [0.8, 0.8], [0.2, 0.8]]);
  const lassoed = await settled(5);
  assert.ok(lassoed.kind === 'area' && lassoed.lasso.length >= 3, JSON.stringify(lassoed));
  await page.getByRole('button', { name: '붓', exact: true }).click();
  await drag([[0.1, 0.1], [0.4, 0.1]]);
  assert.equal((await settled(6)).strokes.length, 1);
  await drag([[0.1, 0.9], [0.4, 0.9]]);
  assert.equal((await settled(7)).strokes.length, 2);
  await page.getByText('고른 곳만 바뀌고 나머지는 그대로예요.').waitFor();

  await page.getByRole('button', { name: 'AI로 다시 그리기…' }).click();
  await dialog.getByRole('img', { name: '보낼 사진' }).waitFor();
  assert.equal(await dialog.getByText('바꿀 곳을 고르지 않아서').count(), 0);
  await dialog.getByRole('button', { name: '보내기' }).click();
  await page.getByText('마지막: 하늘을 노을로').waitFor({ timeout: 60000 });
  assert.equal(fake.edits(), 1);
  assert.deepEqual(sent.map((t) => [t.kind, t.strokes.length]), [['brush', 2]]);
  await page.getByText('받은 그림이 약 160px로 원본보다 작아서', { exact: false }).waitFor();
  await page.context().close();
});

test('the AI asks twice: the requests come in turn; Enter declines the first, "보내기" sends the second', async () => {
  const page = await app.open(browser, '/', wide);
  await connect(page);
  await page.getByRole('button', { name: 'photo2.jpg', exact: true }).waitFor();
  const before = fake.edits();
  const client = await app.mcp();
  const ask = (prompt) => client.callTool({ name: 'redraw', arguments: {
    asset_id: app.ids.p2, prompt, provider: 'openai', note: prompt } }, undefined, { timeout: 120000 });
  const first = ask('셔츠를 흰색으로');
  const dialog = page.getByRole('dialog', { name: '사진 보내기 확인' });
  await dialog.getByText('“셔츠를 흰색으로”').waitFor({ timeout: 20000 });
  const second = ask('하늘을 파랗게');
  await dialog.getByRole('img', { name: '보낼 사진' }).waitFor();
  await shoot(page, 'redraw-approval');
  await page.keyboard.press('Enter');
  const declined = await first;
  assert.match(declined.content[0].text, /chose not to send/);

  await dialog.getByText('“하늘을 파랗게”').waitFor();
  assert.equal(fake.edits(), before, 'nothing sent for a declined request');
  await dialog.getByRole('img', { name: '보낼 사진' }).waitFor();
  await dialog.getByRole('button', { name: '보내기' }).click();
  const sent = await second;
  assert.match(sent.content.map((c) => c.text ?? '').join('\n'), /answer_size/);
  assert.equal(fake.edits(), before + 1);
  await dialog.waitFor({ state: 'detached' });
  await page.context().close();
});

test('"보내기" after the answer time: the 2-minute notice, and nothing sent', async () => {
  const library = libraryFixture();
  const late = await startApp({ library, env: { LUMETTO_OPENAI_BASE: fake.base, LUMETTO_ANSWER_TIME_MS: '1000' } });
  try {
    const page = await late.open(browser, '/', wide);
    await connect(page);
    await page.getByRole('button', { name: 'photo3.jpg', exact: true }).waitFor();
    const before = fake.edits();
    const client = await late.mcp();
    const asked = client.callTool({ name: 'redraw', arguments: {
      asset_id: late.ids.p3, prompt: '하늘을 노을로', provider: 'openai', note: '노을' } }, undefined, { timeout: 60000 });
    const dialog = page.getByRole('dialog', { name: '사진 보내기 확인' });
    await dialog.getByRole('img', { name: '보낼 사진' }).waitFor({ timeout: 20000 });
    const unanswered = await asked;
    assert.match(unanswered.content[0].text, /did not answer in the app within 2 minutes/);

    await dialog.getByRole('button', { name: '보내기' }).click();
    const notice = page.getByRole('dialog', { name: '요청이 끝났어요' });
    await notice.getByText('답을 기다리던 시간(2분)이 지나서 이 요청은 끝났어요. 아무것도 보내지 않았어요. AI에게 다시 부탁해 주세요.').waitFor();
    assert.equal(await dialog.count(), 0);
    await notice.getByRole('button', { name: '확인' }).click();
    await notice.waitFor({ state: 'detached' });
    assert.equal(fake.edits(), before, 'nothing sent after the answer time');
    await page.context().close();
  } finally {
    assert.equal(await late.stop(), 0);
  }
});
