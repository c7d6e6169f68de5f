// How the face tab writes its one retouch operation.
import { findOp, mergeOps, removeOp } from './draft';
import type { EditOp } from './recipe';

export interface Face {
  index: number;
  bbox: number[];
}

export const RETOUCH_FIELDS = ['smooth', 'brighten', 'even_tone', 'eyes'] as const;
type Field = (typeof RETOUCH_FIELDS)[number];

export function retouchValue(ops: readonly EditOp[], field: Field): number {
  const v = findOp(ops, 'retouch')?.[field];
  return typeof v === 'number' ? Math.round(v) : 0;
}

function write(ops: readonly EditOp[], next: EditOp): EditOp[] {
  const all0 = RETOUCH_FIELDS.every((f) => !next[f]);
  return all0 ? removeOp(ops, 'retouch') : mergeOps(ops, [next]);
}

function current(ops: readonly EditOp[]): EditOp {
  const op = findOp(ops, 'retouch');
  return op ? { ...op } : { op: 'retouch', smooth: 0, brighten: 0, even_tone: 0, eyes: 0 };
}

export function writeRetouch(ops: readonly EditOp[], field: Field, value: number): EditOp[] {
  return write(ops, { ...current(ops), [field]: value });
}

// Pressing a face chip toggles it; no list, or one holding every face, means all faces.
export function toggleFace(ops: readonly EditOp[], faces: readonly Face[], index: number): EditOp[] {
  const next = current(ops);
  const listed = ((next.faces as Face[] | undefined) ?? []).map((f) => f.index);
  const chosen = listed.includes(index) ? listed.filter((i) => i !== index) : [...listed, index];
  chosen.sort((a, b) => a - b);
  if (chosen.length === 0 || chosen.length === faces.length) delete next.faces;
  else {
    next.faces = chosen.map((i) => {
      const face = faces.find((f) => f.index === i)!;
      return { index: i, bbox: face.bbox, name: '얼굴 ' + i };
    });
  }
  return write(ops, next);
}

// "모든 얼굴" drops the list of chosen faces.
export function allFaces(ops: readonly EditOp[]): EditOp[] {
  const op = findOp(ops, 'retouch');
  if (!op?.faces) return [...ops];
  const { faces: _chosen, ...rest } = op;
  return write(ops, rest as EditOp);
}
