// The window's editor for one photo or video: a draft copy of the current recipe, shown live,
// with undo, and saved as the asset's next version. The original file is never touched.
import { useCallback, useEffect, useMemo, useReducer, useRef, useState } from 'react';
import {
  Icon, areaTarget, brushTarget, currentRecipe, erasePatch, faces as fetchFaces, previewUrl, saveDraft, subjects as fetchSubjects,
  targetOverlay, useCapabilities, videoFile, videoStrip, type Asset, type IconName,
} from '../api';
import { CropFrame } from './CropFrame';
import { CropPanel, VideoPanel } from './CropPanel';
import { aspectRatio, shownCrop, writeCrop } from './crop';
import { VideoStage } from './VideoStage';
import { editNote, rebaseDraft } from './draft';
import type { Recipe, Target } from './recipe';
import { tenthsTime } from './describe';
import { readKeepEdge, chooseKeepEdge, type KeepMemory } from './background';
import { moveLocal, type Subject } from './local';
import { readPatches, writePatches, type ErasePatch } from './patches';
import { resolvePick, type Pick, type PickMode, type PickTab } from './pick';
import { PickSurface } from './PickSurface';
import { LocalPanel } from './LocalPanel';
import { BackgroundPanel } from './BackgroundPanel';
import { FacePanel } from './FacePanel';
import { ErasePanel } from './ErasePanel';
import { RedrawPanel } from './RedrawPanel';
import { videoValues } from './video';
import type { Face } from './face';
import { DraftHistory, canSave, isDirty, isStale, type EditorBase } from './history';
import { useDraftPreview } from './DraftPreview';
import { AdjustPanel } from './AdjustPanel';
import { LooksPanel, useLooks, type AppliedLook } from './LooksPanel';
import { fullSizeForScale } from './previewScheduler';
import { useStageZoom } from './useStageZoom';
import { editorTabs, type EditorTabId } from './tabs';

const EMPTY: Recipe = { ops: [] };
const message = (error: unknown) => (error instanceof Error ? error.message : String(error));
const GEOMETRY = ['crop', 'straighten', 'rotate', 'flip'];
const PICK_TABS: readonly string[] = ['local', 'background', 'erase', 'redraw'];
// The stage picture's aspect, once it has one.
function keepAspect(image: HTMLImageElement, set: (aspect: number) => void) {
  if (image.naturalHeight > 0) set(image.naturalWidth / image.naturalHeight);
}

