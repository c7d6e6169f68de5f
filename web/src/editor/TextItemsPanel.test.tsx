import { act } from 'react';
import { afterEach, beforeEach, expect, test, vi } from 'vitest';
import { TextItemsPanel } from './TextItemsPanel';
import { fakeApplication, mount, settle, unmountAll } from '../testing/page';
import type { Asset } from '../api';

beforeEach(() => vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] }));
afterEach(() => {
  unmountAll();
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

const asset = { id: 'v1', kind: 'video', version: 2, file_name: 'a.mp4' } as unknown as Asset;

async function open() {
  const app = fakeApplication({
    text_items: () => [{ text: '안녕', start: 1.25, end: 3 }, { text: '끝인사', start: 4 }],
    update_text: () => null,
  });
  const { element } = await mount(<TextItemsPanel asset={asset} />);
  await settle();
  const field = element.querySelector('textarea[aria-label="글자 1"]') as HTMLTextAreaElement;
  const type = (value: string) =>
    act(() => {
      Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value')!.set!.call(field, value);
      field.dispatchEvent(new Event('input', { bubbles: true }));
    });
  const press = (init: KeyboardEventInit) =>
    act(() => {
      field.focus();
      field.dispatchEvent(new KeyboardEvent('keydown', { bubbles: true, cancelable: true, ...init }));
    });
  return { app, element, field, type, press };
}

test('subtitle times and the video title', async () => {
  const { element } = await open();
  expect(element.querySelector('h2')!.textContent).toBe('자막·글자');
  expect(element.textContent).toContain('0:01.3 – 0:03.0');
  expect(element.textContent).toContain('0:04.0 – 끝');
});

test('Enter saves once, trimmed; Enter while composing saves nothing', async () => {
  const { app, field, type, press } = await open();
  type(' 반가워요 ');
  press({ key: 'Enter', isComposing: true });
  await settle();
  expect(app.called('update_text')).toHaveLength(0);
  press({ key: 'Enter' });
  await settle();
  act(() => field.blur());
  await settle();
  expect(app.called('update_text').map((c) => c.args)).toEqual([{ id: 'v1', index: 0, text: '반가워요' }]);
});

test('a blank text is refused and nothing is saved', async () => {
  const { app, element, field, type } = await open();
  type('   ');
  act(() => {
    field.focus();
    field.blur();
  });
  await settle();
  expect(element.textContent).toContain('글자를 비울 수는 없어요. 없애려면 AI에게 지워 달라고 말해 주세요.');
  expect(app.called('update_text')).toHaveLength(0);
});

test('Escape restores the stored text and does not reach the viewer', async () => {
  const { app, field, type, press } = await open();
  const viewer = vi.fn();
  window.addEventListener('keydown', viewer);
  type('틀린 글자');
  press({ key: 'Escape' });
  expect(field.value).toBe('안녕');
  expect(viewer).not.toHaveBeenCalled();
  act(() => field.blur());
  await settle();
  expect(app.called('update_text')).toHaveLength(0);
  window.removeEventListener('keydown', viewer);
});
