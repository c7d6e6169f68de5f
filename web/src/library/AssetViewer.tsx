import { useEffect, useRef, useState, type PointerEvent } from 'react';
import {
  exportAsset, exportCutout, exportUpscaled, exportVideoFile, geometryChanged, Icon, listen, onModelProgress,
  openUrl, originalPreviewUrl, previewUrl, revealItemInDir, saveToApplePhotos, saveVideoToApplePhotos,
  upscaleChoices, uploadToGooglePhotos, videoFile, type Album, type Asset,
} from '../api';
import { EditorScreen } from '../editor/EditorScreen';
import { PostPrepPanel } from '../posts/PostPrepPanel';
import { AlbumsOfAssetMenu } from './AlbumsOfAssetMenu';
import { DeleteControl } from './DeleteControl';
import { exifLine } from './exif';
import { ExportMenu } from './ExportMenu';
import { progressText, type Destination, type Progress } from './exportRows';

type ExportState =
  | { status: 'idle' }
  | { status: 'working' }
  | { status: 'done'; message: string; path?: string; url?: string }
  | { status: 'failed'; message: string };

export interface AssetViewerProps {
  asset: Asset;
  albums: Album[];
  onClose: () => void;
  onStep: (delta: -1 | 1) => void;
  onDelete: () => Promise<void>;
  onAlbumsChanged: () => void;
}

const clampCompare = (x: number) => Math.min(0.98, Math.max(0.02, x));

