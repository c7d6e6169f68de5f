import { act } from 'react';
import { afterEach, beforeEach, expect, test, vi } from 'vitest';
import { AppShell } from './AppShell';
import { CapabilitiesProvider } from '../api';
import { button, click, fakeApplication, mount, settle, unmountAll, type Handler } from '../testing/page';

const asset = (id: string, version = 0) => ({
  id, version, kind: 'photo', file_name: id + '.jpg', width: 320, height: 180,
  edited_width: 320, edited_height: 180, edited: false, duration_ms: null, taken_at: null,
});

let assets = [asset('a'), asset('b'), asset('c')];

function library(extra: Record<string, Handler> = {}) {
  return fakeApplication({
    list_assets: () => assets,
    list_albums: () => [],
    list_posts: () => [],
    deleted_assets: () => [],
    ...extra,
  });
}

const status = () => document.querySelector('header [role=status]')!.textContent;

async function pick(label: string) {
  await click(button(document.body, '사진 가져오기'));
  const item = [...document.querySelectorAll('[role=menuitem]')].find((entry) =>
    entry.textContent!.startsWith(label),
  ) as HTMLElement;
  await click(item);
  await settle();
}

beforeEach(() => {
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval'] });
  assets = [asset('a'), asset('b'), asset('c')];
  localStorage.clear();
});
afterEach(() => {
  unmountAll();
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

const shell = () => mount(<CapabilitiesProvider><AppShell /></CapabilitiesProvider>);

test('ten asset-changed events give one get_asset per asset 200 ms after the last', async () => {
  const app = library({ get_asset: ({ id }) => asset(String(id), 7) });
  await shell();
  await settle();
  expect(document.querySelector('[data-count]')!.textContent).toBe('3장');
  for (let i = 0; i < 10; i++) {
    app.emit('asset-changed', { asset_id: i % 2 ? 'a' : 'c', version: i });
    await settle(100);
  }
  expect(app.called('get_asset')).toHaveLength(0);
  await settle(200);
  expect(app.called('get_asset').map((call) => call.args.id).sort()).toEqual(['a', 'c']);
  expect(app.called('list_assets')).toHaveLength(1);
  unmountAll();
  expect(app.listening()).toEqual([]);
});

test('a folder import shows its progress, then the summary', async () => {
  let finish!: (summary: unknown) => void;
  const app = library({
    'plugin:dialog|open': () => '/photos/trip',
    import_folder: () => new Promise((resolve) => { finish = resolve; }),
  });
  await shell();
  await settle();
  await pick('폴더에서');
  expect(app.called('plugin:dialog|open')[0].args).toEqual({ options: { directory: true, title: '사진 폴더 고르기' } });
  expect(app.called('import_folder')[0].args).toEqual({ path: '/photos/trip' });
  expect(status()).toBe('사진을 찾는 중…');
  expect(button(document.body, '사진 가져오기').disabled).toBe(true);
  app.emit('import-progress', { done: 1, total: 4 });
  expect(status()).toBe('가져오는 중 1 / 4');
  expect(document.querySelector('[role=progressbar] div')!.getAttribute('style')).toContain('width: 25%');
  app.emit('import-progress', { done: 1200, total: 1500 });
  expect(status()).toBe('가져오는 중 1,200 / 1,500');
  assets = [...assets, asset('d')];
  await act(async () => finish({ imported: 1, skipped: 3, failed: [] }));
  await settle();
  expect(status()).toBe('1장을 가져왔어요 · 3장은 이미 있어요');
  expect(document.querySelector('[role=progressbar]')).toBeNull();
  expect(document.querySelector('[data-count]')!.textContent).toBe('4장');
  // A progress event after the reply, or of an import started elsewhere, leaves the menu free.
  app.emit('import-progress', { done: 4, total: 4 });
  await settle();
  expect(button(document.body, '사진 가져오기').disabled).toBe(false);
  expect(status()).toBe('1장을 가져왔어요 · 3장은 이미 있어요');
});

test('a cancelled Apple Photos pick clears the notice instead of announcing nothing', async () => {
  let answer = (): unknown => Promise.reject('사진 앱에 접근할 수 없어요');
  library({ import_from_apple_photos: () => answer() });
  await shell();
  await settle();
  await pick('Apple 사진에서');
  expect(status()).toBe('가져오지 못했어요: 사진 앱에 접근할 수 없어요');
  answer = () => ({ imported: 0, skipped: 0, failed: [] });
  await pick('Apple 사진에서');
  expect(status()).toBe('');
});

test('Google without an account: connect in the dialog, then the import starts by itself', async () => {
  let connected = false;
  const app = library({
    google_status: () => ({ connected, client_id: null, built_in: true }),
    connect_google: () => null,
    import_from_google_photos: () => null,
    cancel_google_import: () => null,
  });
  await shell();
  await settle();
  await pick('Google Photos에서');
  expect(app.called('import_from_google_photos')).toHaveLength(0);
  const dialog = document.querySelector('[role=dialog]')!;
  expect(dialog.getAttribute('aria-label')).toBe('Google Photos 연결');
  await click(button(dialog as HTMLElement, 'Google로 로그인'));
  await settle();
  expect(app.called('connect_google')[0].args).toEqual({ clientId: null, clientSecret: null });
  expect(button(document.body, '브라우저에서 로그인을 마쳐 주세요…').disabled).toBe(true);
  connected = true;
  app.emit('google-connected', { ok: null, error: null });
  await settle();
  expect(document.querySelector('[role=dialog]')).toBeNull();
  expect(app.called('import_from_google_photos')).toHaveLength(1);
  expect(status()).toBe('브라우저에서 사진을 고른 뒤 완료를 눌러 주세요');
  await click(button(document.body, '그만두기'));
  expect(app.called('cancel_google_import')).toHaveLength(1);
  app.emit('google-import-finished', { ok: null, error: '사진 고르기를 그만뒀어요' });
  await settle();
  expect(status()).toBe('가져오지 못했어요: 사진 고르기를 그만뒀어요');
  expect(app.listening()).not.toContain('google-connected');
});

test('a failed Google connection shows its text in the dialog', async () => {
  const app = library({
    google_status: () => ({ connected: false, client_id: null, built_in: true }),
    connect_google: () => null,
  });
  await shell();
  await settle();
  await pick('Google Photos에서');
  await click(button(document.body, 'Google로 로그인'));
  await settle();
  app.emit('google-connected', { ok: null, error: '로그인하지 못했어요' });
  await settle();
  expect(document.querySelector('[role=dialog] .text-danger')!.textContent).toBe('로그인하지 못했어요');
  expect(button(document.body, 'Google로 로그인').disabled).toBe(false);
});

test('a list that fails to load puts its text in the header, as text', async () => {
  const text = 'photo not found: <img src=x onerror="window.pwned=1">.jpg';
  library({ list_assets: () => Promise.reject(text) });
  await shell();
  await settle();
  expect(status()).toBe(text);
  expect(document.querySelector('header img')).toBeNull();
});
