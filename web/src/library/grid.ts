// The grid's geometry, its drawn band and the activation rule: pure, so they are tabled in tests.

export const GAP = 3;
export const OVERSCAN = 3;

export interface Geometry {
  columns: number;
  cell: number;
  pitch: number;
  rows: number;
}

export function gridGeometry(width: number, count: number): Geometry {
  const columns = Math.max(2, Math.floor((width + GAP) / 193));
  const cell = (width - GAP * (columns - 1)) / columns;
  return { columns, cell, pitch: cell + GAP, rows: Math.ceil(count / columns) };
}

/** The index range [start, end) of the assets in the document. */
export function drawnBand(g: Geometry, scrollTop: number, height: number, count: number): [number, number] {
  if (g.cell <= 0) return [0, 0];
  const first = Math.max(0, Math.floor(scrollTop / g.pitch) - OVERSCAN);
  const end = Math.min(g.rows, Math.ceil((scrollTop + height) / g.pitch) + OVERSCAN);
  return [Math.min(count, first * g.columns), Math.min(count, Math.max(first, end) * g.columns)];
}

export interface Picks {
  picked: Set<string>;
  anchor: string | null;
}

export type Activation = { open: string } | Picks;

/** What a click on the asset at `index` does: extend a range, toggle, or open. */
export function activate(
  ids: string[],
  index: number,
  how: { toggle: boolean; range: boolean },
  selectMode: boolean,
  state: Picks,
): Activation {
  const id = ids[index];
  const anchorAt = state.anchor === null ? -1 : ids.indexOf(state.anchor);
  if (how.range && anchorAt >= 0) {
    const picked = new Set(state.picked);
    const [from, to] = anchorAt <= index ? [anchorAt, index] : [index, anchorAt];
    for (let i = from; i <= to; i++) picked.add(ids[i]);
    return { picked, anchor: state.anchor };
  }
  if (how.toggle || how.range || selectMode) {
    const picked = new Set(state.picked);
    if (picked.has(id)) picked.delete(id);
    else picked.add(id);
    return { picked, anchor: id };
  }
  return { open: id };
}

/** The picks that are shown, in the list's order. */
export function pickedList(ids: string[], picked: Set<string>): string[] {
  return picked.size === 0 ? [] : ids.filter((id) => picked.has(id));
}
