// @vitest-environment node
import { expect, test } from 'vitest';
import { retouchValue, toggleFace, writeRetouch } from './face';

const faces = [1, 2, 3].map((index) => ({ index, bbox: [index, 0, 1, 1] }));

test('all four sliders back at 0 remove the retouch', () => {
  let ops = writeRetouch([], 'smooth', 30);
  ops = writeRetouch(ops, 'eyes', 20.6);
  expect(retouchValue(ops, 'eyes')).toBe(21);
  ops = writeRetouch(writeRetouch(ops, 'smooth', 0), 'eyes', 0);
  expect(ops).toEqual([]);
});

test('face chips toggle in ascending order; all or none drops the list', () => {
  let ops = writeRetouch([], 'smooth', 30);
  ops = toggleFace(ops, faces, 3);
  ops = toggleFace(ops, faces, 1);
  expect(ops[0].faces).toEqual([
    { index: 1, bbox: [1, 0, 1, 1], name: '얼굴 1' },
    { index: 3, bbox: [3, 0, 1, 1], name: '얼굴 3' },
  ]);
  expect(toggleFace(ops, faces, 2)[0]).not.toHaveProperty('faces');
  expect(toggleFace(toggleFace(ops, faces, 1), faces, 3)[0]).not.toHaveProperty('faces');
});
