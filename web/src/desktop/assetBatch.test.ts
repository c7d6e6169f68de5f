// @vitest-environment node
import { afterEach, beforeEach, expect, test, vi } from 'vitest';
import { assetChangeBatch, replaceInPlace } from './assetBatch';
import type { Asset } from '../api';

const asset = (id: string, version = 0) => ({ id, version }) as Asset;

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

test('ten events within 200 ms give one fetch per distinct asset, after the last one', async () => {
  const fetched: string[] = [];
  const applied: Asset[][] = [];
  const batch = assetChangeBatch(
    async (id) => {
      fetched.push(id);
      return asset(id, 1);
    },
    (fresh) => applied.push(fresh),
  );
  for (let i = 0; i < 10; i++) {
    batch.add(['a', 'b', 'c'][i % 3]);
    await vi.advanceTimersByTimeAsync(150);
  }
  expect(fetched).toEqual([]);
  await vi.advanceTimersByTimeAsync(200);
  expect(fetched.sort()).toEqual(['a', 'b', 'c']);
  expect(applied).toHaveLength(1);
});

test('a failed fetch counts as nothing; a stopped batch applies nothing', async () => {
  const applied: Asset[][] = [];
  const batch = assetChangeBatch(
    (id) => (id === 'gone' ? Promise.reject('photo not found: gone') : Promise.resolve(asset(id, 2))),
    (fresh) => applied.push(fresh),
  );
  batch.add('gone');
  batch.add('a');
  await vi.advanceTimersByTimeAsync(200);
  expect(applied).toEqual([[asset('a', 2)]]);
  batch.add('a');
  batch.stop();
  await vi.advanceTimersByTimeAsync(400);
  expect(applied).toHaveLength(1);
});

test('fresh copies take their entries place and the rest stay', () => {
  const list = [asset('a'), asset('b'), asset('c')];
  const next = replaceInPlace(list, [asset('b', 5), asset('x', 1)]);
  expect(next.map((entry) => [entry.id, entry.version])).toEqual([['a', 0], ['b', 5], ['c', 0]]);
  expect(next[0]).toBe(list[0]);
  expect(replaceInPlace(list, [])).toBe(list);
});
