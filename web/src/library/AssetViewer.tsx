import { useEffect, useMemo, useRef, useState, type PointerEvent, type ReactNode } from 'react';
import {
  cachedVideoPreview, exportAsset, exportCutout, exportUpscaled, exportVideoFile, geometryChanged, Icon, listen,
  makeVideoPreview, onModelProgress, openUrl, originalPreviewUrl, previewUrl, revealItemInDir, revertToVersion,
  saveToApplePhotos, saveVideoToApplePhotos, textItems, upscaleChoices, uploadToGooglePhotos, versionPreviewUrl,
  videoFile, type Album, type Asset,
} from '../api';
import { Themed } from '../desktop/Themed';
import { EditNotesPanel } from '../editor/EditNotesPanel';
import { EditorScreen } from '../editor/EditorScreen';
import { TextItemsPanel } from '../editor/TextItemsPanel';
import { PostPrepPanel } from '../posts/PostPrepPanel';
import { AlbumsOfAssetMenu } from './AlbumsOfAssetMenu';
import { DeleteControl } from './DeleteControl';
import { editedVideoRunner, type EditedPreview } from './editedVideo';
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
const errorText = (e: unknown) => (e instanceof Error ? e.message : String(e));
// Keys typed into a field or on the player are theirs.
const ownKeys = (target: EventTarget | null) =>
  target instanceof HTMLVideoElement ||
  target instanceof HTMLInputElement ||
  target instanceof HTMLTextAreaElement ||
  (target instanceof HTMLElement && target.isContentEditable);

type Panel = 'notes' | 'publish' | 'text' | null;

