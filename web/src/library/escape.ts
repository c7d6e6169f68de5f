import { useEffect } from 'react';

/**
 * While `open`, Escape closes the popover and is marked handled, so the viewer under it
 * stays open (its listener skips handled keys).
 */
export function useEscapeCloses(open: boolean, close: () => void) {
  useEffect(() => {
    if (!open) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== 'Escape') return;
      e.preventDefault();
      close();
    };
    window.addEventListener('keydown', onKey, true);
    return () => window.removeEventListener('keydown', onKey, true);
  }, [open, close]);
}
