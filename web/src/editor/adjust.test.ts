// @vitest-environment node
import { expect, test } from 'vitest';
import { applyAuto, resetAll, sliderValue, writeSlider } from './adjust';

test.each([
  [[{ op: 'exposure', ev: 0.5 }], 'exposure', 0.5],
  [[{ op: 'contrast', amount: -20 }], 'contrast', -20],
  [[{ op: 'contrast' }], 'contrast', 0],
  [[], 'glow', 0],
])('%j reads %s as %d', (ops, op, value) => expect(sliderValue(ops, op)).toBe(value));

test('a slider back at 0 removes its operation; another value replaces it at the end', () => {
  const ops = [{ op: 'exposure', ev: 0.5 }, { op: 'crop', x: 0 }];
  expect(writeSlider(ops, 'exposure', 0)).toEqual([{ op: 'crop', x: 0 }]);
  expect(writeSlider(ops, 'exposure', -1)).toEqual([{ op: 'crop', x: 0 }, { op: 'exposure', ev: -1 }]);
});

test('"자동" keeps the glow, replaces the other sliders and clears the ones it leaves out', () => {
  const ops = [{ op: 'glow', amount: 30 }, { op: 'contrast', amount: 40 }, { op: 'vibrance', amount: 9 }, { op: 'rotate', turns: 1 }];
  expect(applyAuto(ops, [{ op: 'contrast', amount: 10 }])).toEqual([
    { op: 'glow', amount: 30 }, { op: 'rotate', turns: 1 }, { op: 'contrast', amount: 10 },
  ]);
});

test('"모두 원래대로" keeps the nine kept kinds and nothing else', () => {
  const kept = ['straighten', 'crop', 'rotate', 'flip', 'trim', 'speed', 'mute', 'blur', 'text'].map((op) => ({ op }));
  const dropped = ['exposure', 'local', 'retouch', 'background', 'depth_blur', 'erase', 'hsl'].map((op) => ({ op }));
  expect(resetAll([...dropped, ...kept])).toEqual(kept);
});