export function AssetViewer({ asset, albums, onClose, onStep, onDelete, onAlbumsChanged }: AssetViewerProps) {
  const [holding, setHolding] = useState(false);
  const [compare, setCompare] = useState<number | null>(null);
  const [copied, setCopied] = useState(false);
  const [video, setVideo] = useState<{ url: string } | { error: string } | null>(null);
  const [exported, setExported] = useState<ExportState>({ status: 'idle' });
  const [workingLabel, setWorkingLabel] = useState<string | null>(null);
  const [progress, setProgress] = useState<Progress | null>(null);
  const [choices, setChoices] = useState<number[]>([]);
  const [editing, setEditing] = useState(false);
  const [postsOpen, setPostsOpen] = useState(false);
  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    return () => void (alive.current = false);
  }, []);
  const isVideo = asset.kind === 'video';
  const canCompare = !isVideo && asset.edited && !geometryChanged(asset);

  useEffect(() => {
    if (!isVideo) return;
    let current = true;
    videoFile(asset.id).then(
      (url) => current && setVideo({ url }),
      (e: unknown) => current && setVideo({ error: e instanceof Error ? e.message : String(e) }),
    );
    return () => {
      current = false;
    };
  }, [asset.id, isVideo]);

  useEffect(() => {
    if (isVideo) return;
    let current = true;
    upscaleChoices(asset.id).then(
      (list) => current && setChoices(list),
      () => current && setChoices([]),
    );
    return () => {
      current = false;
    };
  }, [asset.id, asset.version, isVideo]);

  useEffect(() => {
    let stop: (() => void) | null = null;
    let gone = false;
    void listen<Progress>('video-progress', (event) => {
      if (event.payload.asset_id === asset.id) setProgress(event.payload);
    }).then((unlisten) => (gone ? unlisten() : (stop = unlisten)));
    return () => {
      gone = true;
      stop?.();
    };
  }, [asset.id]);

  const runExport = async (destination: Destination) => {
    setExported({ status: 'working' });
    setProgress(null);
    const id = asset.id;
    const done = (message: string, extra: { path?: string; url?: string } = {}) =>
      ({ status: 'done', message, ...extra }) as ExportState;
    let outcome: ExportState;
    try {
      if (isVideo && destination === 'apple_photos') {
        await saveVideoToApplePhotos(id);
        outcome = done('사진 앱에 새 동영상으로 저장했어요');
      } else if (isVideo) {
        outcome = done('저장했어요 · Finder에서 보기', { path: await exportVideoFile(id, destination === 'file_full') });
      } else if (destination === 'apple_photos') {
        await saveToApplePhotos(id);
        outcome = done('사진 앱에 새 항목으로 저장했어요');
      } else if (destination === 'upscale2' || destination === 'upscale4') {
        const n = destination === 'upscale2' ? 2 : 4;
        setWorkingLabel(n + '배로 키우는 중…');
        const stop = await onModelProgress((p) => {
          if (alive.current) setWorkingLabel('모델 받는 중 ' + Math.round((p.done / Math.max(p.total, 1)) * 100) + '%');
        });
        try {
          outcome = done(n + '배로 크게 저장했어요 · Finder에서 보기', { path: await exportUpscaled(id, n) });
        } finally {
          stop();
          if (alive.current) setWorkingLabel(null);
        }
      } else if (destination === 'cutout') {
        outcome = done('배경 없는 PNG로 저장했어요 · Finder에서 보기', { path: await exportCutout(id) });
      } else if (destination === 'google_photos') {
        outcome = done('Google Photos에 올렸어요 · 보기', { url: await uploadToGooglePhotos(id) });
      } else {
        outcome = done('저장했어요 · Finder에서 보기', { path: await exportAsset(id) });
      }
    } catch (e) {
      outcome = { status: 'failed', message: e instanceof Error ? e.message : String(e) };
    }
    if (alive.current) setExported(outcome);
  };
  const working = exported.status === 'working';

  const editingRef = useRef(editing);
  editingRef.current = editing;
  const keys = useRef({ onClose, onStep });
  keys.current = { onClose, onStep };
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      // The player keeps its own keys; the editor takes them while it is open.
      if (e.target instanceof HTMLVideoElement || editingRef.current) return;
      if (e.key === 'Escape') keys.current.onClose();
      else if (e.key === 'ArrowLeft') keys.current.onStep(-1);
      else if (e.key === 'ArrowRight') keys.current.onStep(1);
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, []);

  useEffect(() => {
    if (!copied) return;
    const timer = setTimeout(() => setCopied(false), 1500);
    return () => clearTimeout(timer);
  }, [copied]);

  const main = holding ? originalPreviewUrl(asset, 2048) : previewUrl(asset, 2048);
  const info = [asset.taken_at, exifLine(asset)].filter(Boolean).join(' · ');
  const moveCompare = (e: PointerEvent<HTMLDivElement>) => {
    if (compare === null || e.buttons !== 1) return;
    const box = e.currentTarget.getBoundingClientRect();
    setCompare(clampCompare((e.clientX - box.left) / box.width));
  };

  let stage;
  if (isVideo) {
    stage =
      video === null ? (
        <p className="m-auto text-sm text-ink-muted">동영상을 여는 중…</p>
      ) : 'url' in video ? (
        <video key={video.url} src={video.url} poster={main} controls playsInline className="h-full w-full object-contain" />
      ) : (
        <p className="m-auto text-sm text-ink-muted">재생할 수 없어요: {video.error}</p>
      );
  } else if (compare !== null) {
    stage = (
      <div className="relative h-full w-full cursor-ew-resize touch-none select-none" onPointerDown={moveCompare} onPointerMove={moveCompare}>
        <img src={originalPreviewUrl(asset, 2048)} alt={asset.file_name + ' 원본'} draggable={false} className="absolute inset-0 h-full w-full object-contain" />
        <img
          src={previewUrl(asset, 2048)}
          alt={asset.file_name}
          draggable={false}
          className="absolute inset-0 h-full w-full object-contain"
          style={{ clipPath: `inset(0 0 0 ${compare * 100}%)` }}
        />
        <div className="absolute inset-y-0 w-0.5 bg-white" style={{ left: `${compare * 100}%` }} />
        <span className="float absolute top-3 left-3">원본</span>
        <span className="float absolute top-3 right-3">편집</span>
      </div>
    );
  } else {
    stage = <img src={main} alt={asset.file_name} draggable={false} className="h-full w-full object-contain" />;
  }

  if (editing) {
    return (
      <div data-theme="dark" className="fixed inset-y-0 left-0 z-30 flex flex-col bg-stage text-ink" style={{ right: 'var(--chat-inset)' }}>
        <EditorScreen asset={asset} onClose={() => setEditing(false)} />
      </div>
    );
  }

  return (
    <div data-theme="dark" className="fixed inset-y-0 left-0 z-30 flex flex-col bg-stage text-ink" style={{ right: 'var(--chat-inset)' }}>
      <header className="flex h-12 shrink-0 items-center gap-2 border-b border-line bg-surface px-3">
        <button type="button" className="btn btn-ghost btn-sm" onClick={onClose}>
          <Icon name="back" size={16} />
          갤러리
        </button>
        <div className="min-w-0 flex-1">
          <p className="truncate text-sm font-medium">{asset.file_name}</p>
          {info && <p className="truncate text-[11px] text-ink-faint">{info}</p>}
        </div>
        {canCompare && (
          <button
            type="button"
            className="icon-btn"
            title="원본과 나란히 비교"
            aria-label="원본과 나란히 비교"
            aria-pressed={compare !== null}
            onClick={() => setCompare(compare === null ? 0.5 : null)}
          >
            <Icon name="compare" />
          </button>
        )}
        {!isVideo && asset.edited && compare === null && (
          <button
            type="button"
            className="icon-btn"
            title="누르고 있으면 원본"
            aria-label="누르고 있으면 원본"
            aria-pressed={holding}
            onPointerDown={() => setHolding(true)}
            onPointerUp={() => setHolding(false)}
            onPointerLeave={() => setHolding(false)}
          >
            <Icon name="eye" />
          </button>
        )}
        <AlbumsOfAssetMenu assetId={asset.id} albums={albums} onAlbumsChanged={onAlbumsChanged} />
        <DeleteControl isVideo={isVideo} onDelete={onDelete} />
        <span className="h-5 w-px bg-line" />
        <button
          type="button"
          className="icon-btn"
          title="게시 준비"
          aria-label="게시 준비"
          aria-pressed={postsOpen}
          onClick={() => setPostsOpen((open) => !open)}
        >
          <Icon name="post" />
        </button>
        <span className="h-5 w-px bg-line" />
        <ExportMenu
          kind={asset.kind}
          working={working}
          workingLabel={isVideo && working ? '내보내는 중' + progressText(progress, 'export') : workingLabel}
          onPick={(d) => void runExport(d)}
          upscaleChoices={isVideo ? [] : choices}
        />
        <button
          type="button"
          className="btn btn-primary btn-sm"
          onClick={() => {
            setCompare(null);
            setEditing(true);
          }}
        >
          <Icon name="adjust" size={16} />
          편집
        </button>
      </header>
      <div className="flex min-h-0 flex-1">
      <div className="group relative flex min-h-0 flex-1">
        {stage}
        {compare === null && (
          <>
            <button type="button" aria-label="이전 사진" onClick={() => onStep(-1)}
              className="absolute top-1/2 left-3 flex h-10 w-10 -translate-y-1/2 items-center justify-center rounded-full bg-black/45 text-white opacity-0 group-hover:opacity-100 focus-visible:opacity-100">
              <Icon name="back" size={20} />
            </button>
            <button type="button" aria-label="다음 사진" onClick={() => onStep(1)}
              className="absolute top-1/2 right-3 flex h-10 w-10 -translate-y-1/2 items-center justify-center rounded-full bg-black/45 text-white opacity-0 group-hover:opacity-100 focus-visible:opacity-100">
              <Icon name="next" size={20} />
            </button>
          </>
        )}
        {!isVideo && holding && <span className="float absolute top-3 left-1/2 -translate-x-1/2">원본</span>}
      </div>
      {postsOpen && <PostPrepPanel asset={asset} />}
      </div>
      <footer className="flex h-9 shrink-0 items-center gap-3 border-t border-line bg-surface px-3 text-sm text-ink-muted">
        {asset.edited ? (
          <span className="flex items-center gap-1 rounded-full bg-brand-soft px-2 py-0.5">
            <Icon name="ai" size={14} />
            AI 편집 {asset.version}회차
          </span>
        ) : (
          <span>편집 전</span>
        )}
        <span className="flex-1" />
        {exported.status === 'done' &&
          (exported.path || exported.url ? (
            <button
              type="button"
              className="text-select underline"
              onClick={() => void (exported.path ? revealItemInDir(exported.path) : openUrl(exported.url!)).catch(() => undefined)}
            >
              {exported.message}
            </button>
          ) : (
            <span className="text-select">{exported.message}</span>
          ))}
        {exported.status === 'failed' && <span className="text-danger">내보내지 못했어요: {exported.message}</span>}
        <button
          type="button"
          className="font-mono text-[11px]"
          title="AI에게 이 사진을 지목할 때 붙여넣으세요"
          onClick={() => void navigator.clipboard?.writeText(asset.id).then(() => setCopied(true), () => undefined)}
        >
          {copied ? '복사했어요' : '사진 ID 복사 · ' + asset.id.slice(0, 8)}
        </button>
      </footer>
    </div>
  );
}
