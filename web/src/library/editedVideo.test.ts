import { afterEach, beforeEach, expect, test, vi } from 'vitest';
import { editedVideoRunner } from './editedVideo';

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

function commands(cachedFor: Record<string, string> = {}) {
  const made: string[] = [];
  const finish: Record<string, (url: string) => void> = {};
  return {
    made,
    finish,
    cached: vi.fn(async (id: string, version: number) => cachedFor[`${id}@${version}`] ?? null),
    make: vi.fn((id: string, version: number) => {
      made.push(`${id}@${version}`);
      return new Promise<string>((resolve) => (finish[`${id}@${version}`] = resolve));
    }),
  };
}

test('five viewers stepped through within a second start no render', async () => {
  const c = commands();
  const run = editedVideoRunner(c);
  const outcomes = [];
  for (const id of ['a', 'b', 'c', 'd', 'e']) {
    let wanted = true;
    outcomes.push(run(id, 1, () => wanted, () => undefined));
    await vi.advanceTimersByTimeAsync(200);
    wanted = false;
  }
  await vi.advanceTimersByTimeAsync(2000);
  expect(await Promise.all(outcomes)).toEqual([null, null, null, null, null]);
  expect(c.made).toEqual([]);
});

test('a cached preview shows at once, without the pause', async () => {
  const c = commands({ 'a@2': 'asset://a2.mp4' });
  const outcome = editedVideoRunner(c)('a', 2, () => true, () => undefined);
  await vi.advanceTimersByTimeAsync(0);
  expect(await outcome).toEqual({ version: 2, url: 'asset://a2.mp4' });
  expect(c.made).toEqual([]);
});

test('renders run one at a time; an answer after the run was dropped is not shown', async () => {
  const c = commands();
  const run = editedVideoRunner(c);
  let firstWanted = true;
  const starts: string[] = [];
  const first = run('a', 1, () => firstWanted, () => starts.push('a@1'));
  await vi.advanceTimersByTimeAsync(700);
  expect(c.made).toEqual(['a@1']);
  const second = run('a', 2, () => true, () => starts.push('a@2'));
  await vi.advanceTimersByTimeAsync(1000);
  expect(c.made).toEqual(['a@1']);  // waits for the first render
  firstWanted = false;
  c.finish['a@1']('asset://late.mp4');
  expect(await first).toBeNull();
  await vi.advanceTimersByTimeAsync(0);
  expect(c.made).toEqual(['a@1', 'a@2']);
  c.finish['a@2']('asset://a2.mp4');
  expect(await second).toEqual({ version: 2, url: 'asset://a2.mp4' });
  expect(starts).toEqual(['a@1', 'a@2']);
});

test('a failed render keeps its message; a failed cache lookup counts as none', async () => {
  const run = editedVideoRunner({
    cached: () => Promise.reject(new Error('no cache')),
    make: () => Promise.reject(new Error('ffmpeg failed')),
  });
  const outcome = run('a', 3, () => true, () => undefined);
  await vi.advanceTimersByTimeAsync(700);
  expect(await outcome).toEqual({ version: 3, message: 'ffmpeg failed' });
});
