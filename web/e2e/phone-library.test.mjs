// The phone library, editor and post composer at 390×844 with touch over a small library:
// the scripted picker's import, long press, delete and undo, the editor's look strength,
// reset and swipe, a late strength answer dropped, and a post for X handed over in order with
// the caption copied.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { libraryFixture, startApp } from './harness.mjs';
import { ipc, launchPhoneBrowser, openPhone } from './phone-kit.mjs';
import { compareScreen } from './screens.mjs';

let app;
let browser;
let page;
before(async () => {
  const folder = mkdtempSync(join(tmpdir(), 'lumetto-phone-picked-'));
  const picked = ['red', 'green', 'blue'].map((colour) => {
    const path = join(folder, `${colour}.jpg`);
    execFileSync('/usr/bin/ffmpeg', ['-hide_banner', '-loglevel', 'error', '-y', '-f', 'lavfi',
      '-i', `color=c=${colour}:s=240x320`, '-frames:v', '1', path]);
    return path;
  });
  app = await startApp({ library: libraryFixture(), dialogAnswers: [picked] });
  browser = await launchPhoneBrowser();
  page = await openPhone(app, browser, { contextOptions: { permissions: ['clipboard-read', 'clipboard-write'] } });
});
after(async () => {
  await browser?.close();
  if (app) assert.equal(await app.stop(), 0);
});

// `mask` covers what depends on the order of photos imported together.
async function screen(name, mask = []) {
  await page.evaluate(() => document.fonts.ready);
  await page.locator('.pop-toast').waitFor({ state: 'detached' });
  await page.waitForLoadState('networkidle');
  await page.waitForFunction(() => [...document.images].every((img) => img.complete));
  // A strip scrolled smoothly into place must have come to rest; on a loaded machine its
  // scroll can begin a few frames after the change that asks for it.
  await page.waitForFunction(() => new Promise((resolve) => {
    const offsets = () => [...document.querySelectorAll('*')].map((e) => `${e.scrollLeft},${e.scrollTop}`).join(';');
    const before = offsets();
    setTimeout(() => resolve(before === offsets()), 600);
  }));
  compareScreen(name, await page.screenshot({ animations: 'disabled', caret: 'hide', mask }));
}

const toast = (text) => page.getByRole('status').getByText(text, { exact: true }).waitFor({ timeout: 20000 });
const tiles = () => page.locator('[data-view="library"] [data-asset]');

test('the library imports from the picker, and a long press selects without opening', async () => {
  await page.getByRole('button', { name: '보관함' }).click();
  await page.getByRole('heading', { name: '보관함' }).waitFor();
  assert.equal(await tiles().count(), 3);
  await screen('phone-library');
  await page.getByRole('button', { name: '가져오기' }).click();
  await toast('3장을 가져왔어요');
  await app.waitForPrinted((line) => line.photo_picker);
  await page.waitForFunction(() => document.querySelectorAll('[data-asset]').length === 6);
  await page.getByRole('button', { name: '찍은 것' }).click();
  await page.getByText('아직 루메토로 찍은 사진이 없어요').waitFor();
  await page.getByRole('button', { name: '전체' }).click();

  const first = tiles().first();
  const box = await first.boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await page.mouse.down();
  await page.waitForTimeout(600);
  await page.mouse.up();
  await page.getByRole('heading', { name: '1장' }).waitFor();
  assert.equal(await page.locator('[data-view="edit"]').count(), 0);
  assert.equal(await first.getAttribute('aria-pressed'), 'true');

  await tiles().nth(1).click();
  await tiles().nth(2).click();
  await page.getByRole('heading', { name: '3장' }).waitFor();
  await page.getByRole('button', { name: '지우기', exact: true }).click();
  const confirm = page.getByRole('alertdialog', { name: '3장을 지울까요?' });
  await confirm.getByRole('button', { name: '지우기' }).click();
  await page.getByText('3장을 지웠어요').waitFor();
  await page.waitForFunction(() => document.querySelectorAll('[data-asset]').length === 3);
  await page.getByRole('button', { name: '되돌리기' }).click();
  await toast('3장을 되돌렸어요');
  await page.waitForFunction(() => document.querySelectorAll('[data-asset]').length === 6);
});

