// The erased and redrawn spots share one list: the patches of the draft's `erase` operation.
import type { EditOp } from './recipe';

export interface ErasePatch {
  redrawn?: { prompt: string; provider: string };
  [key: string]: unknown;
}

export function readPatches(ops: readonly EditOp[]): ErasePatch[] {
  const erase = ops.find((op) => op.op === 'erase');
  return (erase?.patches as ErasePatch[] | undefined) ?? [];
}

export function writePatches(ops: readonly EditOp[], patches: ErasePatch[]): EditOp[] {
  const rest = ops.filter((op) => op.op !== 'erase');
  return patches.length ? [...rest, { op: 'erase', patches }] : rest;
}

// A request that only removes something can be done on this Mac instead.
const REMOVAL = /지워|지우|없애|없어지|빼\s?줘|제거|remove|erase|delete/i;
export const asksRemoval = (request: string) => REMOVAL.test(request);
