// The in-app chat end to end: a new user connects Anthropic in "AI 서비스" (whose model
// select is a flat field), asks the dock to brighten the open photo, the engine runs
// apply_edits through the tool server, the editor picks the AI's version up and the export is
// a brighter JPEG. The model is the fake Anthropic service of vesk/testkit, the key lives in
// the private keyring.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readdirSync, readFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { anthropicTurn, startFake } from './fake-anthropic.mjs';
import { launchBrowser, libraryFixture, startApp } from './harness.mjs';
import { compareScreen } from './screens.mjs';

const key = 'sk-ant-e2e-key-7f3a9c2b';

// The mean of a JPEG's grey levels, and its size, by ffmpeg and ffprobe.
function meanGrey(path) {
  const raw = execFileSync('/usr/bin/ffmpeg', ['-hide_banner', '-loglevel', 'error', '-i', path,
                                               '-f', 'rawvideo', '-pix_fmt', 'gray', '-']);
  return raw.reduce((sum, v) => sum + v, 0) / raw.length;
}
function size(path) {
  const out = execFileSync('/usr/bin/ffprobe', ['-v', 'error', '-select_streams', 'v:0', '-show_entries',
                                                'stream=width,height', '-of', 'csv=p=0', path]);
  return out.toString().trim();
}

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

