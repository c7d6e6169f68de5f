// The "부분" tab: pick a part of the photo, or a found one, and adjust it alone.
import { Icon } from '../api';
import { ADJUST_SLIDERS, sliderValue } from './adjust';
import { OptionChip, PanelHint, PanelLabel, SliderControl } from './controls';
import { targetKey } from './draft';
import type { EditOp, Recipe, Target } from './recipe';
import { targetLabel } from './describe';
import { clearLocal, foundTargets, localFeather, localInner, writeLocalFeather, writeLocalSlider, type Subject } from './local';
import { PickModeChooser } from './PickModeChooser';
import type { PickMode } from './pick';

export function LocalPanel({
  draft,
  onDraft,
  target,
  onTarget,
  subjects,
  faceCount,
  mode,
  onMode,
}: {
  draft: Recipe;
  // Every change here also clears the applied look.
  onDraft: (draft: Recipe) => void;
  target: Target | null;
  onTarget: (target: Target) => void;
  subjects: Subject[] | null;
  faceCount: number;
  mode: PickMode;
  onMode: (mode: PickMode) => void;
}) {
  const set = (ops: EditOp[]) => onDraft({ ...draft, ops });
  const chosenKey = target ? targetKey(target) : null;
  const edited = draft.ops.filter((op) => op.op === 'local' && op.target);
  const inner = target ? localInner(draft.ops, target) : [];
  return (
    <div className="flex flex-col gap-4">
      <div className="flex flex-col gap-2">
        <PanelLabel>사진에서 고르기</PanelLabel>
        <PickModeChooser mode={mode} onMode={onMode} />
      </div>
      <div className="flex flex-col gap-2">
        <PanelLabel>찾아 둔 대상</PanelLabel>
        {subjects === null ? (
          <PanelHint>사진 속 대상을 찾는 중이에요…</PanelHint>
        ) : subjects.length === 0 ? (
          <PanelHint>저절로 찾은 대상은 없어요. 위에서 직접 골라 보세요.</PanelHint>
        ) : (
          <div className="flex flex-wrap gap-1.5">
            {foundTargets(subjects, faceCount).map((chip) => (
              <OptionChip key={targetKey(chip.target)} selected={chosenKey === targetKey(chip.target)} onClick={() => onTarget(chip.target)}>
                {chip.label}
              </OptionChip>
            ))}
          </div>
        )}
      </div>
      {edited.length > 0 && (
        <div className="flex flex-col gap-2">
          <PanelLabel>편집한 부분</PanelLabel>
          <div className="flex flex-wrap gap-1.5">
            {edited.map((op) => {
              const t = op.target as Target;
              return (
                <OptionChip key={targetKey(t)} selected={chosenKey === targetKey(t)} onClick={() => onTarget(t)}>
                  {targetLabel(t)}
                </OptionChip>
              );
            })}
          </div>
        </div>
      )}
      {target && (
        <div className="flex flex-col gap-3">
          <h3 className="text-sm font-semibold">{targetLabel(target)}</h3>
          {ADJUST_SLIDERS.map((r) => (
            <SliderControl
              key={r.op}
              label={r.label}
              value={sliderValue(inner, r.op)}
              min={r.min}
              max={r.max}
              step={r.step}
              decimals={r.decimals}
              onChange={(v) => set(writeLocalSlider(draft.ops, target, r.op, v))}
            />
          ))}
          <SliderControl
            label="가장자리 부드럽게"
            value={Math.round(localFeather(draft.ops, target))}
            min={0}
            max={100}
            disabled={inner.length === 0}
            onChange={(v) => set(writeLocalFeather(draft.ops, target, v))}
          />
          <button type="button" className="btn btn-sm" disabled={inner.length === 0} onClick={() => set(clearLocal(draft.ops, target))}>
            <Icon name="reset" size={15} />
            이 부분 편집 지우기
          </button>
        </div>
      )}
    </div>
  );
}
