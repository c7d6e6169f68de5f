// By hand: first contentful paint of the desktop page from `lumetto --http` beside the same
// built files from nginx, cold loads in fresh browser contexts, the two servers taking turns.
//   LUMETTO_PROGRAM=… MCP_TEST_SERVER=… node first-paint.bench.mjs <dist folder> [loads]
import { execFileSync, spawn } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { launchBrowser, startApp } from './harness.mjs';

const [dist, count = '20'] = process.argv.slice(2);
if (!dist) throw new Error('usage: node first-paint.bench.mjs <dist folder> [loads]');
const loads = Number(count);

function freePort() {
  return new Promise((resolve) => {
    const probe = createServer().listen(0, '127.0.0.1', () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });
}

const folder = mkdtempSync(join(tmpdir(), 'lumetto-first-paint-'));
const port = await freePort();
writeFileSync(join(folder, 'nginx.conf'), `
daemon off;
worker_processes 1;
pid ${folder}/nginx.pid;
error_log ${folder}/error.log;
events {}
http {
  include /etc/nginx/mime.types;
  access_log off;
  client_body_temp_path ${folder};
  proxy_temp_path ${folder};
  fastcgi_temp_path ${folder};
  uwsgi_temp_path ${folder};
  scgi_temp_path ${folder};
  server {
    listen 127.0.0.1:${port};
    root ${dist};
    charset utf-8;
  }
}
`);
const nginx = spawn('/usr/sbin/nginx', ['-c', join(folder, 'nginx.conf'), '-p', folder], { stdio: 'inherit' });
await new Promise((resolve) => setTimeout(resolve, 500));

const app = await startApp();
const browser = await launchBrowser();

async function firstPaint(url, cookie) {
  const context = await browser.newContext();
  if (cookie) await context.addCookies([cookie]);
  const page = await context.newPage();
  await page.goto(url, { waitUntil: 'load' });
  const ms = await page.evaluate(() => new Promise((resolve) => {
    const found = () => performance.getEntriesByName('first-contentful-paint')[0]?.startTime;
    if (found() !== undefined) return resolve(found());
    new PerformanceObserver(() => found() !== undefined && resolve(found()))
      .observe({ type: 'paint', buffered: true });
  }));
  await context.close();
  return ms;
}

// The test mode's cookie, as the token link sets it.
const signIn = await browser.newContext();
const page = await signIn.newPage();
await page.goto(`${app.url}?token=${app.token}`);
const [cookie] = await signIn.cookies();
await signIn.close();

const results = { lumetto: [], nginx: [] };
await firstPaint(app.url, cookie);
await firstPaint(`http://127.0.0.1:${port}/`);
for (let i = 0; i < loads; i++) {
  results.lumetto.push(await firstPaint(app.url, cookie));
  results.nginx.push(await firstPaint(`http://127.0.0.1:${port}/`));
}
const median = (list) => [...list].sort((a, b) => a - b)[Math.floor(list.length / 2)];
const p90 = (list) => [...list].sort((a, b) => a - b)[Math.floor(list.length * 0.9)];
for (const [name, list] of Object.entries(results)) {
  console.log(`${name}: median ${median(list).toFixed(1)} ms, p90 ${p90(list).toFixed(1)} ms over ${list.length} loads`);
}
console.log(`ratio of medians: ${(median(results.lumetto) / median(results.nginx)).toFixed(2)}`);
console.log(execFileSync('uptime').toString().trim());

await browser.close();
await app.stop();
nginx.kill('SIGTERM');
rmSync(folder, { recursive: true, force: true });
