// The phone camera at 390×844 with touch and Chromium's fake camera: looks and pro settings
// travel with the photo, the front camera is mirrored, the four-cut's timing and sheet, a
// denied camera, the first-run tour, and the native manual camera's starting shutter.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startApp } from './harness.mjs';
import { compareScreen } from './screens.mjs';
import { bluish, ipc, leftRight, launchPhoneBrowser, openPhone, reddish } from './phone-kit.mjs';

let app;
let browser;
before(async () => {
  app = await startApp();
  browser = await launchPhoneBrowser();
});
after(async () => {
  await browser?.close();
  if (app) assert.equal(await app.stop(), 0);
});

// The headers of every save_capture, read where the request is routed.
async function captures(page) {
  const seen = [];
  await page.route('**/ipc/save_capture', (route) => {
    const headers = route.request().headers();
    seen.push({ look: headers.look, camera: JSON.parse(headers.camera) });
    return route.continue();
  });
  return seen;
}

async function shoot(page, name = '촬영') {
  const saved = page.waitForResponse((r) => r.url().endsWith('/ipc/save_capture'), { timeout: 30000 });
  await page.getByRole('button', { name, exact: true }).click();
  assert.equal((await saved).status(), 200);
  await page.getByRole('status').getByText('보관함에 담았어요', { exact: true }).waitFor();
}

// The camera photo that was not there before.
const known = new Set();
async function newest(page) {
  const fresh = (await ipc(page, 'list_assets')).filter((a) => a.source === 'camera' && !known.has(a.id));
  assert.equal(fresh.length, 1);
  known.add(fresh[0].id);
  return fresh[0];
}

test('a look and a white balance travel with the photo; "원본" with defaults saves plain', async () => {
  const page = await openPhone(app, browser);
  const sent = await captures(page);
  await page.getByRole('button', { name: '촬영', exact: true }).and(page.locator(':enabled')).waitFor();

  await page.getByRole('tab', { name: '인물' }).click();
  await page.getByRole('radio', { name: '파스텔' }).click();
  await page.getByRole('button', { name: '프로', exact: true }).click();
  await page.getByRole('tab', { name: /색온도/ }).click();
  await page.getByRole('button', { name: '전구', exact: true }).click();
  assert.match(await page.locator('video').evaluate((v) => v.style.filter), /hue-rotate\(-8\.75deg\) saturate\(1\.12\)/);
  await shoot(page);
  assert.equal(sent[0].look, 'pastel');
  assert.deepEqual(sent[0].camera, [{ op: 'temperature', amount: -35 }]);
  const tinted = await newest(page);
  assert.equal(tinted.version, 1);

  await page.getByRole('button', { name: '초기화' }).click();
  await page.getByRole('button', { name: '프로', exact: true }).click();
  await page.getByRole('tab', { name: '추천' }).click();
  await page.getByRole('radio', { name: '원본' }).click();
  await shoot(page);
  assert.equal(sent[1].look, '');
  assert.deepEqual(sent[1].camera, []);
  const plain = await newest(page);
  assert.equal(plain.version, 0);
  const back = await leftRight(page, `/preview/${plain.id}?size=400&v=0`);
  assert.ok(reddish(back.left) && bluish(back.right), JSON.stringify(back));

  await page.getByRole('button', { name: '카메라 전환' }).click();
  await page.getByRole('button', { name: '촬영', exact: true }).and(page.locator(':enabled')).waitFor();
  await page.waitForFunction(() => document.querySelector('video').readyState >= 2);
  assert.equal(await page.locator('video').evaluate((v) => v.style.transform), 'scaleX(-1)');
  await shoot(page);
  const front = await newest(page);
  const mirrored = await leftRight(page, `/preview/${front.id}?size=400&v=0`);
  assert.ok(bluish(mirrored.left) && reddish(mirrored.right), JSON.stringify(mirrored));
  await page.context().close();
});

test('a four-cut with the timer at 10 waits 10, 3, 3 and 3 s and never blurs', async () => {
  const page = await openPhone(app, browser);
  await page.clock.install({ time: new Date(2026, 2, 5, 10, 0, 0) });
  await page.reload();
  await page.clock.pauseAt(new Date(2026, 2, 5, 10, 5, 0));
  const sent = await captures(page);
  const shutter = page.getByRole('button', { name: '촬영', exact: true });
  await shutter.and(page.locator(':enabled')).waitFor();
  await page.getByRole('button', { name: '아웃포커스' }).click();
  await page.getByRole('button', { name: '타이머' }).click();
  await page.getByRole('button', { name: '3초' }).click();
  await page.getByRole('button', { name: '10초' }).waitFor();
  await page.getByRole('button', { name: '네컷', exact: true }).click();
  await page.getByRole('button', { name: '네컷 촬영' }).click();

  const counter = page.locator('[data-frame] .pop-pill');
  await counter.getByText('1 / 4').waitFor();
  await page.clock.runFor(9900);
  assert.equal(await counter.textContent(), '1 / 4');
  for (const [wait, next] of [[100, '2 / 4'], [3000, '3 / 4'], [3000, '4 / 4']]) {
    await page.clock.runFor(wait);
    await counter.getByText(next).waitFor({ timeout: 5000 });
  }
  await page.clock.runFor(2900);
  assert.equal(sent.length, 0);
  await page.clock.runFor(100);
  await page.getByRole('status').getByText('네컷을 보관함에 담았어요').waitFor({ timeout: 30000 });
  assert.equal(sent.length, 1);
  const sheet = await newest(page);
  assert.deepEqual([sheet.width, sheet.height], [2544, 3344]);
  assert.ok(!sent[0].camera.some((op) => op.op === 'background'), JSON.stringify(sent[0].camera));
  await page.context().close();
});

