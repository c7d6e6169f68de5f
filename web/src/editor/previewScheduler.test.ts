// @vitest-environment node
import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { PreviewScheduler, fullSizeForScale, type PreviewInput } from './previewScheduler';

// Renders that stay open until the test settles them, so "in flight" is observable.
function harness() {
  const calls: { size: number; recipe: unknown; settle: (ok: boolean) => void }[] = [];
  let running = 0;
  let maxRunning = 0;
  let made = 0;
  const shown: string[] = [];
  const revoked: string[] = [];
  const failures: (string | null)[] = [];
  const scheduler = new PreviewScheduler({
    render: (_id, recipe, _at, size) =>
      new Promise<string>((resolve, reject) => {
        running += 1;
        maxRunning = Math.max(maxRunning, running);
        calls.push({
          size,
          recipe,
          settle: (ok) => {
            running -= 1;
            if (ok) resolve(`blob:${++made}`);
            else reject(new Error('그릴 수 없어요'));
          },
        });
      }),
    revoke: (url) => revoked.push(url),
    onImage: (url) => shown.push(url),
    onFailure: (text) => failures.push(text),
  });
  const input = (recipe: unknown, fullSize = 2048): PreviewInput => ({
    assetId: 'a1',
    recipe,
    at: null,
    fullSize,
  });
  const finish = async (index: number, ok = true) => {
    calls[index].settle(ok);
    await vi.advanceTimersByTimeAsync(0);
  };
  return {
    scheduler, calls, shown, revoked, failures, input, finish,
    get maxRunning() { return maxRunning; },
  };
}

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe('PreviewScheduler', () => {
  test('a drag faster than 40 ms asks nothing until it pauses, then one full render follows', async () => {
    const h = harness();
    for (let i = 0; i < 10; i += 1) {
      h.scheduler.change(h.input({ v: i }));
      await vi.advanceTimersByTimeAsync(30);
    }
    expect(h.calls).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(10);
    expect(h.calls.map((c) => c.size)).toEqual([1024]);
    await h.finish(0);
    await vi.advanceTimersByTimeAsync(310);
    expect(h.calls.map((c) => c.size)).toEqual([1024, 2048]);
    expect(h.calls[1].recipe).toEqual({ v: 9 });
  });

  test('each pause starts at most one quick render and never two run at once', async () => {
    const h = harness();
    h.scheduler.change(h.input({ v: 1 }));
    await vi.advanceTimersByTimeAsync(50);
    h.scheduler.change(h.input({ v: 2 }));
    await vi.advanceTimersByTimeAsync(50);
    h.scheduler.change(h.input({ v: 3 }));
    await vi.advanceTimersByTimeAsync(50);
    // The first still runs: the second was parked and then replaced by the third.
    expect(h.calls.map((c) => c.recipe)).toEqual([{ v: 1 }]);
    await h.finish(0);
    expect(h.calls.map((c) => c.recipe)).toEqual([{ v: 1 }, { v: 3 }]);
    expect(h.maxRunning).toBe(1);
  });

  test('the waits count from when the change happened, not from when it was reported', async () => {
    const h = harness();
    h.scheduler.change(h.input({ v: 1 }), performance.now() - 15);
    await vi.advanceTimersByTimeAsync(24);
    expect(h.calls).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(h.calls.map((c) => c.size)).toEqual([1024]);
    await h.finish(0);
    await vi.advanceTimersByTimeAsync(309);
    expect(h.calls).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(h.calls.map((c) => c.size)).toEqual([1024, 2048]);
  });

  test.each([
    [1.6, 3072],
    [3.5, 4096],
    [1.2, 2048],
  ])('zooming to %f alone asks one %d render and no quick one', async (scale, size) => {
    const h = harness();
    const recipe = { ops: [] };
    h.scheduler.change(h.input(recipe));
    await vi.advanceTimersByTimeAsync(400);
    await h.finish(0);
    await h.finish(1);
    h.scheduler.change(h.input(recipe, fullSizeForScale(scale)));
    await vi.advanceTimersByTimeAsync(400);
    expect(h.calls.slice(2).map((c) => c.size)).toEqual([size]);
  });

  test('a finished render replaces the picture and revokes the one before', async () => {
    const h = harness();
    h.scheduler.change(h.input({ v: 1 }));
    await vi.advanceTimersByTimeAsync(400);
    await h.finish(0);
    await h.finish(1);
    expect(h.shown).toEqual(['blob:1', 'blob:2']);
    expect(h.revoked).toEqual(['blob:1']);
  });

  test('a failed render keeps the picture and reports its text until the next success', async () => {
    const h = harness();
    h.scheduler.change(h.input({ v: 1 }));
    await vi.advanceTimersByTimeAsync(400);
    await h.finish(0);
    await h.finish(1, false);
    expect(h.shown).toEqual(['blob:1']);
    expect(h.failures.at(-1)).toBe('그릴 수 없어요');
    h.scheduler.change(h.input({ v: 2 }));
    await vi.advanceTimersByTimeAsync(40);
    await h.finish(2);
    expect(h.failures.at(-1)).toBeNull();
  });

  test('closing drops the parked request and the timers, and revokes every picture', async () => {
    const h = harness();
    h.scheduler.change(h.input({ v: 1 }));
    await vi.advanceTimersByTimeAsync(40);
    await h.finish(0);
    h.scheduler.change(h.input({ v: 2 }));
    await vi.advanceTimersByTimeAsync(40);
    h.scheduler.change(h.input({ v: 3 }));
    await vi.advanceTimersByTimeAsync(40);
    h.scheduler.close();
    await h.finish(1);
    await vi.advanceTimersByTimeAsync(1000);
    expect(h.calls).toHaveLength(2);
    expect(h.shown).toEqual(['blob:1']);
    expect(h.revoked.sort()).toEqual(['blob:1', 'blob:2']);
  });
});
