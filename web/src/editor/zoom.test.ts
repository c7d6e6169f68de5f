import { describe, expect, test } from 'vitest';
import { clampView, isTextField, stepIn, stepOut, wheelFactor, zoomAbout } from './zoom';

describe('clampView', () => {
  test.each([
    [{ scale: 0.5, x: 30, y: 9 }, { scale: 1, x: 0, y: 0 }],
    [{ scale: 1, x: 30, y: 9 }, { scale: 1, x: 0, y: 0 }],
    // Stage 440 x 240: limits (400 x 1) / 2 = 200 and (200 x 1) / 2 = 100 at scale 2.
    [{ scale: 2, x: 500, y: -500 }, { scale: 2, x: 200, y: -100 }],
    [{ scale: 2, x: -50, y: 20 }, { scale: 2, x: -50, y: 20 }],
    [{ scale: 3, x: 999, y: 999 }, { scale: 3, x: 400, y: 200 }],
  ])('%o becomes %o', (view, want) => expect(clampView(view, 440, 240)).toEqual(want));
});

describe('zoomAbout', () => {
  test.each([
    ['the centre when no point is given', null, 2, { scale: 2, x: 0, y: 0 }],
    // 100 px right of the centre: that picture point stays, so x = 100 - 100 x 2.
    ['a point right of the centre', { x: 320, y: 120 }, 2, { scale: 2, x: -100, y: 0 }],
    ['past the top limit', null, 20, { scale: 8, x: 0, y: 0 }],
    ['below the bottom limit', { x: 0, y: 0 }, 0.2, { scale: 1, x: 0, y: 0 }],
  ])('about %s', (_name, point, scale, want) =>
    expect(zoomAbout({ scale: 1, x: 0, y: 0 }, scale, point, 440, 240)).toEqual(want),
  );

  test('zooming back in about the same point keeps that picture point', () => {
    const once = zoomAbout({ scale: 2, x: -100, y: 0 }, 4, { x: 320, y: 120 }, 440, 240);
    // Picture x under the pointer: (100 - (-100)) / 2 = 100; at scale 4 it sits at 100 - 100 x 4.
    expect(once).toEqual({ scale: 4, x: -300, y: 0 });
  });
});

describe('steps', () => {
  test.each([
    [1, 1.5, 1],
    [1.5, 2, 1],
    [1.505, 2, 1],
    [2.7, 3, 2],
    [6, 8, 4],
    [8, 8, 6],
  ])('from %f in goes to %f and out to %f', (scale, inTo, outTo) => {
    expect(stepIn(scale)).toBe(inTo);
    expect(stepOut(scale)).toBe(outTo);
  });
});

test.each([
  [-100, true, false, Math.exp(1)],
  [100, false, true, Math.exp(-0.2)],
  [100, true, true, Math.exp(-1)],
  [100, false, false, null],
])('wheel %d with ctrl %s and meta %s zooms by %s', (dy, ctrl, meta, want) => {
  const got = wheelFactor(dy, ctrl, meta);
  if (want === null) expect(got).toBeNull();
  else expect(got).toBeCloseTo(want, 10);
});

test.each([
  ['<input type="text">', true],
  ['<input>', true],
  ['<textarea></textarea>', true],
  ['<div contenteditable="true"></div>', true],
  ['<input type="range">', false],
  ['<button>x</button>', false],
])('%s counts as a text field: %s', (html, want) => {
  const box = document.createElement('div');
  box.innerHTML = html;
  const el = box.firstElementChild as HTMLElement;
  // jsdom does not compute isContentEditable.
  if (el.getAttribute('contenteditable')) Object.defineProperty(el, 'isContentEditable', { value: true });
  expect(isTextField(el)).toBe(want);
});
