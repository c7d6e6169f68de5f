// How the local tab reads and writes the one `local` operation of each part target.
import { writeSlider } from './adjust';
import { findOp, mergeOps, removeOp, targetKey } from './draft';
import type { EditOp, Target } from './recipe';

export const DEFAULT_FEATHER = 30;

const slot = (target: Target) => 'local:' + targetKey(target);

export const localOp = (ops: readonly EditOp[], target: Target): EditOp | undefined => findOp(ops, slot(target));

export function localInner(ops: readonly EditOp[], target: Target): EditOp[] {
  const inner = localOp(ops, target)?.ops;
  return Array.isArray(inner) ? (inner as EditOp[]) : [];
}

export function localFeather(ops: readonly EditOp[], target: Target): number {
  const feather = localOp(ops, target)?.feather;
  return typeof feather === 'number' ? feather : DEFAULT_FEATHER;
}

function writeLocal(ops: readonly EditOp[], target: Target, inner: EditOp[], feather: number): EditOp[] {
  if (inner.length === 0) return removeOp(ops, slot(target));
  return mergeOps(ops, [{ op: 'local', target, ops: inner, feather }]);
}

export const writeLocalSlider = (ops: readonly EditOp[], target: Target, op: string, value: number): EditOp[] =>
  writeLocal(ops, target, writeSlider(localInner(ops, target), op, value), localFeather(ops, target));

export const writeLocalFeather = (ops: readonly EditOp[], target: Target, feather: number): EditOp[] =>
  writeLocal(ops, target, localInner(ops, target), feather);

export const clearLocal = (ops: readonly EditOp[], target: Target): EditOp[] => removeOp(ops, slot(target));

// An area that grew keeps the edits already made on it.
export function moveLocal(ops: readonly EditOp[], from: Target, to: Target): EditOp[] {
  const op = localOp(ops, from);
  if (!op) return [...ops];
  return mergeOps(removeOp(ops, slot(from)), [{ ...op, target: to }]);
}

export interface Subject {
  index: number;
  name: string;
  kind: string;
  bbox: number[];
}

// The found targets the local tab offers as chips, in their order.
export function foundTargets(subjects: readonly Subject[], faceCount: number): { label: string; target: Target }[] {
  const chips = subjects.map((s) => ({
    label: s.index + ' ' + s.name,
    target: { kind: 'subjects', items: [{ index: s.index, bbox: s.bbox, name: s.name }] } as Target,
  }));
  if (subjects.length > 0) chips.push({ label: '배경', target: { kind: 'background' } });
  if (subjects.some((s) => s.kind === 'person')) chips.push({ label: '사람 모두', target: { kind: 'people' } });
  if (faceCount > 0) {
    chips.push({ label: '얼굴', target: { kind: 'faces' } });
    chips.push({ label: '피부', target: { kind: 'skin' } });
  }
  return chips;
}
