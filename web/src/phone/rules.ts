// The library's, editor's and composer's pure rules.
import { findOp, mergeOps, removeOp } from '../editor/draft';
import type { EditOp } from '../editor/recipe';
import type { Asset } from '../api';

export type Shelf = 'all' | 'taken' | 'brought';
export const SHELVES: readonly { id: Shelf; name: string }[] = [
  { id: 'all', name: '전체' },
  { id: 'taken', name: '찍은 것' },
  { id: 'brought', name: '가져온 것' },
];

export function shelfPhotos(photos: readonly Asset[], shelf: Shelf): Asset[] {
  if (shelf === 'all') return [...photos];
  const taken = shelf === 'taken';
  return photos.filter((p) => (p.source === 'camera') === taken);
}

export interface PhoneSliderTool {
  label: string;
  op: string;
  min: number;
  max: number;
  step: number;
  decimals: number;
  extra?: Record<string, number>;
}

export const PHONE_SLIDERS: readonly PhoneSliderTool[] = [
  { label: '밝기', op: 'exposure', min: -2, max: 2, step: 0.05, decimals: 2 },
  { label: '대비', op: 'contrast', min: -100, max: 100, step: 1, decimals: 0 },
  { label: '채도', op: 'saturation', min: -100, max: 100, step: 1, decimals: 0 },
  { label: '온도', op: 'temperature', min: -100, max: 100, step: 1, decimals: 0 },
  { label: '뽀샤시', op: 'skin_soften', min: 0, max: 100, step: 1, decimals: 0 },
  { label: '소프트', op: 'glow', min: 0, max: 100, step: 1, decimals: 0 },
  { label: '선명', op: 'sharpen', min: 0, max: 100, step: 1, decimals: 0, extra: { radius: 1 } },
  { label: '그레인', op: 'grain', min: 0, max: 100, step: 1, decimals: 0, extra: { size: 1.5 } },
  { label: '비네팅', op: 'vignette', min: -100, max: 100, step: 1, decimals: 0, extra: { midpoint: 50 } },
];

const valueKey = (tool: PhoneSliderTool) => (tool.op === 'exposure' ? 'ev' : 'amount');

export function sliderValue(ops: readonly EditOp[], tool: PhoneSliderTool): number {
  const v = findOp(ops, tool.op)?.[valueKey(tool)];
  return typeof v === 'number' ? v : 0;
}

export function setSlider(ops: readonly EditOp[], tool: PhoneSliderTool, value: number): EditOp[] {
  if (value === 0) return removeOp(ops, tool.op);
  return mergeOps(ops, [{ op: tool.op, [valueKey(tool)]: value, ...tool.extra }]);
}

export function blurAmount(ops: readonly EditOp[]): number {
  const bg = findOp(ops, 'background');
  return bg && bg.style === 'blur' && typeof bg.amount === 'number' ? bg.amount : 0;
}

/** Above 0 the blur replaces every background op; 0 drops only a blur that blurs. */
export function setBlur(ops: readonly EditOp[], value: number): EditOp[] {
  if (value > 0) {
    return [...ops.filter((o) => o.op !== 'background'),
      { op: 'background', style: 'blur', color: '#FFFFFF', amount: value, edge: 15 }];
  }
  return ops.filter((o) => !(o.op === 'background' && o.style === 'blur' && o.amount !== 0));
}

export const CROP_ASPECTS = ['원본', '1:1', '4:5', '3:4', '9:16', '16:9'];

export function cropAspect(ops: readonly EditOp[]): string {
  const aspect = findOp(ops, 'crop')?.aspect;
  return typeof aspect === 'string' ? aspect : '원본';
}

export function setCropAspect(ops: readonly EditOp[], aspect: string): EditOp[] {
  if (aspect === '원본') return removeOp(ops, 'crop');
  return mergeOps(ops, [{ op: 'crop', x: 0, y: 0, width: 1, height: 1, aspect }]);
}

export function straighten(ops: readonly EditOp[]): number {
  const d = findOp(ops, 'straighten')?.degrees;
  return typeof d === 'number' ? d : 0;
}

export const setStraighten = (ops: readonly EditOp[], degrees: number): EditOp[] =>
  degrees === 0 ? removeOp(ops, 'straighten') : mergeOps(ops, [{ op: 'straighten', degrees }]);

