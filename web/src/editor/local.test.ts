// @vitest-environment node
import { expect, test } from 'vitest';
import { clearLocal, foundTargets, localFeather, moveLocal, writeLocalFeather, writeLocalSlider } from './local';

const sky = { kind: 'subjects', items: [{ index: 2, bbox: [0, 0, 1, 1], name: 'sky' }] };
const area = { kind: 'area', points: [[0.1, 0.1, 1]] };
const grown = { kind: 'area', points: [[0.1, 0.1, 1], [0.2, 0.2, 1]] };

test('the first slider of a part makes its operation with feather 30; the last one back at 0 removes it', () => {
  let ops = writeLocalSlider([{ op: 'contrast', amount: 4 }], sky, 'exposure', 0.5);
  expect(ops).toEqual([{ op: 'contrast', amount: 4 }, { op: 'local', target: sky, ops: [{ op: 'exposure', ev: 0.5 }], feather: 30 }]);
  ops = writeLocalFeather(ops, sky, 55);
  ops = writeLocalSlider(ops, sky, 'tint', -10);
  expect(localFeather(ops, sky)).toBe(55);
  expect(ops[1].ops).toEqual([{ op: 'exposure', ev: 0.5 }, { op: 'tint', amount: -10 }]);
  ops = writeLocalSlider(writeLocalSlider(ops, sky, 'exposure', 0), sky, 'tint', 0);
  expect(ops).toEqual([{ op: 'contrast', amount: 4 }]);
});

test('each part has its own operation, and clearing one leaves the other', () => {
  const ops = writeLocalSlider(writeLocalSlider([], sky, 'contrast', 10), area, 'contrast', 20);
  expect(ops).toHaveLength(2);
  expect(clearLocal(ops, sky)).toEqual([{ op: 'local', target: area, ops: [{ op: 'contrast', amount: 20 }], feather: 30 }]);
});

test('an area that grew takes its edits along; without edits nothing changes', () => {
  const ops = writeLocalFeather(writeLocalSlider([], area, 'shadows', 15), area, 12);
  expect(moveLocal(ops, area, grown)).toEqual([{ op: 'local', target: grown, ops: [{ op: 'shadows', amount: 15 }], feather: 12 }]);
  expect(moveLocal([{ op: 'contrast', amount: 1 }], area, grown)).toEqual([{ op: 'contrast', amount: 1 }]);
});

test.each([
  ['nothing found', [], 0, []],
  ['faces without subjects', [], 2, ['얼굴', '피부']],
  ['a thing', [{ index: 1, name: 'cat', kind: 'animal', bbox: [0, 0, 1, 1] }], 0, ['1 cat', '배경']],
  ['a person and a face', [{ index: 1, name: 'person', kind: 'person', bbox: [0, 0, 1, 1] }], 1, ['1 person', '배경', '사람 모두', '얼굴', '피부']],
])('found chips with %s', (_name, subjects, faces, labels) =>
  expect(foundTargets(subjects, faces).map((c) => c.label)).toEqual(labels));
