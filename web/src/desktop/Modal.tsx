import { useEffect, useRef, type ReactNode } from 'react';
import { createPortal } from 'react-dom';
import { usePlaceTheme } from './Themed';

const focusable =
  'button:not([disabled]), [href], input:not([disabled]), select:not([disabled]), ' +
  'textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';

/**
 * A modal over a scrim: takes focus, keeps Tab inside, gives focus back when it closes.
 * `onDismiss` (a click on the scrim or Escape) is left out while the dialog must stay.
 * Drawn at the body, so no fixed layer of the page (a frame's stacking, the chat tab) lies
 * above its scrim; it keeps the theme of the place it was opened from.
 */
export function Modal({
  label,
  onDismiss,
  className = '',
  children,
}: {
  label: string;
  onDismiss?: () => void;
  className?: string;
  children: ReactNode;
}) {
  const box = useRef<HTMLDivElement>(null);
  const dismiss = useRef(onDismiss);
  dismiss.current = onDismiss;
  const theme = usePlaceTheme();

  useEffect(() => {
    const before = document.activeElement as HTMLElement | null;
    const first = box.current?.querySelector<HTMLElement>(focusable);
    (first ?? box.current)?.focus();
    return () => before?.focus?.();
  }, []);

  const onKeyDown = (event: React.KeyboardEvent) => {
    if (event.key === 'Escape') {
      if (dismiss.current) {
        event.stopPropagation();
        dismiss.current();
      }
      return;
    }
    if (event.key !== 'Tab' || !box.current) return;
    const items = [...box.current.querySelectorAll<HTMLElement>(focusable)];
    if (items.length === 0) {
      event.preventDefault();
      return;
    }
    const first = items[0];
    const last = items[items.length - 1];
    if (event.shiftKey && document.activeElement === first) {
      event.preventDefault();
      last.focus();
    } else if (!event.shiftKey && document.activeElement === last) {
      event.preventDefault();
      first.focus();
    }
  };

  return createPortal(
    <div
      data-theme={theme}
      className="fixed inset-0 z-50 flex items-center justify-center bg-scrim p-4 text-ink"
      onMouseDown={(event) => {
        if (event.target === event.currentTarget) dismiss.current?.();
      }}
      onKeyDown={onKeyDown}
    >
      <div
        ref={box}
        role="dialog"
        aria-modal="true"
        aria-label={label}
        tabIndex={-1}
        className={'w-full rounded-2xl border border-line bg-surface shadow-xl outline-none ' + className}
      >
        {children}
      </div>
    </div>,
    document.body,
  );
}
