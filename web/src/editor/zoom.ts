// The stage's zoom and pan arithmetic, apart from the DOM so it can be checked in tables.
export interface ZoomView {
  scale: number;
  x: number;
  y: number;
}

export const FIT: ZoomView = { scale: 1, x: 0, y: 0 };
export const ZOOM_STEPS = [1, 1.5, 2, 3, 4, 6, 8];
export const MIN_SCALE = 1;
export const MAX_SCALE = 8;

// Keeps at least 40 px of the picture inside the stage on every side.
export function clampView(view: ZoomView, width: number, height: number): ZoomView {
  if (view.scale <= 1) return FIT;
  const limitX = (Math.max(0, width - 40) * (view.scale - 1)) / 2;
  const limitY = (Math.max(0, height - 40) * (view.scale - 1)) / 2;
  return {
    scale: view.scale,
    x: Math.min(limitX, Math.max(-limitX, view.x)),
    y: Math.min(limitY, Math.max(-limitY, view.y)),
  };
}

// The point is relative to the stage's top-left corner; the picture point under it stays put.
export function zoomAbout(
  view: ZoomView,
  scale: number,
  point: { x: number; y: number } | null,
  width: number,
  height: number,
): ZoomView {
  const next = Math.min(MAX_SCALE, Math.max(MIN_SCALE, scale));
  const px = point ? point.x - width / 2 : 0;
  const py = point ? point.y - height / 2 : 0;
  const ratio = next / view.scale;
  return clampView(
    { scale: next, x: px - (px - view.x) * ratio, y: py - (py - view.y) * ratio },
    width,
    height,
  );
}

export function stepIn(scale: number): number {
  return ZOOM_STEPS.find((s) => s > scale + 0.01) ?? MAX_SCALE;
}

export function stepOut(scale: number): number {
  return [...ZOOM_STEPS].reverse().find((s) => s < scale - 0.01) ?? MIN_SCALE;
}

// Control (and a trackpad pinch, which arrives as Control) zooms faster than Command alone.
export function wheelFactor(deltaY: number, ctrlKey: boolean, metaKey: boolean): number | null {
  if (ctrlKey) return Math.exp(-deltaY * 0.01);
  if (metaKey) return Math.exp(-deltaY * 0.002);
  return null;
}

// Space pans unless the user is typing; a range slider is not a text field.
export function isTextField(target: EventTarget | null): boolean {
  if (!(target instanceof HTMLElement)) return false;
  if (target.isContentEditable) return true;
  if (target instanceof HTMLTextAreaElement) return true;
  if (target instanceof HTMLInputElement) {
    return !['range', 'checkbox', 'radio', 'button', 'submit', 'reset', 'color', 'file'].includes(
      target.type,
    );
  }
  return false;
}

export function zoomTransform(view: ZoomView, panning: boolean) {
  return {
    transform: `translate(${view.x}px, ${view.y}px) scale(${view.scale})`,
    transition: panning ? 'none' : 'transform 90ms ease-out',
  };
}
