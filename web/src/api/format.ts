const units = ['B', 'KB', 'MB', 'GB', 'TB'];

/** Bytes in steps of 1000: 999B, 2KB, 9.5MB, 67MB, 1.2GB. */
export function formatBytes(bytes: number): string {
  let value = bytes;
  let unit = 0;
  while (value >= 1000 && unit < units.length - 1) {
    value /= 1000;
    unit += 1;
  }
  const digits = value < 10 && unit >= 2 ? 1 : 0;
  return value.toFixed(digits) + units[unit];
}

/** Milliseconds as 0:07, 12:30 or 1:02:05. */
export function formatDuration(ms: number): string {
  const total = Math.round(ms / 1000);
  const hours = Math.floor(total / 3600);
  const minutes = Math.floor(total / 60) % 60;
  const seconds = String(total % 60).padStart(2, '0');
  if (hours > 0) return `${hours}:${String(minutes).padStart(2, '0')}:${seconds}`;
  return `${minutes}:${seconds}`;
}

/** Counts with Korean thousands separators, whatever the page's locale. */
export function formatCount(count: number): string {
  return count.toLocaleString('ko-KR');
}
