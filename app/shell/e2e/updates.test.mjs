// Updates from a signed feed: an https server on 127.0.0.1 with its own certificate, releases
// signed by Debian's minisign, and `lumetto --http` run from an install folder that the build's
// install step laid out and that the update replaces.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, renameSync, rmSync,
         writeFileSync } from 'node:fs';
import { createServer } from 'node:https';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';

let folder;
let server;
let feedPort;
let routes = {};  // path -> { status, body }
const requests = [];

const file = (...parts) => join(folder, ...parts);
const b64 = (path) => readFileSync(path).toString('base64');

function sign(archive, key, comment) {
  execFileSync('minisign', ['-S', '-s', file(`${key}.key`), '-m', archive, '-x', `${archive}.${key}.minisig`,
                            '-t', comment], { stdio: 'ignore' });
  return b64(`${archive}.${key}.minisig`);
}

// A tar.xz from a list of [name, text, mode, link] entries, names taken as they are; an entry
// with a link target is a symbolic link.
function archive(name, entries) {
  const out = file(name);
  const script = `
import io, sys, tarfile, json
entries = json.loads(sys.argv[2])
with tarfile.open(sys.argv[1], 'w:xz') as tar:
    for name, text, mode, *link in entries:
        data = text.encode()
        info = tarfile.TarInfo(name)
        info.mode = mode
        if link:
            info.type = tarfile.SYMTYPE
            info.linkname = link[0]
            tar.addfile(info)
            continue
        info.size = len(data)
        tar.addfile(info, io.BytesIO(data))
`;
  execFileSync('/usr/bin/python3', ['-c', script, out, JSON.stringify(entries)]);
  return out;
}

const newProgram = '#!/bin/sh\necho "lumetto 1.2.0 $*" > "$LUMETTO_DATA_DIR/restarted"\n';

// The helpers are found beside the program, never through these.
const { LUMETTO_VISION, LUMETTO_TRANSCRIBE, LUMETTO_FFMPEG_DIR, ...plainEnvironment } = process.env;

class App {
  constructor(env = {}) { this.env = env; this.stderr = ''; }
  async start(program) {
    const environment = { ...plainEnvironment, HOME: file('home'), LUMETTO_DATA_DIR: file('data'),
                          XDG_RUNTIME_DIR: folder, LUMETTO_UPDATE_CA: file('cert.pem'),
                          LUMETTO_UPDATE_PUBKEY: b64(file('a.pub')),
                          LUMETTO_UPDATE_URL: `https://127.0.0.1:${feedPort}/updates/latest.json`,
                          ...this.env };
    this.child = spawn(program, ['--http'], { env: environment, stdio: ['ignore', 'pipe', 'pipe'] });
    this.child.stderr.on('data', (chunk) => { this.stderr += chunk; });
    this.exited = new Promise((resolve) => this.child.once('exit', resolve));
    const lines = createInterface({ input: this.child.stdout });
    const first = await new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error('no address line')), 60000);
      lines.once('line', (line) => { clearTimeout(timer); resolve(line); });
    });
    const { url, token } = JSON.parse(first);
    this.url = url;
    const reply = await fetch(`${url}?token=${token}`, { redirect: 'manual' });
    this.cookie = reply.headers.get('set-cookie').split(';')[0];
  }
  async ipc(name, args = {}) {
    const reply = await fetch(`${this.url}ipc/${name}`, {
      method: 'POST', headers: { Cookie: this.cookie, 'Content-Type': 'application/json' },
      body: JSON.stringify(args) });
    return { status: reply.status, body: await reply.text() };
  }
  async stop() {
    this.child.kill('SIGTERM');
    await this.exited;
  }
}

let app;

const manifest = (fields) => ({ status: 200, body: JSON.stringify(fields) });
const release = (version, url, signature, extra = {}) => manifest({
  version, notes: 'notes', pub_date: '2026-01-02T03:04:05Z',
  platforms: { 'linux-x86_64': { url: `https://127.0.0.1:${feedPort}${url}`, signature },
               'darwin-aarch64': { url: 'https://127.0.0.1:1/x', signature: 'x' } }, ...extra });

