// The one-photo editor: looks with a strength, a few sliders, background blur, crop, compare,
// reset with undo and a swipe to the neighbouring photo (saving first).
import { useEffect, useRef, useState } from 'react';
import {
  currentRecipe, getAsset, originalPreviewUrl, presetOps, previewUrl, saveDraft, saveToApplePhotos, type Asset,
} from '../api';
import { editNote, mergeOps } from '../editor/draft';
import type { EditOp, Recipe } from '../editor/recipe';
import { useDraftPreview } from '../editor/DraftPreview';
import { useLatestAsk } from '../editor/latestAsk';
import { lookPreset } from './camera';
import { LookStrip } from './LookStrip';
import { PhoneIcon } from './PhoneIcon';
import { ProRange } from './ProPanel';
import {
  CROP_ASPECTS, PHONE_SLIDERS, blurAmount, cropAspect, flipsHorizontally, rotateQuarter, setBlur, setCropAspect,
  setSlider, setStraighten, sliderValue, straighten, swipeOffset, swipeStep, toggleFlip, type PhoneSliderTool, type Shelf,
} from './rules';
import { failureText, type PhoneProps } from './view';
import { UNDO_MS } from './PhoneLibrary';

const EMPTY: Recipe = { ops: [] };
const TABS = ['필터', ...PHONE_SLIDERS.map((s) => s.label), '아웃포커스', '자르기'];

interface AppliedLook {
  id: string;
  strength: number;
  base: EditOp[];
}

export function PhoneSlider({ label, min, max, step, decimals, value, onChange }: {
  label: string; min: number; max: number; step: number; decimals: number; value: number; onChange: (v: number) => void;
}) {
  const text = (min < 0 && value > 0 ? '+' : '') + value.toFixed(decimals);
  const pct = (v: number) => ((v - min) / (max - min)) * 100 + '%';
  const lo = Math.max(min, 0);
  const [from, to] = value < lo ? [value, lo] : [lo, value];
  return (
    <label className="flex flex-col gap-1 px-5">
      <span className="flex items-baseline justify-between">
        <span className="pop-title" style={{ fontSize: 16 }}>{label}</span>
        <span className="pop-display" style={{ color: 'var(--pop-lime)', fontSize: 18 }}>{text}</span>
      </span>
      <input type="range" className="pop-range" aria-label={label} min={min} max={max} step={step} value={value}
        style={{ '--from': pct(from), '--to': pct(to) } as React.CSSProperties}
        onChange={(e) => onChange(Number(Number(e.target.value).toFixed(decimals)))} onDoubleClick={() => onChange(0)} />
    </label>
  );
}

