// @vitest-environment node
import { describe, expect, test } from 'vitest';
import {
  TOO_MANY_POINTS, clickExtends, containFit, extendStroke, joinArea, joinBrush, releasePick, resolvePick, toFraction,
  type AreaTarget, type BrushTarget, type Pick, type Point,
} from './pick';

describe('containFit', () => {
  test.each([
    ['a wide photo in a square', 400, 400, 2, { left: 0, top: 100, width: 400, height: 200 }],
    ['a tall photo in a wide layer', 600, 300, 0.5, { left: 225, top: 0, width: 150, height: 300 }],
    ['the same shape', 300, 200, 1.5, { left: 0, top: 0, width: 300, height: 200 }],
  ])('%s', (_name, w, h, aspect, rect) => expect(containFit(w, h, aspect)).toEqual(rect));

  test('positions outside the photo clamp to its border', () => {
    const rect = containFit(400, 400, 2);
    expect(toFraction(rect, 100, 150)).toEqual([0.25, 0.25]);
    expect(toFraction(rect, -20, 50)).toEqual([0, 0]);
    expect(toFraction(rect, 420, 390)).toEqual([1, 1]);
  });
});

describe('moving', () => {
  test.each([
    ['lasso', [[0.1, 0.1]], [0.104, 0.1], [[0.1, 0.1]]],
    ['lasso', [[0.1, 0.1]], [0.106, 0.1], [[0.1, 0.1], [0.106, 0.1]]],
    ['brush', [[0.1, 0.1], [0.2, 0.2]], [0.3, 0.2], [[0.1, 0.1], [0.2, 0.2], [0.3, 0.2]]],
    ['box', [[0.1, 0.1], [0.2, 0.2]], [0.3, 0.2], [[0.1, 0.1], [0.3, 0.2]]],
    ['click', [[0.1, 0.1]], [0.5, 0.5], [[0.1, 0.1], [0.5, 0.5]]],
  ] as const)('%s from %j to %j keeps %j', (mode, stroke, p, want) =>
    expect(extendStroke(mode, stroke.map((q) => [...q] as Point), [...p])).toEqual(want),
  );
});

describe('releasing', () => {
  const none = { shiftKey: false, altKey: false };
  test.each([
    ['a click', 'click', [[0.5, 0.5]], [0.6, 0.6], none, { kind: 'click', x: 0.6, y: 0.6, action: 'new' }],
    ['Shift adds', 'click', [[0.5, 0.5]], [0.5, 0.5], { shiftKey: true, altKey: false }, { kind: 'click', x: 0.5, y: 0.5, action: 'add' }],
    ['Option wins over Shift', 'click', [[0.5, 0.5]], [0.5, 0.5], { shiftKey: true, altKey: true }, { kind: 'click', x: 0.5, y: 0.5, action: 'remove' }],
    ['a short box drag is a click', 'box', [[0.5, 0.5]], [0.505, 0.505], none, { kind: 'click', x: 0.505, y: 0.505, action: 'new' }],
    ['a short lasso is a click', 'lasso', [[0.5, 0.5], [0.506, 0.5]], [0.508, 0.5], none, { kind: 'click', x: 0.508, y: 0.5, action: 'new' }],
    ['a box in any direction', 'box', [[0.6, 0.2]], [0.3, 0.7], none, { kind: 'box', x0: 0.3, y0: 0.2, x1: 0.6, y1: 0.7 }],
    ['a lasso', 'lasso', [[0.1, 0.1], [0.3, 0.1], [0.3, 0.3]], [0.1, 0.3], none, { kind: 'lasso', points: [[0.1, 0.1], [0.3, 0.1], [0.3, 0.3], [0.1, 0.3]] }],
    ['a lasso of two positions', 'lasso', [[0.1, 0.1], [0.3, 0.1]], [0.3, 0.3], none, null],
    ['a brush tap', 'brush', [[0.2, 0.2]], [0.2, 0.2], none, { kind: 'brush', stroke: [[0.2, 0.2], [0.2, 0.2]] }],
  ] as const)('%s', (_name, mode, stroke, p, keys, want) =>
    expect(releasePick(mode, stroke.map((q) => [...q] as Point), [...p], keys)).toEqual(want),
  );
});

describe('growing an area', () => {
  const area = (n: number, lasso?: Point[]): AreaTarget => ({
    kind: 'area',
    points: Array.from({ length: n }, (_, i) => [i / 100, 0.5, 1] as [number, number, number]),
    ...(lasso ? { lasso } : {}),
  });

  test.each([
    ['new', { kind: 'area' }, false],
    ['add', { kind: 'area' }, true],
    ['remove', { kind: 'area' }, true],
    ['add', { kind: 'subjects' }, false],
    ['remove', { kind: 'subjects' }, null],
    ['remove', null, null],
  ] as const)('%s on %j extends: %s', (action, current, want) =>
    expect(clickExtends(action, current)).toBe(want),
  );

  test('the sixteenth point joins, the seventeenth is refused', () => {
    const lasso: Point[] = [[0, 0], [1, 0], [1, 1]];
    const full = joinArea(area(15, lasso), area(1));
    expect(full).toMatchObject({ kind: 'area', lasso });
    expect((full as AreaTarget).points).toHaveLength(16);
    expect(joinArea(full as AreaTarget, area(1))).toBe(TOO_MANY_POINTS);
  });
});