test('a new user connects Anthropic, the dock brightens the photo, the editor and export follow', async () => {
  const library = libraryFixture();
  const original = library.fixture.assets.find((row) => row.key === 'p2').path;
  const originalBytes = readFileSync(original);
  let fake;
  const app = await startApp({
    library,
    env: async (ids) => {
      fake = await startFake({
        'GET /v1/models': [
          { status: 401, body: { type: 'error', error: { type: 'authentication_error', message: 'invalid x-api-key' } } },
          { status: 200, body: { data: [{ id: 'claude-haiku-5-5', type: 'model' }] } },
        ],
        'POST /v1/messages': [
          // Slow pieces keep the answer streaming for seconds, so a slow machine still sees it
          // in the dock before the tool turn takes over.
          anthropicTurn({
            text: ['사진을 ', '밝게 ', '해 볼게요.'],
            calls: [{ name: 'apply_edits', input: { asset_id: ids.p2, ops: [{ op: 'exposure', ev: 0.5 }], note: '밝게' } }],
            stop: 'tool_use',
            delay: 1000,
          }),
          anthropicTurn({ text: ['밝기를 올렸어요.'], input: 2400, output: 20 }),
        ],
      });
      return { LUMETTO_ANTHROPIC_BASE: fake.base };
    },
  });
  try {
    const page = await app.open(browser);
    await page.getByRole('button', { name: 'photo2.jpg', exact: true }).click();
    const viewer = page.getByRole('button', { name: '갤러리' });
    await viewer.waitFor();

    // The dock says what is missing and opens the services.
    await page.getByRole('button', { name: 'AI와 대화 열기' }).click();
    const dock = page.getByRole('complementary', { name: 'AI와 대화' });
    await dock.getByRole('button', { name: 'AI 서비스 열기' }).first().click();
    const dialog = page.getByRole('dialog', { name: 'AI 서비스' });
    const card = dialog.locator('[data-service="anthropic"]');
    const field = card.getByLabel('Anthropic Claude API 키', { exact: true });
    // A wrong key first: the card says so and keeps what was typed.
    await field.fill('sk-ant-wrong');
    await card.getByRole('button', { name: '확인 후 저장' }).click();
    await card.getByText('Anthropic 키가 맞지 않아요. 키를 다시 확인해 주세요.').waitFor();
    assert.equal(await field.inputValue(), 'sk-ant-wrong');
    await field.fill(key);
    await card.getByRole('button', { name: '확인 후 저장' }).click();
    await field.waitFor({ state: 'detached' });
    await card.getByText(/^연결됨 · …/).waitFor();
    assert.equal((await page.content()).includes(key), false, 'no key in the page after saving');

    const chip = dialog.getByRole('button', { name: 'Anthropic Claude', exact: true });
    if ((await chip.getAttribute('aria-pressed')) !== 'true') await chip.click();
    const model = dialog.getByLabel('대화 모델', { exact: true });
    await model.selectOption('claude-haiku-5-5');
    await page.waitForFunction(() => document.querySelector('select[aria-label="대화 모델"]')?.value === 'claude-haiku-5-5');
    // The select is the design's flat field, as high as a key field, not the system's control.
    const drawn = (locator) => locator.evaluate((element) =>
      [getComputedStyle(element).appearance, element.getBoundingClientRect().height]);
    const [appearance, height] = await drawn(model);
    assert.equal(appearance, 'none');
    assert.equal(height, (await drawn(dialog.locator('input.field').first()))[1]);
    await dialog.getByRole('checkbox').click();
    await page.waitForFunction(() => document.querySelector('[role="dialog"] input[type="checkbox"]')?.checked);
    await dialog.getByRole('button', { name: '닫기' }).click();

    await page.getByRole('button', { name: '편집', exact: true }).click();
    await page.getByText('직접 편집 중 · 원본은 바뀌지 않아요').waitFor();

    const box = dock.getByPlaceholder('무엇을 할까요? (⌘↩ 보내기)');
    await box.fill('이 사진 밝게 해줘');
    await box.press('Control+Enter');
    await dock.locator('[data-streaming]').filter({ hasText: '사진을' }).waitFor({ timeout: 30000 });
    await dock.getByText('✓ 보정 적용').waitFor({ timeout: 60000 });
    await dock.getByText('밝기를 올렸어요.').waitFor({ timeout: 30000 });
    await dock.locator('[data-usage]').filter({ hasText: /^토큰 입력 / }).waitFor();
    await page.screenshot({ path: join(tmpdir(), 'lumetto-chat-dock.png') });

    // The editor sees the AI's version and continues on it.
    const warning = page.getByText('편집하는 동안 AI가 이 사진을 바꿨어요');
    await warning.waitFor({ timeout: 20000 });
    assert.equal(await page.getByRole('button', { name: '완료' }).isDisabled(), true);
    await page.getByRole('button', { name: 'AI 편집 위에 이어서' }).click();
    await warning.waitFor({ state: 'detached' });
    const slider = page.getByRole('slider', { name: '밝기', exact: true });
    assert.equal(await slider.inputValue(), '0.5');
    await page.locator('span', { hasText: /^밝기$/ }).locator('xpath=following-sibling::span').filter({ hasText: '+0.50' }).waitFor();

    await page.getByRole('button', { name: '취소', exact: true }).click();
    await page.getByRole('button', { name: '내보내기' }).click();
    await page.getByRole('menuitem', { name: /^파일로 저장/ }).click();
    await page.getByRole('button', { name: '저장했어요 · Finder에서 보기' }).waitFor({ timeout: 30000 });

    const folder = join(app.home, 'Pictures', 'Lumetto');
    const saved = readdirSync(folder).filter((name) => /\.jpe?g$/i.test(name));
    assert.equal(saved.length, 1, saved.join(', '));
    const exported = join(folder, saved[0]);
    assert.equal(size(exported), '320,180');
    const [before, brighter] = [meanGrey(original), meanGrey(exported)];
    assert.ok(brighter > before + 5, `the export is brighter: ${before} then ${brighter}`);
    assert.deepEqual(readFileSync(original), originalBytes, 'the original is unchanged');

    // The key went to the fake only, and the model saw the tool server's answer.
    assert.deepEqual(fake.requests().filter((r) => r.path === '/v1/models').map((r) => r.headers['x-api-key']),
                     ['sk-ant-wrong', key]);
    const messages = fake.requests().filter((r) => r.path === '/v1/messages');
    assert.equal(messages.length, 2);
    assert.equal(messages[0].headers['x-api-key'], key);
    assert.match(messages[1].body, /tool_result/);
    await page.context().close();
  } finally {
    assert.equal(await app.stop(), 0);
    fake?.stop();
  }
});

