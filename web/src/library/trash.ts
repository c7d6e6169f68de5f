export function daysLeftText(daysLeft: number): string {
  return daysLeft === 0 ? '곧 완전히 지워짐' : daysLeft + '일 뒤 완전히 지워짐';
}
