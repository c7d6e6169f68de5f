// The gallery's picks in Chromium: Shift without an anchor, ranges, Ctrl and ⌘, Escape; the
// application (read through the MCP get_selection tool) ends on the last picks after a burst,
// and the trash view clears them.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, libraryFixture, startApp } from './harness.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

const keyOf = { 'photo1.jpg': 'p1', 'photo2.jpg': 'p2', 'photo3.jpg': 'p3', 'clip.mp4': 'v1' };

async function selection(client) {
  const result = await client.callTool({ name: 'get_selection', arguments: {} });
  assert.notEqual(result.isError, true, JSON.stringify(result.content));
  const { picked, viewing } = JSON.parse(result.content.find((c) => c.type === 'text').text);
  return { picked: picked.map((asset) => asset.id), viewing: viewing?.id ?? viewing ?? null };
}

async function until(what, read, want) {
  const deadline = Date.now() + 5000;
  let got = await read();
  while (JSON.stringify(got) !== JSON.stringify(want) && Date.now() < deadline) {
    await new Promise((r) => setTimeout(r, 50));
    got = await read();
  }
  assert.deepEqual(got, want, what);
}

test('picks by Shift, ranges, Ctrl and ⌘; the application keeps the last; the trash clears them', async () => {
  const app = await startApp({ library: libraryFixture() });
  try {
    const page = await app.open(browser);
    const cells = page.locator('button[aria-label$=".jpg"], button[aria-label$=".mp4"]');
    await page.locator('button[aria-label="photo1.jpg"]').waitFor();
    const names = await cells.evaluateAll((all) => all.map((b) => b.getAttribute('aria-label')));
    assert.equal(names.length, 4);
    const cell = (i) => page.locator(`button[aria-label="${names[i]}"]`);
    const ids = (indexes) => indexes.map((i) => app.ids[keyOf[names[i]]]);
    const bar = page.getByText(/개 선택$/);
    const client = await app.mcp();

    await cell(1).click({ modifiers: ['Shift'] });
    await bar.filter({ hasText: '1개 선택' }).waitFor();
    await cell(3).click({ modifiers: ['Shift'] });
    await bar.filter({ hasText: '3개 선택' }).waitFor();
    await cell(2).click({ modifiers: ['Control'] });
    await cell(0).click({ modifiers: ['Meta'] });
    await bar.filter({ hasText: '3개 선택' }).waitFor();
    assert.deepEqual(await cells.evaluateAll((all) => all.map((b) => b.getAttribute('aria-pressed'))),
                     ['true', 'true', 'false', 'true']);
    await until('after the clicks', () => selection(client), { picked: ids([0, 1, 3]), viewing: null });

    await page.keyboard.press('Escape');
    await bar.waitFor({ state: 'detached' });
    await until('after Escape', () => selection(client), { picked: [], viewing: null });

    // A burst: the reports may queue, the last one wins.
    for (const i of [0, 1, 2, 3, 1, 2]) await cell(i).click({ modifiers: ['Control'], delay: 0 });
    await until('after the burst', () => selection(client), { picked: ids([0, 3]), viewing: null });
    await page.waitForTimeout(300);
    assert.deepEqual(await selection(client), { picked: ids([0, 3]), viewing: null });

    await page.getByRole('button', { name: /^최근 삭제/ }).click();
    await until('in the trash', () => selection(client), { picked: [], viewing: null });
    await page.context().close();
  } finally {
    assert.equal(await app.stop(), 0);
  }
});