export function PhoneEditor({ asset, shelf, strip, go, say, reload }: PhoneProps & {
  asset: Asset; shelf: Shelf | null; strip: Asset[];
}) {
  const [saved, setSaved] = useState<Recipe | null>(null);
  const [draft, setDraft] = useState<Recipe>(EMPTY);
  const [tab, setTab] = useState('필터');
  const [look, setLook] = useState<AppliedLook | null>(null);
  const [compared, setCompared] = useState<Recipe | null>(null);
  const [busy, setBusy] = useState(false);
  const [undo, setUndo] = useState<{ draft: Recipe; look: AppliedLook | null } | null>(null);
  const [offset, setOffset] = useState(0);
  const [springing, setSpringing] = useState(false);
  const start = useRef<{ x: number; y: number } | null>(null);
  const busyRef = useRef(false);
  const ask = useLatestAsk();

  useEffect(() => {
    let left = false;
    currentRecipe(asset.id).then((answer) => {
      if (left) return;
      const recipe = answer as Recipe;
      setSaved(recipe);
      setDraft(recipe);
    }, (error) => !left && say(failureText(error)));
    return () => {
      left = true;
    };
  }, [asset.id, say]);
  useEffect(() => {
    if (!undo) return;
    const timer = window.setTimeout(() => setUndo(null), UNDO_MS);
    return () => window.clearTimeout(timer);
  }, [undo]);

  const live = useDraftPreview(asset.id, draft, null, 2048);
  const comparing = compared !== null && compared === draft;
  const dirty = saved !== null && JSON.stringify(saved) !== JSON.stringify(draft);
  const change = (ops: EditOp[]) => setDraft({ ...draft, ops });

  const applyLook = async (id: string, strength: number) => {
    const base = look ? look.base : draft.ops;
    const preset = lookPreset(id);
    const latest = ask();
    try {
      const ops = preset ? ((await presetOps(preset, strength)) as EditOp[]) : [];
      if (!latest()) return;
      setLook({ id, strength, base });
      setDraft({ ...draft, ops: mergeOps(base, ops) });
    } catch (error) {
      say(failureText(error));
    }
  };

  const save = async (): Promise<Asset> => {
    if (dirty && saved) {
      await saveDraft(asset.id, draft, editNote(saved, draft));
      setSaved(draft);
      await reload();
    }
    return (await getAsset(asset.id)) as Asset;
  };
  const action = async (run: () => Promise<void>) => {
    if (busyRef.current) return;
    busyRef.current = true;
    setBusy(true);
    try {
      await run();
    } catch (error) {
      say(failureText(error));
    } finally {
      busyRef.current = false;
      setBusy(false);
    }
  };

  const index = strip.findIndex((a) => a.id === asset.id);
  const hasPrevious = index > 0;
  const hasNext = index >= 0 && index < strip.length - 1;
  const swipes = strip.length >= 2;
  const neighbour = (step: -1 | 1) => action(async () => {
    const next = strip[index + step];
    if (!next) return;
    if (dirty) {
      await save();
      say('보정을 저장했어요');
    }
    go({ name: 'edit', asset: next, shelf });
  });
  const springBack = () => {
    setSpringing(true);
    setOffset(0);
  };
  const onPointerDown = (e: React.PointerEvent) => {
    if (!swipes || (e.target as HTMLElement).closest('button')) return;
    start.current = { x: e.clientX, y: e.clientY };
    setSpringing(false);
    (e.currentTarget as HTMLElement).setPointerCapture?.(e.pointerId);
  };
  const onPointerMove = (e: React.PointerEvent) => {
    const s = start.current;
    if (s) setOffset(swipeOffset(e.clientX - s.x, e.clientY - s.y, hasPrevious, hasNext));
  };
  const onPointerUp = (e: React.PointerEvent) => {
    const s = start.current;
    start.current = null;
    if (!s) return;
    const step = swipeStep(e.clientX - s.x, e.clientY - s.y);
    springBack();
    if ((step === 1 && hasNext) || (step === -1 && hasPrevious)) void neighbour(step);
  };
  const onPointerCancel = () => {
    start.current = null;
    springBack();
  };

  const picture = comparing ? originalPreviewUrl(asset, 1600) : live.image?.src ?? previewUrl(asset, 1600);
  const ready = saved !== null;
  const slider = PHONE_SLIDERS.find((s) => s.label === tab);

  let controls: React.ReactNode;
  if (tab === '필터') {
    controls = (
      <div className="flex flex-col gap-2">
        <LookStrip look={look?.id ?? 'none'} onPick={(id) => void applyLook(id, look?.strength ?? 100)}
          image={originalPreviewUrl(asset, 160)} />
        {look && look.id !== 'none' && (
          <PhoneSlider label="세기" min={0} max={100} step={5} decimals={0} value={look.strength}
            onChange={(v) => void applyLook(look.id, v)} />
        )}
      </div>
    );
  } else if (slider) {
    const tool: PhoneSliderTool = slider;
    controls = <PhoneSlider label={tool.label} min={tool.min} max={tool.max} step={tool.step} decimals={tool.decimals}
      value={sliderValue(draft.ops, tool)} onChange={(v) => change(setSlider(draft.ops, tool, v))} />;
  } else if (tab === '아웃포커스') {
    controls = (
      <div className="flex flex-col gap-2">
        <PhoneSlider label="배경 흐림" min={0} max={100} step={5} decimals={0} value={blurAmount(draft.ops)}
          onChange={(v) => change(setBlur(draft.ops, v))} />
        <p className="px-5" style={{ fontSize: 12, color: 'var(--pop-muted)' }}>사람·사물을 찾아 배경만 흐려요. 앞에 선 대상이 없으면 그대로 둬요</p>
      </div>
    );
  } else {
    const current = cropAspect(draft.ops);
    controls = (
      <div className="flex flex-col gap-2">
        <div className="flex gap-1 overflow-x-auto px-5 no-scrollbar">
          {CROP_ASPECTS.map((a) => (
            <button key={a} type="button" className="pop-pill" aria-pressed={a === current}
              onClick={() => change(setCropAspect(draft.ops, a))}>{a}</button>
          ))}
        </div>
        <PhoneSlider label="수평" min={-15} max={15} step={0.5} decimals={1} value={straighten(draft.ops)}
          onChange={(v) => change(setStraighten(draft.ops, v))} />
        <div className="flex gap-2 px-5">
          <button type="button" className="pop-pill" onClick={() => change(rotateQuarter(draft.ops))}>90° 돌리기</button>
          <button type="button" className="pop-pill" aria-pressed={flipsHorizontally(draft.ops)}
            onClick={() => change(toggleFlip(draft.ops))}>좌우 뒤집기</button>
        </div>
      </div>
    );
  }

  return (
    <div className="flex flex-1 flex-col overflow-hidden" data-view="edit">
      <header className="flex items-center gap-2 px-4 py-3">
        <button type="button" className="pop-round" aria-label="닫기" onClick={() => go({ name: 'library', shelf: shelf ?? 'all' })}>
          <PhoneIcon name="close" /></button>
        <span className="flex-1" />
        <button type="button" className="pop-pill" disabled={busy || !ready} onClick={() => void action(async () => {
          await save();
          await saveToApplePhotos(asset.id);
          say('사진 앱에 저장했어요');
        })}>사진 앱에 저장</button>
        <button type="button" className="pop-go" disabled={busy || !ready} onClick={() => void action(async () => {
          const fresh = await save();
          go({ name: 'post', assets: [fresh], back: { name: 'edit', asset: fresh, shelf } });
        })}>올리기</button>
      </header>
      <div className="relative mx-3 flex-1 overflow-hidden rounded-3xl" style={{ background: '#000', WebkitTouchCallout: 'none', touchAction: swipes ? 'pan-y' : undefined }}
        data-picture onPointerDown={onPointerDown} onPointerMove={onPointerMove} onPointerUp={onPointerUp} onPointerCancel={onPointerCancel}>
        <img src={picture} alt="" draggable={false} className="absolute inset-0 h-full w-full" style={{
          objectFit: 'contain', transform: offset ? `translateX(${offset}px)` : undefined,
          transition: springing ? 'transform 160ms cubic-bezier(0, 0, .2, 1)' : undefined,
        }} />
        <button type="button" className="pop-pill pop-glass absolute left-3 top-3" aria-pressed={comparing}
          onClick={() => setCompared(comparing ? null : draft)}>원본</button>
        <button type="button" className="pop-pill pop-glass absolute right-3 top-3" disabled={draft.ops.length === 0}
          onClick={() => {
            setUndo({ draft, look });
            setDraft({ ...draft, ops: [] });
            setLook(null);
          }}>원본으로 되돌리기</button>
        {swipes && index >= 0 && (
          <span className="pop-display pop-pill pop-glass absolute bottom-3 left-1/2 -translate-x-1/2" style={{ height: 28 }}>
            {index + 1} / {strip.length}</span>
        )}
        <div className="absolute inset-x-3 bottom-12 flex flex-col gap-2">
          {undo && (
            <div className="flex items-center gap-3 rounded-full px-4 py-2" style={{ background: 'var(--pop-raised)' }}>
              <span className="flex-1" style={{ fontSize: 14 }}>원본으로 되돌렸어요</span>
              <button type="button" className="pop-pill" style={{ color: 'var(--pop-lime)' }} onClick={() => {
                setDraft(undo.draft);
                setLook(undo.look);
                setUndo(null);
              }}>취소</button>
            </div>
          )}
          {live.failure && <p role="alert" style={{ fontSize: 12, color: 'var(--pop-pink)' }}>{live.failure}</p>}
        </div>
      </div>
      <div className="flex flex-col justify-center py-2" style={{ minHeight: 148 }}>{controls}</div>
      <div role="tablist" className="flex gap-2 overflow-x-auto px-4 pb-3 no-scrollbar">
        {TABS.map((t) => (
          <button key={t} type="button" role="tab" aria-selected={t === tab} className="pop-pill" onClick={() => setTab(t)}>{t}</button>
        ))}
      </div>
    </div>
  );
}
