// The video tab's values and the trim strip's rules, in seconds of the unedited video.
import { findOp, mergeOps, removeOp } from './draft';
import type { EditOp } from './recipe';

export const MIN_KEPT = 0.5;
const END_SNAP = 0.05;

export interface VideoValues {
  duration: number;
  start: number;
  end: number;
  factor: number;
  muted: boolean;
  /** The edited length: the kept stretch at the chosen speed. */
  length: number;
}

export function videoValues(durationMs: number | null, ops: readonly EditOp[]): VideoValues {
  const duration = (durationMs ?? 0) / 1000;
  const trim = findOp(ops, 'trim');
  const start = typeof trim?.start === 'number' ? trim.start : 0;
  const end = typeof trim?.end === 'number' ? trim.end : duration;
  const speed = findOp(ops, 'speed')?.factor;
  const factor = typeof speed === 'number' && speed > 0 ? speed : 1;
  const muted = findOp(ops, 'mute')?.on === true;
  const length = Math.max(0, (Math.min(end, duration) - start) / factor);
  return { duration, start, end, factor, muted, length };
}

/** A trim reaching both ends goes; an end within 0.05 s of the video's end is left out. */
export function writeTrim(ops: readonly EditOp[], s: number, e: number, duration: number): EditOp[] {
  const toEnd = e >= duration - END_SNAP;
  if (s <= END_SNAP && toEnd) return removeOp(ops, 'trim');
  const trim: EditOp = { op: 'trim', start: Math.max(0, s) };
  if (!toEnd) trim.end = e;
  return mergeOps(ops, [trim]);
}

export const writeSpeed = (ops: readonly EditOp[], factor: number): EditOp[] =>
  factor === 1 ? removeOp(ops, 'speed') : mergeOps(ops, [{ op: 'speed', factor }]);

export const writeMute = (ops: readonly EditOp[], on: boolean): EditOp[] =>
  on ? mergeOps(ops, [{ op: 'mute', on: true }]) : removeOp(ops, 'mute');

const VIDEO = ['trim', 'speed', 'mute'];

export const resetVideo = (ops: readonly EditOp[]): EditOp[] =>
  ops.filter((op) => !VIDEO.includes(op.op));

export const hasVideoEdits = (ops: readonly EditOp[]): boolean =>
  ops.some((op) => VIDEO.includes(op.op));

/** Where playback jumps to keep looping inside the trim, or null to play on. */
export function loopJump(time: number, start: number, end: number): number | null {
  return time >= end - 0.02 || time < start - 0.05 ? start : null;
}

const clamp = (value: number, low: number, high: number) => Math.min(Math.max(value, low), high);

/** The time under a pointer on the strip. */
export function timeAt(pointerX: number, barLeft: number, barWidth: number, duration: number): number {
  if (barWidth <= 0) return 0;
  return clamp(((pointerX - barLeft) / barWidth) * duration, 0, duration);
}

/** A handle dragged to time t (rounded to 0.1 s), at least 0.5 s from the other handle. */
export function dragHandle(
  handle: 'start' | 'end',
  t: number,
  start: number,
  end: number,
): [number, number] {
  const tenth = Math.round(t * 10) / 10;
  return handle === 'start'
    ? [Math.min(tenth, end - MIN_KEPT), end]
    : [start, Math.max(tenth, start + MIN_KEPT)];
}
