// The desktop page over an empty library: welcome, layout switch, design tokens, the chat
// shortcut, the folder import through the scripted dialog and the Google dialog.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, startApp } from './harness.mjs';

let app;
let browser;
const folder = '/tmp/lumetto-web-e2e-nothing-here';

before(async () => {
  app = await startApp({ dialogAnswers: [folder, null] });
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  if (app) assert.equal(await app.stop(), 0);
});

const status = (page) => page.locator('header [role=status]');

test('an empty library shows the welcome with its import menu and no count', async () => {
  const page = await app.open(browser);
  await page.getByRole('heading', { name: '찍기만 하세요. 편집은 AI가 합니다.' }).waitFor();
  assert.equal(await page.locator('header span').first().textContent(), 'Lumetto');
  assert.equal(await page.locator('[data-count]').count(), 0);
  assert.equal(await page.locator('[data-empty]').count(), 0);
  assert.equal(await page.getByRole('button', { name: '사진 가져오기' }).count(), 2);
  // No update is offered by this build's feed, so no button.
  assert.equal(await page.getByRole('button', { name: '업데이트' }).count(), 0);
  await page.context().close();
});

// Records, when the phone root first appears, whether its style sheet already applies.
function watchPhoneRoot() {
  new MutationObserver((_, observer) => {
    const root = document.querySelector('.pop');
    if (!root) return;
    observer.disconnect();
    const style = getComputedStyle(root);
    window.phoneAtMount = { position: style.position, background: style.backgroundColor };
  }).observe(document, { childList: true, subtree: true });
}

test('?mobile shows the phone root with its style sheet applied from the start', async () => {
  const page = await app.open(browser, '/?mobile', { initScript: watchPhoneRoot });
  await page.waitForFunction(() => window.phoneAtMount, null, { timeout: 10000 });
  assert.deepEqual(await page.evaluate(() => window.phoneAtMount),
                   { position: 'fixed', background: 'rgb(20, 20, 20)' });
  assert.equal(await page.evaluate(() => document.getElementById('root').style.backgroundColor),
               'rgb(20, 20, 20)');
  assert.equal(await page.locator('header').count(), 0);
  // A swatch of the phone's glass: its blur survives the build's minifier.
  const glass = await page.evaluate(() => {
    const swatch = document.createElement('div');
    swatch.className = 'pop-glass';
    document.querySelector('.pop').append(swatch);
    const style = getComputedStyle(swatch);
    return { backdrop: style.backdropFilter, background: style.backgroundColor };
  });
  assert.deepEqual(glass, { backdrop: 'blur(12px)', background: 'rgba(20, 20, 20, 0.5)' });
  await page.context().close();
});

test('a phone style sheet that fails to load keeps the phone layout from showing', async () => {
  const context = await browser.newContext();
  await context.route(/PhoneApp-.*\.css$/, (route) => route.abort());
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (error) => errors.push(error.message));
  await page.goto(`${app.url}?token=${app.token}`);
  await page.goto(new URL('/?mobile', app.url).href);
  await page.waitForFunction(() => document.getElementById('root').style.backgroundColor !== '');
  const deadline = Date.now() + 10000;
  while (!errors.some((text) => text.startsWith('Unable to preload CSS for ')) && Date.now() < deadline) {
    await page.waitForTimeout(50);
  }
  assert.ok(errors.some((text) => /^Unable to preload CSS for .*\/assets\/PhoneApp-.*\.css$/.test(text)),
            errors.join('\n'));
  assert.equal(await page.locator('.pop').count(), 0);
  await context.close();
});

test('Korean letters in the display font load only the slices they need', async () => {
  const context = await browser.newContext();
  const page = await context.newPage();
  const fonts = [];
  page.on('request', (request) => {
    if (/black-han-sans-.*\.woff2$/.test(request.url())) fonts.push(request.url());
  });
  await page.goto(`${app.url}?token=${app.token}`);
  await page.goto(new URL('/?mobile', app.url).href);
  await page.locator('.pop').waitFor({ state: 'attached' });
  await page.evaluate(() => {
    const title = document.createElement('span');
    title.className = 'pop-title';
    title.textContent = '루메토';
    document.querySelector('.pop').append(title);
  });
  await page.waitForFunction(() => document.fonts.check('16px "Black Han Sans"', '루메토'), null,
                             { timeout: 10000 });
  await page.evaluate(() => document.fonts.ready);
  // The face has 83 Unicode-range slices; the phone's first screen and one word need a few.
  assert.ok(fonts.length >= 1 && fonts.length <= 8, fonts.join(' '));
  await context.close();
});

