import { describe, expect, it } from 'vitest';
import {
  PHONE_SLIDERS, blurAmount, borderOf, cropAspect, rotateQuarter, setBlur, setCropAspect, setSlider, shapeWords,
  sliderValue, swipeOffset, swipeStep, tileRatio, togglePick, toggleFlip,
} from './rules';

const tool = (label: string) => PHONE_SLIDERS.find((s) => s.label === label)!;

describe('sliders', () => {
  it.each([
    ['밝기', 0.5, [{ op: 'exposure', ev: 0.5 }]],
    ['선명', 40, [{ op: 'sharpen', amount: 40, radius: 1 }]],
    ['그레인', 20, [{ op: 'grain', amount: 20, size: 1.5 }]],
    ['비네팅', -30, [{ op: 'vignette', amount: -30, midpoint: 50 }]],
  ])('%s at %f writes its op with the fixed fields', (label, value, ops) => {
    expect(setSlider([], tool(label), value)).toEqual(ops);
    expect(sliderValue(ops, tool(label))).toBe(value);
  });

  it('0 removes the op and reads 0', () => {
    expect(setSlider([{ op: 'contrast', amount: 10 }, { op: 'grain', amount: 5 }], tool('대비'), 0))
      .toEqual([{ op: 'grain', amount: 5 }]);
    expect(sliderValue([{ op: 'contrast' }], tool('대비'))).toBe(0);
  });
});

describe('background blur', () => {
  const colour = { op: 'background', style: 'color', color: '#00FF00', amount: 0, edge: 15 };
  it.each([
    ['0 keeps a colour background', [colour], 0, [colour]],
    ['0 drops a blur', [{ op: 'background', style: 'blur', amount: 40 }, { op: 'grain', amount: 5 }], 0, [{ op: 'grain', amount: 5 }]],
    ['a value replaces any background', [colour, { op: 'grain', amount: 5 }], 35,
      [{ op: 'grain', amount: 5 }, { op: 'background', style: 'blur', color: '#FFFFFF', amount: 35, edge: 15 }]],
  ])('%s', (_name, ops, value, out) => {
    expect(setBlur(ops, value)).toEqual(out);
  });
  it('reads only a blur', () => {
    expect(blurAmount([colour])).toBe(0);
    expect(blurAmount(setBlur([], 55))).toBe(55);
  });
});

describe('crop and turn', () => {
  const cropped = [{ op: 'crop', x: 0, y: 0, width: 1, height: 1, aspect: '4:5' }];
  it.each([
    ['원본 removes the crop', setCropAspect(cropped, '원본'), []],
    ['a pill sets a full crop with its aspect', setCropAspect([], '16:9'), [{ op: 'crop', x: 0, y: 0, width: 1, height: 1, aspect: '16:9' }]],
    ['a quarter turn removes the crop', rotateQuarter(cropped), [{ op: 'rotate', quarter_turns: 1 }]],
    ['the fourth turn removes the rotate', rotateQuarter([{ op: 'rotate', quarter_turns: 3 }]), []],
    ['a flip toggles off', toggleFlip(toggleFlip([])), []],
  ])('%s', (_name, ops, out) => {
    expect(ops).toEqual(out);
  });
  it('reads the crop aspect', () => {
    expect(cropAspect(cropped)).toBe('4:5');
    expect(cropAspect([])).toBe('원본');
  });
});

describe('swipe', () => {
  it.each([
    [50, 0, 0], [-50, 0, 0], [80, 30, -1], [-80, 30, 1], [-80, 60, 0], [56, 0, -1], [-56, 37, 1],
  ])('dx %i dy %i steps %i', (dx, dy, step) => {
    expect(swipeStep(dx, dy)).toBe(step);
  });
  it.each([
    [40, 10, true, true, 40], [40, 10, false, true, 10], [-40, 10, true, false, -10], [10, 40, true, true, 0],
  ])('dx %i dy %i follows %i', (dx, dy, previous, next, offset) => {
    expect(swipeOffset(dx, dy, previous, next)).toBe(offset);
  });
});

describe('border words', () => {
  it.each([
    ['none over a blur fit sends only the aspect', 'none', { fit: 'blur' }, undefined, { aspect: '4:5' }],
    ['none over a padded draft crops at the remembered focus', 'none', { fit: 'pad', color: [255, 255, 255] }, [0.2, 0.7],
      { aspect: '4:5', fit: { fit: 'crop', focus: [0.2, 0.7] } }],
    ['none over a pad without focus crops at the centre', 'none', { fit: 'pad', color: [20, 20, 20] }, undefined,
      { aspect: '4:5', fit: { fit: 'crop', focus: [0.5, 0.5] } }],
    ['white pads white', 'white', { fit: 'crop' }, undefined, { aspect: '4:5', fit: { fit: 'pad', color: [255, 255, 255] } }],
    ['black pads near black', 'black', {}, undefined, { aspect: '4:5', fit: { fit: 'pad', color: [20, 20, 20] } }],
  ] as const)('%s', (_name, border, draft, focus, words) => {
    expect(shapeWords('4:5', border, draft, focus as number[] | undefined)).toEqual(words);
  });

  it.each([
    [{ fit: 'pad', color: [128, 0, 0] }, 'white'],
    [{ fit: 'pad', color: [127, 255, 255] }, 'black'],
    [{ fit: 'crop', color: [255, 255, 255] }, 'none'],
    [{ fit: 'pad' }, 'none'],
  ])('draft %j shows %s', (draft, border) => {
    expect(borderOf(draft)).toBe(border);
  });
});

it.each([
  ['4:5', 0.8], ['16:9', 16 / 9], ['original', 2], ['0:5', 2],
])('tile ratio of %s', (aspect, r) => {
  expect(tileRatio(aspect, { edited_width: 400, edited_height: 200 })).toBeCloseTo(r);
  expect(tileRatio('original', { edited_width: 0, edited_height: 0 })).toBe(1);
});

it('picking stops at the room and toggles off', () => {
  expect(togglePick(['a', 'b'], 'c', 2)).toEqual(['a', 'b']);
  expect(togglePick(['a', 'b'], 'a', 2)).toEqual(['b']);
  expect(togglePick([], 'a')).toEqual(['a']);
});
