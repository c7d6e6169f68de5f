// What the shell hands its views: progress re-renders the header only; an album view follows
// its album's members and falls back to everything when the album goes.
import { act } from 'react';
import { afterEach, beforeEach, expect, test, vi } from 'vitest';
import { AppShell } from './AppShell';
import { CapabilitiesProvider } from '../api';
import { button, click, fakeApplication, mount, settle, unmountAll } from '../testing/page';

const renders = vi.hoisted(() => ({ gallery: 0, sidebar: 0 }));
const last = vi.hoisted(() => ({ gallery: undefined as any, sidebar: undefined as any }));
vi.mock('../library/Gallery', () => ({ Gallery: (props: unknown) => ((last.gallery = props), renders.gallery++, null) }));
vi.mock('../library/Sidebar', () => ({ Sidebar: (props: unknown) => ((last.sidebar = props), renders.sidebar++, null) }));

beforeEach(() => vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval'] }));
afterEach(() => {
  unmountAll();
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

test('import progress leaves the gallery and the sidebar alone', async () => {
  const photo = { id: 'a', version: 0, kind: 'photo', edited: false, width: 1, height: 1, edited_width: 1, edited_height: 1 };
  const app = fakeApplication({
    list_assets: () => [photo],
    list_albums: () => [],
    list_posts: () => [],
    deleted_assets: () => [],
    'plugin:dialog|open': () => '/photos',
    import_folder: () => new Promise(() => {}),
  });
  await mount(<CapabilitiesProvider><AppShell /></CapabilitiesProvider>);
  await settle();
  await click(button(document.body, '사진 가져오기'));
  await click([...document.querySelectorAll<HTMLElement>('[role=menuitem]')][0]);
  await settle();
  const before = { ...renders };
  expect(before.gallery).toBeGreaterThan(0);
  for (let done = 1; done <= 20; done++) app.emit('import-progress', { done, total: 20 });
  expect(document.querySelector('header [role=status]')!.textContent).toBe('가져오는 중 20 / 20');
  expect(renders).toEqual(before);
});

test('an album view shows its members, and everything once the album is deleted', async () => {
  const photo = (id: string) => ({ id, version: 0, kind: 'photo', edited: false, width: 1, height: 1, edited_width: 1, edited_height: 1 });
  let albums = [{ id: 'l1', name: '여행', count: 1 }];
  const app = fakeApplication({
    list_assets: () => [photo('a'), photo('b')],
    list_albums: () => albums,
    list_posts: () => [],
    deleted_assets: () => [],
    album_asset_ids: ({ id }) => (id === 'l1' ? ['b'] : []),
  });
  await mount(<CapabilitiesProvider><AppShell /></CapabilitiesProvider>);
  await settle();
  act(() => last.sidebar.onView({ kind: 'album', id: 'l1' }));
  await settle();
  expect(app.called('album_asset_ids')[0].args).toEqual({ id: 'l1' });
  expect(last.gallery.assets.map((asset: { id: string }) => asset.id)).toEqual(['b']);
  expect(last.sidebar.view).toEqual({ kind: 'album', id: 'l1' });
  albums = [];
  app.emit('albums-changed', null);
  await settle();
  expect(last.sidebar.view).toEqual({ kind: 'all' });
  expect(last.gallery.assets.map((asset: { id: string }) => asset.id)).toEqual(['a', 'b']);
});
