// The "조정" tab: automatic adjustment, a full reset and the sliders in three sections.
import { Icon, autoAdjustments } from '../api';
import type { EditOp, Recipe } from './draft';
import { ADJUST_SECTIONS, ADJUST_SLIDERS, applyAuto, resetAll, sliderValue, writeSlider } from './adjust';
import { PanelSection, SliderControl } from './controls';

export function AdjustPanel({
  assetId,
  draft,
  onDraft,
  onError,
}: {
  assetId: string;
  draft: Recipe;
  // Every change here also clears the applied look.
  onDraft: (draft: Recipe) => void;
  onError: (text: string) => void;
}) {
  const set = (ops: EditOp[]) => onDraft({ ...draft, ops });
  const auto = () =>
    autoAdjustments(assetId).then(
      (answer) => set(applyAuto(draft.ops, answer as EditOp[])),
      (e) => onError(e instanceof Error ? e.message : String(e)),
    );
  return (
    <div className="flex flex-col gap-4">
      <div className="grid grid-cols-2 gap-2">
        <button type="button" className="btn btn-sm" onClick={auto}>
          <Icon name="ai" size={15} />
          자동
        </button>
        <button type="button" className="btn btn-sm" onClick={() => set(resetAll(draft.ops))}>
          <Icon name="reset" size={15} />
          모두 원래대로
        </button>
      </div>
      {ADJUST_SECTIONS.map(([title, ops]) => (
        <PanelSection
          key={title}
          title={title}
          changed={draft.ops.some((op) => ops.includes(op.op))}
          onReset={() => set(draft.ops.filter((op) => !ops.includes(op.op)))}
        >
          {ADJUST_SLIDERS.filter((r) => ops.includes(r.op)).map((r) => (
            <SliderControl
              key={r.op}
              label={r.label}
              value={sliderValue(draft.ops, r.op)}
              min={r.min}
              max={r.max}
              step={r.step}
              decimals={r.decimals}
              onChange={(v) => set(writeSlider(draft.ops, r.op, v))}
            />
          ))}
        </PanelSection>
      ))}
    </div>
  );
}