test('the editor: the look strength, reset and undo, a swipe saves first', async () => {
  const strengths = [];
  page.on('request', (r) => r.url().endsWith('/ipc/preset_ops') && strengths.push(JSON.parse(r.postData()).strength));

  // The imported photos share their time, so only the fixture's photos have a fixed place.
  const id = app.ids.p2;
  await page.locator(`[data-asset="${id}"]`).click();
  const editor = page.locator('[data-view="edit"]');
  await editor.waitFor();
  const place = await editor.getByText(/^\d \/ 6$/).textContent();
  await page.waitForFunction(() =>
    document.querySelector('[data-picture] img')?.src.startsWith(location.origin + '/ipc/render_draft?'));
  await screen('phone-editor');
  await page.getByRole('tab', { name: '인물' }).click();
  await page.getByRole('radio', { name: '파스텔' }).click();
  const strength = page.getByRole('slider', { name: '세기' });
  await strength.fill('50');
  await page.getByText('50', { exact: true }).waitFor();
  await page.waitForLoadState('networkidle');
  assert.deepEqual(strengths.slice(-2), [100, 50]);

  await page.getByRole('tab', { name: '밝기' }).click();
  await page.getByRole('slider', { name: '밝기' }).fill('0.5');
  await page.getByRole('button', { name: '원본으로 되돌리기' }).click();
  await page.getByText('원본으로 되돌렸어요').waitFor();
  assert.equal(await page.getByRole('slider', { name: '밝기' }).inputValue(), '0');
  await page.getByRole('button', { name: '취소' }).click();
  assert.equal(await page.getByRole('slider', { name: '밝기' }).inputValue(), '0.5');

  const picture = await editor.locator('[data-picture]').boundingBox();
  const y = picture.y + picture.height / 2;
  await page.mouse.move(picture.x + picture.width - 40, y);
  await page.mouse.down();
  await page.mouse.move(picture.x + picture.width - 130, y + 20, { steps: 5 });
  await page.mouse.up();
  await toast('보정을 저장했어요');
  assert.equal(place, '5 / 6');
  await editor.getByText('6 / 6').waitFor();
  const saved = await ipc(page, 'current_recipe', { id });
  assert.ok(saved.ops.length > 1, JSON.stringify(saved.ops));
  assert.deepEqual(saved.ops.find((op) => op.op === 'exposure'), { op: 'exposure', ev: 0.5 });
  await page.getByRole('button', { name: '닫기' }).click();
});

test('the editor keeps the last strength asked when an earlier answer comes late', async () => {
  // The answer for 30 is held back until the one for 60 has arrived.
  let sixty;
  const answered = new Promise((resolve) => { sixty = resolve; });
  let late;
  await page.route('**/ipc/preset_ops', async (route) => {
    const { strength } = JSON.parse(route.request().postData());
    const reply = await route.fetch();
    if (strength === 30) await answered;
    await route.fulfill({ response: reply });
    if (strength === 60) sixty(await reply.json());
    if (strength === 30) late = true;
  });
  await page.locator(`[data-asset="${app.ids.p1}"]`).click();
  const editor = page.locator('[data-view="edit"]');
  await editor.waitFor();
  await page.getByRole('tab', { name: '인물' }).click();
  await page.getByRole('radio', { name: '파스텔' }).click();
  const strength = page.getByRole('slider', { name: '세기' });
  await strength.waitFor();
  await strength.fill('30');
  await strength.fill('60');
  const ops = await answered;
  for (let i = 0; i < 100 && !late; i++) await page.waitForTimeout(50);
  assert.ok(late, 'the answer for 30 arrived');
  await page.waitForTimeout(300);
  assert.equal(await strength.inputValue(), '60');
  // The live picture follows the draft: the look's operations at 60.
  const shown = () => editor.locator('[data-picture] img').evaluate((img) => {
    const args = new URL(img.src).searchParams.get('args');
    return args && JSON.parse(args).recipe.ops;
  });
  for (let i = 0; i < 100 && JSON.stringify(await shown()) !== JSON.stringify(ops); i++) await page.waitForTimeout(50);
  assert.deepEqual(await shown(), ops);
  await page.unroute('**/ipc/preset_ops');
  await page.getByRole('button', { name: '닫기' }).click();
});

test('X takes four photos; sharing hands the posts over in order and copies the caption', async () => {
  await page.getByRole('button', { name: '고르기' }).click();
  const ids = [];
  for (let i = 0; i < 5; i++) {
    await tiles().nth(i).click();
    ids.push(await tiles().nth(i).getAttribute('data-asset'));
  }
  await page.getByRole('button', { name: '5장 올리기' }).click();
  await page.getByText('5 shots').waitFor();
  const shares = [];
  page.on('request', (r) => r.url().endsWith('/ipc/share_posts') && shares.push(JSON.parse(r.postData()).ids));

  await page.getByRole('button', { name: 'X', exact: true }).click();
  await page.getByText('X에는 4장까지 올릴 수 있어요').waitFor();
  const share = page.getByRole('button', { name: '공유하기' });
  assert.equal(await share.isDisabled(), true);
  await page.getByRole('button', { name: '5번째 사진' }).click();
  await page.getByRole('button', { name: '빼기' }).click();
  await page.getByText('4 shots').waitFor();
  await page.getByPlaceholder('오늘의 한 마디 #해시태그').fill('  바다 #여름 ');
  await share.and(page.locator(':enabled')).waitFor();
  await page.locator('textarea').blur();
  await screen('phone-composer', [page.locator('[data-post-tile]').nth(2)]);
  await share.click();
  await toast('한 마디를 복사했어요. 올릴 때 붙여 넣으세요');
  await app.waitForPrinted((line) => line.share);
  assert.equal(shares.length, 1);
  const posts = await ipc(page, 'list_posts', {});
  const assetOf = new Map(posts.map((p) => [p.id, p.asset_id]));
  assert.deepEqual(shares[0].map((id) => assetOf.get(id)), ids.slice(0, 4));
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), '바다 #여름');
});