export function EditorScreen({ asset, onClose }: { asset: Asset; onClose: () => void }) {
  const capabilities = useCapabilities();
  const [base, setBase] = useState<EditorBase<Recipe> | null>(null);
  const [draft, setDraft] = useState<Recipe>(EMPTY);
  const [tab, setTab] = useState<EditorTabId>('adjust');
  const [error, setError] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);
  const [confirming, setConfirming] = useState(false);
  const [before, setBefore] = useState(false);
  const [faceList, setFaceList] = useState<Face[] | null>(null);
  const [subjectList, setSubjectList] = useState<Subject[] | null>(null);
  const [pickMode, setPickMode] = useState<PickMode>('click');
  const [brushRadius, setBrushRadius] = useState(0.02);
  const [targets, setTargets] = useState<Record<'local' | 'erase' | 'redraw', Target | null>>({ local: null, erase: null, redraw: null });
  const [keepMemory, setKeepMemory] = useState<KeepMemory>({ keep: null, edge: 0 });
  const [picking, setPicking] = useState(false);
  const [overlay, setOverlay] = useState<string | null>(null);
  const [previewTime, setPreviewTime] = useState<number | null>(null);
  const [look, setLook] = useState<AppliedLook | null>(null);
  const [aspect, setAspect] = useState('free');
  const [imageAspect, setImageAspect] = useState<number | null>(null);
  const [levelling, setLevelling] = useState(false);
  const [video, setVideo] = useState<{ url: string | null; strip: string | null }>({ url: null, strip: null });
  const [, rerender] = useReducer((n: number) => n + 1, 0);
  const history = useMemo(() => new DraftHistory<Recipe>(rerender), []);
  const stage = useRef<HTMLDivElement>(null);
  const isPhoto = asset.kind === 'photo';
  const openedVersion = useRef(asset.version);

  useEffect(() => {
    let cancelled = false;
    currentRecipe(asset.id).then(
      (recipe) => {
        if (cancelled) return;
        setBase({ recipe: recipe as Recipe, version: openedVersion.current });
        setDraft(recipe as Recipe);
      },
      (e) => !cancelled && setError(message(e)),
    );
    let strip: string | null = null;
    if (isPhoto) {
      fetchFaces(asset.id).then(
        (list) => !cancelled && setFaceList(Array.isArray(list) ? (list as unknown as Face[]) : []),
        () => !cancelled && setFaceList([]),
      );
    } else {
      videoFile(asset.id).then((url) => !cancelled && setVideo((v) => ({ ...v, url })), (e) => !cancelled && setError(message(e)));
      videoStrip(asset.id, 12, 56).then(
        (url) => {
          if (cancelled) URL.revokeObjectURL(url);
          else setVideo((v) => ({ ...v, strip: (strip = url) }));
        },
        () => {},
      );
    }
    return () => {
      cancelled = true;
      if (strip) URL.revokeObjectURL(strip);
    };
  }, [asset.id, isPhoto]);

  useEffect(() => {
    if (base) history.note(draft);
  }, [base, draft, history]);
  useEffect(() => () => history.dispose(), [history]);

  // Stable, so a new preview picture leaves the memoised adjust panel alone.
  const adjustDraft = useCallback((next: Recipe) => {
    setDraft(next);
    setLook(null);
  }, []);

  const faceCount = faceList?.length ?? 0;
  const tabs = editorTabs({ isPhoto, faceCount, capabilities, draft, lookApplied: look !== null });
  const openTab = tabs.find((t) => t.id === tab) ?? tabs[0];
  const zoom = useStageZoom(stage, openTab.id !== 'video');
  const previewRecipe = useMemo(
    () => (openTab.id === 'crop' ? { ...draft, ops: draft.ops.filter((op) => op.op !== 'crop') } : draft),
    [draft, openTab.id],
  );
  const looks = useLooks(asset.id, openTab.id === 'filter', setError);
  const preview = useDraftPreview(asset.id, previewRecipe, isPhoto ? null : previewTime, fullSizeForScale(zoom.view.scale));
  useEffect(() => {
    if (preview.image) keepAspect(preview.image, setImageAspect);
  }, [preview.image]);

  // Subjects are looked for the first time the part tab is shown.
  const onLocal = openTab.id === 'local';
  useEffect(() => {
    if (!onLocal || subjectList !== null) return;
    let cancelled = false;
    fetchSubjects(asset.id).then(
      (list) => !cancelled && setSubjectList(Array.isArray(list) ? (list as unknown as Subject[]) : []),
      (e) => {
        if (cancelled) return;
        setSubjectList([]);
        setError(message(e));
      },
    );
    return () => {
      cancelled = true;
    };
  }, [onLocal, subjectList, asset.id]);

  const keepEdge = readKeepEdge(draft.ops, keepMemory);
  const current: Target | null =
    openTab.id === 'background' ? keepEdge.keep
    : openTab.id === 'local' || openTab.id === 'erase' || openTab.id === 'redraw' ? targets[openTab.id]
    : null;
  // The whole target, not only its key: painting again keeps a brush target's key.
  const currentKey = current ? JSON.stringify(current) : null;
  const geometry = JSON.stringify(draft.ops.filter((op) => GEOMETRY.includes(op.op)));
  const latestCurrent = useRef(current);
  latestCurrent.current = current;
  useEffect(() => {
    const target = latestCurrent.current;
    if (!target) {
      setOverlay(null);
      return;
    }
    let cancelled = false;
    let made: string | null = null;
    targetOverlay(asset.id, { ops: JSON.parse(geometry) }, target, 1024).then(
      (url) => {
        if (cancelled) {
          if (url) URL.revokeObjectURL(url);
        } else setOverlay((made = url));
      },
      () => !cancelled && setOverlay(null),
    );
    return () => {
      cancelled = true;
      if (made) URL.revokeObjectURL(made);
    };
  }, [asset.id, openTab.id, currentKey, geometry]);

  const dirty = isDirty(base, draft);
  const stale = isStale(base, asset.version);
  const savable = canSave(base, draft, asset.version, saving);

  const step = (back: boolean) => {
    const next = back ? history.undo() : history.redo();
    if (next) {
      setDraft(next);
      setLook(null);
    }
  };
  const cancel = () => (dirty && !confirming ? setConfirming(true) : onClose());
  const save = async () => {
    if (!savable || !base) return;
    setSaving(true);
    try {
      await saveDraft(asset.id, draft, editNote(base.recipe, draft));
      onClose();
    } catch (e) {
      setError(message(e));
      setSaving(false);
    }
  };
  const continueOnAi = async () => {
    if (!base) return;
    try {
      const newer = (await currentRecipe(asset.id)) as Recipe;
      setDraft(rebaseDraft(base.recipe, draft, newer));
      setBase({ recipe: newer, version: asset.version });
    } catch (e) {
      setError(message(e));
    }
  };
  const keepMine = () => base && setBase({ recipe: base.recipe, version: asset.version });

  // Changes of the part, face, erase and redraw panels drop the applied look.
  const panelDraft = (next: Recipe) => {
    setDraft(next);
    setLook(null);
  };
  const latestDraft = useRef(draft);
  latestDraft.current = draft;
  const setKeep = (keep: Target | null) => {
    const next = chooseKeepEdge(latestDraft.current.ops, keep, keepEdge.edge);
    setKeepMemory(next.memory);
    setDraft({ ...latestDraft.current, ops: next.ops });
  };
  const onPick = async (pick: Pick, tabId: PickTab, target: Target | null) => {
    setPicking(true);
    setError(null);
    try {
      const answer = await resolvePick(pick, target, {
        area: (points, lasso) => areaTarget(asset.id, latestDraft.current, points, lasso),
        brush: (strokes) => brushTarget(asset.id, latestDraft.current, strokes, brushRadius),
      });
      if (!answer) return;
      if ('refused' in answer) {
        setError(answer.refused);
        return;
      }
      const next = answer.target as Target;
      if (tabId === 'background') setKeep(next);
      else {
        setTargets((t) => ({ ...t, [tabId]: next }));
        if (tabId === 'local' && answer.extended && target) {
          const now = latestDraft.current;
          const moved = moveLocal(now.ops, target, next);
          if (JSON.stringify(moved) !== JSON.stringify(now.ops)) setDraft({ ...now, ops: moved });
        }
      }
    } catch (e) {
      setError(message(e));
    } finally {
      setPicking(false);
    }
  };

  // The erase action keeps the applied look.
  const eraseTarget = targets.erase;
  const erase = async (spread: number) => {
    if (!eraseTarget) return;
    setError(null);
    try {
      const patch = (await erasePatch(asset.id, latestDraft.current, eraseTarget, spread)) as unknown as ErasePatch;
      const now = latestDraft.current;
      setDraft({ ...now, ops: writePatches(now.ops, [...readPatches(now.ops), patch]) });
      setTargets((t) => ({ ...t, erase: null }));
    } catch (e) {
      setError(message(e));
    }
  };

  // The latest handlers for the one window listener.
  const keys = useRef({ step, cancel, zoom, tab: openTab.id });
  keys.current = { step, cancel, zoom, tab: openTab.id };
  useEffect(() => {
    const down = (e: KeyboardEvent) => {
      const k = keys.current;
      // A dialog over the editor answers its own keys.
      if ((e.target as Element | null)?.closest?.('[aria-modal="true"]')) return;
      if (e.key === 'Escape') {
        e.stopImmediatePropagation();
        e.preventDefault();
        k.cancel();
        return;
      }
      if (!(e.metaKey || e.ctrlKey)) return;
      if (k.tab !== 'video' && (e.key === '=' || e.key === '+')) k.zoom.zoomIn();
      else if (k.tab !== 'video' && e.key === '-') k.zoom.zoomOut();
      else if (k.tab !== 'video' && e.key === '0') k.zoom.fit();
      else if (e.key.toLowerCase() === 'z') k.step(!e.shiftKey);
      else return;
      e.preventDefault();
    };
    window.addEventListener('keydown', down, true);
    return () => window.removeEventListener('keydown', down, true);
  }, []);

  const previewImage = before ? null : preview.image;
  // Tabs whose own drags pick a part leave the plain drag to them.
  const plainDragPans = !['video', ...PICK_TABS].includes(openTab.id);
  const picks = PICK_TABS.includes(openTab.id) && imageAspect !== null && !before;
  // The part and background tabs offer no brush: a brush mode left from another tab clicks.
  const surfaceMode: PickMode = (openTab.id === 'local' || openTab.id === 'background') && pickMode === 'brush' ? 'click' : pickMode;
  const length = Math.max(0.1, videoValues(asset.duration_ms ?? null, draft.ops).length);

  return (
    <div className="flex h-full flex-col bg-surface text-ink">
      <header className="flex h-12 shrink-0 items-center gap-2 border-b border-line px-3">
        <button type="button" className="btn btn-sm btn-ghost" onClick={cancel}>
          취소
        </button>
        <span className="h-5 w-px bg-line" />
        <button type="button" className="btn btn-sm btn-ghost" title="되돌리기 (⌘Z)" disabled={!history.canUndo} onClick={() => step(true)}>
          되돌리기
        </button>
        <button type="button" className="btn btn-sm btn-ghost" title="다시 하기 (⇧⌘Z)" disabled={!history.canRedo} onClick={() => step(false)}>
          다시 하기
        </button>
        <div className="flex min-w-0 flex-1 flex-col items-center">
          <span className="truncate text-sm font-medium">{asset.file_name}</span>
          <span className="text-xs text-ink-faint">
            {dirty ? '저장하지 않은 편집이 있어요' : '직접 편집 중 · 원본은 바뀌지 않아요'}
          </span>
        </div>
        {confirming ? (
          <div className="flex items-center gap-2 text-sm">
            <span>바꾼 것을 버릴까요?</span>
            <button type="button" className="btn btn-sm btn-danger" onClick={onClose}>
              버리기
            </button>
            <button type="button" className="btn btn-sm" onClick={() => setConfirming(false)}>
              계속 편집
            </button>
          </div>
        ) : (
          <>
            <button
              type="button"
              className="btn btn-sm btn-ghost"
              title="누르고 있는 동안 편집 전 모습을 보여요"
              onPointerDown={() => setBefore(true)}
              onPointerUp={() => setBefore(false)}
              onPointerLeave={() => setBefore(false)}
            >
              <Icon name="eye" size={16} />
              편집 전
            </button>
            <button type="button" className="btn btn-sm btn-primary" disabled={!savable} onClick={save}>
              {saving ? '저장하는 중…' : '완료'}
            </button>
          </>
        )}
      </header>
      <div className="flex min-h-0 flex-1">
        <div ref={stage} className="relative min-w-0 flex-1 overflow-hidden bg-stage" {...zoom.panHandlers(plainDragPans)}
          onDoubleClick={(e) => {
            if (!['adjust', 'filter', 'face'].includes(openTab.id)) return;
            const box = e.currentTarget.getBoundingClientRect();
            if (zoom.zoomed) zoom.fit();
            else zoom.zoomTo(2, { x: e.clientX - box.left, y: e.clientY - box.top });
          }}
        >
          {openTab.id === 'video' && video.url ? (
            <div className="absolute inset-0 p-3">
              <VideoStage url={video.url} strip={video.strip} durationMs={asset.duration_ms ?? null} ops={draft.ops}
                onOps={(ops) => setDraft({ ...draft, ops })} />
            </div>
          ) : (
            <div className="absolute inset-0" style={zoom.style}>
              {openTab.id === 'crop' && previewImage ? (
                <CropFrame
                  image={previewImage.src}
                  rect={shownCrop(draft.ops, imageAspect)}
                  ratio={aspectRatio(aspect, imageAspect)}
                  levelling={levelling}
                  onChange={(rect) => setDraft({ ...draft, ops: writeCrop(draft.ops, rect) })}
                  onImageAspect={setImageAspect}
                  zoom={zoom.view.scale}
                />
              ) : (
                <>
                  {previewImage ? (
                    <div ref={preview.stage} className="size-full" />
                  ) : (
                    <img src={previewUrl(asset, 2048)} alt="" draggable={false} className="size-full object-contain"
                      onLoad={(e) => keepAspect(e.currentTarget, setImageAspect)} />
                  )}
                  {overlay && !before && (
                    <img src={overlay} alt="" draggable={false} className="pointer-events-none absolute inset-0 size-full object-contain" />
                  )}
                  {picks && !zoom.spaceHeld && (
                    <PickSurface
                      aspect={imageAspect}
                      mode={surfaceMode}
                      brushRadius={brushRadius}
                      onPick={(pick) => onPick(pick, openTab.id as PickTab, current)}
                    />
                  )}
                </>
              )}
            </div>
          )}
          {picking && PICK_TABS.includes(openTab.id) && <div className="float absolute right-3 top-3">고른 곳을 찾는 중…</div>}
          {!isPhoto && openTab.id !== 'video' && (
            <label className="float absolute bottom-3 left-3 flex items-center gap-2 text-xs">
              미리 볼 장면
              <input
                type="range"
                className="lu-range w-40"
                aria-label="미리 볼 장면"
                min={0}
                max={length}
                step={0.1}
                value={previewTime ?? 0}
                onChange={(e) => setPreviewTime(Number(e.currentTarget.value))}
              />
              <span className="tabular-nums">{previewTime === null ? '대표' : tenthsTime(previewTime)}</span>
            </label>
          )}
          {before && <div className="float absolute left-1/2 top-3 -translate-x-1/2">편집 전</div>}
          {openTab.id !== 'video' && (
            <div className="float absolute bottom-3 right-3 flex items-center gap-1">
              <button type="button" className="icon-btn" title="축소 (⌘−)" disabled={zoom.view.scale <= 1} onClick={zoom.zoomOut}>
                <Icon name="minus" size={16} />
              </button>
              <button type="button" className="btn btn-sm btn-ghost tabular-nums" title="화면에 맞추기 (⌘0)" onClick={zoom.fit}>
                {zoom.zoomed ? `${Math.round(zoom.view.scale * 100)}%` : '맞춤'}
              </button>
              <button type="button" className="icon-btn" title="확대 (⌘+)" disabled={zoom.view.scale >= 8} onClick={zoom.zoomIn}>
                <Icon name="plus" size={16} />
              </button>
            </div>
          )}
          {zoom.zoomed && !zoom.spaceHeld && (openTab.id === 'local' || openTab.id === 'background') && (
            <div className="float absolute bottom-3 left-3">Space를 누른 채 끌면 옮겨져요</div>
          )}
        </div>
        <aside className="flex w-[300px] shrink-0 flex-col gap-3 overflow-y-auto border-l border-line p-4">
          <h2 className="flex items-center gap-2 text-sm font-semibold">
            <Icon name={openTab.icon} size={18} />
            {openTab.label}
          </h2>
          {stale && (
            <div role="alert" className="flex flex-col gap-2 rounded-md bg-warning-soft p-3 text-sm">
              <p>{'편집하는 동안 AI가 이 ' + (isPhoto ? '사진' : '동영상') + '을 바꿨어요'}</p>
              <button type="button" className="btn btn-sm" onClick={continueOnAi}>
                AI 편집 위에 이어서
              </button>
              <button type="button" className="btn btn-sm" onClick={keepMine}>
                내 편집으로 덮기
              </button>
            </div>
          )}
          {openTab.id === 'adjust' && (
            <AdjustPanel
              assetId={asset.id}
              draft={draft}
              onDraft={adjustDraft}
              onError={setError}
            />
          )}
          {openTab.id === 'filter' && (
            <LooksPanel
              looks={looks}
              draft={draft}
              look={look}
              onLook={(applied, next) => {
                setLook(applied);
                setDraft(next);
              }}
              onError={setError}
            />
          )}
          {openTab.id === 'crop' && (
            <CropPanel
              assetId={asset.id}
              isPhoto={isPhoto}
              draft={draft}
              aspect={aspect}
              onAspect={setAspect}
              imageAspect={imageAspect}
              onDraft={setDraft}
              onLevelling={setLevelling}
              onError={setError}
            />
          )}
          {openTab.id === 'video' && <VideoPanel durationMs={asset.duration_ms ?? null} draft={draft} onDraft={setDraft} />}
          {openTab.id === 'local' && (
            <LocalPanel
              draft={draft}
              onDraft={panelDraft}
              target={targets.local}
              onTarget={(t) => setTargets((all) => ({ ...all, local: t }))}
              subjects={subjectList}
              faceCount={faceCount}
              mode={pickMode}
              onMode={setPickMode}
            />
          )}
          {openTab.id === 'background' && (
            <BackgroundPanel
              assetId={asset.id}
              draft={draft}
              onDraft={setDraft}
              memory={keepMemory}
              onMemory={setKeepMemory}
              mode={pickMode}
              onMode={setPickMode}
            />
          )}
          {openTab.id === 'face' && <FacePanel draft={draft} onDraft={panelDraft} faces={faceList} />}
          {openTab.id === 'erase' && (
            <ErasePanel
              draft={draft}
              onDraft={panelDraft}
              target={targets.erase}
              mode={pickMode}
              onMode={setPickMode}
              radius={brushRadius}
              onRadius={setBrushRadius}
              onErase={erase}
            />
          )}
          {openTab.id === 'redraw' && (
            <RedrawPanel
              assetId={asset.id}
              draft={draft}
              onDraft={panelDraft}
              target={targets.redraw}
              onClearTarget={() => setTargets((all) => ({ ...all, redraw: null }))}
              mode={pickMode}
              onMode={setPickMode}
              radius={brushRadius}
              onRadius={setBrushRadius}
            />
          )}
          <div className="flex-1" />
          {(error ?? preview.failure) && <p className="text-xs text-danger">{error ?? preview.failure}</p>}
        </aside>
        <nav aria-label="편집 도구" className="flex w-[68px] shrink-0 flex-col items-center gap-1 border-l border-line py-2">
          {tabs.map((t) => (
            <button
              key={t.id}
              type="button"
              aria-pressed={t.id === openTab.id}
              className="relative flex w-14 flex-col items-center gap-1 rounded-md py-2 text-[11px] aria-pressed:bg-select-soft aria-pressed:text-select"
              onClick={() => setTab(t.id)}
            >
              <Icon name={t.icon as IconName} size={20} />
              {t.label}
              {t.changed && <span aria-label="바꿈" className="absolute right-2 top-1.5 size-1.5 rounded-full bg-select" />}
            </button>
          ))}
        </nav>
      </div>
    </div>
  );
}

