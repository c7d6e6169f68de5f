// @vitest-environment node
import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { DraftHistory, canSave, isDirty, isStale } from './history';

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

const recipe = (ev: number) => ({ ops: ev ? [{ op: 'exposure', ev }] : [] });

describe('DraftHistory', () => {
  test('a drag is one step, and undo right after it restores the state before', () => {
    const h = new DraftHistory<object>();
    h.note(recipe(0));
    for (const ev of [0.05, 0.1, 0.15, 0.2]) {
      h.note(recipe(ev));
      vi.advanceTimersByTime(100);
    }
    expect(h.canUndo).toBe(false);
    expect(h.undo()).toEqual(recipe(0));
    expect(h.canRedo).toBe(true);
    expect(h.redo()).toEqual(recipe(0.2));
    expect(h.redo()).toBeNull();
  });

  test('a pause of 350 ms makes a step of its own', () => {
    const h = new DraftHistory<object>();
    h.note(recipe(0));
    h.note(recipe(1));
    vi.advanceTimersByTime(350);
    h.note(recipe(2));
    vi.advanceTimersByTime(350);
    expect(h.undo()).toEqual(recipe(1));
    expect(h.undo()).toEqual(recipe(0));
    expect(h.undo()).toBeNull();
  });

  test('a change after an undo drops the steps ahead', () => {
    const h = new DraftHistory<object>();
    h.note(recipe(0));
    h.note(recipe(1));
    vi.advanceTimersByTime(350);
    h.undo();
    h.note(recipe(0)); // the editor shows the entry it went back to: nothing new
    h.note(recipe(3));
    vi.advanceTimersByTime(350);
    expect(h.canRedo).toBe(false);
    expect(h.undo()).toEqual(recipe(0));
    expect(h.redo()).toEqual(recipe(3));
  });

  test('coming back to the current entry within 350 ms records nothing', () => {
    const h = new DraftHistory<object>();
    h.note(recipe(0));
    h.note(recipe(1));
    h.note(recipe(0));
    vi.advanceTimersByTime(1000);
    expect(h.canUndo).toBe(false);
  });
});

describe('dirty, stale and saving', () => {
  const base = { recipe: recipe(0), version: 3 };
  test.each([
    ['no base yet', null, recipe(1), 3, false, false, false, false],
    ['an equal copy', base, recipe(0), 3, false, false, false, false],
    ['a changed draft', base, recipe(1), 3, false, true, false, true],
    ['while saving', base, recipe(1), 3, true, true, false, false],
    ['the AI changed the asset', base, recipe(1), 4, false, true, true, false],
  ])('%s', (_name, b, draft, version, saving, dirty, stale, save) => {
    expect(isDirty(b, draft)).toBe(dirty);
    expect(isStale(b, version)).toBe(stale);
    expect(canSave(b, draft, version, saving)).toBe(save);
  });
});
