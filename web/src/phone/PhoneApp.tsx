// The phone layout's root: four views over one photo list, the toast and the keyboard inset.
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { flushSync } from 'react-dom';
import './pop.css';
import { listAssets, type Asset } from '../api';
import { CameraView } from './CameraView';
import { PhoneLibrary } from './PhoneLibrary';
import { PhoneEditor } from './PhoneEditor';
import { PhonePostComposer } from './PhonePostComposer';
import { shelfPhotos } from './rules';
import type { PhoneProps, PhoneView } from './view';

const TOAST_MS = 2200;

function useKeyboardInset() {
  useEffect(() => {
    const viewport = window.visualViewport;
    if (!viewport) return;
    let inset = -1;
    const update = () => {
      const next = Math.max(0, Math.round(document.documentElement.clientHeight - viewport.height - viewport.offsetTop));
      if (window.scrollY !== 0 || viewport.offsetTop !== 0) window.scrollTo(0, 0);
      if (next === inset) return;
      inset = next;
      document.documentElement.style.setProperty('--pop-keyboard', next + 'px');
      const focused = document.activeElement;
      if (next > 0 && focused instanceof HTMLElement && focused !== document.body) {
        requestAnimationFrame(() => focused.scrollIntoView({ block: 'nearest' }));
      }
    };
    update();
    viewport.addEventListener('resize', update);
    viewport.addEventListener('scroll', update);
    window.addEventListener('scroll', update);
    return () => {
      viewport.removeEventListener('resize', update);
      viewport.removeEventListener('scroll', update);
      window.removeEventListener('scroll', update);
    };
  }, []);
}

export default function PhoneApp() {
  const [view, setView] = useState<PhoneView>({ name: 'camera' });
  const [photos, setPhotos] = useState<Asset[] | null>(null);
  const [toast, setToast] = useState<{ text: string; n: number } | null>(null);
  const toastTimer = useRef<number | undefined>(undefined);
  useKeyboardInset();

  const reload = useCallback(async () => {
    const all = await listAssets().catch(() => [] as Asset[]);
    setPhotos(all.filter((a) => a.kind === 'photo'));
  }, []);
  useEffect(() => {
    void reload();
  }, [reload]);

  const say = useCallback((text: string) => {
    window.clearTimeout(toastTimer.current);
    // Shown at once, apart from what else changes in the same moment.
    flushSync(() => setToast((old) => ({ text, n: (old?.n ?? 0) + 1 })));
    toastTimer.current = window.setTimeout(() => setToast(null), TOAST_MS);
  }, []);
  useEffect(() => () => window.clearTimeout(toastTimer.current), []);

  // A toast re-renders only itself, not the view under it.
  const shown = useMemo(() => {
    const props: PhoneProps = { photos, go: setView, say, reload };
    if (view.name === 'camera') return <CameraView {...props} />;
    if (view.name === 'library') return <PhoneLibrary {...props} shelf={view.shelf} />;
    if (view.name === 'edit') {
      const strip = view.shelf ? shelfPhotos(photos ?? [], view.shelf) : [];
      return <PhoneEditor key={view.asset.id} {...props} asset={view.asset} shelf={view.shelf} strip={strip} />;
    }
    return <PhonePostComposer key={view.assets.map((a) => a.id).join()} {...props} assets={view.assets} back={view.back} />;
  }, [view, photos, say, reload]);

  return (
    <div className="pop" data-layout="phone">
      {shown}
      <div role="status" aria-live="polite">
        {toast && <div key={toast.n} className="pop-toast">{toast.text}</div>}
      </div>
    </div>
  );
}
