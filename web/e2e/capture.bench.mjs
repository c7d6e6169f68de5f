// By hand: the phone's shutter to "보관함에 담았어요" for a 1920×1440 frame (Chromium's fake
// camera, ?mobile at 390×844), with the frame grab and the JPEG encode shown apart, beside the
// same JPEG bytes and headers sent to save_capture from Node on a second, fresh program.
// The frame is the camera's; the photo is the part of it under the on-screen frame.
//   LUMETTO_PROGRAM=<release lumetto> MCP_TEST_SERVER=… node capture.bench.mjs [shots] [WxH]
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { launchBrowser, startApp } from './harness.mjs';
import { openPhone } from './phone-kit.mjs';

const shots = Number(process.argv[2] ?? '10');
const size = process.argv[3] ?? '1920x1440';
const folder = mkdtempSync(join(tmpdir(), 'lumetto-capture-bench-'));
const camera = join(folder, 'camera.y4m');
// Moving test pictures, so every shot is a different JPEG.
execFileSync('/usr/bin/ffmpeg', ['-hide_banner', '-loglevel', 'error', '-y', '-f', 'lavfi',
  '-i', `testsrc2=s=${size}:r=10:d=2`, '-pix_fmt', 'yuv420p', camera]);

// Times the grab (the video, or a frame of it, drawn into the photo's canvas) and the encode
// (toBlob to its callback, or toDataURL); the look tiles' 120-px canvases are left out. Each
// step's start and end are kept, so the gaps between them show too.
function instrument() {
  const draw = CanvasRenderingContext2D.prototype.drawImage;
  CanvasRenderingContext2D.prototype.drawImage = function (source, ...rest) {
    const camera = source instanceof HTMLVideoElement || (typeof VideoFrame === 'function' && source instanceof VideoFrame);
    if (!camera || this.canvas.width === 120) return draw.call(this, source, ...rest);
    const begun = performance.now();
    const out = draw.call(this, source, ...rest);
    window.benchGrab = { begun, ended: performance.now(), width: this.canvas.width, height: this.canvas.height };
    return out;
  };
  // The JPEG is kept as the page made it, a blob or a data URL, and read after the shot.
  const encoded = (begun, jpeg, bytes) => {
    window.benchEncode = { begun, ended: performance.now(), bytes };
    window.benchJpeg = jpeg;
  };
  const toBlob = HTMLCanvasElement.prototype.toBlob;
  HTMLCanvasElement.prototype.toBlob = function (callback, ...rest) {
    if (this.width === 120) return toBlob.call(this, callback, ...rest);
    const begun = performance.now();
    return toBlob.call(this, (blob) => {
      encoded(begun, blob, blob?.size);
      callback(blob);
    }, ...rest);
  };
  const toDataURL = HTMLCanvasElement.prototype.toDataURL;
  HTMLCanvasElement.prototype.toDataURL = function (...args) {
    if (this.width === 120) return toDataURL.apply(this, args);
    const begun = performance.now();
    const url = toDataURL.apply(this, args);
    encoded(begun, url, Math.floor((url.length - url.indexOf(',') - 1) * 3 / 4));
    return url;
  };
  window.localStorage.setItem('lumetto.tour_seen', '1');
}

const app = await startApp();
const browser = await launchBrowser(['--use-fake-device-for-media-stream', '--use-fake-ui-for-media-stream',
  `--use-file-for-fake-video-capture=${camera}`]);
const page = await openPhone(app, browser, { initScript: instrument });
const shutter = page.getByRole('button', { name: '촬영', exact: true });
await shutter.and(page.locator(':enabled')).waitFor({ timeout: 30000 });
await page.waitForFunction(() => document.querySelector('video').readyState >= 2);

// The headers of each save_capture as the page sent them (its body is read from the page).
const headers = [];
page.on('request', (request) => {
  if (!request.url().endsWith('/ipc/save_capture')) return;
  const { 'content-type': type, look, camera: ops } = request.headers();
  headers.push(Object.fromEntries(Object.entries({ 'content-type': type, look, camera: ops })
    .filter(([, value]) => value !== undefined)));
});
const sent = [];