test('a denied camera says so and keeps the shutter off', async () => {
  const page = await openPhone(app, browser, {
    initScript: () => {
      window.localStorage.setItem('lumetto.tour_seen', '1');
      navigator.mediaDevices.getUserMedia = () => Promise.reject(new DOMException('denied', 'NotAllowedError'));
    },
  });
  await page.getByText('설정 → 루메토에서 카메라를 허용해 주세요').waitFor();
  assert.equal(await page.getByRole('button', { name: '촬영', exact: true }).isDisabled(), true);
  await page.context().close();
});

test('the tour points at four controls, and "건너뛰기" is remembered unless storage is blocked', async () => {
  const page = await openPhone(app, browser, { initScript: () => {} });
  const tour = page.getByRole('dialog', { name: '둘러보기' });
  for (const [i, name] of ['구도 가이드', '필터', '뽀샤시 모드', '배우기'].entries()) {
    await tour.getByText(`${i + 1} / 4`).waitFor();
    await page.waitForTimeout(350);
    if (i === 1) {
      await page.locator('[role="radiogroup"][aria-label="필터"] img').first().waitFor();
      await screen(page, 'phone-tour');
    }
    const target = await page.getByRole(i === 1 ? 'radiogroup' : 'button', { name, exact: true }).boundingBox();
    const box = await page.locator('[data-tour-box]').boundingBox();
    assert.ok(box, `a box for ${name}`);
    for (const [a, b] of [[box.x, target.x - 6], [box.y, target.y - 6], [box.width, target.width + 12]]) {
      assert.ok(Math.abs(a - b) < 1.5, `${name}: ${JSON.stringify([box, target])}`);
    }
    const main = tour.getByRole('button', { name: i === 3 ? '찍으러 가기' : '다음' });
    assert.equal(await main.evaluate((b) => b === document.activeElement), true);
    if (i < 3) await main.click();
  }
  await page.reload();
  await tour.waitFor();
  await tour.getByRole('button', { name: '건너뛰기' }).click();
  await page.reload();
  await page.getByRole('button', { name: '촬영', exact: true }).waitFor();
  await page.waitForTimeout(300);
  assert.equal(await tour.count(), 0);
  await page.context().close();

  const blocked = await openPhone(app, browser, {
    initScript: () => Object.defineProperty(window, 'localStorage', { get() { throw new DOMException('no', 'SecurityError'); } }),
  });
  const again = blocked.getByRole('dialog', { name: '둘러보기' });
  await again.waitFor();
  await again.getByRole('button', { name: '건너뛰기' }).click();
  await blocked.reload();
  await again.waitFor();
  assert.equal(await blocked.getByRole('button', { name: '배우기' }).getAttribute('aria-pressed'), 'false');
  await blocked.context().close();
});

test('with a native manual camera, S mode starts at 1/125', async () => {
  // This build has no native manual camera: the page's calls are answered here as one would.
  const page = await openPhone(app, browser);
  const wanted = [];
  await page.route('**/ipc/manual_camera_*', (route) => {
    const name = new URL(route.request().url()).pathname.slice('/ipc/'.length);
    const args = JSON.parse(route.request().postData() || '{}');
    if (name === 'manual_camera_set') wanted.push(args.wanted);
    const answers = {
      manual_camera_available: true,
      manual_camera_open: { iso: [32, 3200], shutter: [1 / 8000, 1], focus: true },
      manual_camera_set: { shutter: args.wanted?.shutter ?? 1 / 125, iso: 250 },
    };
    return route.fulfill({ contentType: 'application/json', body: JSON.stringify(answers[name] ?? null) });
  });
  await page.reload();
  await page.getByRole('button', { name: '프로', exact: true }).click();
  await page.getByRole('radio', { name: 'S 셔터' }).click();
  const shutter = page.getByRole('tab', { name: /^셔터/ });
  await shutter.getByText('1/125').waitFor();
  await page.waitForFunction(() => document.querySelector('.pop')?.classList.contains('pop-native'));
  for (let i = 0; i < 50 && wanted.length === 0; i++) await page.waitForTimeout(100);
  assert.deepEqual(wanted, [{ shutter: 1 / 125 }]);
  await shutter.click();
  assert.equal(await page.getByRole('button', { name: '1/125', exact: true }).getAttribute('aria-pressed'), 'true');
  await page.context().close();
});

async function screen(page, name) {
  await page.evaluate(() => document.fonts.ready);
  await page.locator('.pop-toast').waitFor({ state: 'detached' });
  compareScreen(name, await page.screenshot({ animations: 'disabled', caret: 'hide' }));
}

test('baseline screens: the camera with its fonts, and the golden guide', async () => {
  const page = await openPhone(app, browser);
  await page.getByRole('button', { name: '촬영', exact: true }).and(page.locator(':enabled')).waitFor();
  await page.locator('[role="radiogroup"][aria-label="필터"] img').first().waitFor();
  await screen(page, 'phone-camera');
  await page.getByRole('button', { name: '구도 가이드' }).click();
  await page.getByRole('radio', { name: '자연' }).click();
  await page.locator('[data-guide="golden"]').waitFor();
  await screen(page, 'phone-golden');
  await page.context().close();
});
