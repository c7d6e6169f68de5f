import { memo, useCallback, useEffect, useMemo, useRef, useState } from 'react';
import {
  Icon, albumAssetIds, cancelGoogleImport, deletedAssets, formatCount, getAsset, googleStatus,
  importFolder, importFromApplePhotos, importFromGooglePhotos, listAlbums, listAssets, listPosts,
  listen, openDialog, useCapabilities,
  type Album, type Asset, type ImportSummary,
} from '../api';
import { assetChangeBatch, replaceInPlace } from './assetBatch';
import { importFailedText, importSummaryText } from './texts';
import { ImportMenu, type ImportSource } from './ImportMenu';
import { GoogleConnectDialog } from './GoogleConnectDialog';
import { UpdateNotice } from './UpdateNotice';
import { Sidebar as SidebarView, type View } from '../library/Sidebar';
import { Gallery as GalleryView } from '../library/Gallery';
import { TrashView as TrashListView } from '../library/TrashView';
import { ChatDock } from '../chat/ChatDock';
import { AiServicesDialog } from '../chat/AiServicesDialog';
import { AiConnectionPanel } from '../chat/AiConnectionPanel';
import { RedrawApproval } from './RedrawApproval';

const emptyMessages: Record<Exclude<View['kind'], 'trash'>, [string, string]> = {
  all: ['사진이 없어요', '사진 가져오기로 시작해 보세요.'],
  edited: ['아직 AI가 편집한 사진이 없어요', 'AI 앱에서 "가장 최근 사진을 보정해줘"라고 말해 보세요.'],
  videos: ['동영상이 없어요', '사진 가져오기로 폴더나 Apple 사진에서 동영상을 가져와 보세요.'],
  posts: [
    '게시 준비 중인 사진이 없어요',
    'AI에게 "이 사진 인스타에 올릴 준비해줘"라고 말하거나, 사진을 열고 "게시 준비"를 눌러 보세요.',
  ],
  album: ['이 앨범은 비어 있어요', '사진을 열고 "앨범에 추가"를 누르거나, AI에게 사진을 모아 달라고 말해 보세요.'],
};

// The views below the header keep their render while only the header changes (progress).
const Sidebar = memo(SidebarView);
const Gallery = memo(GalleryView);
const TrashView = memo(TrashListView);

const chatKey = 'chat-open';
const chatWidth = '380px';
// The closed dock's tab, fixed at the right edge; full-window views keep clear of it.
const chatTab = '36px';

function readChatOpen(): boolean {
  try {
    return window.localStorage.getItem(chatKey) === '1';
  } catch {
    return false;
  }
}

const nothingPicked = (summary: ImportSummary) =>
  summary.imported + summary.skipped + summary.failed.length === 0;