test('Ctrl+J and Cmd+J toggle the chat dock and the choice survives a reload', async () => {
  const page = await app.open(browser);
  const talk = page.getByRole('button', { name: '대화', exact: true });
  await talk.waitFor();
  assert.equal(await talk.getAttribute('aria-pressed'), 'false');
  assert.equal(await page.getByRole('button', { name: 'AI와 대화 열기' }).count(), 1);
  await page.keyboard.press('Control+j');
  assert.equal(await talk.getAttribute('aria-pressed'), 'true');
  assert.equal(await page.evaluate(() => localStorage.getItem('chat-open')), '1');
  assert.equal(await page.evaluate(() => getComputedStyle(document.querySelector('#root > div')).paddingRight), '380px');
  await page.reload();
  await talk.waitFor();
  assert.equal(await talk.getAttribute('aria-pressed'), 'true');
  await page.keyboard.press('Meta+J');
  assert.equal(await talk.getAttribute('aria-pressed'), 'false');
  assert.equal(await page.evaluate(() => localStorage.getItem('chat-open')), '0');
  await page.context().close();
});

test('in a window of 640 px the open dock leaves the views their width', async () => {
  const page = await app.open(browser);
  await page.setViewportSize({ width: 640, height: 600 });
  await page.keyboard.press('Control+j');
  const inset = () => page.evaluate(() =>
    getComputedStyle(document.documentElement).getPropertyValue('--chat-inset').trim());
  assert.equal(await inset(), '0px');
  await page.setViewportSize({ width: 900, height: 600 });
  assert.equal(await inset(), '380px');
  await page.context().close();
});

test('the folder import asks the dialog, then shows the outcome in the header', async () => {
  const page = await app.open(browser);
  const calls = [];
  page.on('request', (request) => {
    if (request.url().includes('/ipc/import_folder')) calls.push(request.postData());
  });
  const pick = async () => {
    await page.getByRole('button', { name: '사진 가져오기' }).first().click();
    await page.getByRole('menuitem', { name: /폴더에서/ }).click();
  };
  await pick();
  const line = await app.waitForPrinted((entry) => entry.dialog);
  assert.deepEqual(line, { dialog: { directory: true, title: '사진 폴더 고르기' }, answer: folder });
  // The header says what the command answered (the same call made directly).
  const direct = await page.evaluate(async (path) => {
    const reply = await fetch('/ipc/import_folder', { method: 'POST',
      headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ path }) });
    return { ok: reply.ok, text: await reply.text() };
  }, folder);
  if (!direct.ok) {
    await page.waitForFunction((text) =>
      document.querySelector('header [role=status]').textContent === text,
      '가져오지 못했어요: ' + direct.text, { timeout: 10000 });
  }
  assert.equal(calls.length, 2);
  assert.deepEqual(JSON.parse(calls[0]), { path: folder });

  // A cancelled dialog starts nothing.
  await pick();
  await app.waitForPrinted((entry) => entry.dialog && entry.answer === null);
  await page.waitForTimeout(300);
  assert.equal(calls.length, 2);
  assert.equal(await page.getByRole('button', { name: '사진 가져오기' }).first().isEnabled(), true);
  await page.context().close();
});

test('a build without an OAuth client offers no Google Photos', async () => {
  const page = await app.open(browser);
  await page.getByRole('button', { name: '사진 가져오기' }).first().click();
  await page.getByRole('menuitem', { name: /폴더에서/ }).first().waitFor();
  // Until the program answers what it can do, the page offers every source; the answer, which
  // may come after the menu opens on a busy machine, takes Google Photos away.
  await page.getByRole('menuitem', { name: /Google Photos에서/ }).waitFor({ state: 'detached' });
  await page.context().close();
});

