// Albums, trash and storage in Chromium over the real application: the album form's rules,
// deleting the shown album, the selection bar, and the trash's restore and purge.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { galleryFixture, launchBrowser, libraryFixture, startApp } from './harness.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

function recordCommands(page) {
  const names = [];
  page.on('request', (request) => {
    const at = request.url().indexOf('/ipc/');
    if (at >= 0) names.push(decodeURIComponent(request.url().slice(at + 5)));
  });
  return names;
}

test('albums: spaces send nothing, a new one is selected, a duplicate in another case is refused, deleting shows all', async () => {
  const app = await startApp({ library: libraryFixture({ albums: [{ name: 'Trip', members: ['p1'] }] }) });
  try {
    const page = await app.open(browser);
    const nav = page.getByRole('navigation', { name: '사진 모음' });
    await nav.getByRole('button', { name: /^Trip/ }).waitFor();
    const commands = recordCommands(page);
    const field = nav.getByRole('textbox', { name: '앨범 이름' });

    await nav.getByRole('button', { name: '새 앨범' }).click();
    await field.fill('   ');
    await field.press('Enter');
    await field.waitFor({ state: 'detached' });
    assert.equal(commands.filter((n) => n.includes('album')).length, 0);

    await nav.getByRole('button', { name: '새 앨범' }).click();
    await field.fill('바다');
    await field.press('Enter');
    await nav.locator('[aria-current="page"]').filter({ hasText: '바다' }).waitFor();

    await nav.getByRole('button', { name: '이름 바꾸기' }).click();
    await field.fill('trip');
    await field.press('Enter');
    await nav.getByText('같은 이름의 앨범이 있어요.').waitFor();
    await field.press('Escape');

    await nav.getByRole('button', { name: '앨범 지우기' }).click();
    await nav.getByText('"바다" 앨범을 지울까요? 사진은 그대로 남아요.').waitFor();
    await nav.getByRole('button', { name: '지우기', exact: true }).click();
    await nav.locator('[aria-current="page"]').filter({ hasText: '전체 사진' }).waitFor();
    // The list is read again after the delete; its button goes once that answer is in.
    await nav.getByRole('button', { name: /^바다/ }).waitFor({ state: 'detached' });
    await page.context().close();
  } finally {
    assert.equal(await app.stop(), 0);
  }
});

test('the bar adds to an album and trashes; the trash restores and purges', async () => {
  const library = libraryFixture({ albums: [{ name: 'Trip', members: [] }] });
  const app = await startApp({ library });
  try {
    const page = await app.open(browser);
    const nav = page.getByRole('navigation', { name: '사진 모음' });
    const cell = (name) => page.locator(`button[aria-label="${name}"]`);
    await cell('photo1.jpg').click({ modifiers: ['Control'] });
    await cell('photo2.jpg').click({ modifiers: ['Control'] });
    await page.getByRole('button', { name: '앨범에 넣기' }).click();
    await page.getByRole('button', { name: /^Trip/ }).last().click();
    await page.getByText('"Trip"에 2개를 넣었어요').waitFor();
    await nav.getByRole('button', { name: /^Trip/ }).filter({ hasText: '2' }).waitFor();

    await page.getByRole('button', { name: '지우기', exact: true }).click();
    await page.getByText('2개를 최근 삭제로 옮길까요? 30일 안에 되살릴 수 있어요.').waitFor();
    await page.getByRole('button', { name: '지우기', exact: true }).click();
    await page.getByText(/개 선택$/).waitFor({ state: 'detached' });
    const trash = nav.getByRole('button', { name: /^최근 삭제/ });
    await trash.filter({ hasText: '2' }).waitFor();

    await trash.click();
    await page.getByText('30일 뒤 완전히 지워짐').first().waitFor();
    await page.getByRole('button', { name: '되살리기' }).first().click();
    // The notice itself is not checked: the shell's reload after library-changed puts the
    // failure of a command not landed yet (list_posts) in the same place.
    await trash.filter({ hasText: '1' }).waitFor();
    await page.locator('[data-count]').filter({ hasText: '3장' }).waitFor();
    await page.getByRole('button', { name: '완전히 지우기' }).first().click();
    await page.locator('.btn-danger', { hasText: '완전히 지우기' }).click();
    await page.getByText('최근 삭제한 항목이 없어요').waitFor();

    // The storage dialog: with the trash empty its button is off; the report has every row.
    await nav.getByRole('button', { name: /^저장 공간/ }).click();
    const dialog = page.getByRole('dialog', { name: '저장 공간' });
    await dialog.getByText(/^저장 공간 \d/).waitFor();
    assert.equal(await dialog.getByRole('button', { name: '최근 삭제 비우기' }).isDisabled(), true);
    assert.equal(await dialog.locator('dt').count(), 7);
    assert.equal(await dialog.getByText('…', { exact: true }).count(), 0);
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });
    await page.context().close();
  } finally {
    assert.equal(await app.stop(), 0);
  }
});

