import { act } from 'react';
import { afterEach, beforeEach, expect, test, vi } from 'vitest';
import { EditNotesPanel } from './EditNotesPanel';
import { button, fakeApplication, mount, settle, unmountAll } from '../testing/page';
import type { Asset } from '../api';

beforeEach(() => vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] }));
afterEach(() => {
  unmountAll();
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

const asset = { id: 'p1', kind: 'photo', version: 2, edited: true } as unknown as Asset;
const history = [
  { version: 1, current: false, created_at: '2026-03-04 10:20:30', note: '<b>밝게</b>\n둘째 줄', set: [], removed: [] },
  { version: 2, current: true, created_at: '2026-03-05 11:22:33', note: '대비', set: [], removed: [] },
];

async function open(viewed: number | null, list: unknown[] = history) {
  fakeApplication({ edit_history: () => list });
  const onView = vi.fn();
  const onRevert = vi.fn(async () => {});
  const { element } = await mount(<EditNotesPanel asset={asset} viewed={viewed} onView={onView} onRevert={onRevert} />);
  await settle();
  // Each card's header is its button; the card is the block around it.
  const headers = [...element.querySelectorAll('button[aria-pressed]')] as HTMLButtonElement[];
  const cards = headers.map((header) => header.parentElement!.parentElement!);
  return { element, headers, cards, onView, onRevert };
}

test('without versions: the one hint card and no original card', async () => {
  const { element, headers } = await open(null, []);
  expect(headers).toHaveLength(0);
  expect(element.textContent).toContain('아직 편집하지 않은 사진이에요.');
});

test('newest first, notes as text; the current card views the current picture and has no revert', async () => {
  const { element, headers, cards, onView } = await open(null);
  expect(headers.map((h) => h.textContent)).toEqual(['2번째 편집', '1번째 편집', '원본']);
  expect(cards[0].textContent).toContain('03-05 11:22');
  expect(cards[1].querySelector('p')!.textContent).toBe('<b>밝게</b>\n둘째 줄');
  act(() => headers[0].click());
  expect(onView).toHaveBeenCalledWith(null);
  expect(element.textContent).not.toContain('되돌리기');
});

test('a viewed older version offers its revert without viewing it again', async () => {
  const { cards, onView, onRevert } = await open(1);
  await act(async () => button(cards[1], '이 모습으로 되돌리기').click());
  expect(onRevert).toHaveBeenCalledWith(1);
  expect(onView).not.toHaveBeenCalled();
});

test('the original card reverts only while highlighted on an edited asset', async () => {
  const { headers, cards, onView, onRevert } = await open(0);
  act(() => headers[2].click());
  expect(onView).toHaveBeenCalledWith(0);
  await act(async () => button(cards[2], '원본으로 되돌리기').click());
  expect(onRevert).toHaveBeenCalledWith(0);
});
