import { useState } from 'react';
import { addAssetsToAlbum, deleteAssets, formatCount, type Album } from '../api';

export interface SelectionBarProps {
  ids: string[];
  albums: Album[];
  onAlbumsChanged: () => void;
  onClear: () => void;
}

export function SelectionBar({ ids, albums, onAlbumsChanged, onClear }: SelectionBarProps) {
  const [albumsOpen, setAlbumsOpen] = useState(false);
  const [confirming, setConfirming] = useState(false);
  const [busy, setBusy] = useState(false);
  const [message, setMessage] = useState<string | null>(null);

  const run = async (action: () => Promise<string | null>) => {
    setBusy(true);
    setMessage(null);
    try {
      setMessage(await action());
    } catch (e) {
      setMessage('하지 못했어요: ' + (e instanceof Error ? e.message : String(e)));
    } finally {
      setBusy(false);
      setAlbumsOpen(false);
      setConfirming(false);
    }
  };
  const addTo = (album: Album) =>
    run(async () => {
      await addAssetsToAlbum(album.id, ids);
      onAlbumsChanged();
      return '"' + album.name + '"에 ' + formatCount(ids.length) + '개를 넣었어요';
    });
  const trash = () =>
    run(async () => {
      await deleteAssets(ids);
      onClear();
      return null;
    });

  if (confirming) {
    return (
      <div className="flex items-center gap-2 px-4 py-2.5 text-sm">
        <span>{formatCount(ids.length)}개를 최근 삭제로 옮길까요? 30일 안에 되살릴 수 있어요.</span>
        <button type="button" className="btn btn-sm btn-danger" disabled={busy} onClick={trash}>
          지우기
        </button>
        <button type="button" className="btn btn-sm" disabled={busy} onClick={() => setConfirming(false)}>
          취소
        </button>
      </div>
    );
  }
  return (
    <div className="flex max-w-[90vw] items-center gap-2 px-4 py-2.5 text-sm">
      <span className="font-medium whitespace-nowrap">{formatCount(ids.length)}개 선택</span>
      <div className="relative">
        <button
          type="button"
          className="btn btn-sm"
          disabled={busy}
          aria-expanded={albumsOpen}
          onClick={() => setAlbumsOpen(!albumsOpen)}
        >
          앨범에 넣기
        </button>
        {albumsOpen && (
          <div className="popover absolute bottom-full left-0 mb-2 max-h-72 w-56 overflow-y-auto p-1">
            {albums.length === 0 ? (
              <p className="p-2 text-sm text-ink-muted">아직 앨범이 없어요. 왼쪽의 + 로 먼저 만들어 주세요.</p>
            ) : (
              albums.map((album) => (
                <button
                  key={album.id}
                  type="button"
                  className="flex w-full items-center gap-2 rounded px-2 py-1.5 text-left hover:bg-raised"
                  onClick={() => addTo(album)}
                >
                  <span className="min-w-0 flex-1 truncate">{album.name}</span>
                  <span className="text-xs text-ink-faint">{formatCount(album.count)}</span>
                </button>
              ))
            )}
          </div>
        )}
      </div>
      <button type="button" className="btn btn-sm" disabled={busy} onClick={() => setConfirming(true)}>
        지우기
      </button>
      <button type="button" className="btn btn-sm btn-ghost" onClick={onClear}>
        선택 해제
      </button>
      {message && <span className="min-w-0 truncate text-ink-muted">{message}</span>}
    </div>
  );
}
