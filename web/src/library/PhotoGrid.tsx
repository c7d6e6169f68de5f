import { useLayoutEffect, useRef, useState, type MouseEvent } from 'react';
import { formatDuration, Icon, previewUrl, type Asset } from '../api';
import { drawnBand, GAP, gridGeometry } from './grid';

export interface PhotoGridProps {
  assets: Asset[];
  drafted: Set<string>;
  picked: Set<string>;
  onActivate: (index: number, how: { toggle: boolean; range: boolean }) => void;
}

interface Box {
  width: number;
  height: number;
  scrollTop: number;
}

export function PhotoGrid({ assets, drafted, picked, onActivate }: PhotoGridProps) {
  const scroller = useRef<HTMLDivElement>(null);
  const [box, setBox] = useState<Box>({ width: 0, height: 0, scrollTop: 0 });
  // The cell holding keyboard focus stays in the document while it scrolls out of the band.
  const [focused, setFocused] = useState<string | null>(null);

  useLayoutEffect(() => {
    const el = scroller.current!;
    const measure = () => {
      // The content box: side padding is not part of the grid.
      const style = getComputedStyle(el);
      const side = parseFloat(style.paddingLeft || '0') + parseFloat(style.paddingRight || '0');
      setBox({ width: el.clientWidth - side, height: el.clientHeight, scrollTop: el.scrollTop });
    };
    measure();
    // jsdom has no ResizeObserver; there the first measure stays.
    const resize = typeof ResizeObserver === 'function' ? new ResizeObserver(measure) : null;
    resize?.observe(el);
    el.addEventListener('scroll', measure, { passive: true });
    return () => {
      resize?.disconnect();
      el.removeEventListener('scroll', measure);
    };
  }, []);

  const g = gridGeometry(box.width, assets.length);
  const [start, end] = box.width > 0 ? drawnBand(g, box.scrollTop, box.height, assets.length) : [0, 0];
  const anyPicked = picked.size > 0;
  const drawn: number[] = [];
  const focusedAt = focused === null ? -1 : assets.findIndex((a) => a.id === focused);
  if (focusedAt >= 0 && focusedAt < start) drawn.push(focusedAt);
  for (let i = start; i < end; i++) drawn.push(i);
  if (focusedAt >= end) drawn.push(focusedAt);
  const cells = drawn.map((i) => {
    const asset = assets[i];
    const isPicked = picked.has(asset.id);
    const how = (e: MouseEvent) => ({ toggle: e.metaKey || e.ctrlKey, range: e.shiftKey });
    return (
      <div
        key={asset.id}
        onFocus={() => setFocused(asset.id)}
        onBlur={(e) => {
          if (!e.currentTarget.contains(e.relatedTarget as Node | null)) setFocused(null);
        }}
        className="group absolute overflow-hidden bg-raised"
        style={{
          left: (i % g.columns) * (g.cell + GAP),
          top: Math.floor(i / g.columns) * g.pitch,
          width: g.cell,
          height: g.cell,
        }}
      >
        <button
          type="button"
          className="block h-full w-full"
          aria-label={asset.file_name}
          aria-pressed={anyPicked ? isPicked : undefined}
          onClick={(e) => onActivate(i, how(e))}
        >
          <img
            src={previewUrl(asset, 400)}
            alt=""
            loading="lazy"
            draggable={false}
            className="h-full w-full object-cover transition group-hover:brightness-110"
          />
        </button>
        {isPicked && <div className="pointer-events-none absolute inset-0 border-[3px] border-select" />}
        <button
          type="button"
          aria-label={isPicked ? '선택 해제' : '선택'}
          className={
            'absolute top-1.5 left-1.5 flex h-6 w-6 items-center justify-center rounded-full ' +
            (isPicked
              ? 'bg-select text-on-select'
              : 'bg-black/45 text-white opacity-0 group-hover:opacity-100 focus-visible:opacity-100')
          }
          onClick={() => onActivate(i, { toggle: true, range: false })}
        >
          <Icon name="check" size={14} />
        </button>
        {asset.kind === 'video' && (
          <span className="pointer-events-none absolute top-1.5 right-1.5 flex items-center gap-1 rounded bg-black/55 px-1.5 py-0.5 text-xs text-white">
            <Icon name="video" size={12} />
            {asset.duration_ms != null ? formatDuration(asset.duration_ms) : null}
          </span>
        )}
        {asset.edited && (
          <span className="pointer-events-none absolute bottom-1.5 left-1.5 flex items-center gap-1 rounded bg-brand px-1.5 py-0.5 text-xs text-on-brand">
            <Icon name="ai" size={12} />
            AI 편집
          </span>
        )}
        {drafted.has(asset.id) && (
          <span className="pointer-events-none absolute right-1.5 bottom-1.5 rounded bg-black/55 px-1.5 py-0.5 text-xs text-white">
            게시 준비
          </span>
        )}
      </div>
    );
  });
  return (
    <div ref={scroller} className="min-h-0 flex-1 overflow-x-hidden overflow-y-auto px-[3px] pb-24">
      <div className="relative" style={{ height: g.rows * g.pitch }}>
        {cells}
      </div>
    </div>
  );
}
