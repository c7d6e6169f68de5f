// The adjustment sliders and how their values live in a list of operations.
import { findOp, mergeOps, removeOp } from './draft';
import type { EditOp } from './recipe';

export interface SliderRow {
  op: string;
  label: string;
  min: number;
  max: number;
  step: number;
  decimals: number;
}

const row = (op: string, label: string, min = -100, max = 100, step = 1, decimals = 0): SliderRow => ({
  op, label, min, max, step, decimals,
});

export const ADJUST_SLIDERS: SliderRow[] = [
  row('exposure', '밝기', -2, 2, 0.05, 2),
  row('contrast', '대비'),
  row('highlights', '밝은 부분'),
  row('shadows', '어두운 부분'),
  row('whites', '가장 밝은 곳'),
  row('blacks', '가장 어두운 곳'),
  row('temperature', '색온도'),
  row('tint', '색조'),
  row('saturation', '색 진하기'),
  row('vibrance', '은은한 색 살리기'),
  row('glow', '소프트', 0, 100),
  row('skin_soften', '뽀샤시', 0, 100),
];

export const ADJUST_SECTIONS: [string, string[]][] = [
  ['빛', ['exposure', 'contrast', 'highlights', 'shadows', 'whites', 'blacks']],
  ['색', ['temperature', 'tint', 'saturation', 'vibrance']],
  ['효과', ['glow']],
];

// Kept by "모두 원래대로" and under the look thumbnails.
export const KEPT_KINDS = ['straighten', 'crop', 'rotate', 'flip', 'trim', 'speed', 'mute', 'blur', 'text'];

const field = (op: string) => (op === 'exposure' ? 'ev' : 'amount');

export function sliderValue(ops: readonly EditOp[], op: string): number {
  const found = findOp(ops, op)?.[field(op)];
  return typeof found === 'number' ? found : 0;
}

export function writeSlider(ops: readonly EditOp[], op: string, value: number): EditOp[] {
  return value === 0 ? removeOp(ops, op) : mergeOps(ops, [{ op, [field(op)]: value }]);
}

// "자동" replaces every slider but the glow the user set.
export function applyAuto(ops: readonly EditOp[], answer: readonly EditOp[]): EditOp[] {
  const replaced = ADJUST_SLIDERS.map((r) => r.op).filter((op) => op !== 'glow');
  return mergeOps(ops.filter((op) => !replaced.includes(op.op)), answer);
}

export const resetAll = (ops: readonly EditOp[]): EditOp[] => ops.filter((op) => KEPT_KINDS.includes(op.op));
