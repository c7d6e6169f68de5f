// The crop tab's stage: the picture fitted into the area, the crop rectangle over it with its
// handles, the rest veiled.
import { useEffect, useRef, useState, type CSSProperties, type PointerEvent } from 'react';
import { dragCrop, type Handle, type Rect } from './crop';

export interface CropFrameProps {
  image: string;
  rect: Rect;
  ratio: number | null;
  levelling: boolean;
  onChange: (rect: Rect) => void;
  onImageAspect: (aspect: number) => void;
  zoom: number;
}

const HANDLES: { handle: Handle; left: number; top: number; cursor: string }[] = [
  { handle: 'nw', left: 0, top: 0, cursor: 'nwse-resize' },
  { handle: 'n', left: 50, top: 0, cursor: 'ns-resize' },
  { handle: 'ne', left: 100, top: 0, cursor: 'nesw-resize' },
  { handle: 'w', left: 0, top: 50, cursor: 'ew-resize' },
  { handle: 'e', left: 100, top: 50, cursor: 'ew-resize' },
  { handle: 'sw', left: 0, top: 100, cursor: 'nesw-resize' },
  { handle: 's', left: 50, top: 100, cursor: 'ns-resize' },
  { handle: 'se', left: 100, top: 100, cursor: 'nwse-resize' },
];

/** The image's rectangle when fitted (contain) and centred in an area. */
export function containRect(areaW: number, areaH: number, aspect: number) {
  if (areaW <= 0 || areaH <= 0 || aspect <= 0) return { left: 0, top: 0, width: 0, height: 0 };
  const width = Math.min(areaW, areaH * aspect);
  const height = width / aspect;
  return { left: (areaW - width) / 2, top: (areaH - height) / 2, width, height };
}

function Thirds({ opacity }: { opacity: number }) {
  const line = 'absolute bg-white';
  return (
    <div className="pointer-events-none absolute inset-0" style={{ opacity }} data-thirds="">
      <div className={line + ' inset-y-0 w-px'} style={{ left: '33.333%' }} />
      <div className={line + ' inset-y-0 w-px'} style={{ left: '66.667%' }} />
      <div className={line + ' inset-x-0 h-px'} style={{ top: '33.333%' }} />
      <div className={line + ' inset-x-0 h-px'} style={{ top: '66.667%' }} />
    </div>
  );
}

export function CropFrame({ image, rect, ratio, levelling, onChange, onImageAspect, zoom }: CropFrameProps) {
  const area = useRef<HTMLDivElement>(null);
  const [size, setSize] = useState({ width: 0, height: 0 });
  const [aspect, setAspect] = useState(0);
  const drag = useRef<{ handle: Handle; x: number; y: number; start: Rect } | null>(null);

  useEffect(() => {
    const element = area.current;
    if (!element) return;
    const measure = () => setSize({ width: element.clientWidth, height: element.clientHeight });
    measure();
    if (typeof ResizeObserver === 'undefined') return;
    const observer = new ResizeObserver(measure);
    observer.observe(element);
    return () => observer.disconnect();
  }, []);

  const shown = containRect(size.width, size.height, aspect);

  // The press goes no further than the crop: the stage must not pan.
  const press = (handle: Handle) => (event: PointerEvent<HTMLDivElement>) => {
    event.stopPropagation();
    event.currentTarget.setPointerCapture?.(event.pointerId);
    drag.current = { handle, x: event.clientX, y: event.clientY, start: rect };
  };
  const move = (event: PointerEvent<HTMLDivElement>) => {
    const current = drag.current;
    if (!current || shown.width === 0) return;
    const dx = (event.clientX - current.x) / (shown.width * zoom);
    const dy = (event.clientY - current.y) / (shown.height * zoom);
    onChange(dragCrop(current.start, current.handle, dx, dy, ratio, aspect));
  };
  const release = () => {
    drag.current = null;
  };

  const box: CSSProperties = {
    left: rect.x * 100 + '%',
    top: rect.y * 100 + '%',
    width: rect.w * 100 + '%',
    height: rect.h * 100 + '%',
  };

  return (
    <div ref={area} className="relative h-full w-full select-none">
      <img
        src={image}
        alt=""
        draggable={false}
        className="absolute"
        style={shown}
        onLoad={(event) => {
          const { naturalWidth, naturalHeight } = event.currentTarget;
          if (naturalWidth > 0 && naturalHeight > 0) {
            setAspect(naturalWidth / naturalHeight);
            onImageAspect(naturalWidth / naturalHeight);
          }
        }}
      />
      <div className="absolute" style={shown} data-crop-layer="">
        <div className="pointer-events-none absolute inset-0 overflow-hidden">
          <div className="absolute" style={{ ...box, boxShadow: '0 0 0 100vmax rgba(0, 0, 0, 0.55)' }} />
        </div>
        {levelling && <Thirds opacity={1} />}
        <div
          className="absolute cursor-move touch-none border border-white/90"
          style={box}
          data-crop=""
          onPointerDown={press('move')}
          onPointerMove={move}
          onPointerUp={release}
          onPointerCancel={release}
        >
          <Thirds opacity={0.45} />
          {HANDLES.map(({ handle, left, top, cursor }) => (
            <div
              key={handle}
              className="absolute h-3 w-3 -translate-x-1/2 -translate-y-1/2 rounded-sm bg-white"
              style={{ left: left + '%', top: top + '%', cursor }}
              data-handle={handle}
              onPointerDown={press(handle)}
            />
          ))}
        </div>
      </div>
    </div>
  );
}