/** A quarter turn drops the crop, whose box belongs to the old orientation. */
export function rotateQuarter(ops: readonly EditOp[]): EditOp[] {
  const current = findOp(ops, 'rotate')?.quarter_turns;
  const next = ((typeof current === 'number' ? current : 0) + 1) % 4;
  const without = removeOp(ops, 'crop');
  return next === 0 ? removeOp(without, 'rotate') : mergeOps(without, [{ op: 'rotate', quarter_turns: next }]);
}

export const flipsHorizontally = (ops: readonly EditOp[]): boolean => findOp(ops, 'flip')?.horizontal === true;

export const toggleFlip = (ops: readonly EditOp[]): EditOp[] =>
  flipsHorizontally(ops) ? removeOp(ops, 'flip') : mergeOps(ops, [{ op: 'flip', horizontal: true, vertical: false }]);

export const SWIPE_MIN = 56;
export const SWIPE_RATIO = 1.5;

/** -1 for the previous photo, 1 for the next, 0 when the move does not count. */
export function swipeStep(dx: number, dy: number): -1 | 0 | 1 {
  if (Math.abs(dx) < SWIPE_MIN || Math.abs(dx) < SWIPE_RATIO * Math.abs(dy)) return 0;
  return dx < 0 ? 1 : -1;
}

/** How far the picture follows a move: a quarter towards a side without a neighbour. */
export function swipeOffset(dx: number, dy: number, hasPrevious: boolean, hasNext: boolean): number {
  if (Math.abs(dy) > Math.abs(dx)) return 0;
  if ((dx > 0 && !hasPrevious) || (dx < 0 && !hasNext)) return dx / 4;
  return dx;
}

export type Border = 'none' | 'white' | 'black';
export const BORDERS: readonly { id: Border; name: string; color: number[] | null }[] = [
  { id: 'none', name: '꽉 채우기', color: null },
  { id: 'white', name: '흰 테두리', color: [255, 255, 255] },
  { id: 'black', name: '검정 테두리', color: [20, 20, 20] },
];

export const PLATFORMS: readonly { id: string; name: string; max: number }[] = [
  { id: 'instagram', name: 'Instagram', max: 10 },
  { id: 'threads', name: 'Threads', max: 10 },
  { id: 'x', name: 'X', max: 4 },
];
export const platformOf = (id: string) => PLATFORMS.find((p) => p.id === id) ?? PLATFORMS[0];

export function fitWords(border: Border, focus: number[] | undefined): Record<string, unknown> {
  if (border === 'none') return { fit: 'crop', focus: focus ?? [0.5, 0.5] };
  return { fit: 'pad', color: BORDERS.find((b) => b.id === border)!.color };
}

export function borderOf(draft: { fit?: unknown; color?: unknown }): Border {
  if (draft.fit === 'pad' && Array.isArray(draft.color)) {
    return Number(draft.color[0]) > 127 ? 'white' : 'black';
  }
  return 'none';
}

/** The words that re-shape a post: the aspect, and the fit unless both sides say "none". */
export function shapeWords(aspect: string, border: Border, draft: { fit?: unknown; color?: unknown },
  focus: number[] | undefined): Record<string, unknown> {
  if (border === 'none' && borderOf(draft) === 'none') return { aspect };
  return { aspect, fit: fitWords(border, focus) };
}

export function tileRatio(aspect: string, asset: Pick<Asset, 'edited_width' | 'edited_height'>): number {
  const m = /^(\d+(?:\.\d+)?):(\d+(?:\.\d+)?)$/.exec(aspect);
  if (m && Number(m[1]) > 0 && Number(m[2]) > 0) return Number(m[1]) / Number(m[2]);
  if (asset.edited_width > 0 && asset.edited_height > 0) return asset.edited_width / asset.edited_height;
  return 1;
}

/** Moves the item at `index` by `by` places. */
export function moved<T>(list: readonly T[], index: number, by: number): T[] {
  const to = index + by;
  if (to < 0 || to >= list.length) return [...list];
  const next = [...list];
  [next[index], next[to]] = [next[to], next[index]];
  return next;
}

/** Toggles an id in a pick list, never going past `room`. */
export function togglePick(picked: readonly string[], id: string, room = Infinity): string[] {
  if (picked.includes(id)) return picked.filter((p) => p !== id);
  return picked.length >= room ? [...picked] : [...picked, id];
}
