// @vitest-environment node
import { expect, test } from 'vitest';
import { importFailedText, importSummaryText } from './texts';

test.each([
  [{ imported: 3, skipped: 0, failed: [] }, '3장을 가져왔어요'],
  [{ imported: 0, skipped: 2, failed: [] }, '0장을 가져왔어요 · 2장은 이미 있어요'],
  [{ imported: 1200, skipped: 1, failed: [{}, {}] }, '1,200장을 가져왔어요 · 1장은 이미 있어요 · 2장은 읽지 못했어요'],
])('%o', (summary, text) => expect(importSummaryText(summary)).toBe(text));

test('a failed import names the reason', () => {
  expect(importFailedText(new Error('disk full').message)).toBe('가져오지 못했어요: disk full');
});