export function AssetViewer({ asset, albums, onClose, onStep, onDelete, onAlbumsChanged }: AssetViewerProps) {
  const [holding, setHolding] = useState(false);
  const [compare, setCompare] = useState<number | null>(null);
  const [copied, setCopied] = useState(false);
  const [video, setVideo] = useState<{ url: string } | { error: string } | null>(null);
  const [exported, setExported] = useState<ExportState>({ status: 'idle' });
  const [workingLabel, setWorkingLabel] = useState<string | null>(null);
  const [progress, setProgress] = useState<Progress | null>(null);
  const [choices, setChoices] = useState<number[]>([]);
  const [editorOpen, setEditorOpen] = useState(false);
  const [panel, setPanel] = useState<Panel>('notes');
  const [hasText, setHasText] = useState(false);
  const [versionView, setVersionView] = useState<{ version: number; at: number } | null>(null);
  const [edited, setEdited] = useState<EditedPreview | null>(null);
  const [showOriginal, setShowOriginal] = useState(false);
  const runPreview = useMemo(() => editedVideoRunner({ cached: cachedVideoPreview, make: makeVideoPreview }), []);
  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    return () => void (alive.current = false);
  }, []);
  const isVideo = asset.kind === 'video';
  // A version chosen in the notes counts only until the asset gets a newer one.
  const viewing = versionView !== null && versionView.at === asset.version ? versionView.version : null;
  const shownVersion = viewing ?? asset.version;
  const canCompare = !isVideo && asset.edited && !geometryChanged(asset) && viewing === null;
  const hasEditedVideo = isVideo && shownVersion > 0;
  const editedReady = edited !== null && edited.version === shownVersion && 'url' in edited ? edited.url : null;
  const editedFailed = edited !== null && edited.version === shownVersion && 'message' in edited ? edited.message : null;
  const waitingForEdited = hasEditedVideo && editedReady === null && !showOriginal;

  useEffect(() => {
    let current = true;
    textItems(asset.id).then(
      (list) => current && setHasText(list.length > 0),
      () => current && setHasText(false),
    );
    return () => {
      current = false;
    };
  }, [asset.id, asset.version]);

  useEffect(() => {
    if (!hasEditedVideo) return;
    let current = true;
    void runPreview(asset.id, shownVersion, () => current && alive.current, () => setProgress(null)).then(
      (outcome) => outcome && current && setEdited(outcome),
    );
    return () => {
      current = false;
    };
  }, [asset.id, shownVersion, hasEditedVideo, runPreview]);

  useEffect(() => {
    if (!isVideo) return;
    let current = true;
    videoFile(asset.id).then(
      (url) => current && setVideo({ url }),
      (e: unknown) => current && setVideo({ error: errorText(e) }),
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
      outcome = { status: 'failed', message: errorText(e) };
    }
    if (alive.current) setExported(outcome);
  };
  const working = exported.status === 'working';

  const keys = useRef({ onClose, onStep });
  keys.current = { onClose, onStep };
  useEffect(() => {
    if (editorOpen) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.defaultPrevented || ownKeys(e.target)) return;
      if (e.key === 'Escape') keys.current.onClose();
      else if (e.key === 'ArrowLeft') keys.current.onStep(-1);
      else if (e.key === 'ArrowRight') keys.current.onStep(1);
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [editorOpen]);

  useEffect(() => {
    if (!copied) return;
    const timer = setTimeout(() => setCopied(false), 1500);
    return () => clearTimeout(timer);
  }, [copied]);

  const main = holding
    ? originalPreviewUrl(asset, 2048)
    : viewing !== null
      ? versionPreviewUrl(asset, viewing, 2048)
      : previewUrl(asset, 2048);
  const info = [asset.taken_at, exifLine(asset)].filter(Boolean).join(' · ');
  const moveCompare = (e: PointerEvent<HTMLDivElement>) => {
    if (compare === null || e.buttons !== 1) return;
    const box = e.currentTarget.getBoundingClientRect();
    setCompare(clampCompare((e.clientX - box.left) / box.width));
  };

  let stage;
  if (isVideo) {
    const playing = editedReady !== null && !showOriginal ? editedReady : video !== null && 'url' in video ? video.url : null;
    const preparing = '편집본을 준비하는 중' + progressText(progress, 'preview');
    let label: ReactNode = null;
    if (asset.edited || viewing !== null) {
      if (showOriginal && hasEditedVideo && editedReady === null) {
        label = (
          <button type="button" className="float absolute top-3 left-1/2 -translate-x-1/2" onClick={() => setShowOriginal(false)}>
            {'원본 재생 중 · 편집본 준비 중' + progressText(progress, 'preview')}
          </button>
        );
      } else {
        const text = showOriginal || shownVersion === 0
          ? '원본 재생 중'
          : viewing !== null ? viewing + '번째 편집 재생 중' : '편집본 재생 중';
        label = <span className="float absolute top-3 left-1/2 -translate-x-1/2">{text}</span>;
      }
    }
    stage = waitingForEdited ? (
      <div className="relative h-full w-full">
        <img src={main} alt={asset.file_name} draggable={false} className="h-full w-full object-contain" />
        <div className="absolute inset-x-0 bottom-6 flex items-center justify-center gap-2">
          <span className="float">{editedFailed !== null ? '편집본을 만들지 못했어요: ' + editedFailed : preparing}</span>
          <button type="button" className="btn btn-sm" onClick={() => setShowOriginal(true)}>원본 먼저 보기</button>
        </div>
      </div>
    ) : playing !== null ? (
      <div className="relative h-full w-full">
        <video key={playing} src={playing} poster={main} controls playsInline className="h-full w-full object-contain" />
        {label}
      </div>
    ) : video !== null && 'error' in video ? (
      <p className="m-auto text-sm text-ink-muted">재생할 수 없어요: {video.error}</p>
    ) : (
      <p className="m-auto text-sm text-ink-muted">동영상을 여는 중…</p>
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

  const frame = 'fixed inset-y-0 left-0 z-30 flex flex-col bg-stage text-ink';
  // Beside the open dock; clear of its tab when closed, so the tab covers no panel or rail.
  const frameStyle = { right: 'var(--chat-inset)', paddingRight: 'var(--chat-tab)' };
  if (editorOpen) {
    return (
      <Themed theme="dark" className={frame} style={frameStyle}>
        <EditorScreen asset={asset} onClose={() => setEditorOpen(false)} />
      </Themed>
    );
  }
  // One side panel at a time; a second click on its button closes it.
  const panelButton = (id: Exclude<Panel, null>, label: string, icon: 'text' | 'post' | 'note') => (
    <button
      type="button"
      className="icon-btn"
      title={label}
      aria-label={label}
      aria-pressed={panel === id}
      onClick={() => setPanel(panel === id ? null : id)}
    >
      <Icon name={icon} />
    </button>
  );
  const photoLabel =
    !isVideo && compare === null && (holding || viewing !== null)
      ? holding || viewing === 0 ? '원본' : viewing + '번째 편집 때의 모습'
      : null;

  return (
    <Themed theme="dark" className={frame} style={frameStyle}>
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
        {isVideo && editedReady !== null && (
          <button type="button" className="btn btn-ghost btn-sm" onClick={() => setShowOriginal(!showOriginal)}>
            {showOriginal ? '편집본 보기' : '원본 보기'}
          </button>
        )}
        <AlbumsOfAssetMenu assetId={asset.id} albums={albums} onAlbumsChanged={onAlbumsChanged} />
        <DeleteControl isVideo={isVideo} onDelete={onDelete} />
        <span className="h-5 w-px bg-line" />
        {hasText && panelButton('text', isVideo ? '자막·글자' : '글자', 'text')}
        {panelButton('publish', '게시 준비', 'post')}
        {panelButton('notes', '편집 노트', 'note')}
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
            setVersionView(null);
            setCompare(null);
            setEditorOpen(true);
          }}
        >
          <Icon name="adjust" size={16} />
          편집
        </button>
      </header>
      <div className="flex min-h-0 flex-1">
        <div className="group relative flex min-h-0 min-w-0 flex-1">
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
          {photoLabel && <span className="float absolute top-3 left-1/2 -translate-x-1/2">{photoLabel}</span>}
        </div>
        {panel === 'text' && hasText && <TextItemsPanel asset={asset} />}
        {panel === 'notes' && (
          <EditNotesPanel
            asset={asset}
            viewed={viewing}
            onView={(version) => setVersionView(version === null ? null : { version, at: asset.version })}
            onRevert={(version) => revertToVersion(asset.id, version)}
          />
        )}
        {panel === 'publish' && <PostPrepPanel asset={asset} />}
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
    </Themed>
  );
}
