// The editor's draft recipe lives only in the page until it is saved. These helpers change it
// without touching a list in place: each returns a new list, and a recipe is replaced whole.
import { describeOp, describeRemoval } from './describe';
import type { EditOp, Recipe, Target } from './recipe';

/** Tells whether two part targets are the same part (never sent to the application). */
export function targetKey(target: Target): string {
  if (target.kind === 'area') {
    return 'area:' + JSON.stringify([target.points, target.lasso ?? null]);
  }
  if (target.kind === 'subjects') {
    const items = (target.items as { index: number }[] | undefined) ?? [];
    const numbers = [...new Set(items.map((item) => item.index))].sort((a, b) => a - b);
    return 'subjects:' + numbers.join(',');
  }
  return target.kind;
}

/** The draft holds at most one operation per slot key. */
export function opSlotKey(op: EditOp): string {
  if (op.op === 'hsl') return 'hsl:' + String(op.band);
  if (op.op === 'local') return 'local:' + targetKey(op.target as Target);
  return op.op;
}

export const findOp = (ops: readonly EditOp[], key: string): EditOp | undefined =>
  ops.find((op) => opSlotKey(op) === key);

export const removeOp = (ops: readonly EditOp[], key: string): EditOp[] =>
  ops.filter((op) => opSlotKey(op) !== key);

/** A changed operation leaves its place and goes to the end; the core orders the render. */
export function mergeOps(ops: readonly EditOp[], added: readonly EditOp[]): EditOp[] {
  const taken = new Set(added.map(opSlotKey));
  return [...ops.filter((op) => !taken.has(opSlotKey(op))), ...added];
}

export const sameOp = (a: unknown, b: unknown): boolean => JSON.stringify(a) === JSON.stringify(b);

export interface RecipeDiff {
  set: EditOp[];
  removed: EditOp[];
}

export function diffRecipes(before: Recipe, after: Recipe): RecipeDiff {
  const kept = new Set(after.ops.map(opSlotKey));
  return {
    set: after.ops.filter((op) => !before.ops.some((old) => sameOp(old, op))),
    removed: before.ops.filter((op) => !kept.has(opSlotKey(op))),
  };
}

const NOTE_LABELS = 6;

/** The note stored with a version the user saved in the editor. */
export function editNote(before: Recipe, after: Recipe): string {
  const { set, removed } = diffRecipes(before, after);
  const labels = [...set.map(describeOp), ...removed.map(describeRemoval)];
  if (labels.length === 0) return '직접 편집: 변경 없음';
  const more = labels.length > NOTE_LABELS ? ' 외 ' + (labels.length - NOTE_LABELS) + '개' : '';
  return '직접 편집: ' + labels.slice(0, NOTE_LABELS).join(', ') + more;
}

/** The user's changes since `base`, replayed onto a recipe that changed meanwhile. */
export function rebaseDraft(base: Recipe, draft: Recipe, newer: Recipe): Recipe {
  const { set, removed } = diffRecipes(base, draft);
  let ops = mergeOps(newer.ops, set);
  for (const op of removed) ops = removeOp(ops, opSlotKey(op));
  return { ops };
}
