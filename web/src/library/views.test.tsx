import { act } from 'react';
import { afterEach, beforeEach, expect, test, vi } from 'vitest';
import type { Asset } from '../api';
import { button, click, fakeApplication, mount, settle, unmountAll } from '../testing/page';
import { AlbumsOfAssetMenu } from './AlbumsOfAssetMenu';
import { AssetViewer } from './AssetViewer';
import { Gallery } from './Gallery';
import { PhotoGrid } from './PhotoGrid';
import { Sidebar } from './Sidebar';
import { StorageDialog, type StorageReport } from './StorageDialog';
import { TrashView } from './TrashView';

beforeEach(() => vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] }));
afterEach(() => {
  unmountAll();
  vi.useRealTimers();
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

const asset = (id: string, extra: Partial<Asset> = {}): Asset => ({
  id, kind: 'photo', file_name: id + '.jpg', duration_ms: null, width: 4, height: 3,
  edited_width: 4, edited_height: 3, taken_at: null, version: 1, edited: false, ...extra,
});

async function type(input: HTMLInputElement, text: string) {
  await act(async () => {
    const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value')!.set!;
    set.call(input, text);
    input.dispatchEvent(new Event('input', { bubbles: true }));
  });
}
async function submit(input: HTMLInputElement) {
  await act(async () => {
    input.form!.requestSubmit();
  });
}

function sidebar(onView = vi.fn(), onAlbumsChanged = vi.fn(), albums = [{ id: 'a1', name: '여행', count: 2 }]) {
  return mount(
    <Sidebar albums={albums} view={{ kind: 'all' }} onView={onView} totalCount={1234} editedCount={1}
      postCount={0} videoCount={0} trashCount={0} onAlbumsChanged={onAlbumsChanged} />,
  );
}

test('a new album: spaces cancel without a request; a name creates and selects it', async () => {
  const app = fakeApplication({ storage_report: () => null, create_album: ({ name }) => ({ id: 'a2', name, count: 0 }) });
  const onView = vi.fn();
  const onAlbumsChanged = vi.fn();
  const { element } = await sidebar(onView, onAlbumsChanged);
  expect(element.textContent).toContain('1,234');
  await click(element.querySelector<HTMLButtonElement>('[aria-label="새 앨범"]')!);
  let field = element.querySelector<HTMLInputElement>('input[aria-label="앨범 이름"]')!;
  expect(document.activeElement).toBe(field);
  expect(field.maxLength).toBe(60);
  await type(field, '   ');
  await submit(field);
  expect(element.querySelector('input')).toBeNull();
  await click(element.querySelector<HTMLButtonElement>('[aria-label="새 앨범"]')!);
  field = element.querySelector<HTMLInputElement>('input[aria-label="앨범 이름"]')!;
  await type(field, ' 바다 ');
  await submit(field);
  await settle();
  expect(app.called('create_album').map((c) => c.args)).toEqual([{ name: ' 바다 ' }]);
  expect(onView).toHaveBeenCalledWith({ kind: 'album', id: 'a2' });
  expect(onAlbumsChanged).toHaveBeenCalledTimes(1);
  expect(element.querySelector('input')).toBeNull();
});

test.each([
  ['album name already used', '같은 이름의 앨범이 있어요.'],
  ['이름이 너무 길어요', '이름이 너무 길어요'],
])('a refused rename (%s) keeps the form with its error', async (error, shown) => {
  fakeApplication({ storage_report: () => null, rename_album: () => Promise.reject(error) });
  const onView = vi.fn();
  const { element } = await mount(
    <Sidebar albums={[{ id: 'a1', name: '여행', count: 2 }, { id: 'a2', name: '바다', count: 0 }]}
      view={{ kind: 'album', id: 'a1' }} onView={onView} totalCount={3} editedCount={0} postCount={0}
      videoCount={0} trashCount={0} onAlbumsChanged={vi.fn()} />,
  );
  await click(button(element, '이름 바꾸기'));
  const field = element.querySelector<HTMLInputElement>('input')!;
  expect(field.value).toBe('여행');
  await type(field, '바다');
  await submit(field);
  await settle();
  expect(element.querySelector('.text-danger')!.textContent).toBe(shown);
  await act(async () => field.blur());
  expect(element.querySelector('input')).not.toBeNull();
});

test('deleting the shown album asks, then shows everything', async () => {
  const app = fakeApplication({ storage_report: () => null, delete_album: () => null });
  const onView = vi.fn();
  const { element } = await mount(
    <Sidebar albums={[{ id: 'a1', name: '여행', count: 2 }]} view={{ kind: 'album', id: 'a1' }} onView={onView}
      totalCount={3} editedCount={0} postCount={0} videoCount={0} trashCount={0} onAlbumsChanged={vi.fn()} />,
  );
  await click(button(element, '앨범 지우기'));
  expect(element.textContent).toContain('"여행" 앨범을 지울까요? 사진은 그대로 남아요.');
  await click(button(element, '지우기'));
  await settle();
  expect(app.called('delete_album').map((c) => c.args)).toEqual([{ id: 'a1' }]);
  expect(onView).toHaveBeenCalledWith({ kind: 'all' });
});

const trashed = [asset('t1', { days_left: 0 }), asset('t2', { days_left: 1, kind: 'video', duration_ms: 2000 })];

test('trash: one action disables every button; outcomes go to the notice', async () => {
  let finish!: (v: unknown) => void;
  const app = fakeApplication({
    restore_asset: () => new Promise((resolve) => { finish = resolve; }),
    purge_asset: () => Promise.reject('not available yet'),
  });
  const onNotice = vi.fn();
  const { element } = await mount(<TrashView deleted={trashed} onNotice={onNotice} />);
  expect(element.textContent).toContain('곧 완전히 지워짐');
  expect(element.textContent).toContain('1일 뒤 완전히 지워짐');
  expect(element.textContent).toContain('▶ 0:02');
  await click(button(element, '되살리기'));
  expect(app.called('restore_asset').map((c) => c.args)).toEqual([{ id: 't1' }]);
  expect([...element.querySelectorAll('button')].every((b) => b.disabled)).toBe(true);
  expect(button(element, '…')).toBeTruthy();
  await act(async () => finish(asset('t1')));
  await settle();
  expect(onNotice).toHaveBeenLastCalledWith('되살렸어요 · t1.jpg');
  expect([...element.querySelectorAll('button')].some((b) => b.disabled)).toBe(false);
  const [, second] = [...element.querySelectorAll('button')].filter((b) => b.textContent === '완전히 지우기');
  await click(second);
  await click(element.querySelector<HTMLButtonElement>('.btn-danger')!);
  await settle();
  expect(onNotice).toHaveBeenLastCalledWith('하지 못했어요: not available yet');
});

test('trash: emptying all asks first and reports the count', async () => {
  fakeApplication({ empty_trash: () => 2 });
  const onNotice = vi.fn();
  const { element } = await mount(<TrashView deleted={trashed} onNotice={onNotice} />);
  await click(button(element, '모두 비우기'));
  expect(element.textContent).toContain('2개를 완전히 지울까요? 되돌릴 수 없어요.');
  await click(element.querySelector<HTMLButtonElement>('.btn-danger')!);
  await settle();
  expect(onNotice).toHaveBeenLastCalledWith('2개를 완전히 지웠어요');
});

const report: StorageReport = {
  cloud_originals: 0, essentials: 1024, caches: 2048, trash: 0, erased: 0, models: 0, other: 10, total: 3082,
};

test.each([
  ['no report', null, 3, ['캐시 비우기', 'AI 모델 지우기'], 7],
  ['no caches, empty trash', { ...report, caches: 0 }, 0, ['캐시 비우기', '최근 삭제 비우기', 'AI 모델 지우기'], 0],
])('storage buttons with %s', async (_, r, trashCount, off, dots) => {
  fakeApplication({});
  await mount(<StorageDialog report={r} trashCount={trashCount} onReload={vi.fn()} onClose={vi.fn()} />);
  const dialog = document.querySelector<HTMLElement>('[role=dialog]')!;
  for (const label of ['캐시 비우기', '최근 삭제 비우기', 'AI 모델 지우기'])
    expect(button(dialog, label).disabled).toBe(off.includes(label));
  expect([...dialog.querySelectorAll('dd.tabular-nums')].filter((d) => d.textContent === '…')).toHaveLength(dots);
});

test('clearing caches shows the freed size and reloads the report', async () => {
  fakeApplication({ clear_caches: () => 2048 });
  const onReload = vi.fn();
  await mount(<StorageDialog report={report} trashCount={0} onReload={onReload} onClose={vi.fn()} />);
  const dialog = document.querySelector<HTMLElement>('[role=dialog]')!;
  await click(button(dialog, '캐시 비우기'));
  await settle();
  expect(dialog.querySelector('.text-select')!.textContent).toMatch(/를 비웠어요$/);
  expect(onReload).toHaveBeenCalledTimes(1);
});

test('gallery: clicks report the picks, Escape clears them, leaving sends an empty selection', async () => {
  vi.spyOn(HTMLElement.prototype, 'clientWidth', 'get').mockReturnValue(576);
  vi.spyOn(HTMLElement.prototype, 'clientHeight', 'get').mockReturnValue(400);
  const app = fakeApplication({ set_selection: () => null });
  const assets = ['a', 'b', 'c', 'd'].map((id) => asset(id));
  const { root, element } = await mount(
    <Gallery assets={assets} albums={[]} drafted={new Set(['c'])} onAlbumsChanged={vi.fn()} />,
  );
  await settle();
  const cell = (id: string) => element.querySelector<HTMLButtonElement>(`button[aria-label="${id}.jpg"]`)!;
  expect(cell('a').getAttribute('aria-pressed')).toBeNull();
  expect(element.textContent).toContain('게시 준비');
  await act(async () => cell('b').dispatchEvent(new MouseEvent('click', { bubbles: true, ctrlKey: true })));
  await act(async () => cell('d').dispatchEvent(new MouseEvent('click', { bubbles: true, shiftKey: true })));
  await settle();
  expect(element.textContent).toContain('3개 선택');
  expect(cell('a').getAttribute('aria-pressed')).toBe('false');
  expect(app.called('set_selection').at(-1)!.args).toEqual({ ids: ['b', 'c', 'd'], viewing: null });
  await act(async () => window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' })));
  await settle();
  expect(app.called('set_selection').at(-1)!.args).toEqual({ ids: [], viewing: null });
  await act(async () => cell('a').dispatchEvent(new MouseEvent('click', { bubbles: true, metaKey: true })));
  await settle();
  const before = app.called('set_selection').length;
  act(() => root.unmount());
  await settle();
  expect(app.called('set_selection').slice(before).map((c) => c.args)).toEqual([{ ids: [], viewing: null }]);
});

test('albums of an asset: a late answer for the earlier asset is dropped; a toggle counts', async () => {
  const answers: Record<string, (ids: string[]) => void> = {};
  const app = fakeApplication({
    albums_of_asset: ({ id }) => new Promise((resolve) => { answers[String(id)] = resolve; }),
    set_album_membership: () => ({ id: 'a1', name: '여행', count: 1 }),
  });
  const albums = [{ id: 'a1', name: '여행', count: 0 }, { id: 'a2', name: '바다', count: 0 }];
  const onAlbumsChanged = vi.fn();
  const { root, element } = await mount(<AlbumsOfAssetMenu assetId="x" albums={albums} onAlbumsChanged={onAlbumsChanged} />);
  await act(async () => root.render(<AlbumsOfAssetMenu assetId="y" albums={albums} onAlbumsChanged={onAlbumsChanged} />));
  await settle();
  await act(async () => answers.y([]));
  await act(async () => answers.x(['a1', 'a2']));
  await settle();
  const menu = element.querySelector<HTMLButtonElement>('[aria-label="앨범에 추가"]')!;
  expect(menu.textContent).toBe('');
  await click(menu);
  await click(element.querySelector<HTMLInputElement>('input[type=checkbox]')!);
  await settle();
  expect(app.called('set_album_membership').map((c) => c.args)).toEqual([{ albumId: 'a1', assetId: 'y', member: true }]);
  expect(menu.textContent).toBe('1');
  expect(onAlbumsChanged).toHaveBeenCalledTimes(1);
});

async function galleryOf(ids: string[], handlers: Parameters<typeof fakeApplication>[0] = {}) {
  vi.spyOn(HTMLElement.prototype, 'clientWidth', 'get').mockReturnValue(576);
  vi.spyOn(HTMLElement.prototype, 'clientHeight', 'get').mockReturnValue(400);
  const app = fakeApplication({ set_selection: () => null, albums_of_asset: () => [], ...handlers });
  const assets = ids.map((id) => asset(id));
  const { root, element } = await mount(<Gallery assets={assets} albums={[]} drafted={new Set()} onAlbumsChanged={vi.fn()} />);
  await settle();
  const viewerName = () => document.querySelector('header p')?.textContent ?? null;
  const key = (k: string, target: EventTarget = window) =>
    act(async () => target.dispatchEvent(new KeyboardEvent('keydown', { key: k, bubbles: true })));
  const remove = async () => {
    await click(document.querySelector<HTMLButtonElement>('header [aria-label="지우기"]')!);
    await click(document.querySelector<HTMLButtonElement>('header .btn-danger')!);
    await settle();
  };
  return { app, root, element, viewerName, key, remove, assets };
}

test('viewer: arrows step within the list, Escape closes; a report names the open asset', async () => {
  const g = await galleryOf(['a', 'b', 'c']);
  await click(g.element.querySelector<HTMLButtonElement>('button[aria-label="b.jpg"]')!);
  await settle();
  expect(g.viewerName()).toBe('b.jpg');
  expect(g.app.called('set_selection').at(-1)!.args).toEqual({ ids: [], viewing: 'b' });
  await g.key('ArrowRight');
  await g.key('ArrowRight');
  expect(g.viewerName()).toBe('c.jpg');
  await g.key('ArrowLeft');
  expect(g.viewerName()).toBe('b.jpg');
  await g.key('Escape');
  expect(g.viewerName()).toBeNull();
});

test('viewer: deleting the last opens the one before; deleting the only one closes; a failure stays', async () => {
  let fail = true;
  const g = await galleryOf(['a', 'b'], {
    delete_asset: () => (fail ? Promise.reject('디스크가 가득 찼어요') : null),
  });
  await click(g.element.querySelector<HTMLButtonElement>('button[aria-label="b.jpg"]')!);
  await g.remove();
  expect(g.viewerName()).toBe('b.jpg');
  expect(document.querySelector('header .text-danger')!.textContent).toBe('디스크가 가득 찼어요');
  fail = false;
  await click(document.querySelector<HTMLButtonElement>('header .btn-danger')!);
  await settle();
  expect(g.app.called('delete_asset').at(-1)!.args).toEqual({ id: 'b' });
  expect(g.viewerName()).toBe('a.jpg');
  await act(async () => g.root.render(<Gallery assets={[g.assets[0]]} albums={[]} drafted={new Set()} onAlbumsChanged={vi.fn()} />));
  await g.remove();
  expect(g.viewerName()).toBeNull();
});

test('viewer: keys on the video player are its own', async () => {
  fakeApplication({ video_file: () => '/tmp/clip.mp4', albums_of_asset: () => [] });
  const onClose = vi.fn();
  const onStep = vi.fn();
  await mount(
    <AssetViewer asset={asset('v', { kind: 'video', duration_ms: 2000, version: 0 })} albums={[]} onClose={onClose}
      onStep={onStep} onDelete={vi.fn()} onAlbumsChanged={vi.fn()} />,
  );
  await settle();
  const player = document.querySelector('video')!;
  for (const k of ['Escape', 'ArrowLeft', 'ArrowRight'])
    await act(async () => player.dispatchEvent(new KeyboardEvent('keydown', { key: k, bubbles: true })));
  expect(onClose).not.toHaveBeenCalled();
  expect(onStep).not.toHaveBeenCalled();
  await act(async () => window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' })));
  expect(onClose).toHaveBeenCalledTimes(1);
});

test.each([
  ['edited, same geometry', { edited: true }, true, true],
  ['edited and cropped', { edited: true, edited_width: 2 }, false, true],
  ['not edited', {}, false, false],
])('viewer buttons for a photo %s', async (_, extra, compare, hold) => {
  fakeApplication({ albums_of_asset: () => [] });
  await mount(<AssetViewer asset={asset('p', extra)} albums={[]} onClose={vi.fn()} onStep={vi.fn()} onDelete={vi.fn()} onAlbumsChanged={vi.fn()} />);
  expect(document.querySelector('[aria-label="원본과 나란히 비교"]') !== null).toBe(compare);
  expect(document.querySelector('[aria-label="누르고 있으면 원본"]') !== null).toBe(hold);
});

test('export: a saved file links to the Finder, a command not landed shows its text, an upscale shows the model download', async () => {
  let finishUpscale!: (path: string) => void;
  const app = fakeApplication({
    albums_of_asset: () => [],
    upscale_choices: () => [4],
    export_asset: () => '/home/u/Pictures/Lumetto/p.jpg',
    export_upscaled: () => new Promise((resolve) => { finishUpscale = resolve; }),
    'plugin:opener|reveal_item_in_dir': () => null,
  });
  await mount(<AssetViewer asset={asset('p')} albums={[]} onClose={vi.fn()} onStep={vi.fn()} onDelete={vi.fn()} onAlbumsChanged={vi.fn()} />);
  await settle();
  const menu = () => button(document.body, '내보내기');
  const pick = async (label: string) => {
    await click(menu());
    await click([...document.querySelectorAll<HTMLButtonElement>('[role=menuitem]')].find((b) => b.textContent!.startsWith(label))!);
    await settle();
  };
  expect(document.querySelectorAll('[role=menuitem]')).toHaveLength(0);
  await pick('파일로 저장');
  await click(button(document.body, '저장했어요 · Finder에서 보기'));
  await settle();
  expect(app.called('plugin:opener|reveal_item_in_dir').map((c) => c.args)).toEqual([{ paths: ['/home/u/Pictures/Lumetto/p.jpg'] }]);
  await pick('Apple 사진에 저장');
  expect(document.querySelector('footer .text-danger')!.textContent).toBe('내보내지 못했어요: not available yet');
  await pick('4배로 크게 저장');
  expect(button(document.body, '4배로 키우는 중…').disabled).toBe(true);
  app.emit('model-progress', { name: 'upscale', done: 30, total: 120 });
  await settle();
  expect(button(document.body, '모델 받는 중 25%')).toBeTruthy();
  await act(async () => finishUpscale('/home/u/Pictures/Lumetto/p-4x.jpg'));
  await settle();
  expect(button(document.body, '4배로 크게 저장했어요 · Finder에서 보기')).toBeTruthy();
  expect(menu().disabled).toBe(false);
});

const viewer = (a: Asset, more: Partial<{ onClose: () => void; onStep: (d: -1 | 1) => void }> = {}) => (
  <AssetViewer asset={a} albums={[]} onClose={more.onClose ?? vi.fn()} onStep={more.onStep ?? vi.fn()}
    onDelete={vi.fn()} onAlbumsChanged={vi.fn()} />
);
const floatText = () => [...document.querySelectorAll('.float')].map((e) => e.textContent);

test('viewer: an edited video waits with a pill, plays the original on request, then the edit', async () => {
  let finish!: (path: string) => void;
  const app = fakeApplication({
    video_file: () => '/tmp/v.mp4', albums_of_asset: () => [], text_items: () => [], edit_history: () => [],
    cached_video_preview: () => null,
    make_video_preview: () => new Promise((resolve) => (finish = resolve)),
  });
  const v = asset('v', { kind: 'video', duration_ms: 2000, version: 2, edited: true });
  await mount(viewer(v));
  await settle();
  expect(document.querySelector('video')).toBeNull();
  expect(floatText()).toEqual(['편집본을 준비하는 중']);
  await act(async () => vi.advanceTimersByTime(700));
  await settle();
  expect(app.called('make_video_preview').map((c) => c.args)).toEqual([{ id: 'v', version: 2 }]);
  app.emit('video-progress', { asset_id: 'v', job: 'preview', done: 1, total: 4 });
  expect(floatText()).toEqual(['편집본을 준비하는 중 25%']);
  await click(button(document.body, '원본 먼저 보기'));
  expect(document.querySelector('video')!.getAttribute('src')).toContain('v.mp4');
  expect(floatText()).toEqual(['원본 재생 중 · 편집본 준비 중 25%']);
  await act(async () => finish('/tmp/v-2.mp4'));
  await settle();
  await click(button(document.body, '편집본 보기'));
  expect(document.querySelector('video')!.getAttribute('src')).toContain('v-2.mp4');
  expect(floatText()).toEqual(['편집본 재생 중']);
});

test('viewer: a chosen version shows until the asset gets a newer one; the editor takes the keys', async () => {
  fakeApplication({
    albums_of_asset: () => [], text_items: () => [], upscale_choices: () => [],
    edit_history: () => [
      { version: 2, current: true, created_at: '2024-05-01 12:00:00', note: '둘', set: [], removed: [] },
      { version: 1, current: false, created_at: '2024-05-01 11:00:00', note: '하나', set: [], removed: [] },
    ],
    current_recipe: () => ({ ops: [] }),
  });
  const onClose = vi.fn();
  const p = asset('p', { version: 2, edited: true });
  const view = await mount(viewer(p, { onClose }));
  await settle();
  const stageImage = () => document.querySelector<HTMLImageElement>('img[alt="p.jpg"]')!.src;
  await click(button(document.body, '1번째 편집'));
  expect(stageImage()).toContain('at=1');
  expect(floatText()).toEqual(['1번째 편집 때의 모습']);
  expect(document.querySelector('[aria-label="원본과 나란히 비교"]')).toBeNull();
  await act(async () => view.root.render(viewer({ ...p, version: 3 }, { onClose })));
  await settle();
  expect(stageImage()).toContain('v=3');
  expect(floatText()).toEqual([]);
  await click(button(document.body, '편집'));
  await settle();
  await act(async () => window.dispatchEvent(new KeyboardEvent('keydown', { key: 'ArrowLeft' })));
  expect(onClose).not.toHaveBeenCalled();
  expect(document.querySelector('footer')?.textContent ?? '').not.toContain('사진 ID 복사');
});

test('viewer: the send dialog sits at the page root in the dark theme; Escape and the scrim close it only', async () => {
  fakeApplication({
    albums_of_asset: () => [], text_items: () => [], upscale_choices: () => [], edit_history: () => [],
    current_recipe: () => ({ ops: [] }), faces: () => [], render_draft: () => 'x',
    image_services: () => [{ provider: 'gemini', label: 'Gemini', connected: true, model: 'g', models: [], data_policy: '' }],
    redraw_plan: () => ({ preview: 'data:image/jpeg;base64,', width: 10, height: 10 }),
  });
  vi.stubGlobal('URL', Object.assign(URL, { createObjectURL: () => 'blob:x', revokeObjectURL: () => {} }));
  const onClose = vi.fn();
  await mount(viewer(asset('p'), { onClose }));
  await settle();
  await click(button(document.body, '편집'));
  await settle();
  await click(button(document.body, 'AI 그리기'));
  await settle();
  const field = document.querySelector('textarea')!;
  await act(async () => {
    Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value')!.set!.call(field, '하늘을 노을로');
    field.dispatchEvent(new Event('input', { bubbles: true }));
  });
  const opener = button(document.body, 'AI로 다시 그리기…');
  const openDialog = async () => {
    opener.focus();
    await click(opener);
    await settle();
    return document.querySelector<HTMLElement>('[aria-label="사진 보내기 확인"]')!;
  };

  let dialog = await openDialog();
  const scrim = dialog.parentElement!;
  // Inside the frame, its stacking would put the frame's later neighbours above the scrim.
  expect(scrim.parentElement).toBe(document.body);
  expect(scrim.closest('.z-30')).toBeNull();
  expect(scrim.getAttribute('data-theme')).toBe('dark');
  expect(scrim.classList).toContain('text-ink');
  expect(document.activeElement?.textContent).toBe('취소');
  await act(async () => {
    document.activeElement!.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true, cancelable: true }));
  });
  expect(document.querySelector('[aria-label="사진 보내기 확인"]')).toBeNull();
  expect(document.body.textContent).not.toContain('바꾼 것을 버릴까요?');
  expect(opener.isConnected).toBe(true);
  expect(document.activeElement).toBe(opener);

  dialog = await openDialog();
  await act(async () => {
    dialog.parentElement!.dispatchEvent(new MouseEvent('mousedown', { bubbles: true }));
  });
  expect(document.querySelector('[aria-label="사진 보내기 확인"]')).toBeNull();
  expect(document.activeElement).toBe(opener);
  expect(onClose).not.toHaveBeenCalled();
});

test('viewer: Escape closes an open popover first, then the viewer', async () => {
  fakeApplication({ albums_of_asset: () => [], text_items: () => [], upscale_choices: () => [], edit_history: () => [] });
  const onClose = vi.fn();
  await mount(viewer(asset('p'), { onClose }));
  await settle();
  const escape = () => act(async () => window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', cancelable: true })));
  const opener = (name: string) =>
    document.querySelector<HTMLButtonElement>(`[aria-label="${name}"]`) ?? button(document.body, name);
  for (const name of ['지우기', '내보내기', '앨범에 추가']) {
    await click(opener(name));
    expect(opener(name).getAttribute('aria-expanded')).toBe('true');
    await escape();
    expect(opener(name).getAttribute('aria-expanded')).toBe('false');
  }
  expect(onClose).not.toHaveBeenCalled();
  await escape();
  expect(onClose).toHaveBeenCalledTimes(1);
});

test('viewer: one side panel at a time; a second click closes it', async () => {
  fakeApplication({ albums_of_asset: () => [], text_items: () => [{ text: '안녕' }], upscale_choices: () => [], edit_history: () => [] });
  await mount(viewer(asset('p')));
  await settle();
  const panels = () => document.querySelectorAll('aside').length;
  const toggle = (name: string) => click(document.querySelector<HTMLButtonElement>(`header [aria-label="${name}"]`)!);
  const pressed = () =>
    ['글자', '게시 준비', '편집 노트'].filter((name) =>
      document.querySelector(`header [aria-label="${name}"]`)!.getAttribute('aria-pressed') === 'true');
  expect(pressed()).toEqual(['편집 노트']);
  expect(panels()).toBe(1);
  await toggle('게시 준비');
  expect(pressed()).toEqual(['게시 준비']);
  expect(document.querySelector('aside')!.getAttribute('aria-label')).toBe('게시 준비');
  expect(panels()).toBe(1);
  await toggle('글자');
  expect(pressed()).toEqual(['글자']);
  expect(panels()).toBe(1);
  await toggle('글자');
  expect(pressed()).toEqual([]);
  expect(panels()).toBe(0);
});

test('grid: only the band is drawn, and a focused cell stays while it scrolls out of it', async () => {
  vi.spyOn(HTMLElement.prototype, 'clientWidth', 'get').mockReturnValue(576);
  vi.spyOn(HTMLElement.prototype, 'clientHeight', 'get').mockReturnValue(400);
  fakeApplication({});
  const assets = Array.from({ length: 300 }, (_, i) => asset('a' + i));
  const { element } = await mount(<PhotoGrid assets={assets} drafted={new Set()} picked={new Set()} onActivate={vi.fn()} />);
  const drawn = () => [...element.querySelectorAll('button[aria-label$=".jpg"]')].map((b) => b.getAttribute('aria-label'));
  // 400 px over a 193 px pitch: 3 visible rows and 3 below, 3 columns each.
  expect(drawn()).toHaveLength(18);
  const first = element.querySelector<HTMLButtonElement>('button[aria-label="a0.jpg"]')!;
  await act(async () => first.focus());
  const scroller = element.firstElementChild as HTMLElement;
  Object.defineProperty(scroller, 'scrollTop', { value: 50 * 193, configurable: true });
  await act(async () => scroller.dispatchEvent(new Event('scroll')));
  // Rows 47 to 55 (3 above, 3 visible, 3 below) and the focused cell.
  expect(drawn()).toHaveLength(9 * 3 + 1);
  expect(drawn()[0]).toBe('a0.jpg');
  expect(drawn()[1]).toBe('a141.jpg');
  expect(document.activeElement).toBe(first);
  await act(async () => first.blur());
  expect(drawn()).toHaveLength(27);
});