before(async () => {
  folder = mkdtempSync(join(tmpdir(), 'lumetto-updates-'));
  mkdirSync(file('home'));
  execFileSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1',
                           '-nodes', '-keyout', file('key.pem'), '-out', file('cert.pem'), '-days', '1',
                           '-subj', '/CN=127.0.0.1', '-addext', 'subjectAltName=IP:127.0.0.1'],
               { stdio: 'ignore' });
  for (const key of ['a', 'b']) {
    execFileSync('minisign', ['-G', '-W', '-p', file(`${key}.pub`), '-s', file(`${key}.key`)],
                 { stdio: 'ignore' });
  }
  server = createServer({ key: readFileSync(file('key.pem')), cert: readFileSync(file('cert.pem')) },
                        (req, res) => {
    requests.push({ path: req.url, accept: req.headers.accept });
    const route = routes[req.url] ?? { status: 404, body: 'no such file' };
    res.writeHead(route.status);
    res.end(route.body);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  feedPort = server.address().port;
  // The program runs from an install folder, which a successful install replaces; beside it,
  // a folder of the user's that only looks like an old version.
  execFileSync(process.env.CMAKE_COMMAND, ['--install', process.env.LUMETTO_BUILD_DIR, '--prefix', file('install')],
               { stdio: 'ignore' });
  mkdirSync(file('install.previous'));
  writeFileSync(file('install.previous', 'mine.txt'), 'keep');
  app = new App();
  await app.start(file('install', 'lumetto'));
});

after(async () => {
  if (app && app.child.exitCode === null) await app.stop();
  server?.close();
  rmSync(folder, { recursive: true, force: true });
});

test('the install folder finds its helpers with no variable set', async () => {
  assert.deepEqual(JSON.parse((await app.ipc('mcp_connection_info')).body),
                   { bridge_path: file('install', 'lumetto-mcp'), development: false });
  mkdirSync(file('photos'));
  writeFileSync(file('photos', 'astronaut.jpg'),
                readFileSync(new URL('../../../helpers/vision/testdata/astronaut.jpg', import.meta.url)));
  assert.equal((await app.ipc('import_folder', { path: file('photos') })).status, 200);
  const [photo] = JSON.parse((await app.ipc('list_assets')).body);
  const faces = await app.ipc('faces', { id: photo.id });  // run by lumetto-vision
  assert.equal(faces.status, 200, faces.body);
  assert.ok(JSON.parse(faces.body).length >= 1, faces.body);
  // The area-segmentation model that ships inside the folder picks a part of the photo.
  const area = await app.ipc('area_target', { id: photo.id, recipe: { ops: [] }, points: [[0.5, 0.3, 1]] });
  assert.equal(area.status, 200, area.body);
  const overlay = await app.ipc('target_overlay',
                                { id: photo.id, recipe: { ops: [] }, target: JSON.parse(area.body), size: 256 });
  assert.equal(overlay.status, 200, overlay.body);

  // The desktop entry names the application id and starts this folder's program.
  const entry = file('install', 'share', 'applications', 'com.fernwhistle.lumetto.desktop');
  execFileSync('desktop-file-validate', [entry]);
  const text = readFileSync(entry, 'utf8');
  assert.match(text, new RegExp(`^Exec="${file('install', 'lumetto')}"$`, 'm'));
  const icon = text.match(/^Icon=(.*)$/m)[1];
  assert.ok(readFileSync(icon, 'utf8').startsWith('<svg'), icon);
});

test('a folder of the user\'s named like an old version survives starts and holds the update back', async () => {
  const second = new App({ LUMETTO_DATA_DIR: file('data-second') });
  await second.start(file('install', 'lumetto'));
  await second.stop();
  assert.equal(readFileSync(file('install.previous', 'mine.txt'), 'utf8'), 'keep');

  const good = archive('good.tar.xz', [['lumetto', newProgram, 0o755]]);
  routes = { '/updates/latest.json': release('1.2.0', '/release.tar.xz', sign(good, 'a', 'lumetto 1.2.0')),
             '/release.tar.xz': { status: 200, body: readFileSync(good) } };
  assert.equal((await app.ipc('check_update')).status, 200);
  const before = requests.length;
  assert.deepEqual(await app.ipc('install_update'), { status: 400, body:
    `업데이트를 설치하지 못했어요: '${file('install.previous')}'이(가) 이미 있어서 업데이트하지 않았어요. ` +
    '옮기거나 지운 뒤 다시 해 주세요.' });
  assert.equal(requests.length, before, 'nothing was downloaded');
  assert.equal(readFileSync(file('install.previous', 'mine.txt'), 'utf8'), 'keep');
  rmSync(file('install.previous'), { recursive: true });
});