test('design tokens in light, dark and a dark subtree; a swatch of the classes', async () => {
  const page = await app.open(browser);
  await page.locator('header').waitFor();
  await page.evaluate(() => {
    const swatch = document.createElement('div');
    swatch.id = 'swatch';
    swatch.style.cssText = 'position: fixed; top: 60px; left: 10px; z-index: 100';
    swatch.innerHTML =
      '<button class="btn" id="b">a</button>' +
      '<button class="btn btn-sm" id="bs">a</button>' +
      '<button class="btn btn-primary" id="bp" disabled>a</button>' +
      '<button class="btn" aria-pressed="true" id="bpr">a</button>' +
      '<button class="icon-btn" aria-pressed="true" id="ib">a</button>' +
      '<button class="opt" id="o">a</button>' +
      '<input class="field" id="f">' +
      '<div class="popover" id="pv"></div>' +
      '<input type="range" class="lu-range" id="r" style="--from: 20%; --to: 60%">' +
      '<button class="btn btn-danger" id="bdg">a</button>' +
      '<button class="btn btn-ghost" id="bgh">a</button>' +
      '<button class="btn" aria-expanded="true" id="bex">a</button>' +
      '<button class="opt" aria-pressed="true" id="op">a</button>' +
      '<button class="icon-btn" disabled id="ibd">a</button>' +
      '<span class="float" id="fl">a</span>' +
      '<div data-theme="dark"><button class="btn" id="bd">a</button><p class="text-ink-muted" id="td">a</p></div>';
    document.body.append(swatch);
  });
  const style = (id, property) =>
    page.evaluate(([id, property]) => getComputedStyle(document.getElementById(id))[property], [id, property]);
  const rows = [
    ['b', 'height', '32px'], ['b', 'backgroundColor', 'rgb(240, 240, 240)'], ['b', 'fontSize', '14px'],
    ['b', 'borderTopLeftRadius', '8px'],
    ['bs', 'height', '28px'], ['bs', 'fontSize', '12px'],
    ['bp', 'backgroundColor', 'rgb(200, 56, 78)'], ['bp', 'opacity', '0.4'], ['bp', 'pointerEvents', 'none'],
    ['bpr', 'backgroundColor', 'rgb(224, 242, 254)'], ['bpr', 'outlineColor', 'rgb(3, 105, 161)'],
    ['ib', 'color', 'rgb(3, 105, 161)'], ['ib', 'width', '32px'],
    ['o', 'height', '28px'], ['f', 'borderTopColor', 'rgb(115, 115, 115)'],
    ['pv', 'borderTopLeftRadius', '12px'], ['r', 'height', '20px'],
    ['bd', 'backgroundColor', 'rgb(38, 38, 38)'], ['bd', 'color', 'rgb(245, 245, 245)'],
    ['td', 'color', 'rgb(163, 163, 163)'],
    ['bdg', 'backgroundColor', 'rgb(220, 38, 38)'], ['bdg', 'color', 'rgb(255, 255, 255)'],
    ['bgh', 'backgroundColor', 'rgba(0, 0, 0, 0)'],
    ['bex', 'backgroundColor', 'rgb(224, 242, 254)'], ['bex', 'outlineColor', 'rgb(3, 105, 161)'],
    ['op', 'backgroundColor', 'rgb(224, 242, 254)'], ['op', 'outlineColor', 'rgb(3, 105, 161)'],
    ['ibd', 'opacity', '0.3'], ['ibd', 'pointerEvents', 'none'],
    ['fl', 'backgroundColor', 'rgba(0, 0, 0, 0.7)'], ['fl', 'color', 'rgb(255, 255, 255)'],
    ['fl', 'fontSize', '12px'], ['fl', 'backdropFilter', 'blur(8px)'],
  ];
  for (const [id, property, value] of rows) assert.equal(await style(id, property), value, `${id} ${property}`);
  assert.equal(await page.evaluate(() => getComputedStyle(document.body).backgroundColor), 'rgb(250, 250, 250)');
  // A disabled primary button takes no pointer: hovering it changes nothing.
  const box = await page.locator('#bp').boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await page.waitForTimeout(300);
  assert.equal(await style('bp', 'backgroundColor'), 'rgb(200, 56, 78)');
  assert.equal(await style('bp', 'filter'), 'none');
  // The ordinary button under the pointer takes the hover fill.
  const plain = await page.locator('#b').boundingBox();
  await page.mouse.move(plain.x + plain.width / 2, plain.y + plain.height / 2);
  await page.waitForTimeout(300);
  assert.equal(await style('b', 'backgroundColor'), 'rgb(228, 228, 228)');
  await page.mouse.move(0, 0);
  await page.emulateMedia({ colorScheme: 'dark' });
  await page.waitForTimeout(300);  // the classes' colour transitions end
  assert.equal(await page.evaluate(() => getComputedStyle(document.body).backgroundColor), 'rgb(10, 10, 10)');
  assert.equal(await style('b', 'backgroundColor'), 'rgb(38, 38, 38)');
  assert.equal(await style('bp', 'backgroundColor'), 'rgb(240, 86, 106)');
  await page.context().close();
});
