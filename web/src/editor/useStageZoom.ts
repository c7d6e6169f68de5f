// Zoom and pan of the editor's stage: wheel, Space-drag, steps and the zoomed layer's style.
import { useCallback, useEffect, useRef, useState, type PointerEvent, type RefObject } from 'react';
import { FIT, clampView, isTextField, stepIn, stepOut, wheelFactor, zoomAbout, zoomTransform, type ZoomView } from './zoom';

export function useStageZoom(stage: RefObject<HTMLElement | null>, enabled: boolean) {
  const [view, setView] = useState<ZoomView>(FIT);
  const [spaceHeld, setSpaceHeld] = useState(false);
  const [panning, setPanning] = useState(false);
  const pan = useRef<{ x: number; y: number; view: ZoomView } | null>(null);
  const shown = enabled ? view : FIT;

  const size = useCallback(() => {
    const box = stage.current?.getBoundingClientRect();
    return { width: box?.width ?? 0, height: box?.height ?? 0 };
  }, [stage]);

  const zoomTo = useCallback(
    (scale: number, point: { x: number; y: number } | null = null) => {
      const { width, height } = size();
      setView((v) => zoomAbout(v, scale, point, width, height));
    },
    [size],
  );
  const zoomIn = useCallback(() => zoomTo(stepIn(view.scale)), [zoomTo, view.scale]);
  const zoomOut = useCallback(() => zoomTo(stepOut(view.scale)), [zoomTo, view.scale]);
  const fit = useCallback(() => setView(FIT), []);

  useEffect(() => {
    const element = stage.current;
    if (!element || !enabled) return;
    const wheel = (e: WheelEvent) => {
      e.preventDefault();
      const box = element.getBoundingClientRect();
      const factor = wheelFactor(e.deltaY, e.ctrlKey, e.metaKey);
      if (factor !== null) {
        const point = { x: e.clientX - box.left, y: e.clientY - box.top };
        setView((v) => zoomAbout(v, v.scale * factor, point, box.width, box.height));
      } else {
        setView((v) => (v.scale > 1 ? clampView({ ...v, x: v.x - e.deltaX, y: v.y - e.deltaY }, box.width, box.height) : v));
      }
    };
    element.addEventListener('wheel', wheel, { passive: false });
    return () => element.removeEventListener('wheel', wheel);
  }, [stage, enabled]);

  useEffect(() => {
    const down = (e: KeyboardEvent) => {
      if (e.code === 'Space' && !isTextField(e.target)) {
        e.preventDefault();
        setSpaceHeld(true);
      }
    };
    const up = (e: KeyboardEvent) => {
      if (e.code === 'Space') setSpaceHeld(false);
    };
    const leave = () => setSpaceHeld(false);
    window.addEventListener('keydown', down);
    window.addEventListener('keyup', up);
    window.addEventListener('blur', leave);
    return () => {
      window.removeEventListener('keydown', down);
      window.removeEventListener('keyup', up);
      window.removeEventListener('blur', leave);
    };
  }, []);

  // A plain drag pans as well when the caller allows it (tabs without their own drags).
  const panHandlers = (plainDragPans: boolean) => ({
    onPointerDown: (e: PointerEvent<HTMLElement>) => {
      if (e.button !== 0 || !enabled) return;
      if (!spaceHeld && !(plainDragPans && shown.scale > 1)) return;
      e.currentTarget.setPointerCapture?.(e.pointerId);
      pan.current = { x: e.clientX, y: e.clientY, view: shown };
      setPanning(true);
    },
    onPointerMove: (e: PointerEvent<HTMLElement>) => {
      const start = pan.current;
      if (!start) return;
      const { width, height } = size();
      setView(clampView({ ...start.view, x: start.view.x + e.clientX - start.x, y: start.view.y + e.clientY - start.y }, width, height));
    },
    onPointerUp: () => {
      pan.current = null;
      setPanning(false);
    },
  });

  return {
    view: shown,
    zoomed: shown.scale > 1,
    zoomTo,
    zoomIn,
    zoomOut,
    fit,
    spaceHeld,
    panning,
    panHandlers,
    style: zoomTransform(shown, panning),
  };
}