test('a folder without the install marker is refused and nothing moves', async () => {
  const good = archive('good.tar.xz', [['lumetto', newProgram, 0o755]]);
  routes = { '/updates/latest.json': release('1.2.0', '/release.tar.xz', sign(good, 'a', 'lumetto 1.2.0')),
             '/release.tar.xz': { status: 200, body: readFileSync(good) } };
  renameSync(file('install', '.lumetto-install'), file('marker'));
  const listing = () => [readdirSync(folder).sort(), readdirSync(file('install')).sort()];
  const was = listing();
  assert.equal((await app.ipc('check_update')).status, 200);
  assert.deepEqual(await app.ipc('install_update'), { status: 400, body:
    `업데이트를 설치하지 못했어요: 이 폴더는 루메토 설치 폴더가 아니라서 업데이트하지 않았어요: ${file('install')}` });
  assert.deepEqual(listing(), was);
  renameSync(file('marker'), file('install', '.lumetto-install'));
});

test('checks read the feed and keep what they found', async () => {
  const good = archive('good.tar.xz', [['lumetto', newProgram, 0o755]]);
  const signature = sign(good, 'a', 'lumetto 1.2.0');
  const rows = [
    [{ status: 204, body: '' }, 'null'],
    [release('0.9.0', '/good.tar.xz', signature), 'null'],
    [release('v1.0.0', '/good.tar.xz', signature), 'null'],
    [release('v1.2.0', '/good.tar.xz', signature), '{"version":"1.2.0","notes":"notes"}'],
    [release('1.2.0', '/good.tar.xz', signature, { notes: undefined }), '{"version":"1.2.0","notes":null}'],
    [manifest({ name: 'vv1.2.0', url: `https://127.0.0.1:${feedPort}/good.tar.xz`, signature }),
     '{"version":"1.2.0","notes":null}'],
  ];
  for (const [route, answer] of rows) {
    routes = { '/updates/latest.json': route };
    assert.deepEqual(await app.ipc('check_update'), { status: 200, body: answer }, JSON.stringify(route));
  }
  assert.equal(requests.at(-1).accept, 'application/json');

  const failing = [
    release('1.2.0', '/good.tar.xz', signature, { platforms: { 'darwin-aarch64': { url: 'u', signature: 's' } } }),
    release('1.2.0', '/good.tar.xz', signature, { pub_date: 'yesterday' }),
    { status: 500, body: 'down' },
    { status: 200, body: 'not json' },
  ];
  for (const route of failing) {
    routes = { '/updates/latest.json': route };
    const before = app.stderr.split('\n').length;
    assert.deepEqual(await app.ipc('check_update'), { status: 200, body: 'null' });
    const lines = app.stderr.split('\n').slice(before - 1).filter((l) => l.includes('update check failed'));
    assert.equal(lines.length, 1, app.stderr);
    assert.ok(lines[0].startsWith('[lumetto] update check failed: '), lines[0]);
  }

  // The release found before the failed checks is still pending; the download is refused.
  routes = {};
  assert.deepEqual(await app.ipc('install_update'),
                   { status: 400, body: '업데이트를 설치하지 못했어요: Download request failed with status: 404' });
  assert.equal(requests.at(-1).accept, 'application/octet-stream');
  assert.deepEqual(await app.ipc('install_update'),
                   { status: 400, body: '설치할 업데이트가 없어요. 다시 확인해 주세요.' });

  // A check that finds nothing newer empties what was pending.
  routes = { '/updates/latest.json': release('1.2.0', '/good.tar.xz', signature) };
  assert.equal((await app.ipc('check_update')).status, 200);
  routes = { '/updates/latest.json': { status: 204, body: '' } };
  assert.equal((await app.ipc('check_update')).body, 'null');
  assert.deepEqual(await app.ipc('install_update'),
                   { status: 400, body: '설치할 업데이트가 없어요. 다시 확인해 주세요.' });
});