const pageRuns = [];
for (let i = 0; i <= shots; i++) {
  // The toast of the shot before has gone.
  await page.waitForFunction(() => !document.querySelector('[role=status]')?.textContent.includes('보관함에 담았어요'),
                             null, { timeout: 10000 });
  await page.evaluate(() => {
    window.benchShot = new Promise((resolve) => {
      let clicked;
      document.addEventListener('click', () => { clicked = performance.now(); }, { capture: true, once: true });
      const observer = new MutationObserver(() => {
        if (clicked === undefined) return;
        if (!document.querySelector('[role=status]')?.textContent.includes('보관함에 담았어요')) return;
        observer.disconnect();
        const toast = performance.now();
        // The command's round trip and the list reload (before or after the toast), from the
        // page's resource timing.
        const call = (name) => performance.getEntriesByType('resource')
          .find((e) => e.startTime >= clicked && e.name.endsWith('/ipc/' + name) && e.responseEnd > 0);
        const done = () => {
          const save = call('save_capture');
          const reload = call('list_assets');
          if (!reload) return void setTimeout(done, 5);
          performance.clearResourceTimings();
          const at = (t) => t - clicked;
          resolve({
            toast: at(toast), grab: window.benchGrab, encode: window.benchEncode,
            steps: {
              grabBegun: at(window.benchGrab.begun), grabEnded: at(window.benchGrab.ended),
              encodeBegun: at(window.benchEncode.begun), encodeEnded: at(window.benchEncode.ended),
              saveBegun: at(save.startTime), saveEnded: at(save.responseEnd),
              reloadBegun: at(reload.startTime), reloadEnded: at(reload.responseEnd),
            },
          });
        };
        done();
      });
      observer.observe(document.body, { childList: true, subtree: true, characterData: true });
    });
  });
  await shutter.click();
  const run = await page.evaluate(() => window.benchShot);
  const bytes = await page.evaluate(async () => {
    const jpeg = typeof window.benchJpeg === 'string' ? await (await fetch(window.benchJpeg)).blob() : window.benchJpeg;
    return Array.from(new Uint8Array(await jpeg.arrayBuffer()), (b) => String.fromCharCode(b)).join('');
  });
  sent.push({ body: Buffer.from(bytes, 'latin1'), headers: headers[i] });
  if (i > 0) pageRuns.push(run);  // the first shot warms up
}
await page.context().close();
await browser.close();
await app.stop();

// The same bytes from Node, in the same order, to a program with an empty library of its own.
const peer = await startApp();
const peerRuns = [];
const peerCookie = await (async () => {
  const reply = await fetch(`${peer.url}?token=${peer.token}`, { redirect: 'manual' });
  return reply.headers.get('set-cookie').split(';')[0];
})();
for (const [i, shot] of sent.entries()) {
  const begun = performance.now();
  const reply = await fetch(`${peer.url.replace(/\/$/, '')}/ipc/save_capture`, {
    method: 'POST', headers: { ...shot.headers, cookie: peerCookie }, body: shot.body });
  if (!reply.ok) {
    await peer.stop();
    throw new Error(`save_capture from Node: ${reply.status} ${Buffer.from(await reply.arrayBuffer())}`);
  }
  await reply.arrayBuffer();
  if (i > 0) peerRuns.push(performance.now() - begun);
}
await peer.stop();
rmSync(folder, { recursive: true, force: true });

const median = (list) => [...list].sort((a, b) => a - b)[Math.floor(list.length / 2)];
const ms = (list) => median(list).toFixed(1);
const { width, height } = pageRuns[0].grab;
console.log(`camera ${size}, photo ${width}×${height}, JPEG ${Math.round(median(pageRuns.map((r) => r.encode.bytes)) / 1024)} KiB, ` +
            `${pageRuns.length} shots`);
const shutterMs = median(pageRuns.map((r) => r.toast));
const nodeMs = median(peerRuns);
// Each step and each gap between them, from the shutter's click (medians of each).
const step = (from, to) => ms(pageRuns.map((r) => (to === 'toast' ? r.toast : r.steps[to]) - (from ? r.steps[from] : 0)));
console.log(`shutter → toast: median ${shutterMs.toFixed(1)} ms`);
console.log(`  click → grab ${step(null, 'grabBegun')}, grab ${step('grabBegun', 'grabEnded')}, ` +
            `→ encode ${step('grabEnded', 'encodeBegun')}, encode ${step('encodeBegun', 'encodeEnded')}, ` +
            `→ save_capture ${step('encodeEnded', 'saveBegun')}, save_capture ${step('saveBegun', 'saveEnded')}, ` +
            `answer → toast ${step('saveEnded', 'toast')} ms`);
console.log(`  list reload ${step('reloadBegun', 'reloadEnded')} ms, begun ${step(null, 'reloadBegun')} ms after the click ` +
            `(${pageRuns.filter((r) => r.steps.reloadEnded <= r.toast).length} of ${pageRuns.length} before the toast)`);
const afterBytes = median(pageRuns.map((r) => r.toast - r.steps.encodeEnded));
console.log(`save_capture from Node, same bytes: median ${nodeMs.toFixed(1)} ms`);
console.log(`ratio: ${(shutterMs / nodeMs).toFixed(2)}× whole; bytes in hand → toast ${afterBytes.toFixed(1)} ms, ` +
            `${(afterBytes / nodeMs).toFixed(2)}×`);
console.log(execFileSync('uptime').toString().trim());
