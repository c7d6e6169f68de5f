import { useEffect, useState } from 'react';
import { albumsOfAsset, Icon, setAlbumMembership, type Album } from '../api';
import { useEscapeCloses } from './escape';

export interface AlbumsOfAssetMenuProps {
  assetId: string;
  albums: Album[];
  onAlbumsChanged: () => void;
}

export function AlbumsOfAssetMenu({ assetId, albums, onAlbumsChanged }: AlbumsOfAssetMenuProps) {
  const [open, setOpen] = useState(false);
  const [members, setMembers] = useState<Set<string>>(() => new Set());
  useEscapeCloses(open, () => setOpen(false));

  useEffect(() => {
    // An answer for an earlier asset or album list is dropped.
    let current = true;
    albumsOfAsset(assetId).then(
      (ids) => current && setMembers(new Set(ids)),
      () => undefined,
    );
    return () => {
      current = false;
    };
  }, [assetId, albums]);

  const toggle = async (albumId: string) => {
    const member = !members.has(albumId);
    try {
      await setAlbumMembership(albumId, assetId, member);
    } catch {
      return;
    }
    setMembers((before) => {
      const next = new Set(before);
      if (member) next.add(albumId);
      else next.delete(albumId);
      return next;
    });
    onAlbumsChanged();
  };

  return (
    <div className="relative">
      <button
        type="button"
        className="icon-btn relative"
        title="앨범에 추가"
        aria-label="앨범에 추가"
        aria-expanded={open}
        onClick={() => setOpen(!open)}
      >
        <Icon name="album" />
        {members.size > 0 && (
          <span className="absolute -top-1 -right-1 flex h-4 min-w-4 items-center justify-center rounded-full bg-select px-1 text-[10px] text-on-select">
            {members.size}
          </span>
        )}
      </button>
      {open && (
        <div className="popover absolute top-full right-0 z-10 mt-2 max-h-72 w-56 overflow-y-auto p-1">
          {albums.length === 0 ? (
            <p className="p-2 text-sm text-ink-muted">아직 앨범이 없어요. 갤러리 왼쪽의 + 로 먼저 만들어 주세요.</p>
          ) : (
            albums.map((album) => (
              <label key={album.id} className="flex items-center gap-2 rounded px-2 py-1.5 text-sm hover:bg-raised">
                <input type="checkbox" checked={members.has(album.id)} onChange={() => void toggle(album.id)} />
                <span className="min-w-0 flex-1 truncate">{album.name}</span>
              </label>
            ))
          )}
        </div>
      )}
    </div>
  );
}
