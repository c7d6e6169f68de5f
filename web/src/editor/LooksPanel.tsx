// The "필터" tab: the built-in looks as thumbnails, applied at a chosen strength on a kept base.
import { useEffect, useState } from 'react';
import { currentRecipe, listPresets, presetOps, renderDraft } from '../api';
import { mergeOps } from './draft';
import type { EditOp, Recipe } from './recipe';
import { KEPT_KINDS } from './adjust';
import { PanelHint, SliderControl } from './controls';
import { useLatestAsk } from './latestAsk';

export interface AppliedLook {
  id: string;
  strength: number;
  base: EditOp[];
}

interface Preset {
  id: string;
  name: string;
  description: string;
  best_for: string;
  ops: EditOp[];
}

const STRENGTH = 70;

export interface Looks {
  presets: Preset[];
  /** Thumbnail blob URLs by look id. */
  thumbs: Record<string, string>;
}

/**
 * The looks and their thumbnails, asked the first time `wanted` holds and kept until the editor
 * closes, so opening the tab again renders nothing.
 */
export function useLooks(assetId: string, wanted: boolean, onError: (text: string) => void): Looks {
  const [asked, setAsked] = useState(false);
  if (wanted && !asked) setAsked(true);
  const [looks, setLooks] = useState<Looks>({ presets: [], thumbs: {} });

  useEffect(() => {
    if (!asked) return;
    let cancelled = false;
    const made: string[] = [];
    (async () => {
      try {
        const list = (await listPresets()) as Preset[];
        if (cancelled) return;
        setLooks((l) => ({ ...l, presets: list }));
        const saved = (await currentRecipe(assetId)) as Recipe;
        const kept = saved.ops.filter((op) => KEPT_KINDS.includes(op.op));
        // One at a time, so the thumbnails never crowd out the live preview.
        for (const preset of list) {
          if (cancelled) return;
          try {
            const url = await renderDraft(assetId, { ops: [...kept, ...preset.ops] }, 160);
            made.push(url);
            if (cancelled) return;
            setLooks((l) => ({ ...l, thumbs: { ...l.thumbs, [preset.id]: url } }));
          } catch {
            // A look without its thumbnail still shows its name.
          }
        }
      } catch (e) {
        if (!cancelled) onError(e instanceof Error ? e.message : String(e));
      }
    })();
    return () => {
      cancelled = true;
      for (const url of made) URL.revokeObjectURL(url);
    };
  }, [assetId, asked, onError]);

  return looks;
}

export function LooksPanel({
  looks: { presets, thumbs },
  draft,
  look,
  onLook,
  onError,
}: {
  looks: Looks;
  draft: Recipe;
  look: AppliedLook | null;
  onLook: (look: AppliedLook, draft: Recipe) => void;
  onError: (text: string) => void;
}) {
  const ask = useLatestAsk();

  const apply = async (id: string, strength: number, base: EditOp[]) => {
    const latest = ask();
    try {
      const answer = (await presetOps(id, strength)) as EditOp[];
      if (latest()) onLook({ id, strength, base }, { ...draft, ops: mergeOps(base, answer) });
    } catch (e) {
      onError(e instanceof Error ? e.message : String(e));
    }
  };

  return (
    <div className="flex flex-col gap-4">
      <div className="grid grid-cols-3 gap-2">
        {presets.map((p) => (
          <button
            key={p.id}
            type="button"
            title={`${p.description} ${p.best_for}`}
            aria-pressed={look?.id === p.id}
            className="flex min-w-0 flex-col gap-1 text-xs"
            onClick={() => apply(p.id, STRENGTH, look ? look.base : draft.ops)}
          >
            <span className={`aspect-square w-full overflow-hidden rounded-md bg-raised ${look?.id === p.id ? 'ring-2 ring-select' : ''}`}>
              {thumbs[p.id] && <img src={thumbs[p.id]} alt="" className="size-full object-cover" />}
            </span>
            <span className="truncate">{p.name}</span>
          </button>
        ))}
      </div>
      {look && (
        <SliderControl label="세기" value={look.strength} min={0} max={100} onChange={(v) => apply(look.id, v, look.base)} />
      )}
      <PanelHint>필터는 보통의 조정 묶음이에요. 고른 뒤 조정에서 더 다듬을 수 있어요.</PanelHint>
    </div>
  );
}
