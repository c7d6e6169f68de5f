import { useEffect, useRef, useState } from 'react';
import { createAlbum, deleteAlbum, formatCount, Icon, renameAlbum, type Album, type IconName } from '../api';
import { StorageSummary } from './StorageSummary';

// The view that fills the window below the header.
export type View =
  | { kind: 'all' }
  | { kind: 'edited' }
  | { kind: 'videos' }
  | { kind: 'posts' }
  | { kind: 'album'; id: string }
  | { kind: 'trash' };

export interface SidebarProps {
  albums: Album[];
  view: View;
  onView: (view: View) => void;
  totalCount: number;
  editedCount: number;
  postCount: number;
  videoCount: number;
  trashCount: number;
  onAlbumsChanged: () => void;
}

function SidebarItem({
  icon,
  label,
  count,
  selected,
  onClick,
}: {
  icon: IconName;
  label: string;
  count: number;
  selected: boolean;
  onClick: () => void;
}) {
  return (
    <button
      type="button"
      aria-current={selected ? 'page' : undefined}
      onClick={onClick}
      className={
        'flex h-8 w-full shrink-0 items-center gap-2.5 rounded-md px-2.5 text-left text-sm ' +
        (selected ? 'bg-raised font-medium text-ink' : 'text-ink-muted hover:bg-raised')
      }
    >
      <Icon name={icon} size={16} />
      <span className="min-w-0 flex-1 truncate">{label}</span>
      <span className="text-xs text-ink-faint tabular-nums">{formatCount(count)}</span>
    </button>
  );
}

function errorText(e: unknown): string {
  return e instanceof Error ? e.message : String(e);
}

function NameForm({
  initial,
  onSubmit,
  onCancel,
}: {
  initial: string;
  onSubmit: (name: string) => Promise<void>;
  onCancel: () => void;
}) {
  const [name, setName] = useState(initial);
  const [error, setError] = useState<string | null>(null);
  const field = useRef<HTMLInputElement>(null);
  useEffect(() => field.current?.focus(), []);
  const submit = async () => {
    if (name.trim() === '') return onCancel();
    try {
      await onSubmit(name);
    } catch (e) {
      const text = errorText(e);
      setError(text.includes('already') ? '같은 이름의 앨범이 있어요.' : text);
    }
  };
  return (
    <form
      className="shrink-0"
      onSubmit={(e) => {
        e.preventDefault();
        void submit();
      }}
    >
      <input
        ref={field}
        className="field w-full"
        maxLength={60}
        placeholder="앨범 이름"
        aria-label="앨범 이름"
        value={name}
        onChange={(e) => setName(e.target.value)}
        onKeyDown={(e) => {
          if (e.key === 'Escape') onCancel();
        }}
        onBlur={() => {
          if (error === null) onCancel();
        }}
      />
      {error !== null && <p className="mt-1 text-xs text-danger">{error}</p>}
    </form>
  );
}

export function Sidebar({
  albums,
  view,
  onView,
  totalCount,
  editedCount,
  postCount,
  videoCount,
  trashCount,
  onAlbumsChanged,
}: SidebarProps) {
  const [editing, setEditing] = useState<string | null>(null);
  const [confirming, setConfirming] = useState(false);
  const shownAlbum = view.kind === 'album' ? albums.find((a) => a.id === view.id) : undefined;
  const is = (kind: View['kind']) => view.kind === kind;

  const endEditing = () => setEditing(null);
  const create = async (name: string) => {
    const album = await createAlbum(name);
    onView({ kind: 'album', id: album.id });
    endEditing();
    onAlbumsChanged();
  };
  const rename = (id: string) => async (name: string) => {
    await renameAlbum(id, name);
    endEditing();
    onAlbumsChanged();
  };
  const remove = async (id: string) => {
    try {
      await deleteAlbum(id);
    } catch {
      return;
    }
    setConfirming(false);
    onView({ kind: 'all' });
    onAlbumsChanged();
  };

  return (
    <nav aria-label="사진 모음" className="flex h-full w-56 shrink-0 flex-col gap-0.5 overflow-y-auto border-r border-line p-2">
      <SidebarItem icon="photos" label="전체 사진" count={totalCount} selected={is('all')} onClick={() => onView({ kind: 'all' })} />
      <SidebarItem icon="ai" label="AI가 편집한 사진" count={editedCount} selected={is('edited')} onClick={() => onView({ kind: 'edited' })} />
      <SidebarItem icon="video" label="동영상" count={videoCount} selected={is('videos')} onClick={() => onView({ kind: 'videos' })} />
      <SidebarItem icon="post" label="게시 준비 중" count={postCount} selected={is('posts')} onClick={() => onView({ kind: 'posts' })} />
      <div className="mt-4 flex h-7 shrink-0 items-center justify-between px-2.5">
        <span className="text-[11px] font-semibold text-ink-faint">앨범</span>
        <button type="button" className="icon-btn h-6 w-6" title="새 앨범" aria-label="새 앨범" onClick={() => setEditing('new')}>
          <Icon name="plus" size={14} />
        </button>
      </div>
      {albums.map((album) =>
        editing === album.id ? (
          <NameForm key={album.id} initial={album.name} onSubmit={rename(album.id)} onCancel={endEditing} />
        ) : (
          <SidebarItem
            key={album.id}
            icon="album"
            label={album.name}
            count={album.count}
            selected={shownAlbum?.id === album.id}
            onClick={() => {
              setConfirming(false);
              onView({ kind: 'album', id: album.id });
            }}
          />
        ),
      )}
      {editing === 'new' && <NameForm initial="" onSubmit={create} onCancel={endEditing} />}
      {albums.length === 0 && editing !== 'new' && (
        <p className="px-2.5 text-sm text-ink-muted">
          + 를 눌러 만들거나, AI에게 "여행 사진을 앨범으로 모아줘"라고 말해 보세요.
        </p>
      )}
      <div className="mt-auto flex shrink-0 flex-col gap-0.5 pt-4">
        {shownAlbum && editing !== shownAlbum.id && (
          <div className="mb-2 border-t border-line pt-2">
            {confirming ? (
              <div className="px-1 text-sm">
                <p>"{shownAlbum.name}" 앨범을 지울까요? 사진은 그대로 남아요.</p>
                <div className="mt-2 flex gap-2">
                  <button type="button" className="btn btn-sm btn-danger" onClick={() => void remove(shownAlbum.id)}>
                    지우기
                  </button>
                  <button type="button" className="btn btn-sm" onClick={() => setConfirming(false)}>
                    취소
                  </button>
                </div>
              </div>
            ) : (
              <div className="flex gap-2">
                <button type="button" className="btn btn-sm flex-1" onClick={() => { setConfirming(false); setEditing(shownAlbum.id); }}>
                  이름 바꾸기
                </button>
                <button type="button" className="btn btn-sm flex-1" onClick={() => setConfirming(true)}>
                  앨범 지우기
                </button>
              </div>
            )}
          </div>
        )}
        <div className="flex flex-col gap-0.5 border-t border-line pt-2">
          <SidebarItem
            icon="trash"
            label="최근 삭제"
            count={trashCount}
            selected={is('trash')}
            onClick={() => {
              setConfirming(false);
              onView({ kind: 'trash' });
            }}
          />
          <StorageSummary refreshKey={`${totalCount}-${editedCount}-${trashCount}`} trashCount={trashCount} />
        </div>
      </div>
    </nav>
  );
}
