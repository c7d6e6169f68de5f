import { useEffect, useRef, useState } from 'react';
import { Icon, useCapabilities, type Capabilities } from '../api';

export type ImportSource = 'folder' | 'apple_photos' | 'google_photos';

const sources: { source: ImportSource; capability: keyof Capabilities; label: string; hint: string }[] = [
  { source: 'folder', capability: 'folder_import', label: '폴더에서', hint: '이 Mac에 있는 사진·동영상 폴더' },
  { source: 'apple_photos', capability: 'apple_photos', label: 'Apple 사진에서', hint: '사진 앱과 iCloud에서 사진·동영상 골라 오기' },
  { source: 'google_photos', capability: 'google_photos', label: 'Google Photos에서', hint: '브라우저에서 골라 오기' },
];

export function ImportMenu({
  disabled,
  onPick,
  centred = false,
}: {
  disabled: boolean;
  onPick: (source: ImportSource) => void;
  centred?: boolean;
}) {
  const capabilities = useCapabilities();
  const [open, setOpen] = useState(false);
  const area = useRef<HTMLDivElement>(null);
  const opener = useRef<HTMLButtonElement>(null);

  useEffect(() => {
    if (!open) return;
    const onPress = (event: MouseEvent) => {
      if (!area.current?.contains(event.target as Node)) setOpen(false);
    };
    const onKey = (event: KeyboardEvent) => {
      if (event.key === 'Escape') setOpen(false);
    };
    window.addEventListener('mousedown', onPress);
    window.addEventListener('keydown', onKey);
    return () => {
      window.removeEventListener('mousedown', onPress);
      window.removeEventListener('keydown', onKey);
    };
  }, [open]);

  const shown = sources.filter((entry) => capabilities[entry.capability]);
  return (
    <div ref={area} className="relative">
      <button
        ref={opener}
        type="button"
        className="btn btn-primary"
        aria-haspopup="menu"
        aria-expanded={open}
        disabled={disabled}
        onClick={() => setOpen((was) => !was)}
      >
        <Icon name="plus" size={16} />
        사진 가져오기
      </button>
      {open && (
        <div
          role="menu"
          className={
            'popover absolute top-full z-40 mt-1 w-64 ' +
            (centred ? 'left-1/2 -translate-x-1/2' : 'right-0')
          }
        >
          {shown.map((entry) => (
            <button
              key={entry.source}
              type="button"
              role="menuitem"
              className="flex w-full flex-col items-start gap-0.5 rounded-lg px-3 py-2 text-left hover:bg-raised"
              onClick={() => {
                setOpen(false);
                // A dialog the pick opens gives focus back to the menu's button.
                opener.current?.focus();
                onPick(entry.source);
              }}
            >
              <span className="text-sm text-ink">{entry.label}</span>
              <span className="text-xs break-keep text-ink-faint">{entry.hint}</span>
            </button>
          ))}
        </div>
      )}
    </div>
  );
}
