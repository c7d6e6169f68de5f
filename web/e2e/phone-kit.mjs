// Shared by the phone suites: Chromium's fake camera (left half red, right half blue, so a
// mirrored picture shows), a 390×844 touch phone context, and a few page-side helpers.
import { execFileSync } from 'node:child_process';
import { mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { launchBrowser } from './harness.mjs';

export function fakeCameraFile() {
  const file = join(mkdtempSync(join(tmpdir(), 'lumetto-fake-camera-')), 'camera.y4m');
  execFileSync('/usr/bin/ffmpeg', ['-hide_banner', '-loglevel', 'error', '-y',
    '-f', 'lavfi', '-i', 'color=c=red:s=320x480:d=1:r=5', '-f', 'lavfi', '-i', 'color=c=blue:s=320x480:d=1:r=5',
    '-filter_complex', '[0][1]hstack', '-pix_fmt', 'yuv420p', '-frames:v', '5', file]);
  return file;
}

export function launchPhoneBrowser() {
  return launchBrowser(['--use-fake-device-for-media-stream', '--use-fake-ui-for-media-stream',
    `--use-file-for-fake-video-capture=${fakeCameraFile()}`]);
}

export const phone = {
  viewport: { width: 390, height: 844 }, hasTouch: true, isMobile: true, deviceScaleFactor: 1,
};

/** The tour is marked seen unless a test asks for it. */
export const tourSeen = () => window.localStorage.setItem('lumetto.tour_seen', '1');

export async function openPhone(app, browser, { initScript = tourSeen, contextOptions = {} } = {}) {
  const page = await app.open(browser, '/', { initScript, contextOptions: { ...phone, ...contextOptions } });
  await page.goto(app.url.replace(/\/$/, '') + '/?mobile');
  await page.locator('.pop').waitFor();
  return page;
}

/** A command from the page, as the page's own layer sends it. */
export function ipc(page, name, args = {}) {
  return page.evaluate(async ([n, a]) => {
    const reply = await fetch('/ipc/' + n, {
      method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(a),
    });
    if (!reply.ok) throw new Error(await reply.text());
    return reply.json();
  }, [name, args]);
}

/** The colours at the left and right tenths of a preview, read in the page. */
export function leftRight(page, url) {
  return page.evaluate(async (src) => {
    const img = new Image();
    img.src = src;
    await img.decode();
    const canvas = document.createElement('canvas');
    canvas.width = img.naturalWidth;
    canvas.height = img.naturalHeight;
    const ctx = canvas.getContext('2d');
    ctx.drawImage(img, 0, 0);
    const at = (x) => [...ctx.getImageData(Math.round(x * canvas.width), Math.round(canvas.height / 2), 1, 1).data.slice(0, 3)];
    return { left: at(0.1), right: at(0.9) };
  }, url);
}

export const reddish = ([r, g, b]) => r > 150 && g < 90 && b < 90;
export const bluish = ([r, g, b]) => b > 150 && r < 90 && g < 90;
