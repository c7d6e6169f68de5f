// The crop tab's geometry: fractions 0..1 of the picture the tab shows (the draft without its
// crop), from its top-left corner.
import { findOp, mergeOps, removeOp } from './draft';
import type { EditOp } from './recipe';

export interface Rect {
  x: number;
  y: number;
  w: number;
  h: number;
}

export type Handle = 'move' | 'nw' | 'ne' | 'sw' | 'se' | 'n' | 's' | 'w' | 'e';

export const FULL: Rect = { x: 0, y: 0, w: 1, h: 1 };
export const MIN_SIDE = 0.05;

export const CROP_ASPECTS = [
  { id: 'free', label: '자유' },
  { id: 'original', label: '원본' },
  { id: '1:1', label: '1:1' },
  { id: '4:5', label: '4:5' },
  { id: '3:4', label: '3:4' },
  { id: '9:16', label: '9:16' },
  { id: '16:9', label: '16:9' },
] as const;

const clamp = (value: number, low: number, high: number) => Math.min(Math.max(value, low), high);
const round4 = (value: number) => Math.round(value * 10000) / 10000;

/** Width over height of an aspect choice; none for `free` or while the image aspect is unknown. */
export function aspectRatio(choice: string, imageAspect: number | null): number | null {
  if (choice === 'free') return null;
  if (choice === 'original') return imageAspect && imageAspect > 0 ? imageAspect : null;
  const [a, b] = choice.split(':').map(Number);
  return a > 0 && b > 0 ? a / b : null;
}

/** The largest rectangle of ratio `q` (on an image of aspect `a`) centred inside `r`. */
export function fitRatio(r: Rect, q: number, a: number): Rect {
  let { w, h } = r;
  if ((r.w * a) / r.h > q) w = (r.h * q) / a;
  else h = (r.w * a) / q;
  return { x: r.x + (r.w - w) / 2, y: r.y + (r.h - h) / 2, w, h };
}

/** The rectangle after dragging `handle` by (dx, dy), kept inside the picture. */
export function dragCrop(
  start: Rect,
  handle: Handle,
  dx: number,
  dy: number,
  q: number | null,
  a: number,
): Rect {
  if (handle === 'move') {
    return {
      ...start,
      x: clamp(start.x + dx, 0, 1 - start.w),
      y: clamp(start.y + dy, 0, 1 - start.h),
    };
  }
  const west = handle.includes('w');
  const east = handle.includes('e');
  const north = handle.includes('n');
  const south = handle.includes('s');
  let L = start.x;
  let T = start.y;
  let R = start.x + start.w;
  let B = start.y + start.h;
  if (west) L = clamp(L + dx, 0, R - MIN_SIDE);
  if (east) R = clamp(R + dx, L + MIN_SIDE, 1);
  if (north) T = clamp(T + dy, 0, B - MIN_SIDE);
  if (south) B = clamp(B + dy, T + MIN_SIDE, 1);
  if (q === null) return { x: L, y: T, w: R - L, h: B - T };

  let f = R - L;
  let p = B - T;
  const corner = handle.length === 2;
  if (handle === 'e' || handle === 'w' || (corner && f / start.w >= p / start.h)) p = (f * a) / q;
  else f = (p * q) / a;

  const cx = (L + R) / 2;
  const cy = (T + B) / 2;
  const roomX = west ? R : east ? 1 - L : 2 * Math.min(cx, 1 - cx);
  const roomY = north ? B : south ? 1 - T : 2 * Math.min(cy, 1 - cy);
  const shrink = Math.min(1, roomX / f, roomY / p);
  f *= shrink;
  p *= shrink;
  const grow = Math.max(1, MIN_SIDE / f, MIN_SIDE / p);
  f *= grow;
  p *= grow;

  const x = west ? R - f : east ? L : cx - f / 2;
  const y = north ? B - p : south ? T : cy - p / 2;
  return { x: clamp(x, 0, 1 - f), y: clamp(y, 0, 1 - p), w: f, h: p };
}

