// @vitest-environment node
import { describe, expect, it } from 'vitest';
import type { EditOp } from './recipe';
import { dragHandle, loopJump, timeAt, videoValues, writeMute, writeSpeed, writeTrim } from './video';

describe('videoValues', () => {
  it.each<[string, number | null, EditOp[], Partial<ReturnType<typeof videoValues>>]>([
    ['untouched', 6000, [], { duration: 6, start: 0, end: 6, factor: 1, muted: false, length: 6 }],
    ['unknown duration', null, [], { duration: 0, end: 0, length: 0 }],
    [
      'trim, speed and mute',
      6000,
      [
        { op: 'trim', start: 1, end: 4 },
        { op: 'speed', factor: 1.5 },
        { op: 'mute', on: true },
      ],
      { start: 1, end: 4, factor: 1.5, muted: true, length: 2 },
    ],
    ['an end past the video counts to its end', 6000, [{ op: 'trim', start: 2, end: 9 }], { end: 9, length: 4 }],
    ['mute off', 6000, [{ op: 'mute', on: false }], { muted: false }],
  ])('%s', (_, ms, ops, want) => expect(videoValues(ms, ops)).toMatchObject(want));
});

describe('writeTrim', () => {
  const ops: EditOp[] = [{ op: 'speed', factor: 2 }];
  it.each<[string, number, number, EditOp[]]>([
    ['both ends removes it', 0.04, 5.96, ops],
    ['an end within 0.05 s has no end', 1.2, 5.96, [...ops, { op: 'trim', start: 1.2 }]],
    ['a start within 0.05 s is kept', 0.03, 4, [...ops, { op: 'trim', start: 0.03, end: 4 }]],
    ['a negative start is 0', -0.2, 4, [...ops, { op: 'trim', start: 0, end: 4 }]],
    ['an end before the snap stays', 1, 5.9, [...ops, { op: 'trim', start: 1, end: 5.9 }]],
  ])('%s', (_, s, e, want) => expect(writeTrim(ops, s, e, 6)).toEqual(want));

  it('replaces the earlier trim', () => {
    expect(writeTrim([{ op: 'trim', start: 1 }], 2, 3, 6)).toEqual([{ op: 'trim', start: 2, end: 3 }]);
  });
});

describe('speed and mute', () => {
  it.each<[number, EditOp[]]>([
    [1, []],
    [0.5, [{ op: 'speed', factor: 0.5 }]],
    [2, [{ op: 'speed', factor: 2 }]],
  ])('speed %d', (factor, want) => expect(writeSpeed([{ op: 'speed', factor: 1.5 }], factor)).toEqual(want));

  it('mute on merges, off removes', () => {
    expect(writeMute([], true)).toEqual([{ op: 'mute', on: true }]);
    expect(writeMute([{ op: 'mute', on: true }], false)).toEqual([]);
  });
});

describe('playback loop', () => {
  it.each<[number, number | null]>([
    [1, null],
    [0.96, null],
    [2.5, null],
    [3.979, null],
    [3.98, 1],
    [5, 1],
    [0.9, 1],
  ])('at %d inside 1..4: %s', (time, jump) => expect(loopJump(time, 1, 4)).toBe(jump === null ? null : 1));
});

describe('trim strip', () => {
  it.each<[number, number, number, number, number]>([
    [150, 100, 200, 6, 1.5],
    [50, 100, 200, 6, 0],
    [400, 100, 200, 6, 6],
    [150, 100, 0, 6, 0],
  ])('a press at %d on a bar at %d, %d wide, over %d s seeks to %d', (x, left, width, d, t) =>
    expect(timeAt(x, left, width, d)).toBe(t),
  );

  it.each<['start' | 'end', number, [number, number]]>([
    ['start', 1.23, [1.2, 4]],
    ['start', 3.8, [3.5, 4]],
    ['end', 1.1, [1, 1.5]],
    ['end', 5.37, [1, 5.4]],
  ])('the %s handle dragged to %d on 1..4', (handle, t, want) => {
    const [s, e] = dragHandle(handle, t, 1, 4);
    expect(s).toBeCloseTo(want[0], 9);
    expect(e).toBeCloseTo(want[1], 9);
  });
});
