// The "조정" tab: automatic adjustment, a full reset and the sliders in three sections.
import { memo, useCallback, useLayoutEffect, useRef } from 'react';
import { Icon, autoAdjustments } from '../api';
import type { EditOp, Recipe } from './recipe';
import { ADJUST_SECTIONS, ADJUST_SLIDERS, applyAuto, resetAll, sliderValue, writeSlider, type SliderRow } from './adjust';
import { PanelSection, SliderControl } from './controls';

// One slider re-renders only when its own value moves: a step of one leaves the others alone.
const AdjustSlider = memo(function AdjustSlider({
  row,
  value,
  onSlide,
}: {
  row: SliderRow;
  value: number;
  onSlide: (op: string, value: number) => void;
}) {
  return (
    <SliderControl
      label={row.label}
      value={value}
      min={row.min}
      max={row.max}
      step={row.step}
      decimals={row.decimals}
      onChange={(v) => onSlide(row.op, v)}
    />
  );
});

// Memoised: a new preview picture re-renders the editor, not these sliders.
export const AdjustPanel = memo(function AdjustPanel({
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
  // The handlers read the newest draft, so they stay the same from one step to the next.
  const latest = useRef(draft);
  useLayoutEffect(() => {
    latest.current = draft;
  }, [draft]);
  const onSlide = useCallback(
    (op: string, value: number) => onDraft({ ...latest.current, ops: writeSlider(latest.current.ops, op, value) }),
    [onDraft],
  );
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
            <AdjustSlider key={r.op} row={r} value={sliderValue(draft.ops, r.op)} onSlide={onSlide} />
          ))}
        </PanelSection>
      ))}
    </div>
  );
});
