// @vitest-environment node
import { expect, test } from 'vitest';
import { readBackground, readKeepEdge, writeBackground, writeKeepEdge } from './background';

const people = { kind: 'people' };
const none = { keep: null, edge: 0 };

test('without a background operation the panel reads the original, white and 60', () =>
  expect(readBackground([])).toEqual({ style: 'original', color: '#FFFFFF', amount: 60 }));

test.each([
  ['nothing written: the remembered choice', [], { keep: people, edge: 30 }, { keep: people, edge: 30 }],
  ['the background first', [{ op: 'background', style: 'blur', keep: { kind: 'faces' }, edge: 10 }, { op: 'depth_blur', amount: 5, focus: people }], none, { keep: { kind: 'faces' }, edge: 10 }],
  ['else the depth blur', [{ op: 'depth_blur', amount: 5, focus: people, edge: 20 }], none, { keep: people, edge: 20 }],
  ['a written background without keep', [{ op: 'background', style: 'blur' }], { keep: people, edge: 30 }, { keep: null, edge: 0 }],
])('keep and edge: %s', (_name, ops, remembered, want) => expect(readKeepEdge(ops, remembered)).toEqual(want));

test('an edge set on the original background with no depth blur writes nothing', () =>
  expect(writeKeepEdge([{ op: 'contrast', amount: 3 }], null, 40)).toEqual([{ op: 'contrast', amount: 3 }]));

test('"저절로 찾은 대상 모두" takes keep and focus off both operations', () => {
  const ops = [
    { op: 'background', style: 'color', color: '#000000', amount: 60, keep: people },
    { op: 'depth_blur', amount: 50, focus: people, edge: 20 },
  ];
  expect(writeKeepEdge(ops, null, 20)).toEqual([
    { op: 'background', style: 'color', color: '#000000', amount: 60, edge: 20 },
    { op: 'depth_blur', amount: 50, edge: 20 },
  ]);
});

test('a colour is written in upper case, and the original style removes the operation', () => {
  const look = { style: 'color' as const, color: '#a1b2c3', amount: 60 };
  expect(writeBackground([], look, people, 0)).toEqual([{ op: 'background', style: 'color', color: '#A1B2C3', amount: 60, keep: people }]);
  expect(writeBackground([{ op: 'background', style: 'blur' }], { ...look, style: 'original' }, people, 5)).toEqual([]);
});
