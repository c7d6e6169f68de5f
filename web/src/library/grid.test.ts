import { describe, expect, test } from 'vitest';
import { activate, drawnBand, gridGeometry, pickedList } from './grid';
import { daysLeftText } from './trash';
import { selectionReporter } from './selectionReport';

test.each([
  [575, 2, 286],
  [576, 3, 190],
  [769, 4, 190],
  [300, 2, 148.5],
])('a %i px grid has %i columns of %f px', (width, columns, cell) => {
  const g = gridGeometry(width, 10);
  expect([g.columns, g.cell, g.pitch]).toEqual([columns, cell, cell + 3]);
});

describe('drawn band', () => {
  // 576 px: 3 columns, pitch 193; 100 assets make 34 rows.
  const g = gridGeometry(576, 100);
  test.each([
    ['top', 0, 600, [0, 21]],
    ['scrolled', 1930, 600, [21, 51]],
    ['the end', 33 * 193, 600, [90, 100]],
  ])('%s', (_, scrollTop, height, band) => {
    expect(drawnBand(g, scrollTop, height, 100)).toEqual(band);
  });
  test('nothing before the first measure', () => {
    expect(drawnBand(gridGeometry(0, 100), 0, 600, 100)).toEqual([0, 0]);
  });
});

describe('activation', () => {
  const ids = ['a', 'b', 'c', 'd', 'e'];
  const plain = { toggle: false, range: false };
  const toggle = { toggle: true, range: false };
  const range = { toggle: false, range: true };
  const picks = (picked: string[], anchor: string | null) => ({ picked: new Set(picked), anchor });
  test.each([
    ['plain opens', 2, plain, false, picks([], null), { open: 'c' }],
    ['plain in select mode toggles', 2, plain, true, picks(['a'], 'a'), picks(['a', 'c'], 'c')],
    ['toggle off moves the anchor', 0, toggle, false, picks(['a', 'b'], 'b'), picks(['b'], 'a')],
    ['range without an anchor toggles', 3, range, false, picks([], null), picks(['d'], 'd')],
    ['range with an anchor not shown toggles', 1, range, false, picks(['z'], 'z'), picks(['z', 'b'], 'b')],
    ['range adds, keeps the anchor', 4, range, false, picks(['a', 'b'], 'b'), picks(['a', 'b', 'c', 'd', 'e'], 'b')],
    ['range backwards', 0, range, false, picks(['d'], 'c'), picks(['a', 'b', 'c', 'd'], 'c')],
  ])('%s', (_, index, how, selectMode, state, want) => {
    expect(activate(ids, index, how, selectMode, state)).toEqual(want);
  });
  test('the picked list keeps the shown order and drops what is not shown', () => {
    expect(pickedList(ids, new Set(['e', 'z', 'a']))).toEqual(['a', 'e']);
  });
});

test.each([
  [0, '곧 완전히 지워짐'],
  [1, '1일 뒤 완전히 지워짐'],
  [29, '29일 뒤 완전히 지워짐'],
])('%i days left', (days, text) => expect(daysLeftText(days)).toBe(text));

test('one report in flight; the newest waiting one replaces the others', async () => {
  const sent: string[][] = [];
  const done: (() => void)[] = [];
  const report = selectionReporter((ids) => {
    sent.push(ids);
    return new Promise<void>((resolve) => done.push(resolve));
  });
  report(['a'], null);
  report(['a', 'b'], null);
  report(['a', 'b', 'c'], null);
  expect(sent).toEqual([['a']]);
  done[0]();
  await new Promise((r) => setTimeout(r, 0));
  expect(sent).toEqual([['a'], ['a', 'b', 'c']]);
  done[1]();
  await new Promise((r) => setTimeout(r, 0));
  expect(sent).toHaveLength(2);
});
