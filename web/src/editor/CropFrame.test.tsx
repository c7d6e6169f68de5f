import { act } from 'react';
import { afterEach, beforeEach, expect, test, vi } from 'vitest';
import { CropFrame, containRect } from './CropFrame';
import { fitRatio, FULL, type Rect } from './crop';
import { mount, unmountAll } from '../testing/page';

beforeEach(() => {
  vi.spyOn(HTMLElement.prototype, 'clientWidth', 'get').mockReturnValue(600);
  vi.spyOn(HTMLElement.prototype, 'clientHeight', 'get').mockReturnValue(400);
});
afterEach(() => {
  unmountAll();
  vi.restoreAllMocks();
});

function pointer(target: Element, type: string, clientX: number, clientY: number) {
  act(() => {
    target.dispatchEvent(new MouseEvent(type, { clientX, clientY, bubbles: true }));
  });
}

async function frame(rect: Rect, ratio: number | null, zoom = 1) {
  const onChange = vi.fn();
  const onImageAspect = vi.fn();
  const stage = vi.fn();
  await mount(
    <div onPointerDown={stage}>
      <CropFrame image="x.jpg" rect={rect} ratio={ratio} levelling={false} onChange={onChange} onImageAspect={onImageAspect} zoom={zoom} />
    </div>,
  );
  const img = document.querySelector('img')!;
  Object.defineProperty(img, 'naturalWidth', { value: 300 });
  Object.defineProperty(img, 'naturalHeight', { value: 200 });
  act(() => {
    img.dispatchEvent(new Event('load'));
  });
  return { onChange, onImageAspect, stage };
}

test.each([
  [600, 400, 1.5, { left: 0, top: 0, width: 600, height: 400 }],
  [600, 600, 1.5, { left: 0, top: 100, width: 600, height: 400 }],
  [600, 200, 1.5, { left: 150, top: 0, width: 300, height: 200 }],
  [0, 200, 1.5, { left: 0, top: 0, width: 0, height: 0 }],
])('containRect %d x %d at %d', (w, h, a, want) => expect(containRect(w, h, a)).toEqual(want));

test('a corner drag on 1:1 stays square and inside; the stage gets no press', async () => {
  const square = fitRatio(FULL, 1, 1.5);
  const { onChange, onImageAspect, stage } = await frame(square, 1);
  expect(onImageAspect).toHaveBeenCalledWith(1.5);
  const corner = document.querySelector('[data-handle=se]')!;
  pointer(corner, 'pointerdown', 500, 400);
  pointer(corner, 'pointermove', 440, 380);
  pointer(corner, 'pointermove', 900, 900);
  pointer(corner, 'pointerup', 900, 900);
  pointer(corner, 'pointermove', 100, 100);
  expect(stage).not.toHaveBeenCalled();
  expect(onChange).toHaveBeenCalledTimes(2);
  for (const [r] of onChange.mock.calls as [Rect][]) {
    expect((r.w * 1.5) / r.h).toBeCloseTo(1, 9);
    expect(r.x).toBeGreaterThanOrEqual(0);
    expect(r.y + r.h).toBeLessThanOrEqual(1 + 1e-9);
    expect(r.x + r.w).toBeLessThanOrEqual(1 + 1e-9);
  }
  const [shrunk] = onChange.mock.calls[0] as [Rect];
  // the height moved less (0.95 of it is left), so the width follows it
  expect(shrunk.h).toBeCloseTo(0.95, 9);
  expect(shrunk.w).toBeCloseTo(0.95 / 1.5, 9);
});

test('a move is divided by the zoom', async () => {
  const { onChange } = await frame({ x: 0.2, y: 0.2, w: 0.5, h: 0.5 }, null, 2);
  const crop = document.querySelector('[data-crop]')!;
  pointer(crop, 'pointerdown', 300, 200);
  pointer(crop, 'pointermove', 420, 160);
  const [moved] = onChange.mock.calls[0] as [Rect];
  expect(moved.x).toBeCloseTo(0.3, 9);
  expect(moved.y).toBeCloseTo(0.15, 9);
});
