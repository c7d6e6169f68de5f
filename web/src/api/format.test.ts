// @vitest-environment node
import { describe, expect, test } from 'vitest';
import { formatBytes, formatCount, formatDuration } from './format';

describe('formatBytes', () => {
  test.each([
    [0, '0B'],
    [999, '999B'],
    [1500, '2KB'],
    [999_999, '1000KB'],
    [9_500_000, '9.5MB'],
    [10_000_000, '10MB'],
    [67_000_000, '67MB'],
    [1_230_000_000, '1.2GB'],
    [5_000_000_000_000_000, '5000TB'],
  ])('%d gives %s', (bytes, text) => expect(formatBytes(bytes)).toBe(text));
});

describe('formatDuration', () => {
  test.each([
    [0, '0:00'],
    [7_000, '0:07'],
    [59_500, '1:00'],
    [750_000, '12:30'],
    [3_600_000, '1:00:00'],
    [3_725_000, '1:02:05'],
  ])('%d ms gives %s', (ms, text) => expect(formatDuration(ms)).toBe(text));
});

test('counts carry Korean thousands separators', () => {
  expect(formatCount(1234567)).toBe('1,234,567');
});
