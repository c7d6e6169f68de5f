// The "얼굴" tab: retouching of skin and eyes, on every face or on the chosen ones.
import { Icon } from '../api';
import { OptionChip, PanelHint, SliderControl } from './controls';
import { findOp, removeOp } from './draft';
import type { EditOp, Recipe } from './recipe';
import { allFaces, retouchValue, toggleFace, writeRetouch, type Face } from './face';

const SLIDERS = [
  ['smooth', '피부 매끈하게'],
  ['brighten', '피부 밝게'],
  ['even_tone', '피부 톤 고르게'],
  ['eyes', '눈 또렷하게'],
] as const;

export function FacePanel({
  draft,
  onDraft,
  faces,
}: {
  draft: Recipe;
  // Every change here also clears the applied look.
  onDraft: (draft: Recipe) => void;
  faces: Face[] | null;
}) {
  if (faces === null) return <PanelHint>얼굴을 찾는 중이에요…</PanelHint>;
  if (faces.length === 0) {
    return <PanelHint>이 사진에서는 얼굴을 찾지 못했어요. 얼굴이 작거나 옆을 보고 있으면 못 찾을 수 있어요.</PanelHint>;
  }
  const set = (ops: EditOp[]) => onDraft({ ...draft, ops });
  const retouch = findOp(draft.ops, 'retouch');
  const listed = ((retouch?.faces as Face[] | undefined) ?? []).map((f) => f.index);
  return (
    <div className="flex flex-col gap-4">
      <PanelHint>
        {'피부와 눈만 다듬고 눈썹·입술·머리카락은 그대로 둬요. 20~40 정도가 자연스러워요. "소프트" 필터와 함께 써도 좋아요.'}
      </PanelHint>
      {faces.length > 1 && (
        <div className="flex flex-wrap gap-1.5">
          <OptionChip
            selected={listed.length === 0}
            onClick={() => set(allFaces(draft.ops))}
          >
            모든 얼굴
          </OptionChip>
          {faces.map((f) => (
            <OptionChip key={f.index} selected={listed.includes(f.index)} onClick={() => set(toggleFace(draft.ops, faces, f.index))}>
              {'얼굴 ' + f.index}
            </OptionChip>
          ))}
        </div>
      )}
      {SLIDERS.map(([field, label]) => (
        <SliderControl
          key={field}
          label={label}
          value={retouchValue(draft.ops, field)}
          min={0}
          max={100}
          onChange={(v) => set(writeRetouch(draft.ops, field, v))}
        />
      ))}
      <button type="button" className="btn btn-sm" disabled={!retouch} onClick={() => set(removeOp(draft.ops, 'retouch'))}>
        <Icon name="reset" size={15} />
        얼굴 보정 원래대로
      </button>
    </div>
  );
}
