// How the background tab reads and writes its two operations: what stays in front (keep) and
// how soft its edge is apply to both the background and the depth blur.
import { findOp, mergeOps, removeOp } from './draft';
import type { EditOp, Target } from './recipe';

export interface BackgroundLook {
  style: 'original' | 'color' | 'blur';
  color: string;
  amount: number;
}

export function readBackground(ops: readonly EditOp[]): BackgroundLook {
  const op = findOp(ops, 'background');
  if (!op) return { style: 'original', color: '#FFFFFF', amount: 60 };
  return {
    style: (op.style as BackgroundLook['style']) ?? 'original',
    color: typeof op.color === 'string' ? op.color : '#FFFFFF',
    amount: typeof op.amount === 'number' ? op.amount : 60,
  };
}

// The written operations win over what the panel remembers from earlier choices.
export function readKeepEdge(
  ops: readonly EditOp[],
  remembered: { keep: Target | null; edge: number },
): { keep: Target | null; edge: number } {
  const background = findOp(ops, 'background');
  const depth = findOp(ops, 'depth_blur');
  const source = background ?? depth;
  if (!source) return remembered;
  const keep = (background ? background.keep : depth!.focus) as Target | undefined;
  return { keep: keep ?? null, edge: typeof source.edge === 'number' ? source.edge : 0 };
}

export function writeBackground(ops: readonly EditOp[], look: BackgroundLook, keep: Target | null, edge: number): EditOp[] {
  if (look.style === 'original') return removeOp(ops, 'background');
  const op: EditOp = { op: 'background', style: look.style, color: look.color.toUpperCase(), amount: look.amount };
  if (keep) op.keep = keep;
  if (edge !== 0) op.edge = edge;
  return mergeOps(ops, [op]);
}

export function writeDepthBlur(ops: readonly EditOp[], amount: number, keep: Target | null, edge: number): EditOp[] {
  if (amount === 0) return removeOp(ops, 'depth_blur');
  const op: EditOp = { op: 'depth_blur', amount };
  if (keep) op.focus = keep;
  if (edge !== 0) op.edge = edge;
  return mergeOps(ops, [op]);
}

// A new keep or edge rewrites the background, and the depth blur when there is one.
export function writeKeepEdge(ops: readonly EditOp[], keep: Target | null, edge: number): EditOp[] {
  const next = writeBackground(ops, readBackground(ops), keep, edge);
  const depth = findOp(ops, 'depth_blur')?.amount;
  return typeof depth === 'number' && depth > 0 ? writeDepthBlur(next, depth, keep, edge) : next;
}

export interface KeepMemory {
  keep: Target | null;
  edge: number;
}

// A new keep or edge is remembered by the panel and written where there is something to write.
export function chooseKeepEdge(ops: readonly EditOp[], keep: Target | null, edge: number): { ops: EditOp[]; memory: KeepMemory } {
  return { ops: writeKeepEdge(ops, keep, edge), memory: { keep, edge } };
}

export function depthAmount(ops: readonly EditOp[]): number {
  const amount = findOp(ops, 'depth_blur')?.amount;
  return typeof amount === 'number' ? amount : 0;
}
