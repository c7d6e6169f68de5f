import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { deleteAsset, Icon, setSelection, type Album, type Asset } from '../api';
import { AssetViewer } from './AssetViewer';
import { activate, pickedList } from './grid';
import { PhotoGrid } from './PhotoGrid';
import { selectionReporter } from './selectionReport';
import { SelectionBar } from './SelectionBar';

// One reporter for the page, so a remounted gallery's reports queue behind the last one.
const report = selectionReporter((ids, viewing) => setSelection(ids, viewing));

export interface GalleryProps {
  assets: Asset[];
  albums: Album[];
  drafted: Set<string>;
  onAlbumsChanged: () => void;
}

export function Gallery({ assets, albums, drafted, onAlbumsChanged }: GalleryProps) {
  const [openId, setOpenId] = useState<string | null>(null);
  const [picked, setPicked] = useState<Set<string>>(() => new Set());
  const [selectMode, setSelectMode] = useState(false);
  const [anchor, setAnchor] = useState<string | null>(null);

  const ids = useMemo(() => assets.map((a) => a.id), [assets]);
  const openIndex = openId === null ? -1 : ids.indexOf(openId);
  const shownOpen = openIndex >= 0 ? openId : null;
  const list = useMemo(() => pickedList(ids, picked), [ids, picked]);
  const effective = useMemo(() => (list.length === picked.size ? picked : new Set(list)), [list, picked]);

  // Sent on every change of the picks or the open asset and after every reload of the list.
  useEffect(() => report(list, shownOpen), [list, shownOpen]);
  useEffect(() => () => report([], null), []);

  const clearPicks = useCallback(() => {
    setPicked(new Set());
    setAnchor(null);
  }, []);

  useEffect(() => {
    if (shownOpen !== null || effective.size === 0) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') clearPicks();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [shownOpen, effective, clearPicks]);

  const state = useRef({ picked, anchor, selectMode, ids });
  state.current = { picked, anchor, selectMode, ids };
  const onActivate = useCallback((index: number, how: { toggle: boolean; range: boolean }) => {
    const s = state.current;
    const next = activate(s.ids, index, how, s.selectMode, { picked: s.picked, anchor: s.anchor });
    if ('open' in next) setOpenId(next.open);
    else {
      setPicked(next.picked);
      setAnchor(next.anchor);
    }
  }, []);

  const onStep = (delta: -1 | 1) => {
    const to = openIndex + delta;
    if (openIndex >= 0 && to >= 0 && to < ids.length) setOpenId(ids[to]);
  };
  const onDelete = async () => {
    if (openIndex < 0) return;
    const id = ids[openIndex];
    const then = ids[openIndex + 1] ?? ids[openIndex - 1] ?? null;
    await deleteAsset(id);
    setOpenId(then);
  };

  return (
    <div className="relative flex h-full min-h-0 min-w-0 flex-1 flex-col">
      <div className="flex h-10 shrink-0 items-center gap-3 px-3">
        <p className="min-w-0 flex-1 truncate text-sm text-ink-faint">
          {selectMode
            ? '사진을 눌러 고르세요. ⇧를 누르고 누르면 사이를 한꺼번에 골라요.'
            : '⌘를 누르고 사진을 누르면 여러 장을 고를 수 있어요.'}
        </p>
        <button
          type="button"
          className="btn btn-sm"
          aria-pressed={selectMode}
          onClick={() => {
            if (selectMode) clearPicks();
            setSelectMode(!selectMode);
          }}
        >
          <Icon name="select" size={14} />
          {selectMode ? '고르기 끝내기' : '고르기'}
        </button>
      </div>
      <PhotoGrid assets={assets} drafted={drafted} picked={effective} onActivate={onActivate} />
      {list.length > 0 && (
        <div className="pointer-events-none absolute inset-x-0 bottom-5 flex justify-center">
          <div className="pointer-events-auto rounded-2xl border border-line bg-surface shadow-2xl">
            <SelectionBar ids={list} albums={albums} onAlbumsChanged={onAlbumsChanged} onClear={clearPicks} />
          </div>
        </div>
      )}
      {shownOpen !== null && (
        <AssetViewer
          key={shownOpen}
          asset={assets[openIndex]}
          albums={albums}
          onClose={() => setOpenId(null)}
          onStep={onStep}
          onDelete={onDelete}
          onAlbumsChanged={onAlbumsChanged}
        />
      )}
    </div>
  );
}