/** The rectangle the tab shows: the draft's crop, fitted to an aspect the AI set. */
export function shownCrop(ops: readonly EditOp[], imageAspect: number | null): Rect {
  const crop = findOp(ops, 'crop');
  if (!crop) return FULL;
  const num = (value: unknown, fallback: number) => (typeof value === 'number' ? value : fallback);
  const rect = {
    x: num(crop.x, 0),
    y: num(crop.y, 0),
    w: num(crop.width, 1),
    h: num(crop.height, 1),
  };
  const q = typeof crop.aspect === 'string' ? aspectRatio(crop.aspect, imageAspect) : null;
  return q !== null && imageAspect ? fitRatio(rect, q, imageAspect) : rect;
}

/** Writes the crop: a rectangle within 0.002 of the whole picture removes the operation. */
export function writeCrop(ops: readonly EditOp[], r: Rect): EditOp[] {
  const near = (value: number, to: number) => Math.abs(value - to) <= 0.002 + 1e-9;
  if (near(r.x, 0) && near(r.y, 0) && near(r.x + r.w, 1) && near(r.y + r.h, 1)) {
    return removeOp(ops, 'crop');
  }
  return mergeOps(ops, [
    { op: 'crop', x: round4(r.x), y: round4(r.y), width: round4(r.w), height: round4(r.h) },
  ]);
}

export const levelOf = (ops: readonly EditOp[]): number => {
  const degrees = findOp(ops, 'straighten')?.degrees;
  return typeof degrees === 'number' ? degrees : 0;
};

export const writeLevel = (ops: readonly EditOp[], degrees: number): EditOp[] =>
  degrees === 0 ? removeOp(ops, 'straighten') : mergeOps(ops, [{ op: 'straighten', degrees }]);

export const quarterTurnsOf = (ops: readonly EditOp[]): number => {
  const turns = findOp(ops, 'rotate')?.quarter_turns;
  return typeof turns === 'number' ? turns : 0;
};

/** A quarter turn clockwise; the crop no longer fits the turned picture and goes. */
export function turnQuarter(ops: readonly EditOp[]): EditOp[] {
  const turns = (quarterTurnsOf(ops) + 1) % 4;
  const rest = removeOp(ops, 'crop');
  return turns === 0
    ? removeOp(rest, 'rotate')
    : mergeOps(rest, [{ op: 'rotate', quarter_turns: turns }]);
}

export function flipsOf(ops: readonly EditOp[]): { horizontal: boolean; vertical: boolean } {
  const flip = findOp(ops, 'flip');
  return { horizontal: flip?.horizontal === true, vertical: flip?.vertical === true };
}

/** Toggles one axis; the level turns the other way and the crop is mirrored with the picture. */
export function toggleFlip(
  ops: readonly EditOp[],
  axis: 'horizontal' | 'vertical',
  imageAspect: number | null,
): EditOp[] {
  const flips = flipsOf(ops);
  flips[axis] = !flips[axis];
  let next =
    flips.horizontal || flips.vertical
      ? mergeOps(ops, [{ op: 'flip', ...flips }])
      : removeOp(ops, 'flip');
  const level = levelOf(ops);
  if (level !== 0) next = writeLevel(next, -level);
  if (findOp(ops, 'crop')) {
    const r = shownCrop(ops, imageAspect);
    next = writeCrop(
      next,
      axis === 'horizontal' ? { ...r, x: 1 - r.x - r.w } : { ...r, y: 1 - r.y - r.h },
    );
  }
  return next;
}

const GEOMETRY = ['crop', 'straighten', 'rotate', 'flip'];

export const resetGeometry = (ops: readonly EditOp[]): EditOp[] =>
  ops.filter((op) => !GEOMETRY.includes(op.op));

export const hasGeometry = (ops: readonly EditOp[]): boolean =>
  ops.some((op) => GEOMETRY.includes(op.op));
