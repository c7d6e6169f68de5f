import { act } from 'react';
import { afterEach, expect, test, vi } from 'vitest';
import { PickSurface } from './PickSurface';
import { mount, unmountAll } from '../testing/page';

afterEach(unmountAll);

// jsdom has no layout: the layer claims 400 x 400, the photo (2:1) sits in its middle band.
async function surface(mode: 'click' | 'box') {
  const onPick = vi.fn();
  const { element } = await mount(<PickSurface aspect={2} mode={mode} onPick={onPick} brushRadius={0.02} />);
  const layer = element.firstElementChild as HTMLDivElement;
  layer.getBoundingClientRect = () => ({ left: 0, top: 0, width: 400, height: 400, right: 400, bottom: 400, x: 0, y: 0, toJSON: () => ({}) });
  const send = (type: string, x: number, y: number, extra: object = {}) =>
    act(() => layer.dispatchEvent(new MouseEvent(type, { bubbles: true, clientX: x, clientY: y, button: 0, ...extra })));
  return { onPick, send };
}

test('a Shift-click reports an add at the photo position', async () => {
  const { onPick, send } = await surface('click');
  send('pointerdown', 100, 150);
  send('pointerup', 100, 150, { shiftKey: true });
  expect(onPick).toHaveBeenCalledWith({ kind: 'click', x: 0.25, y: 0.25, action: 'add' });
});

test('a box drag reports the box and draws it while dragging', async () => {
  const { onPick, send } = await surface('box');
  send('pointerdown', 300, 250);
  send('pointermove', 100, 150);
  expect(document.querySelector('rect')!.getAttribute('stroke-dasharray')).toBe('6 4');
  send('pointerup', 100, 150);
  expect(onPick).toHaveBeenCalledWith({ kind: 'box', x0: 0.25, y0: 0.25, x1: 0.75, y1: 0.75 });
  expect(document.querySelector('rect')).toBeNull();
});
