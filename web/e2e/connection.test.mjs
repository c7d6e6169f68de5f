// "AI 연결" with the real Claude Code CLI from npm, in a namespace that holds nothing but
// loopback (web_e2e_connection runs under vesk/testkit/loopback_only.sh). The program sits in
// a folder whose name holds a blank, `"`, `$` and a backquote: the Claude Code snippet, run by
// bash, registers exactly the bridge beside it, and the CLI reaches the app through it. The
// same CLI on the app's PATH is then found by "AI 서비스".
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { chmodSync, copyFileSync, linkSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { launchBrowser, libraryFixture, startApp } from './harness.mjs';

const npmClaude = new URL('../../node_modules/.bin/claude', import.meta.url).pathname;
const bridge = process.env.LUMETTO_BRIDGE;
const loopbackOnly = process.env.VESK_LOOPBACK_ONLY === '1';

let browser;
before(async () => {
  if (loopbackOnly) browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

test('the Claude Code snippet registers the bridge in the real CLI, which is then found', { skip: !loopbackOnly && 'runs in a loopback-only namespace' }, async () => {
  assert.ok(bridge, 'LUMETTO_BRIDGE names the lumetto-mcp program');
  const root = mkdtempSync(join(tmpdir(), 'lumetto-connection-'));
  const install = join(root, 'my "apps" $HOME `id`');
  mkdirSync(install);
  // The app looks for the bridge beside the path it was started from, so the program is a hard
  // link (a copy across file systems), not a symbolic link, which the kernel would resolve.
  const place = (from, to) => {
    try {
      linkSync(from, to);
    } catch {
      copyFileSync(from, to);
      chmodSync(to, 0o755);
    }
    return to;
  };
  const program = place(process.env.LUMETTO_PROGRAM, join(install, 'lumetto'));
  const bridgePath = place(bridge, join(install, 'lumetto-mcp'));

  // The CLI keeps its files in the folder and talks to a closed loopback port.
  const bin = join(root, 'bin');
  const config = join(root, 'claude-config');
  for (const dir of [bin, config, join(root, 'claude-home'), join(root, 'project')]) mkdirSync(dir, { recursive: true });
  writeFileSync(join(bin, 'claude'), `#!/bin/sh
export HOME='${join(root, 'claude-home')}' CLAUDE_CONFIG_DIR='${config}'
export ANTHROPIC_BASE_URL=http://127.0.0.1:9 ANTHROPIC_API_KEY=sk-ant-test-0123456789
exec '${npmClaude}' "$@"
`);
  chmodSync(join(bin, 'claude'), 0o755);
  const PATH = `${bin}:${process.env.PATH}`;

  const app = await startApp({ library: libraryFixture(), program, env: { PATH } });
  try {
    const page = await app.open(browser);
    await page.getByRole('button', { name: 'AI 연결' }).click();
    const panel = page.getByRole('dialog', { name: 'AI 연결' });
    const snippet = await panel.getByRole('region', { name: 'Claude Code' }).locator('pre').textContent();
    const desktop = await panel.getByRole('region', { name: 'Claude Desktop' }).locator('pre').textContent();
    assert.equal(JSON.parse(desktop).mcpServers.lumetto.command, bridgePath);

    // Run twice, as a user who connects again would: one entry, exactly the path.
    const project = join(root, 'project');
    const shell = { cwd: project, env: { ...process.env, PATH, LUMETTO_DATA_DIR: app.data }, timeout: 60000 };
    for (let i = 0; i < 2; i++) execFileSync('/bin/bash', ['-c', snippet], shell);
    const registered = JSON.parse(readFileSync(join(config, '.claude.json'), 'utf8')).projects[project].mcpServers;
    assert.deepEqual(Object.keys(registered), ['lumetto']);
    assert.equal(registered.lumetto.command, bridgePath);
    assert.deepEqual(registered.lumetto.args, []);
    // The CLI's own check starts the bridge, which reaches the running app's tool server.
    const checked = execFileSync('/bin/bash', ['-c', 'claude mcp get lumetto'], shell).toString();
    assert.match(checked, /Status: \S+ Connected/, checked);

    await panel.getByRole('button', { name: '닫기' }).click();
    await page.getByRole('button', { name: 'AI 서비스', exact: true }).click();
    const card = page.locator('[data-service="claude-code"]');
    await card.getByText('찾았어요', { exact: true }).waitFor({ timeout: 20000 });
    await card.getByText(join(bin, 'claude'), { exact: true }).waitFor();
    await page.context().close();
  } finally {
    assert.equal(await app.stop(), 0);
    rmSync(root, { recursive: true, force: true });
  }
});
