// @vitest-environment node
import { expect, test } from 'vitest';
import { asksRemoval, readPatches, writePatches } from './patches';
import { editorTabs } from './tabs';

test.each([
  ['전선 지워줘', true],
  ['사람을 없애 줘', true],
  ['간판 빼 줘', true],
  ['간판 빼  줘', false],
  ['Remove the car', true],
  ['ERASE it', true],
  ['배경 제거', true],
  ['하늘을 노을로', false],
  ['셔츠를 흰색으로 바꿔 줘', false],
])('"%s" asks a removal: %s', (request, want) => expect(asksRemoval(request)).toBe(want));

test('patches are read from and written to the one erase operation, kept last', () => {
  const ops = [{ op: 'erase', patches: [{ file: 'a' }] }, { op: 'contrast', amount: 5 }];
  expect(readPatches(ops)).toEqual([{ file: 'a' }]);
  expect(readPatches([])).toEqual([]);
  expect(writePatches(ops, [{ file: 'a' }, { file: 'b' }])).toEqual([
    { op: 'contrast', amount: 5 },
    { op: 'erase', patches: [{ file: 'a' }, { file: 'b' }] },
  ]);
  expect(writePatches(ops, [])).toEqual([{ op: 'contrast', amount: 5 }]);
});

test.each([
  ['a video', false, 0, { vision: true, on_device_models: true }, ['adjust', 'filter', 'crop', 'video']],
  ['a photo without faces or models', true, 0, { vision: false, on_device_models: false }, ['adjust', 'filter', 'crop', 'redraw']],
  ['a photo with a face', true, 1, { vision: true, on_device_models: true },
    ['adjust', 'filter', 'crop', 'local', 'erase', 'redraw', 'face', 'background']],
])('tabs shown for %s', (_name, isPhoto, faceCount, capabilities, ids) => {
  const tabs = editorTabs({ isPhoto, faceCount, capabilities, draft: { ops: [] }, lookApplied: false });
  expect(tabs.map((t) => t.id)).toEqual(ids);
});

test.each([
  [[{ op: 'erase', patches: [{ file: 'a' }] }], ['erase']],
  [[{ op: 'erase', patches: [{ file: 'a', redrawn: { prompt: 'x', provider: 'gemini' } }] }], ['redraw']],
  [[{ op: 'exposure', ev: 1 }, { op: 'flip' }, { op: 'depth_blur', amount: 3 }], ['adjust', 'crop', 'background']],
  [[{ op: 'local', target: { kind: 'people' }, ops: [] }, { op: 'retouch' }], ['local', 'face']],
])('%j marks %j as changed', (ops, changed) => {
  const tabs = editorTabs({
    isPhoto: true, faceCount: 1, capabilities: { vision: true, on_device_models: true }, draft: { ops }, lookApplied: false,
  });
  expect(tabs.filter((t) => t.changed).map((t) => t.id)).toEqual(changed);
});