test('the trash restores and empties with notices; the storage dialog clears caches and reads the report again', async () => {
  const app = await startApp({ library: galleryFixture() });
  try {
    const page = await app.open(browser);
    const nav = page.getByRole('navigation', { name: '사진 모음' });
    const status = page.locator('header [role=status]');
    const trash = nav.getByRole('button', { name: /^최근 삭제/ });
    await page.locator('button[aria-label="photo1.jpg"]').waitFor();
    await trash.click();
    await page.getByRole('button', { name: '되살리기' }).first().click();
    await status.filter({ hasText: /^되살렸어요 · photo1[12]\.jpg$/ }).waitFor();
    await trash.filter({ hasText: '1' }).waitFor();
    await page.getByRole('button', { name: '모두 비우기' }).click();
    await page.getByText('1개를 완전히 지울까요? 되돌릴 수 없어요.').waitFor();
    await page.locator('.btn-danger', { hasText: '완전히 지우기' }).click();
    await status.filter({ hasText: /^1개를 완전히 지웠어요$/ }).waitFor();
    await page.getByText('최근 삭제한 항목이 없어요').waitFor();
    await trash.filter({ hasText: '0' }).waitFor();

    // The gallery's thumbnails of edited versions are caches; clearing them reads the report again.
    await nav.getByRole('button', { name: /^전체 사진/ }).click();
    await page.waitForFunction(() => [...document.images].length > 0 && [...document.images].every((i) => i.complete),
                               null, { timeout: 15000 });
    const asked = [];
    page.on('request', (request) => {
      if (request.url().endsWith('/ipc/storage_report')) asked.push(Date.now());
    });
    await nav.getByRole('button', { name: /^저장 공간/ }).click();
    const dialog = page.getByRole('dialog', { name: '저장 공간' });
    await dialog.getByText(/^저장 공간 \d/).waitFor();
    const clear = dialog.getByRole('button', { name: '캐시 비우기' });
    await page.waitForFunction(() => [...document.querySelectorAll('[role=dialog] dt')]
      .some((dt) => dt.textContent === '캐시' && dt.nextElementSibling.textContent !== '0B'), null, { timeout: 10000 });
    const before = asked.length;
    await clear.click();
    await dialog.getByText(/^\d+(\.\d)?[KMG]?B를 비웠어요$/).waitFor();
    const caches = dialog.locator('dt', { hasText: /^캐시$/ }).locator('xpath=following-sibling::dd');
    await caches.filter({ hasText: /^0B$/ }).waitFor();
    assert.ok(asked.length > before, 'the report was asked for again');
    assert.equal(await clear.isDisabled(), true);
    assert.equal(await dialog.getByRole('button', { name: '최근 삭제 비우기' }).isDisabled(), true);
    await page.context().close();
  } finally {
    assert.equal(await app.stop(), 0);
  }
});
