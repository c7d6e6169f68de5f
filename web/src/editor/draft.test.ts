// @vitest-environment node
import { describe, expect, it } from 'vitest';
import {
  diffRecipes, editNote, findOp, mergeOps, opSlotKey, rebaseDraft, removeOp, sameOp, targetKey,
} from './draft';
import type { EditOp, Target } from './recipe';

const subjects = (...index: number[]): Target => ({
  kind: 'subjects',
  items: index.map((i) => ({ index: i })),
});
const local = (target: Target, ev = 0.5): EditOp => ({
  op: 'local',
  target,
  ops: [{ op: 'exposure', ev }],
  feather: 30,
});

describe('targetKey', () => {
  it.each<[string, Target, string]>([
    ['subjects sorted numerically', subjects(10, 2, 1), 'subjects:1,2,10'],
    ['subjects without repeats', subjects(3, 1, 3, 1), 'subjects:1,3'],
    ['no subjects', { kind: 'subjects', items: [] }, 'subjects:'],
    ['area without lasso', { kind: 'area', points: [[0.5, 0.25, 1]] }, 'area:[[[0.5,0.25,1]],null]'],
    [
      'area with lasso',
      { kind: 'area', points: [[0.5, 0.25, 1]], lasso: [[0, 0], [1, 0], [1, 1]] },
      'area:[[[0.5,0.25,1]],[[0,0],[1,0],[1,1]]]',
    ],
    ['people', { kind: 'people' }, 'people'],
    ['brush ignores its strokes', { kind: 'brush', strokes: [[1, 2]], radius: 3 }, 'brush'],
  ])('%s', (_, target, key) => expect(targetKey(target)).toBe(key));
});

describe('opSlotKey', () => {
  it.each<[EditOp, string]>([
    [{ op: 'exposure', ev: 1 }, 'exposure'],
    [{ op: 'hsl', band: 'blue', hue: 0 }, 'hsl:blue'],
    [local(subjects(2, 1)), 'local:subjects:1,2'],
    [local({ kind: 'faces' }), 'local:faces'],
  ])('%j', (op, key) => expect(opSlotKey(op)).toBe(key));

  it('local ops on the same subjects in another order or with repeats share a slot', () => {
    expect(opSlotKey(local(subjects(1, 2)))).toBe(opSlotKey(local(subjects(2, 1, 2))));
  });

  it('area targets with the same points but another lasso do not share a slot', () => {
    const points = [[0.1, 0.2, 1]];
    const a = local({ kind: 'area', points, lasso: null });
    const b = local({ kind: 'area', points, lasso: [[0, 0], [1, 0], [0, 1]] });
    expect(opSlotKey(a)).not.toBe(opSlotKey(b));
  });
});

describe('find, remove, merge', () => {
  const ops: EditOp[] = [
    { op: 'exposure', ev: 0.3 },
    { op: 'hsl', band: 'red', hue: 5 },
    { op: 'hsl', band: 'blue', hue: -5 },
    { op: 'contrast', amount: 10 },
  ];
  const frozen = Object.freeze([...ops]);

  it('findOp takes the first of the slot, or nothing', () => {
    expect(findOp(frozen, 'hsl:blue')).toBe(ops[2]);
    expect(findOp(frozen, 'hsl')).toBeUndefined();
    expect(findOp([{ op: 'fade', amount: 1 }, { op: 'fade', amount: 2 }], 'fade')).toEqual({
      op: 'fade',
      amount: 1,
    });
  });

  it('removeOp drops every op of the slot into a new list', () => {
    const twice = [...ops, { op: 'exposure', ev: 1 }];
    expect(removeOp(twice, 'exposure')).toEqual([ops[1], ops[2], ops[3]]);
    expect(removeOp(frozen, 'crop')).not.toBe(frozen);
    expect(removeOp(frozen, 'crop')).toEqual(ops);
  });

  it.each<[string, EditOp[], EditOp[]]>([
    [
      'a taken slot keeps one op, at the end',
      [{ op: 'exposure', ev: 1 }],
      [ops[1], ops[2], ops[3], { op: 'exposure', ev: 1 }],
    ],
    ['a new slot is appended', [{ op: 'fade', amount: 5 }], [...ops, { op: 'fade', amount: 5 }]],
    [
      'added ops keep their order',
      [
        { op: 'hsl', band: 'blue', hue: 9 },
        { op: 'exposure', ev: -1 },
      ],
      [ops[1], ops[3], { op: 'hsl', band: 'blue', hue: 9 }, { op: 'exposure', ev: -1 }],
    ],
    ['nothing added', [], ops],
  ])('mergeOps: %s', (_, added, want) => {
    const merged = mergeOps(frozen, added);
    expect(merged).toEqual(want);
    expect(merged).not.toBe(frozen);
    expect(frozen).toEqual(ops);
  });
});

