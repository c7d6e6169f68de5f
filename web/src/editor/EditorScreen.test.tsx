import { act } from 'react';
import { afterEach, beforeEach, expect, test, vi } from 'vitest';
import { EditorScreen } from './EditorScreen';
import { button, fakeApplication, mount, settle, stubImageLoads, unmountAll } from '../testing/page';
import type { Asset } from '../api';

beforeEach(() => {
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
  vi.stubGlobal('URL', Object.assign(URL, { createObjectURL: () => 'blob:x', revokeObjectURL: () => {} }));
  stubImageLoads();
});
afterEach(() => {
  unmountAll();
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

const asset = (version: number): Asset => ({
  id: 'p1', kind: 'photo', file_name: 'sea.jpg', duration_ms: null, width: 300, height: 200,
  edited_width: 300, edited_height: 200, taken_at: null, version, edited: false,
});

async function open(recipe = { ops: [] as object[] }) {
  const app = fakeApplication({
    current_recipe: () => recipe,
    faces: () => [],
    render_draft: () => 'x',
    save_draft: () => null,
  });
  const onClose = vi.fn();
  const page = await mount(<EditorScreen asset={asset(1)} onClose={onClose} />);
  await settle();
  return { app, onClose, ...page };
}

function slide(element: HTMLElement, label: string, value: number) {
  const input = element.querySelector(`input[aria-label="${label}"]`) as HTMLInputElement;
  const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value')!.set!;
  act(() => {
    setter.call(input, String(value));
    input.dispatchEvent(new Event('input', { bubbles: true }));
  });
}

const key = (init: KeyboardEventInit) =>
  act(() => {
    window.dispatchEvent(new KeyboardEvent('keydown', { bubbles: true, cancelable: true, ...init }));
  });

test('a change makes the draft dirty, and 완료 saves it with its note', async () => {
  const { app, onClose, element } = await open();
  expect(element.textContent).toContain('직접 편집 중 · 원본은 바뀌지 않아요');
  expect(button(element, '완료').disabled).toBe(true);
  slide(element, '대비', 20);
  expect(element.textContent).toContain('저장하지 않은 편집이 있어요');
  await act(async () => button(element, '완료').click());
  await settle();
  const [save] = app.called('save_draft');
  expect(save.args.recipe).toEqual({ ops: [{ op: 'contrast', amount: 20 }] });
  expect(typeof save.args.note).toBe('string');
  expect(onClose).toHaveBeenCalledOnce();
});

test('undo right after a drag restores the draft before it, and redo brings it back', async () => {
  const { element } = await open();
  for (const v of [5, 10, 15]) {
    slide(element, '대비', v);
    await settle(100);
  }
  key({ key: 'z', ctrlKey: true });
  expect((element.querySelector('input[aria-label="대비"]') as HTMLInputElement).value).toBe('0');
  key({ key: 'Z', ctrlKey: true, shiftKey: true });
  expect((element.querySelector('input[aria-label="대비"]') as HTMLInputElement).value).toBe('15');
});

test('Escape with changes asks first and does not reach the viewer behind', async () => {
  const { onClose, element } = await open();
  const viewer = vi.fn();
  window.addEventListener('keydown', viewer);
  slide(element, '밝기', 0.5);
  key({ key: 'Escape' });
  expect(element.textContent).toContain('바꾼 것을 버릴까요?');
  expect(viewer).not.toHaveBeenCalled();
  expect(onClose).not.toHaveBeenCalled();
  act(() => button(element, '버리기').click());
  expect(onClose).toHaveBeenCalledOnce();
  window.removeEventListener('keydown', viewer);
});

test('a newer version of the asset stops saving until a choice is made', async () => {
  const { root, element, app } = await open();
  slide(element, '대비', 20);
  await act(async () => root.render(<EditorScreen asset={asset(2)} onClose={() => {}} />));
  expect(element.textContent).toContain('편집하는 동안 AI가 이 사진을 바꿨어요');
  expect(button(element, '완료').disabled).toBe(true);
  act(() => button(element, '내 편집으로 덮기').click());
  expect(element.textContent).not.toContain('AI가 이 사진을 바꿨어요');
  expect(button(element, '완료').disabled).toBe(false);
  expect(app.called('current_recipe')).toHaveLength(1);
});

test('continuing on the AI edit replays the draft onto the new recipe', async () => {
  let recipe: { ops: object[] } = { ops: [] };
  const app = fakeApplication({ current_recipe: () => recipe, faces: () => [], render_draft: () => 'x' });
  const { root, element } = await mount(<EditorScreen asset={asset(1)} onClose={() => {}} />);
  await settle();
  slide(element, '대비', 20);
  recipe = { ops: [{ op: 'rotate', turns: 1 }] };
  await act(async () => root.render(<EditorScreen asset={asset(2)} onClose={() => {}} />));
  await act(async () => button(element, 'AI 편집 위에 이어서').click());
  await settle();
  expect(app.called('current_recipe')).toHaveLength(2);
  expect(element.textContent).not.toContain('AI가 이 사진을 바꿨어요');
  expect(element.querySelector('nav [aria-label="바꿈"]')).not.toBeNull();
  expect((element.querySelector('input[aria-label="대비"]') as HTMLInputElement).value).toBe('20');
});

const stagePictures = (element: HTMLElement) =>
  [...element.querySelectorAll('.bg-stage img')].map((i) => i.getAttribute('src'));
const callUrl = (args: object) => '/ipc/render_draft?args=' + encodeURIComponent(JSON.stringify(args));

test('zooming asks one sharper render and no quick one, shown alone, each loaded by its image', async () => {
  const { app, element } = await open();
  await settle(400);
  const sizes = () => app.called('render_draft').map((c) => c.args.size);
  expect(sizes()).toEqual([1024, 2048]);
  const zoomIn = element.querySelector('[title="확대 (⌘+)"]') as HTMLButtonElement;
  act(() => zoomIn.click());
  await settle(400);
  expect(sizes()).toEqual([1024, 2048]);
  act(() => zoomIn.click());
  await settle(400);
  expect(sizes()).toEqual([1024, 2048, 3072]);
  expect(stagePictures(element)).toEqual([callUrl({ id: 'p1', recipe: { ops: [] }, size: 3072 }) + '&key=test-key']);
  expect(element.querySelector('[title="화면에 맞추기 (⌘0)"]')!.textContent).toBe('200%');
});

test('a recipe too long for a URL is posted as a blob URL; the replaced and the shown are revoked', async () => {
  let made = 0;
  const revoked: string[] = [];
  URL.createObjectURL = () => `blob:${++made}`;
  URL.revokeObjectURL = (url: string) => void revoked.push(url);
  const long = { ops: Array.from({ length: 2000 }, (_, i) => ({ op: 'exposure', ev: i / 10000 })) };
  const { app, element } = await open(long);
  await settle(400);
  expect(app.called('render_draft').map((c) => c.args.size)).toEqual([1024, 2048]);
  expect(stagePictures(element)).toEqual(['blob:2']);
  expect(revoked).toEqual(['blob:1']);
  unmountAll();
  expect(revoked).toEqual(['blob:1', 'blob:2']);
});

test('a failed render shows the application\'s text and keeps the last picture', async () => {
  let fail = false;
  const app = fakeApplication({
    current_recipe: () => ({ ops: [] }),
    faces: () => [],
    render_draft: () => {
      if (fail) throw '이 사진을 그릴 수 없어요';
      return 'x';
    },
  });
  const { element } = await mount(<EditorScreen asset={asset(1)} onClose={() => {}} />);
  await settle(400);
  const shown = stagePictures(element);
  expect(shown).toHaveLength(1);
  fail = true;
  slide(element, '대비', 20);
  await settle(400);
  expect(element.textContent).toContain('이 사진을 그릴 수 없어요');
  expect(stagePictures(element)).toEqual(shown);
  expect(app.called('render_draft').length).toBeGreaterThan(2);
});

test('Escape in the send dialog cancels the dialog only, and nothing is sent', async () => {
  const app = fakeApplication({
    current_recipe: () => ({ ops: [] }),
    faces: () => [],
    render_draft: () => 'x',
    image_services: () => [{ provider: 'gemini', label: 'Gemini', connected: true, model: 'g', models: [], data_policy: '' }],
    redraw_plan: () => ({ preview: 'data:image/jpeg;base64,', width: 10, height: 10 }),
  });
  const onClose = vi.fn();
  const { element } = await mount(<EditorScreen asset={asset(1)} onClose={onClose} />);
  await settle();
  slide(element, '대비', 20);
  act(() => button(element, 'AI 그리기').click());
  await settle();
  const field = element.querySelector('textarea') as HTMLTextAreaElement;
  act(() => {
    Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value')!.set!.call(field, '하늘을 노을로');
    field.dispatchEvent(new Event('input', { bubbles: true }));
  });
  await act(async () => button(element, 'AI로 다시 그리기…').click());
  await settle();
  const focused = document.activeElement as HTMLElement;
  expect(focused.textContent).toBe('취소');
  act(() => {
    focused.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true, cancelable: true }));
  });
  expect(document.querySelector('[aria-label="사진 보내기 확인"]')).toBeNull();
  expect(element.textContent).not.toContain('바꾼 것을 버릴까요?');
  expect(onClose).not.toHaveBeenCalled();
  expect(app.called('redraw_patch')).toHaveLength(0);
});
