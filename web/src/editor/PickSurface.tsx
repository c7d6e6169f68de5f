// A layer over the stage that turns presses, drags and releases into picks on the photo.
import { useState, type PointerEvent } from 'react';
import { containFit, extendStroke, releasePick, toFraction, type Pick, type PickMode, type Point } from './pick';

export function PickSurface({
  aspect,
  mode,
  onPick,
  brushRadius,
}: {
  aspect: number;
  mode: PickMode;
  onPick: (pick: Pick) => void;
  brushRadius: number;
}) {
  const [stroke, setStroke] = useState<Point[] | null>(null);
  const [size, setSize] = useState({ width: 0, height: 0 });

  const position = (e: PointerEvent): Point => {
    const box = e.currentTarget.getBoundingClientRect();
    return toFraction(containFit(box.width, box.height, aspect), e.clientX - box.left, e.clientY - box.top);
  };

  const down = (e: PointerEvent<HTMLDivElement>) => {
    if (e.button !== 0) return;
    e.currentTarget.setPointerCapture?.(e.pointerId);
    const box = e.currentTarget.getBoundingClientRect();
    setSize({ width: box.width, height: box.height });
    setStroke([position(e)]);
  };
  const move = (e: PointerEvent<HTMLDivElement>) => {
    if (stroke) setStroke(extendStroke(mode, stroke, position(e)));
  };
  const up = (e: PointerEvent<HTMLDivElement>) => {
    if (!stroke) return;
    const pick = releasePick(mode, stroke, position(e), { shiftKey: e.shiftKey, altKey: e.altKey });
    setStroke(null);
    if (pick) onPick(pick);
  };

  const rect = containFit(size.width, size.height, aspect);
  const at = ([x, y]: Point) => `${rect.left + x * rect.width},${rect.top + y * rect.height}`;
  return (
    <div
      className="absolute inset-0"
      style={{ cursor: 'crosshair', touchAction: 'none' }}
      onPointerDown={down}
      onPointerMove={move}
      onPointerUp={up}
    >
      {stroke && stroke.length > 1 && (
        <svg className="pointer-events-none absolute inset-0 size-full text-select">
          {mode === 'box' && (
            <rect
              x={rect.left + Math.min(stroke[0][0], stroke[1][0]) * rect.width}
              y={rect.top + Math.min(stroke[0][1], stroke[1][1]) * rect.height}
              width={Math.abs(stroke[1][0] - stroke[0][0]) * rect.width}
              height={Math.abs(stroke[1][1] - stroke[0][1]) * rect.height}
              fill="currentColor"
              fillOpacity={0.15}
              stroke="currentColor"
              strokeWidth={2}
              strokeDasharray="6 4"
            />
          )}
          {mode === 'lasso' && (
            <polyline
              points={stroke.map(at).join(' ')}
              fill="currentColor"
              fillOpacity={0.15}
              stroke="currentColor"
              strokeWidth={2}
              strokeDasharray="6 4"
            />
          )}
          {mode === 'brush' && (
            <polyline
              points={stroke.map(at).join(' ')}
              fill="none"
              stroke="currentColor"
              strokeOpacity={0.5}
              strokeWidth={brushRadius * 2 * Math.min(rect.width, rect.height)}
              strokeLinecap="round"
              strokeLinejoin="round"
            />
          )}
        </svg>
      )}
    </div>
  );
}