describe('sameOp', () => {
  it.each<[unknown, unknown, boolean]>([
    [{ op: 'exposure', ev: 0.5 }, { op: 'exposure', ev: 0.5 }, true],
    [{ op: 'exposure', ev: 0.5 }, { op: 'exposure', ev: 0.51 }, false],
    [{ op: 'flip', horizontal: true, vertical: false }, { op: 'flip', vertical: false, horizontal: true }, false],
    [local(subjects(1)), local(subjects(1)), true],
  ])('%j and %j: %s', (a, b, same) => expect(sameOp(a, b)).toBe(same));
});

describe('diffRecipes', () => {
  it('a changed value is set in its new form and is not removed', () => {
    const before = { ops: [{ op: 'exposure', ev: 0.2 }, { op: 'crop', x: 0, y: 0, width: 0.5, height: 0.5 }] };
    const after = { ops: [{ op: 'exposure', ev: 0.5 }, before.ops[1]] };
    expect(diffRecipes(before, after)).toEqual({ set: [{ op: 'exposure', ev: 0.5 }], removed: [] });
  });

  it('removed ops come in the order of before; set ops in the order of after', () => {
    const before = {
      ops: [{ op: 'fade', amount: 1 }, { op: 'grain', amount: 2 }, { op: 'glow', amount: 3 }],
    };
    const after = { ops: [{ op: 'tint', amount: 4 }, before.ops[1], { op: 'contrast', amount: 5 }] };
    expect(diffRecipes(before, after)).toEqual({
      set: [after.ops[0], after.ops[2]],
      removed: [before.ops[0], before.ops[2]],
    });
  });
});

describe('editNote', () => {
  const labels = (n: number): EditOp[] =>
    ['contrast', 'tint', 'highlights', 'shadows', 'whites', 'blacks', 'fade', 'glow', 'grain']
      .slice(0, n)
      .map((op) => ({ op, amount: 10 }));

  it.each<[string, EditOp[], EditOp[], string]>([
    ['no change', [{ op: 'exposure', ev: 1 }], [{ op: 'exposure', ev: 1 }], '직접 편집: 변경 없음'],
    ['empty to empty', [], [], '직접 편집: 변경 없음'],
    [
      'brighter, crop removed',
      [{ op: 'crop', x: 0.1, y: 0.1, width: 0.5, height: 0.5 }],
      [{ op: 'exposure', ev: 0.5 }],
      '직접 편집: 전체 밝기 +0.50, 자르기 취소',
    ],
    [
      'six labels',
      [],
      labels(6),
      '직접 편집: 대비 +10, 색조 +10, 밝은 부분 +10, 어두운 부분 +10, 가장 밝은 곳 +10, 가장 어두운 곳 +10',
    ],
    [
      'eight labels',
      [],
      labels(8),
      '직접 편집: 대비 +10, 색조 +10, 밝은 부분 +10, 어두운 부분 +10, 가장 밝은 곳 +10, 가장 어두운 곳 +10 외 2개',
    ],
    [
      'set before removed',
      [{ op: 'hsl', band: 'red', hue: 5 }, { op: 'contrast', amount: 5 }],
      [{ op: 'contrast', amount: 6 }],
      '직접 편집: 대비 +6, 빨강 조정 취소',
    ],
  ])('%s', (_, before, after, note) => expect(editNote({ ops: before }, { ops: after })).toBe(note));
});

describe('rebaseDraft', () => {
  const crop = { op: 'crop', x: 0.1, y: 0.1, width: 0.8, height: 0.8 };

  it("a crop the user removed goes from the newer recipe too; untouched ops keep the newer value", () => {
    const base = { ops: [{ op: 'exposure', ev: 0.2 }, crop, { op: 'contrast', amount: 10 }] };
    const draft = { ops: [{ op: 'exposure', ev: 0.2 }, { op: 'contrast', amount: 30 }] };
    const newer = {
      ops: [{ op: 'exposure', ev: 0.8 }, { ...crop, x: 0.05 }, { op: 'contrast', amount: 10 }, { op: 'fade', amount: 5 }],
    };
    expect(rebaseDraft(base, draft, newer)).toEqual({
      ops: [{ op: 'exposure', ev: 0.8 }, { op: 'fade', amount: 5 }, { op: 'contrast', amount: 30 }],
    });
  });

  it('no change by the user gives the newer recipe', () => {
    const base = { ops: [crop] };
    const newer = { ops: [{ op: 'exposure', ev: 1 }, { ...crop, width: 0.5 }] };
    expect(rebaseDraft(base, { ops: [crop] }, newer)).toEqual(newer);
  });
});
