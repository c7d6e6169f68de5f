// The library: a three-column grid by shelf, import, long-press selection, delete with undo.
import { useEffect, useRef, useState } from 'react';
import { deleteAssets, importFromApplePhotos, previewUrl, restoreAsset, type Asset } from '../api';
import { SHELVES, shelfPhotos, togglePick, type Shelf } from './rules';
import { PhoneIcon } from './PhoneIcon';
import { keepFocus } from './Aids';
import { failureText, type PhoneProps } from './view';

export const LONG_PRESS_MS = 450;
export const UNDO_MS = 6000;

export function PhoneLibrary({ photos, go, say, reload, shelf: startShelf = 'all' }: PhoneProps & { shelf?: Shelf }) {
  const [shelf, setShelf] = useState<Shelf>(startShelf);
  const [importing, setImporting] = useState(false);
  const [selecting, setSelecting] = useState(false);
  const [picked, setPicked] = useState<string[]>([]);
  const [confirming, setConfirming] = useState(false);
  const [deleted, setDeleted] = useState<string[]>([]);
  const press = useRef<{ timer: number; fired: boolean } | null>(null);
  const swallow = useRef(false);

  useEffect(() => {
    if (deleted.length === 0) return;
    const timer = window.setTimeout(() => setDeleted([]), UNDO_MS);
    return () => window.clearTimeout(timer);
  }, [deleted]);
  useEffect(() => () => window.clearTimeout(press.current?.timer), []);

  const shown = shelfPhotos(photos ?? [], shelf);
  const stopPress = () => {
    if (press.current) window.clearTimeout(press.current.timer);
    press.current = null;
  };
  const startPress = (asset: Asset) => {
    swallow.current = false;
    if (selecting) return;
    stopPress();
    const p = { fired: false, timer: 0 };
    p.timer = window.setTimeout(() => {
      p.fired = true;
      swallow.current = true;
      setSelecting(true);
      setPicked([asset.id]);
    }, LONG_PRESS_MS);
    press.current = p;
  };
  const click = (asset: Asset) => {
    if (swallow.current) {
      swallow.current = false;
      return;
    }
    if (selecting) setPicked((p) => togglePick(p, asset.id));
    else go({ name: 'edit', asset, shelf });
  };

  const bring = async () => {
    setImporting(true);
    try {
      const summary = await importFromApplePhotos();
      if (summary.imported > 0) say(summary.imported + '장을 가져왔어요');
      await reload();
    } catch (error) {
      say(failureText(error));
    } finally {
      setImporting(false);
    }
  };
  const remove = async () => {
    const ids = picked;
    try {
      await deleteAssets(ids);
      setConfirming(false);
      setSelecting(false);
      setPicked([]);
      setDeleted(ids);
      await reload();
    } catch (error) {
      setConfirming(false);
      say(failureText(error));
    }
  };
  const undo = async () => {
    const ids = deleted;
    try {
      await Promise.all(ids.map((id) => restoreAsset(id)));
      setDeleted([]);
      say(ids.length + '장을 되돌렸어요');
      await reload();
    } catch (error) {
      say(failureText(error));
    }
  };
  const endSelecting = () => {
    setSelecting(false);
    setPicked([]);
  };
  const post = () => {
    const byId = new Map((photos ?? []).map((p) => [p.id, p]));
    const assets = picked.map((id) => byId.get(id)).filter((a): a is Asset => !!a);
    go({ name: 'post', assets, back: { name: 'library', shelf } });
  };

  const count = photos?.length ?? 0;
  return (
    <div className="flex flex-1 flex-col overflow-hidden" data-view="library">
      <header className="flex items-center gap-2 px-4 py-3">
        {selecting ? (
          <>
            <button type="button" className="pop-round" aria-label="고르기 그만" onClick={endSelecting}><PhoneIcon name="close" /></button>
            <h1 className="pop-title flex-1" style={{ fontSize: 22 }}>{picked.length > 0 ? picked.length + '장' : '고르기'}</h1>
          </>
        ) : (
          <>
            <button type="button" className="pop-round" aria-label="카메라로" onClick={() => go({ name: 'camera' })}><PhoneIcon name="back" /></button>
            <h1 className="pop-title" style={{ fontSize: 22 }}>보관함</h1>
            <span className="pop-display flex-1" style={{ color: 'var(--pop-lime)', fontSize: 20 }}>{photos ? count : ''}</span>
            {count > 0 && <button type="button" className="pop-pill" onClick={() => setSelecting(true)}>고르기</button>}
            <button type="button" className="pop-pill gap-1" disabled={importing} onClick={() => void bring()}>
              <PhoneIcon name="plus" size={16} />{importing ? '가져오는 중' : '가져오기'}</button>
          </>
        )}
      </header>
      {count > 0 && (
        <div role="group" aria-label="보기" className="flex gap-2 px-4 pb-3">
          {SHELVES.map((s) => (
            <button key={s.id} type="button" className="pop-pill" aria-pressed={s.id === shelf} onClick={() => setShelf(s.id)}>{s.name}</button>
          ))}
        </div>
      )}
      <div className="flex-1 overflow-y-auto">
        {photos && count === 0 && (
          <div className="flex h-full flex-col items-center justify-center gap-3 px-8 text-center">
            <p className="pop-display" style={{ fontSize: 64, color: 'var(--pop-pink)' }}>empty!</p>
            <p style={{ color: 'var(--pop-muted)' }}>찍거나 Apple 사진에서 가져온 사진이 여기 모여요</p>
          </div>
        )}
        {count > 0 && shown.length === 0 && (
          <p className="px-8 py-16 text-center" style={{ color: 'var(--pop-muted)' }}>
            {shelf === 'taken' ? '아직 루메토로 찍은 사진이 없어요' : '아직 가져온 사진이 없어요'}
          </p>
        )}
        <div className="grid grid-cols-3 gap-0.5">
          {shown.map((asset) => {
            const n = picked.indexOf(asset.id);
            return (
              <button key={asset.id} type="button" data-asset={asset.id} aria-label={asset.file_name}
                aria-pressed={selecting ? n >= 0 : undefined}
                className="relative block aspect-square overflow-hidden" style={{ WebkitTouchCallout: 'none' }}
                onPointerDown={() => startPress(asset)} onPointerUp={stopPress} onPointerLeave={stopPress}
                onPointerCancel={stopPress} onContextMenu={(e) => e.preventDefault()} onClick={() => click(asset)}>
                <img src={previewUrl(asset, 300)} alt="" loading="lazy" draggable={false}
                  className="h-full w-full" style={{ objectFit: 'cover', transform: n >= 0 ? 'scale(0.9)' : undefined, transition: 'transform 0.15s' }} />
                {selecting && (
                  <span className="pop-display absolute right-2 top-2 flex items-center justify-center rounded-full"
                    style={{ width: 24, height: 24, fontSize: 13, border: '2px solid var(--pop-ink)',
                      background: n >= 0 ? 'var(--pop-lime)' : '#0006', color: 'var(--pop-on-accent)' }}>
                    {n >= 0 ? n + 1 : ''}</span>
                )}
              </button>
            );
          })}
        </div>
      </div>
      {deleted.length > 0 && !selecting && (
        <div className="mx-4 mb-3 flex items-center gap-3 rounded-full px-4 py-2" style={{ background: 'var(--pop-raised)' }}>
          <span className="flex-1" style={{ fontSize: 14 }}>{deleted.length}장을 지웠어요</span>
          <button type="button" className="pop-pill" style={{ color: 'var(--pop-lime)' }} onClick={() => void undo()}>되돌리기</button>
        </div>
      )}
      {selecting && (
        <div className="flex gap-2 px-4 py-3">
          <button type="button" className="pop-pill" disabled={picked.length === 0} onClick={() => setConfirming(true)}>지우기</button>
          <button type="button" className="pop-go flex-1" disabled={picked.length === 0} onClick={post}>
            {picked.length > 0 ? picked.length + '장 올리기' : '올릴 사진을 골라요'}</button>
        </div>
      )}
      {confirming && (
        <div className="fixed inset-0 z-40 flex flex-col justify-end" style={{ background: 'rgba(0,0,0,0.6)' }}
          onClick={(e) => e.target === e.currentTarget && setConfirming(false)}>
          <div role="alertdialog" aria-modal="true" aria-labelledby="phone-delete-title" onKeyDown={keepFocus}
            className="rounded-t-3xl px-5 pb-8 pt-5" style={{ background: 'var(--pop-bg)' }}>
            <h2 id="phone-delete-title" className="pop-title" style={{ fontSize: 22 }}>{picked.length}장을 지울까요?</h2>
            <p className="mt-2" style={{ fontSize: 14, color: 'var(--pop-muted)' }}>
              루메토 보관함에서만 지워요. Apple 사진에 있는 사진은 그대로예요. 30일 안에는 되돌릴 수 있어요.
            </p>
            <div className="mt-5 flex gap-2">
              <button type="button" className="pop-pill flex-1" autoFocus onClick={() => setConfirming(false)}>그만두기</button>
              <button type="button" className="pop-go flex-1" style={{ background: 'var(--pop-pink)' }} onClick={() => void remove()}>지우기</button>
            </div>
          </div>
        </div>
      )}
    </div>
  );
}
