import { act } from 'react';
import { afterEach, beforeEach, expect, test, vi } from 'vitest';
import { PostComposer, clipSaver, type Post } from './PostPrepPanel';
import { fakeApplication, mount, settle, unmountAll } from '../testing/page';
import type { Asset } from '../api';

const asset = { id: 'a1', kind: 'photo', version: 1, file_name: 'a.jpg' } as unknown as Asset;
const post: Post = {
  id: 'p1', asset_id: 'a1', updated_at: 't', platform: 'instagram', placement: 'feed', caption: '',
  hashtags: ['ab'], alt_text: '', aspect: 'original', fit: 'crop',
};
const spec = { platform: 'instagram', placement: 'feed', media: 'photo', caption_limit: 10, note: '' };

beforeEach(() => vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] }));
afterEach(() => {
  unmountAll();
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

async function typeAndLeave(field: HTMLTextAreaElement, value: string) {
  await act(async () => {
    Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value')!.set!.call(field, value);
    field.dispatchEvent(new Event('input', { bubbles: true }));
  });
  await act(async () => {
    field.dispatchEvent(new FocusEvent('focusout', { bubbles: true }));
  });
  await settle();
}

test.each([
  // caption, counter, saved: the hashtags count too ("\n\n#ab" is five)
  ['12345', '10 / 10', true],
  ['123456', '11 / 10', false],
  ['😀😀😀😀😀', '10 / 10', true],
])('caption %j: %s, saved %s', async (caption, counter, saved) => {
  const app = fakeApplication({ save_post: () => null });
  const { element } = await mount(<PostComposer post={post} spec={spec} asset={asset} length={null} onChanged={() => {}} />);
  await typeAndLeave(element.querySelector('textarea')!, caption);
  expect(element.querySelector('[data-counter]')!.textContent).toBe(counter);
  expect(app.called('save_post').map((call) => call.args.words)).toEqual(saved ? [{ caption }] : []);
  expect(element.textContent!.includes('해시태그를 합쳐 10자를 넘으면 저장되지 않아요.')).toBe(!saved);
});

test('quick clip changes save once after 400 ms; a waiting save is made on close', async () => {
  const saved: unknown[] = [];
  const saver = clipSaver((words) => saved.push(words));
  for (let end = 5; end <= 9; end++) {
    saver.change({ clip: { start: 0, end } });
    await vi.advanceTimersByTimeAsync(100);
  }
  expect(saved).toEqual([]);
  await vi.advanceTimersByTimeAsync(300);
  expect(saved).toEqual([{ clip: { start: 0, end: 9 } }]);

  saver.change({ clip: { start: 1, end: 9 } });
  saver.flush();
  saver.flush();
  await vi.advanceTimersByTimeAsync(1000);
  expect(saved).toEqual([{ clip: { start: 0, end: 9 } }, { clip: { start: 1, end: 9 } }]);
});
