// By hand: a 500-file folder import from the desktop page, watched in the page: the long
// tasks (over 50 ms) while it runs, and which parts of the page change per progress event
// (only the header should); beside the same import_folder called from Node on a second,
// fresh program, for the import's own time.
//   LUMETTO_PROGRAM=<release lumetto> MCP_TEST_SERVER=… node import.bench.mjs [files]
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { launchBrowser, startApp } from './harness.mjs';

const files = Number(process.argv[2] ?? '500');
const folder = mkdtempSync(join(tmpdir(), 'lumetto-import-bench-'));
// Moving test pictures, so every file is a new photo.
execFileSync('/usr/bin/ffmpeg', ['-hide_banner', '-loglevel', 'error', '-y', '-f', 'lavfi',
  '-i', 'testsrc2=s=1280x960:r=25', '-frames:v', String(files), '-q:v', '4', join(folder, 'photo%04d.jpg')]);
const done = `${files.toLocaleString('ko-KR')}장을 가져왔어요`;

// Long tasks, and every change of the page: in the header or elsewhere, with its time.
function watch() {
  window.bench = { long: [], changes: [] };
  new PerformanceObserver((list) => {
    for (const entry of list.getEntries()) window.bench.long.push({ at: entry.startTime, ms: entry.duration });
  }).observe({ type: 'longtask', buffered: true });
  new MutationObserver((records) => {
    const at = performance.now();
    for (const record of records) {
      const node = record.target.nodeType === Node.ELEMENT_NODE ? record.target : record.target.parentElement;
      // The header and the import's bar under it.
      const header = !!node?.closest('header, [role=progressbar]');
      window.bench.changes.push({ at, header, status: document.querySelector('header [role=status]')?.textContent ?? '' });
    }
  }).observe(document, { childList: true, subtree: true, characterData: true, attributes: true });
}

const app = await startApp({ dialogAnswers: [folder] });
const browser = await launchBrowser();
const page = await app.open(browser, '/', { initScript: watch });
await page.getByRole('heading', { name: '찍기만 하세요. 편집은 AI가 합니다.' }).waitFor();
await page.getByRole('button', { name: '사진 가져오기' }).first().click();
await page.getByRole('menuitem', { name: /폴더에서/ }).click();
const begun = await page.evaluate(() => performance.now());
await page.waitForFunction((text) => document.querySelector('header [role=status]')?.textContent === text,
                           done, { timeout: 600000, polling: 100 });
const { long, changes, ended } = await page.evaluate(() => ({ ...window.bench, ended: performance.now() }));
await browser.close();
await app.stop();

// The progress run: from the first "가져오는 중" text to the first showing of the last one (then
// the import's answer reloads the lists, once).
const progress = changes.filter((c) => c.header && c.status.startsWith('가져오는 중'));
const first = progress[0]?.at ?? begun;
const last = progress.find((c) => c.status === progress.at(-1).status)?.at ?? ended;
const during = changes.filter((c) => c.at > first && c.at <= last);
const steps = new Set(progress.map((c) => c.status)).size;
const outside = during.filter((c) => !c.header).length;
const longDuring = long.filter((t) => t.at >= begun && t.at <= ended);

// The same import from Node.
const peer = await startApp();
const cookie = (await fetch(`${peer.url}?token=${peer.token}`, { redirect: 'manual' }))
  .headers.get('set-cookie').split(';')[0];
const nodeBegun = performance.now();
const reply = await fetch(`${peer.url.replace(/\/$/, '')}/ipc/import_folder`, {
  method: 'POST', headers: { 'content-type': 'application/json', cookie }, body: JSON.stringify({ path: folder }) });
const summary = await reply.json();
const nodeMs = performance.now() - nodeBegun;
await peer.stop();
rmSync(folder, { recursive: true, force: true });

console.log(`${files} files: page import ${(ended - begun).toFixed(0)} ms (menu to "${done}"); ` +
            `import_folder from Node ${nodeMs.toFixed(0)} ms (${summary.imported} imported)`);
console.log(`progress texts shown: ${steps}; page changes during the run in the header and its bar: ` +
            `${during.length - outside}, elsewhere: ${outside}`);
console.log(`long tasks while importing: ${longDuring.length}` +
            (longDuring.length ? `, longest ${Math.max(...longDuring.map((t) => t.ms)).toFixed(0)} ms at ` +
             longDuring.map((t) => `${(t.at - begun).toFixed(0)}:${t.ms.toFixed(0)}`).join(' ') : ''));
console.log(execFileSync('uptime').toString().trim());