test('"멈추기" stops a slow answer, a reopened dock follows the run, a 500 reads in Korean', async () => {
  const slow = (pieces) => anthropicTurn({ text: pieces, delay: 700 });
  const turns = [slow(['천천히 ', ...Array(20).fill('조금씩 ')]), slow(['다시 ', '이어서 ', '끝까지 ', '왔어요.'])];
  const fake = await startFake({
    'GET /v1/models': [{ status: 200, body: { data: [{ id: 'claude-haiku-5-5', type: 'model' }] } }],
    'POST /v1/messages': [...turns, { status: 500, body: { type: 'error', error: { type: 'api_error', message: 'boom' } } }],
  });
  const app = await startApp({ library: libraryFixture(), env: { LUMETTO_ANTHROPIC_BASE: fake.base } });
  try {
    const page = await app.open(browser, '/', { contextOptions: { viewport: { width: 1100, height: 700 } } });
    const ipc = (name, body) => page.evaluate(async ([n, b]) => {
      const reply = await fetch('/ipc/' + n, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(b) });
      return reply.status + ' ' + (await reply.text());
    }, [name, body]);
    for (const [name, body] of [
      ['connect_chat_service', { provider: 'anthropic', key }],
      ['choose_chat_service', { provider: 'anthropic' }],
      ['choose_chat_model', { provider: 'anthropic', model: 'claude-haiku-5-5' }],
      ['set_chat_consent', { provider: 'anthropic', agreed: true }],
    ]) assert.match(await ipc(name, body), /^200/, name);

    // A send while the dock reads its settings does nothing: the settings first.
    const settings = page.waitForResponse((r) => r.url().endsWith('/ipc/chat_settings'));
    await page.getByRole('button', { name: 'AI와 대화 열기' }).click();
    await settings;
    const dock = page.getByRole('complementary', { name: 'AI와 대화' });
    const box = dock.getByPlaceholder('무엇을 할까요? (⌘↩ 보내기)');
    await box.fill('천천히 말해줘');
    await box.press('Control+Enter');
    await dock.locator('[data-streaming]').filter({ hasText: '천천히' }).waitFor({ timeout: 30000 });
    await dock.getByRole('button', { name: '멈추기' }).click();
    await dock.getByText('멈췄어요.').waitFor({ timeout: 20000 });

    await box.fill('다시 해줘');
    await box.press('Control+Enter');
    await dock.locator('[data-streaming]').filter({ hasText: '다시' }).waitFor({ timeout: 30000 });
    await dock.getByRole('button', { name: '대화 닫기' }).click();
    await dock.waitFor({ state: 'detached' });
    await page.getByRole('button', { name: 'AI와 대화 열기' }).click();
    await dock.getByText('다시 이어서 끝까지 왔어요.').waitFor({ timeout: 30000 });

    await box.fill('한 번 더');
    await box.press('Control+Enter');
    const failure = dock.getByText('AI 서비스가 지금 응답하지 못해요. 잠시 뒤에 다시 해 주세요.');
    await failure.first().waitFor({ timeout: 40000 });
    await page.waitForTimeout(300);
    assert.equal(await failure.count(), 1, 'a failed run shows its text once');
    await page.mouse.move(5, 695);
    compareScreen('chat-dock', await dock.screenshot({ animations: 'disabled', caret: 'hide', mask: [dock.locator('[data-usage]')] }));
    await page.getByRole('button', { name: 'AI 서비스', exact: true }).click();
    const services = page.getByRole('dialog', { name: 'AI 서비스' });
    await services.getByText(/^연결됨 · …/).first().waitFor();
    await page.waitForTimeout(300);
    compareScreen('ai-services', await services.screenshot({ animations: 'disabled', caret: 'hide' }));
    await page.context().close();
  } finally {
    assert.equal(await app.stop(), 0);
    fake.stop();
  }
});
