import { act } from 'react';
import { afterEach, expect, test, vi } from 'vitest';
import { TrimStrip } from './TrimStrip';
import { mount, unmountAll } from '../testing/page';

afterEach(unmountAll);

function pointer(target: Element, type: string, clientX: number) {
  act(() => {
    target.dispatchEvent(new MouseEvent(type, { clientX, bubbles: true }));
  });
}

async function strip(start: number, end: number) {
  const onChange = vi.fn();
  const onSeek = vi.fn();
  await mount(
    <TrimStrip duration={6} start={start} end={end} playhead={2} strip={null} onChange={onChange} onSeek={onSeek} />,
  );
  const bar = document.querySelector('[data-bar]') as HTMLElement;
  bar.getBoundingClientRect = () => ({ left: 100, width: 600, top: 0, height: 56, right: 700, bottom: 56, x: 100, y: 0, toJSON: () => ({}) });
  const handle = (label: string) => document.querySelector(`[role=slider][aria-label="${label}"]`) as HTMLElement;
  return { onChange, onSeek, bar, handle };
}

test('a press on the bar seeks to the time under the pointer, clamped', async () => {
  const { onSeek, bar } = await strip(1, 4);
  pointer(bar, 'pointerdown', 400);
  pointer(bar, 'pointerdown', 20);
  pointer(bar, 'pointerdown', 900);
  expect(onSeek.mock.calls).toEqual([[3], [0], [6]]);
});

test('handles drag in tenths, keep 0.5 s apart and do not seek', async () => {
  const { onChange, onSeek, handle } = await strip(1, 4);
  const end = handle('끝');
  pointer(end, 'pointerdown', 500);
  pointer(end, 'pointermove', 553); // 4.53 s
  pointer(end, 'pointermove', 150); // 0.5 s, kept at start + 0.5
  pointer(end, 'pointerup', 150);
  pointer(end, 'pointermove', 300);
  const start = handle('시작');
  pointer(start, 'pointerdown', 200);
  pointer(start, 'pointermove', 690); // 5.9 s, kept at end − 0.5
  expect(onSeek).not.toHaveBeenCalled();
  expect(onChange.mock.calls.map(([s, e]) => [s, Math.round(e * 10) / 10])).toEqual([
    [1, 4.5],
    [1, 1.5],
    [3.5, 4],
  ]);
});

test('the times under the bar', async () => {
  const { handle } = await strip(1.25, 4);
  expect(handle('시작').getAttribute('aria-valuemax')).toBe('6');
  expect(document.body.textContent).toContain('0:01.3남는 길이 0:02.8 / 0:06.00:04.0');
});
