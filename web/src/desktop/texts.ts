import { formatCount, type ImportSummary } from '../api';

/** "3장을 가져왔어요 · 1장은 이미 있어요 · 2장은 읽지 못했어요" */
export function importSummaryText({ imported, skipped, failed }: ImportSummary): string {
  const parts = [formatCount(imported) + '장을 가져왔어요'];
  if (skipped > 0) parts.push(formatCount(skipped) + '장은 이미 있어요');
  if (failed.length > 0) parts.push(formatCount(failed.length) + '장은 읽지 못했어요');
  return parts.join(' · ');
}

export function importFailedText(error: unknown): string {
  return '가져오지 못했어요: ' + String(error);
}
