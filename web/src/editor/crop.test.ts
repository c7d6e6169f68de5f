// @vitest-environment node
import { describe, expect, it } from 'vitest';
import {
  FULL,
  aspectRatio,
  dragCrop,
  fitRatio,
  shownCrop,
  toggleFlip,
  turnQuarter,
  writeCrop,
  type Handle,
  type Rect,
} from './crop';
import type { EditOp } from './recipe';

const close = (got: Rect, want: Rect) => {
  for (const key of ['x', 'y', 'w', 'h'] as const) expect(got[key]).toBeCloseTo(want[key], 9);
};
const inside = (r: Rect) => {
  expect(r.x).toBeGreaterThanOrEqual(-1e-12);
  expect(r.y).toBeGreaterThanOrEqual(-1e-12);
  expect(r.x + r.w).toBeLessThanOrEqual(1 + 1e-12);
  expect(r.y + r.h).toBeLessThanOrEqual(1 + 1e-12);
};

describe('aspectRatio', () => {
  it.each<[string, number | null, number | null]>([
    ['free', 1.5, null],
    ['original', 1.5, 1.5],
    ['original', null, null],
    ['1:1', null, 1],
    ['9:16', 1.5, 9 / 16],
    ['1.91:1', 1, 1.91],
    ['0:1', 1, null],
    ['wide', 1, null],
  ])('%s on %s: %s', (choice, image, ratio) => expect(aspectRatio(choice, image)).toBe(ratio));
});

describe('fitRatio', () => {
  it.each<[string, Rect, number, number, Rect]>([
    ['1:1 on 3:2 is 2/3 wide', FULL, 1, 1.5, { x: 1 / 6, y: 0, w: 2 / 3, h: 1 }],
    ['9:16 on 16:9', FULL, 9 / 16, 16 / 9, { x: 0.341796875, y: 0, w: 0.31640625, h: 1 }],
    ['16:9 on 1:1 is flat', FULL, 16 / 9, 1, { x: 0, y: 0.21875, w: 1, h: 0.5625 }],
    ['centred inside a crop', { x: 0.2, y: 0.2, w: 0.4, h: 0.2 }, 1, 1, { x: 0.3, y: 0.2, w: 0.2, h: 0.2 }],
  ])('%s', (_, r, q, a, want) => close(fitRatio(r, q, a), want));
});

describe('dragCrop without a ratio', () => {
  const start: Rect = { x: 0.2, y: 0.2, w: 0.5, h: 0.5 };
  it.each<[Handle, number, number, Rect]>([
    ['move', 0.1, -0.1, { x: 0.3, y: 0.1, w: 0.5, h: 0.5 }],
    ['move', 1, 1, { x: 0.5, y: 0.5, w: 0.5, h: 0.5 }],
    ['move', -1, 0, { x: 0, y: 0.2, w: 0.5, h: 0.5 }],
    ['se', 0.1, 0.2, { x: 0.2, y: 0.2, w: 0.6, h: 0.7 }],
    ['nw', -0.5, -0.5, { x: 0, y: 0, w: 0.7, h: 0.7 }],
    ['e', 1, 0.3, { x: 0.2, y: 0.2, w: 0.8, h: 0.5 }],
    ['w', 0.9, 0, { x: 0.65, y: 0.2, w: 0.05, h: 0.5 }],
    ['n', 0, 0.9, { x: 0.2, y: 0.65, w: 0.5, h: 0.05 }],
  ])('%s by %d, %d', (handle, dx, dy, want) => close(dragCrop(start, handle, dx, dy, null, 1.5), want));
});

describe('dragCrop with a ratio', () => {
  const a = 1.5;
  const square = fitRatio(FULL, 1, a);
  const pixelRatio = (r: Rect) => (r.w * a) / r.h;

  it.each<[Handle, number, number]>([
    ['se', 0.3, 0.3],
    ['se', -0.6, -0.2],
    ['nw', -0.5, -0.1],
    ['ne', 0.4, -0.4],
    ['sw', -2, 2],
    ['nw', 2, 2],
    ['e', 0.5, 0],
    ['n', 0, -0.3],
  ])('1:1 on 3:2, %s by %d, %d stays square and inside', (handle, dx, dy) => {
    const r = dragCrop(square, handle, dx, dy, 1, a);
    expect(pixelRatio(r)).toBeCloseTo(1, 9);
    inside(r);
    expect(Math.min(r.w, r.h)).toBeGreaterThanOrEqual(0.05 - 1e-12);
  });

  it('an edge keeps its opposite edge and grows the other side about the centre', () => {
    const start: Rect = { x: 0.2, y: 0.3, w: 0.2, h: 0.3 };
    const r = dragCrop(start, 'e', 0.1, 0, 1, a);
    close(r, { x: 0.2, y: 0.225, w: 0.3, h: 0.45 });
  });

  it('a west drag to the border shrinks from the anchor on the right', () => {
    const start: Rect = { x: 0.5, y: 0.4, w: 0.2, h: 0.3 };
    const r = dragCrop(start, 'w', -0.6, 0, 1, a);
    // the right edge stays; the height is capped by twice the room about the vertical centre
    close(r, { x: 0.1, y: 0.1, w: 0.6, h: 0.9 });
  });

  it('grows back to the smallest side', () => {
    const r = dragCrop({ x: 0.4, y: 0.4, w: 0.2, h: 0.3 }, 'n', 0, 0.5, 1, a);
    expect(Math.min(r.w, r.h)).toBeCloseTo(0.05, 9);
    expect(r.y + r.h).toBeCloseTo(0.7, 9);
  });
});