/** The desktop layout's root: the library lists, the header with the imports, the views. */
export function AppShell() {
  const capabilities = useCapabilities();
  const [assets, setAssets] = useState<Asset[]>();
  const [albums, setAlbums] = useState<Album[]>([]);
  const [drafted, setDrafted] = useState<Set<string>>(() => new Set());
  const [deleted, setDeleted] = useState<Asset[]>([]);
  const [view, setView] = useState<View>({ kind: 'all' });
  const [members, setMembers] = useState<{ id: string; ids: Set<string> }>();
  const [progress, setProgress] = useState<{ done: number; total: number }>();
  const [waitingGoogle, setWaitingGoogle] = useState(false);
  const [notice, setNotice] = useState<string | null>(null);
  const [aiConnectionOpen, setAiConnectionOpen] = useState(false);
  const [aiServicesOpen, setAiServicesOpen] = useState(false);
  const [googleOpen, setGoogleOpen] = useState(false);
  const [settingsVersion, setSettingsVersion] = useState(0);
  const [chatOpen, setChatOpen] = useState(readChatOpen);

  const alive = useRef(true);
  const failed = useCallback((error: unknown) => {
    if (alive.current) setNotice(String(error));
  }, []);
  const loadAssets = useCallback(
    () => listAssets().then((list) => { if (alive.current) setAssets(list); }, failed),
    [failed],
  );
  const loadAlbums = useCallback(
    () => listAlbums().then((list) => { if (alive.current) setAlbums(list); }, failed),
    [failed],
  );
  const loadDrafted = useCallback(
    () =>
      listPosts().then((posts) => {
        if (alive.current) setDrafted(new Set(posts.map((post) => post.asset_id)));
      }, failed),
    [failed],
  );
  const loadDeleted = useCallback(
    () => deletedAssets().then((list) => { if (alive.current) setDeleted(list); }, failed),
    [failed],
  );

  useEffect(() => {
    alive.current = true;
    const stops: (() => void)[] = [];
    const on = <T,>(name: string, callback: (payload: T) => void) =>
      listen<T>(name, (event) => callback(event.payload)).then((stop) => {
        if (alive.current) stops.push(stop);
        else stop();
      });
    const batch = assetChangeBatch(getAsset, (fresh) =>
      setAssets((list) => (list ? replaceInPlace(list, fresh) : list)),
    );

    loadAssets();
    loadAlbums();
    on('albums-changed', loadAlbums);
    loadDrafted();
    on('posts-changed', loadDrafted);
    loadDeleted();
    on('library-changed', () => {
      loadAssets();
      loadAlbums();
      loadDrafted();
      loadDeleted();
    });
    on<{ asset_id: string }>('asset-changed', (payload) => batch.add(payload.asset_id));
    // Only while an import of this page runs: a late event (they come from the workers, apart
    // from the reply) or another window's import must not leave the menu disabled for good.
    on<{ done: number; total: number }>('import-progress', ({ done, total }) =>
      setProgress((running) => (running === undefined ? undefined : { done, total })),
    );
    on<{ ok: ImportSummary | null; error: string | null }>('google-import-finished', (payload) => {
      setProgress(undefined);
      setWaitingGoogle(false);
      if (payload.ok) {
        const summary = payload.ok;
        Promise.all([loadAssets(), loadDeleted()]).then(() => {
          if (alive.current) setNotice(nothingPicked(summary) ? null : importSummaryText(summary));
        });
      } else {
        setNotice(importFailedText(payload.error));
      }
    });
    return () => {
      alive.current = false;
      for (const stop of stops) stop();
      batch.stop();
    };
  }, [loadAssets, loadAlbums, loadDrafted, loadDeleted]);

  // The album being shown; a view whose album is gone shows everything.
  const shownAlbum =
    view.kind === 'album' && albums.some((album) => album.id === view.id) ? view.id : undefined;
  const effectiveView: View = useMemo(
    () => (view.kind === 'album' && !shownAlbum ? { kind: 'all' } : view),
    [view, shownAlbum],
  );

  useEffect(() => {
    if (!shownAlbum) return;
    let cancelled = false;
    albumAssetIds(shownAlbum).then(
      (ids) => {
        if (!cancelled) setMembers({ id: shownAlbum, ids: new Set(ids) });
      },
      failed,
    );
    return () => {
      cancelled = true;
    };
  }, [shownAlbum, albums, failed]);

  useEffect(() => {
    const root = document.documentElement.style;
    root.setProperty('--chat-width', chatWidth);
    root.setProperty('--chat-inset', chatOpen ? chatWidth : '0px');
    root.setProperty('--chat-tab', chatOpen ? '0px' : chatTab);
    try {
      window.localStorage.setItem(chatKey, chatOpen ? '1' : '0');
    } catch {
      // storage refused: the choice lasts for this page only
    }
  }, [chatOpen]);

  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if ((event.metaKey || event.ctrlKey) && event.key.toLowerCase() === 'j') {
        event.preventDefault();
        setChatOpen((open) => !open);
      }
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, []);

  const runImport = async (start: () => Promise<ImportSummary>) => {
    setNotice(null);
    setProgress({ done: 0, total: 0 });
    try {
      const summary = await start();
      await loadAssets();
      await loadDeleted();
      setNotice(nothingPicked(summary) ? null : importSummaryText(summary));
    } catch (error) {
      setNotice(importFailedText(error));
    } finally {
      setProgress(undefined);
    }
  };

  const startImport = async (source: ImportSource) => {
    if (source === 'folder') {
      const path = await openDialog({ directory: true, title: '사진 폴더 고르기' }).catch(failed);
      if (typeof path === 'string') await runImport(() => importFolder(path));
    } else if (source === 'apple_photos') {
      await runImport(importFromApplePhotos);
    } else {
      let connected = false;
      try {
        connected = (await googleStatus()).connected;
      } catch {
        connected = false;
      }
      if (!connected) {
        setGoogleOpen(true);
        return;
      }
      setNotice(null);
      setProgress({ done: 0, total: 0 });
      setWaitingGoogle(true);
      try {
        await importFromGooglePhotos();
      } catch (error) {
        setProgress(undefined);
        setWaitingGoogle(false);
        setNotice(importFailedText(error));
      }
    }
  };

  const importing = progress !== undefined;
  let status = notice ?? '';
  if (progress) {
    if (progress.total > 0) status = `가져오는 중 ${formatCount(progress.done)} / ${formatCount(progress.total)}`;
    else if (waitingGoogle) status = '브라우저에서 사진을 고른 뒤 완료를 눌러 주세요';
    else status = '사진을 찾는 중…';
  }

  const shown = useMemo(() => {
    if (!assets) return undefined;
    if (effectiveView.kind === 'edited') return assets.filter((asset) => asset.edited);
    if (effectiveView.kind === 'posts') return assets.filter((asset) => drafted.has(asset.id));
    if (effectiveView.kind === 'videos') return assets.filter((asset) => asset.kind === 'video');
    if (effectiveView.kind === 'album') {
      const ids = members?.id === effectiveView.id ? members.ids : new Set<string>();
      return assets.filter((asset) => ids.has(asset.id));
    }
    return assets;
  }, [assets, drafted, members, effectiveView]);
  const counts = useMemo(
    () => ({
      edited: assets?.filter((asset) => asset.edited).length ?? 0,
      posts: assets?.filter((asset) => drafted.has(asset.id)).length ?? 0,
      videos: assets?.filter((asset) => asset.kind === 'video').length ?? 0,
    }),
    [assets, drafted],
  );
  const present = assets !== undefined && (assets.length > 0 || deleted.length > 0);

  let content = null;
  if (present && effectiveView.kind === 'trash') {
    content = <TrashView deleted={deleted} onNotice={setNotice} />;
  } else if (effectiveView.kind !== 'trash' && shown && shown.length > 0) {
    content = <Gallery assets={shown} albums={albums} drafted={drafted} onAlbumsChanged={loadAlbums} />;
  } else if (present && effectiveView.kind !== 'trash') {
    const [title, line] = emptyMessages[effectiveView.kind];
    content = (
      <div className="flex flex-1 flex-col items-center justify-center gap-2 p-8 text-center" data-empty={effectiveView.kind}>
        <p className="text-lg font-semibold">{title}</p>
        <p className="text-sm text-ink-muted">{line}</p>
      </div>
    );
  } else if (assets !== undefined && !present && !importing) {
    content = (
      <div className="flex flex-1 flex-col items-center justify-center gap-4 p-8 text-center" data-welcome="">
        <h1 className="text-2xl font-bold tracking-tight break-keep">찍기만 하세요. 편집은 AI가 합니다.</h1>
        <p className="max-w-md text-sm break-keep text-ink-muted">
          사진을 가져온 다음, AI 연결을 눌러 쓰던 AI 앱과 이어 주세요. 원본 사진은 절대 바뀌지 않아요.
        </p>
        <ImportMenu disabled={importing} onPick={startImport} centred />
      </div>
    );
  }

  return (
    <div className="flex h-full flex-col" style={{ paddingRight: 'var(--chat-inset)' }}>
      <header className="flex h-12 shrink-0 items-center gap-2 border-b border-line px-4">
        <span className="text-[15px] font-semibold tracking-tight">Lumetto</span>
        {assets && assets.length > 0 && (
          <span className="rounded-full bg-raised px-2 py-0.5 text-xs text-ink-muted" data-count="">
            {formatCount(assets.length) + '장'}
          </span>
        )}
        <span className="min-w-0 flex-1 truncate text-right text-sm text-ink-muted" role="status">
          {status}
        </span>
        {waitingGoogle && progress?.total === 0 && (
          <button type="button" className="btn btn-sm" onClick={() => cancelGoogleImport().catch(failed)}>
            그만두기
          </button>
        )}
        {capabilities.updates && <UpdateNotice />}
        <button
          type="button"
          className="btn"
          title="앱 안에서 AI와 대화 (⌘J)"
          aria-pressed={chatOpen}
          onClick={() => setChatOpen((open) => !open)}
        >
          <Icon name="ai" size={16} />
          대화
        </button>
        {capabilities.external_ai && (
          <button type="button" className="btn" title="Claude Desktop 같은 다른 AI 앱과 잇기" onClick={() => setAiConnectionOpen(true)}>
            <Icon name="link" size={16} />
            AI 연결
          </button>
        )}
        <button
          type="button"
          className="btn"
          title="앱 안 대화와 AI로 다시 그리기에 쓰는 내 Claude · OpenAI · Gemini 키"
          onClick={() => setAiServicesOpen(true)}
        >
          <Icon name="key" size={16} />
          AI 서비스
        </button>
        <ImportMenu disabled={importing} onPick={startImport} />
      </header>
      {progress && progress.total > 0 && (
        <div className="h-0.5 shrink-0 bg-raised" role="progressbar" aria-valuemin={0} aria-valuemax={progress.total} aria-valuenow={progress.done}>
          <div className="h-full bg-select transition-[width]" style={{ width: `${(progress.done / progress.total) * 100}%` }} />
        </div>
      )}
      <div className="flex min-h-0 flex-1">
        {present && (
          <Sidebar
            albums={albums}
            view={effectiveView}
            onView={setView}
            totalCount={assets!.length}
            editedCount={counts.edited}
            postCount={counts.posts}
            videoCount={counts.videos}
            trashCount={deleted.length}
            onAlbumsChanged={loadAlbums}
          />
        )}
        {content}
      </div>
      {!chatOpen && (
        <button
          type="button"
          className="fixed right-0 top-1/2 z-30 flex -translate-y-1/2 justify-center rounded-l-lg border border-r-0 border-line bg-surface py-2 text-ink-muted hover:text-ink"
          style={{ width: chatTab }}
          title="AI와 대화 (⌘J)"
          aria-label="AI와 대화 열기"
          onClick={() => setChatOpen(true)}
        >
          <Icon name="ai" />
        </button>
      )}
      {chatOpen && (
        <ChatDock onClose={() => setChatOpen(false)} onOpenServices={() => setAiServicesOpen(true)} settingsVersion={settingsVersion} />
      )}
      {aiServicesOpen && (
        <AiServicesDialog
          onClose={() => {
            setAiServicesOpen(false);
            setSettingsVersion((n) => n + 1);
          }}
        />
      )}
      {aiConnectionOpen && <AiConnectionPanel onClose={() => setAiConnectionOpen(false)} />}
      {googleOpen && (
        <GoogleConnectDialog
          close={() => setGoogleOpen(false)}
          connected={() => {
            setGoogleOpen(false);
            startImport('google_photos');
          }}
        />
      )}
      <RedrawApproval />
    </div>
  );
}