test('two brush strokes make one target with both; a brush after an area starts anew', () => {
  const first: BrushTarget = { kind: 'brush', strokes: [[[0.1, 0.1], [0.2, 0.2]]], radius: 0.02 };
  const second: BrushTarget = { kind: 'brush', strokes: [[[0.5, 0.5], [0.6, 0.5]]], radius: 0.03 };
  expect(joinBrush(joinBrush(null, first), second)).toEqual({
    kind: 'brush', strokes: [...first.strokes, ...second.strokes], radius: 0.03,
  });
  expect(joinBrush({ kind: 'area' }, second)).toBe(second);
});

describe('resolvePick', () => {
  const area = (n: number): AreaTarget => ({ kind: 'area', points: Array.from({ length: n }, (_, i) => [i / 20, 0.5, 1]) });
  const brush = (x: number): BrushTarget => ({ kind: 'brush', strokes: [[[x, x]]], radius: 0.02 });
  // The application answers an area of the points it got, and a brush of the strokes it got.
  const calls = () => {
    const asked: unknown[] = [];
    return {
      asked,
      area: async (points: [number, number, number][], lasso: Point[] | null) => {
        asked.push({ points, lasso });
        return lasso ? { kind: 'area', points: [], lasso } : { kind: 'area', points };
      },
      brush: async (strokes: Point[][]) => {
        asked.push({ strokes });
        return { kind: 'brush', strokes, radius: 0.02 };
      },
    };
  };
  const click = (action: 'new' | 'add' | 'remove'): Pick => ({ kind: 'click', x: 0.3, y: 0.4, action });

  test.each([
    ['a plain click', click('new'), area(2), { target: { kind: 'area', points: [[0.3, 0.4, 1]] }, extended: false }],
    ['Shift on an area adds a point', click('add'), area(2),
      { target: { kind: 'area', points: [...area(2).points, [0.3, 0.4, 1]] }, extended: true }],
    ['Alt on an area adds a negative point', click('remove'), area(1),
      { target: { kind: 'area', points: [...area(1).points, [0.3, 0.4, 0]] }, extended: true }],
    ['Shift without an area acts as a click', click('add'), { kind: 'people' }, { target: { kind: 'area', points: [[0.3, 0.4, 1]] }, extended: false }],
    ['Alt without an area does nothing', click('remove'), null, null],
    ['the 17th point is refused', click('add'), area(16), { refused: TOO_MANY_POINTS }],
    ['the 16th point is taken', click('add'), area(15),
      { target: { kind: 'area', points: [...area(15).points, [0.3, 0.4, 1]] }, extended: true }],
    ['a box sends its two corners', { kind: 'box', x0: 0.1, y0: 0.2, x1: 0.5, y1: 0.6 } as Pick, null,
      { target: { kind: 'area', points: [[0.1, 0.2, 2], [0.5, 0.6, 3]] }, extended: false }],
    ['a lasso sends its line', { kind: 'lasso', points: [[0, 0], [1, 0], [1, 1]] } as Pick, null,
      { target: { kind: 'area', points: [], lasso: [[0, 0], [1, 0], [1, 1]] }, extended: false }],
    ['painting again adds the strokes', { kind: 'brush', stroke: [[0.9, 0.9]] } as Pick, brush(0.1),
      { target: { kind: 'brush', strokes: [[[0.1, 0.1]], [[0.9, 0.9]]], radius: 0.02 }, extended: false }],
    ['painting on an area starts a brush', { kind: 'brush', stroke: [[0.9, 0.9]] } as Pick, area(1),
      { target: { kind: 'brush', strokes: [[[0.9, 0.9]]], radius: 0.02 }, extended: false }],
  ])('%s', async (_name, pick, current, want) => {
    const fake = calls();
    expect(await resolvePick(pick, current, fake)).toEqual(want);
    if (want === null) expect(fake.asked).toEqual([]);
  });

  test('an Alt-click asks for a positive point, as a lone negative one is refused, and joins it negative', async () => {
    const fake = calls();
    const answer = await resolvePick(click('remove'), area(1), fake);
    expect(fake.asked).toEqual([{ points: [[0.3, 0.4, 1]], lasso: null }]);
    expect(answer).toEqual({ target: { kind: 'area', points: [[0, 0.5, 1], [0.3, 0.4, 0]] }, extended: true });
  });

  test('an answer that is not an area is ignored', async () => {
    const answer = await resolvePick(click('new'), null, { area: async () => ({ kind: 'subjects' }), brush: async () => null });
    expect(answer).toBeNull();
  });
});
