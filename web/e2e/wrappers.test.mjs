// Every wrapper's call, as the unit table records it, sent to the real dispatcher of
// `lumetto --http`: each name known, each argument object decoded.
import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { libraryFixture, startApp } from './harness.mjs';

const web = join(dirname(fileURLToPath(import.meta.url)), '..');
let app;

before(async () => {
  app = await startApp({ library: libraryFixture() });
});
after(async () => {
  if (app) assert.equal(await app.stop(), 0);
});

test('the wrappers reach the dispatcher with arguments it decodes', () => {
  const run = spawnSync(process.execPath,
    [join(web, 'node_modules/vitest/vitest.mjs'), 'run', 'src/api/commands.test.ts', '-t', 'through the real dispatcher'],
    { cwd: web, env: { ...process.env, NO_COLOR: '1', LUMETTO_URL: app.url, LUMETTO_TOKEN: app.token },
      encoding: 'utf8', timeout: 120000 });
  assert.equal(run.status, 0, run.stdout + run.stderr);
  assert.match(run.stdout, /Tests +\d+ passed/);
});
