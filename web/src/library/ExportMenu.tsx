import { useEffect, useRef, useState } from 'react';
import { Icon, useCapabilities } from '../api';
import { useEscapeCloses } from './escape';
import { exportRows, type Destination } from './exportRows';

export interface ExportMenuProps {
  kind: string;
  working: boolean;
  workingLabel: string | null;
  onPick: (destination: Destination) => void;
  upscaleChoices: number[];
}

export function ExportMenu({ kind, working, workingLabel, onPick, upscaleChoices }: ExportMenuProps) {
  const capabilities = useCapabilities();
  const [open, setOpen] = useState(false);
  const box = useRef<HTMLDivElement>(null);
  useEscapeCloses(open, () => setOpen(false));
  useEffect(() => {
    if (!open) return;
    const outside = (e: MouseEvent) => {
      if (!box.current?.contains(e.target as Node)) setOpen(false);
    };
    window.addEventListener('mousedown', outside);
    return () => window.removeEventListener('mousedown', outside);
  }, [open]);
  return (
    <div ref={box} className="relative">
      <button type="button" className="btn btn-sm" disabled={working} aria-haspopup="menu" aria-expanded={open} onClick={() => setOpen(!open)}>
        <Icon name="export" size={16} />
        {working ? (workingLabel ?? '내보내는 중…') : '내보내기'}
      </button>
      {open && (
        <div role="menu" className="popover absolute top-full right-0 z-10 mt-2 w-64 p-1">
          {exportRows(kind, capabilities, upscaleChoices).map((row) => (
            <button
              key={row.destination}
              type="button"
              role="menuitem"
              className="block w-full rounded px-2 py-1.5 text-left hover:bg-raised"
              onClick={() => {
                setOpen(false);
                onPick(row.destination);
              }}
            >
              <span className="block text-sm">{row.label}</span>
              <span className="block text-xs text-ink-muted">{row.hint}</span>
            </button>
          ))}
        </div>
      )}
    </div>
  );
}
