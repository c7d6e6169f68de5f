// Picking on the stage: where the photo sits in the layer, how a press-drag-release becomes a
// click, box, lasso or brush stroke, and how a click grows an area target.
export type PickMode = 'click' | 'box' | 'lasso' | 'brush';
export type Point = [number, number];
export type ClickAction = 'new' | 'add' | 'remove';

export type Pick =
  | { kind: 'click'; x: number; y: number; action: ClickAction }
  | { kind: 'box'; x0: number; y0: number; x1: number; y1: number }
  | { kind: 'lasso'; points: Point[] }
  | { kind: 'brush'; stroke: Point[] };

export interface Rect {
  left: number;
  top: number;
  width: number;
  height: number;
}

const ADD_STEP = 0.005;
const MOVED = 0.01;
export const MAX_AREA_POINTS = 16;
export const TOO_MANY_POINTS = '한 영역에는 점을 16개까지 찍을 수 있어요. 새로 골라 보세요.';

export function containFit(width: number, height: number, aspect: number): Rect {
  const w = Math.min(width, height * aspect);
  const h = w / aspect;
  return { left: (width - w) / 2, top: (height - h) / 2, width: w, height: h };
}

const clamp01 = (v: number) => Math.min(1, Math.max(0, v));

export function toFraction(rect: Rect, x: number, y: number): Point {
  return [clamp01((x - rect.left) / rect.width), clamp01((y - rect.top) / rect.height)];
}

const distance = (a: Point, b: Point) => Math.hypot(a[0] - b[0], a[1] - b[1]);

// The stroke while the pointer moves.
export function extendStroke(mode: PickMode, stroke: Point[], p: Point): Point[] {
  if (mode === 'click' || mode === 'box') return [stroke[0], p];
  return distance(stroke[stroke.length - 1], p) > ADD_STEP ? [...stroke, p] : stroke;
}

export function releasePick(
  mode: PickMode,
  stroke: Point[],
  p: Point,
  keys: { shiftKey: boolean; altKey: boolean },
): Pick | null {
  const first = stroke[0];
  if (mode === 'brush') return { kind: 'brush', stroke: [...stroke, p] };
  if (mode === 'click' || distance(first, p) <= MOVED) {
    const action: ClickAction = keys.altKey ? 'remove' : keys.shiftKey ? 'add' : 'new';
    return { kind: 'click', x: p[0], y: p[1], action };
  }
  if (mode === 'box') {
    return {
      kind: 'box',
      x0: Math.min(first[0], p[0]),
      y0: Math.min(first[1], p[1]),
      x1: Math.max(first[0], p[0]),
      y1: Math.max(first[1], p[1]),
    };
  }
  return stroke.length >= 3 ? { kind: 'lasso', points: [...stroke, p] } : null;
}

export interface AreaTarget {
  kind: 'area';
  points: [number, number, number][];
  lasso?: Point[];
}

// Whether a click extends the current target; null when it is to be ignored.
export function clickExtends(action: ClickAction, current: { kind: string } | null): boolean | null {
  const extend = action !== 'new' && current?.kind === 'area';
  if (!extend && action === 'remove') return null;
  return extend;
}

// The current area with the answer's points after its own, or the refusal text.
export function joinArea(current: AreaTarget, answer: AreaTarget): AreaTarget | string {
  const points = [...current.points, ...answer.points];
  if (points.length > MAX_AREA_POINTS) return TOO_MANY_POINTS;
  return current.lasso ? { kind: 'area', points, lasso: current.lasso } : { kind: 'area', points };
}

export interface BrushTarget {
  kind: 'brush';
  strokes: Point[][];
  radius: number;
}

// Painting again on a brush target adds the new strokes to the old ones.
export function joinBrush(current: { kind: string } | null, answer: BrushTarget): BrushTarget {
  if (current?.kind !== 'brush') return answer;
  return { ...answer, strokes: [...(current as BrushTarget).strokes, ...answer.strokes] };
}

export type PickTab = 'local' | 'background' | 'erase' | 'redraw';

export interface PickCalls {
  area(points: [number, number, number][], lasso: Point[] | null): Promise<unknown>;
  brush(strokes: Point[][]): Promise<unknown>;
}

// What a pick makes of the open tab's target: a new one (extended when an area grew), a
// refusal text, or nothing. Failures of the calls travel to the caller.
export async function resolvePick(
  pick: Pick,
  current: { kind: string } | null,
  calls: PickCalls,
): Promise<{ target: { kind: string }; extended: boolean } | { refused: string } | null> {
  if (pick.kind === 'click') {
    const extend = clickExtends(pick.action, current);
    if (extend === null) return null;
    // The application takes no area of a lone negative point, so the point is mapped as a
    // positive one and marked negative here.
    const answer = (await calls.area([[pick.x, pick.y, 1]], null)) as { kind?: string } | null;
    if (answer?.kind !== 'area') return null;
    if (!extend) return { target: answer as AreaTarget, extended: false };
    const added = answer as AreaTarget;
    const marked: AreaTarget =
      pick.action === 'remove' ? { ...added, points: added.points.map(([x, y]) => [x, y, 0] as [number, number, number]) } : added;
    const joined = joinArea(current as AreaTarget, marked);
    return typeof joined === 'string' ? { refused: joined } : { target: joined, extended: true };
  }
  if (pick.kind === 'box') {
    const answer = await calls.area([[pick.x0, pick.y0, 2], [pick.x1, pick.y1, 3]], null);
    return { target: answer as { kind: string }, extended: false };
  }
  if (pick.kind === 'lasso') {
    return { target: (await calls.area([], pick.points)) as { kind: string }, extended: false };
  }
  const answer = (await calls.brush([pick.stroke])) as { kind?: string };
  const joined = answer?.kind === 'brush' ? joinBrush(current, answer as BrushTarget) : (answer as { kind: string });
  return { target: joined, extended: false };
}