test('releases that are not what was signed are refused', async () => {
  const good = archive('good.tar.xz', [['lumetto', newProgram, 0o755]]);
  const other = archive('other.tar.xz', [['lumetto', '#!/bin/sh\necho other\n', 0o755]]);
  const escape = archive('escape.tar.xz', [['lumetto', newProgram, 0o755], ['../escaped', 'x', 0o644]]);
  const absolute = archive('absolute.tar.xz', [['/tmp/lumetto-absolute-entry', 'x', 0o644]]);
  const link = archive('link.tar.xz', [['lumetto', newProgram, 0o755], ['lib/up', '', 0o777, '../../..']]);
  const rows = [
    ['tampered', '1.2.0', other, sign(good, 'a', 'lumetto 1.2.0'),
     'the signature does not match the download'],
    ['wrong key', '1.2.0', good, sign(good, 'b', 'lumetto 1.2.0'), 'the signature was made with another key'],
    ['replayed', '1.3.0', good, sign(good, 'a', 'lumetto 1.2.0'), 'the signed release does not name version 1.3.0'],
    ['dot-dot', '1.2.0', escape, sign(escape, 'a', 'lumetto 1.2.0'),
     'the release archive holds a path outside its folder: ../escaped'],
    ['absolute', '1.2.0', absolute, sign(absolute, 'a', 'lumetto 1.2.0'),
     'the release archive holds a path outside its folder: /tmp/lumetto-absolute-entry'],
    ['outside link', '1.2.0', link, sign(link, 'a', 'lumetto 1.2.0'),
     'the release archive holds a link outside its folder: lib/up'],
  ];
  for (const [label, version, served, signature, reason] of rows) {
    routes = { '/updates/latest.json': release(version, '/release.tar.xz', signature),
               '/release.tar.xz': { status: 200, body: readFileSync(served) } };
    assert.equal((await app.ipc('check_update')).status, 200, label);
    assert.deepEqual(await app.ipc('install_update'),
                     { status: 400, body: `업데이트를 설치하지 못했어요: ${reason}` }, label);
  }
  assert.ok(!existsSync(join(folder, 'escaped')));
  assert.ok(!existsSync('/tmp/lumetto-absolute-entry'));
  assert.equal(readFileSync(file('install', 'lumetto')).subarray(0, 4).toString('hex'), '7f454c46');
});

test('the endpoint must be an https URL', async () => {
  for (const [url, text] of [['http://127.0.0.1:1/updates/latest.json', 'https'], ['', '']]) {
    const other = new App({ LUMETTO_UPDATE_URL: url, LUMETTO_DATA_DIR: file(`data-${url.length}`) });
    await other.start(process.env.LUMETTO_PROGRAM);
    const answer = await other.ipc('check_update');
    await other.stop();
    assert.equal(answer.status, 400, url);
    assert.ok(answer.body.includes(text) && answer.body.length > 0, answer.body);
  }
});

test('an install replaces the folder and starts the new version', async () => {
  const good = archive('good.tar.xz', [['lumetto', newProgram, 0o755], ['lib/notes.txt', 'new', 0o644],
                                       ['.lumetto-install', '', 0o644]]);
  routes = { '/updates/latest.json': release('1.2.0', '/release.tar.xz', sign(good, 'a', 'lumetto 1.2.0')),
             '/release.tar.xz': { status: 200, body: readFileSync(good) } };
  assert.equal((await app.ipc('check_update')).body, '{"version":"1.2.0","notes":"notes"}');
  const installing = app.ipc('install_update').catch((error) => ({ status: 0, body: String(error) }));
  const restarted = file('data', 'restarted');
  for (let i = 0; i < 600 && !existsSync(restarted); ++i) await new Promise((r) => setTimeout(r, 100));
  assert.equal(readFileSync(restarted, 'utf8'), 'lumetto 1.2.0 --http\n');
  assert.equal((await installing).status, 0);  // the command never answered
  assert.equal(readFileSync(file('install', 'lib', 'notes.txt'), 'utf8'), 'new');
  assert.ok(existsSync(file('install.previous', 'lumetto')));  // kept until the new one runs
  await app.exited;

  // A real program started from the new folder removes the old version the update recorded.
  renameSync(file('install.previous', 'lumetto'), file('install', 'lumetto'));
  app = new App();
  await app.start(file('install', 'lumetto'));
  assert.ok(!existsSync(file('install.previous')));
  assert.ok(!existsSync(file('install', '.lumetto-previous')));
  await app.stop();
});
