// The video's strip of frames with the kept stretch between two handles; also used by the
// clip editor of a video post.
import { useRef, type PointerEvent } from 'react';
import { tenthsTime } from './describe';
import { dragHandle, timeAt } from './video';

export interface TrimStripProps {
  duration: number;
  start: number;
  end: number;
  playhead: number;
  strip: string | null;
  onChange: (start: number, end: number) => void;
  onSeek: (time: number) => void;
}

export function TrimStrip({ duration, start, end, playhead, strip, onChange, onSeek }: TrimStripProps) {
  const bar = useRef<HTMLDivElement>(null);
  const dragging = useRef<'start' | 'end' | null>(null);
  const pct = (time: number) => (duration > 0 ? (Math.min(Math.max(time, 0), duration) / duration) * 100 : 0);

  const timeOf = (event: PointerEvent) => {
    const box = bar.current!.getBoundingClientRect();
    return timeAt(event.clientX, box.left, box.width, duration);
  };

  const press = (handle: 'start' | 'end') => (event: PointerEvent<HTMLDivElement>) => {
    event.stopPropagation();
    event.currentTarget.setPointerCapture?.(event.pointerId);
    dragging.current = handle;
  };
  const move = (event: PointerEvent<HTMLDivElement>) => {
    if (!dragging.current) return;
    const [s, e] = dragHandle(dragging.current, timeOf(event), start, end);
    onChange(s, e);
  };
  const release = () => {
    dragging.current = null;
  };

  const handle = (which: 'start' | 'end', at: number, label: string) => (
    <div
      role="slider"
      aria-label={label}
      aria-valuemin={0}
      aria-valuemax={duration}
      aria-valuenow={at}
      aria-valuetext={tenthsTime(at)}
      tabIndex={0}
      className="absolute top-0 h-full w-3 -translate-x-1/2 cursor-ew-resize touch-none rounded-sm bg-select"
      style={{ left: pct(at) + '%' }}
      data-handle={which}
      onPointerDown={press(which)}
      onPointerMove={move}
      onPointerUp={release}
      onPointerCancel={release}
    />
  );

  return (
    <div className="select-none">
      <div
        ref={bar}
        className="relative h-14 overflow-hidden rounded-md bg-raised"
        style={strip ? { backgroundImage: `url("${strip}")`, backgroundSize: '100% 100%' } : undefined}
        data-bar=""
        onPointerDown={(event) => onSeek(timeOf(event))}
      >
        <div className="absolute inset-y-0 left-0 bg-black/55" style={{ width: pct(start) + '%' }} />
        <div className="absolute inset-y-0 right-0 bg-black/55" style={{ width: 100 - pct(end) + '%' }} />
        <div
          className="pointer-events-none absolute inset-y-0 border-2 border-select"
          style={{ left: pct(start) + '%', width: pct(end) - pct(start) + '%' }}
        />
        <div className="pointer-events-none absolute inset-y-0 w-px bg-white" style={{ left: pct(playhead) + '%' }} data-playhead="" />
        {handle('start', start, '시작')}
        {handle('end', end, '끝')}
      </div>
      <div className="mt-1 flex justify-between text-xs tabular-nums text-ink-muted">
        <span>{tenthsTime(start)}</span>
        <span>{'남는 길이 ' + tenthsTime(Math.max(0, end - start)) + ' / ' + tenthsTime(duration)}</span>
        <span>{tenthsTime(end)}</span>
      </div>
    </div>
  );
}