describe('writeCrop', () => {
  const ops: EditOp[] = [{ op: 'exposure', ev: 0.5 }];
  it.each<[string, Rect, EditOp[]]>([
    ['the whole picture removes it', { x: 0.001, y: 0, w: 0.9995, h: 0.998 }, ops],
    [
      'rounded to 4 decimals',
      { x: 0.123456, y: 0, w: 0.5, h: 2 / 3 },
      [...ops, { op: 'crop', x: 0.1235, y: 0, width: 0.5, height: 0.6667 }],
    ],
    [
      'one side inside by more than 0.002',
      { x: 0, y: 0, w: 0.997, h: 1 },
      [...ops, { op: 'crop', x: 0, y: 0, width: 0.997, height: 1 }],
    ],
  ])('%s', (_, r, want) => expect(writeCrop(ops, r)).toEqual(want));

  it('a full crop already stored goes', () => {
    expect(writeCrop([{ op: 'crop', x: 0.1, y: 0, width: 0.5, height: 1 }], FULL)).toEqual([]);
  });
});

describe('shownCrop', () => {
  it.each<[string, EditOp[], number | null, Rect]>([
    ['no crop', [], 1.5, FULL],
    ['the stored rectangle', [{ op: 'crop', x: 0.1, y: 0.2, width: 0.3, height: 0.4 }], 1.5, { x: 0.1, y: 0.2, w: 0.3, h: 0.4 }],
    ["the AI's aspect fitted", [{ op: 'crop', x: 0, y: 0, width: 1, height: 1, aspect: '1:1' }], 1.5, { x: 1 / 6, y: 0, w: 2 / 3, h: 1 }],
    ["the AI's aspect, image aspect unknown", [{ op: 'crop', x: 0, y: 0, width: 1, height: 1, aspect: '1:1' }], null, FULL],
  ])('%s', (_, ops, image, want) => close(shownCrop(ops, image), want));
});

describe('turns and flips', () => {
  const crop: EditOp = { op: 'crop', x: 0.1, y: 0.2, width: 0.3, height: 0.4 };

  it.each<[EditOp[], EditOp[]]>([
    [[crop], [{ op: 'rotate', quarter_turns: 1 }]],
    [[{ op: 'rotate', quarter_turns: 2 }, crop], [{ op: 'rotate', quarter_turns: 3 }]],
    [[{ op: 'rotate', quarter_turns: 3 }, { op: 'fade', amount: 5 }], [{ op: 'fade', amount: 5 }]],
  ])('a quarter turn of %j removes the crop', (ops, want) => expect(turnQuarter(ops)).toEqual(want));

  it('a horizontal flip at level 3.5 turns the level and mirrors the crop', () => {
    const ops: EditOp[] = [{ op: 'straighten', degrees: 3.5 }, crop];
    expect(toggleFlip(ops, 'horizontal', 1.5)).toEqual([
      { op: 'flip', horizontal: true, vertical: false },
      { op: 'straighten', degrees: -3.5 },
      { op: 'crop', x: 0.6, y: 0.2, width: 0.3, height: 0.4 },
    ]);
  });

  it('the second flip of an axis removes the flip; the other axis mirrors vertically', () => {
    const once = toggleFlip([crop], 'vertical', 1.5);
    expect(once).toEqual([{ op: 'flip', horizontal: false, vertical: true }, { ...crop, y: 0.4 }]);
    expect(toggleFlip(once, 'vertical', 1.5)).toEqual([crop]);
  });

  it('a flip without crop or level only flips', () => {
    expect(toggleFlip([{ op: 'flip', horizontal: true, vertical: false }], 'vertical', null)).toEqual([
      { op: 'flip', horizontal: true, vertical: true },
    ]);
  });
});
