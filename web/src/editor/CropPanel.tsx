// The "자르기" tab (aspect, automatic level and framing, level, quarter turns, flips) and the
// "길이·속도" tab of a video (speed, mute, edited length).
import { useState } from 'react';
import { Icon, suggestCrop, suggestStraighten, useCapabilities } from '../api';
import type { EditOp, Recipe } from './recipe';
import { CROP_ASPECTS, FULL, aspectRatio, fitRatio, flipsOf, hasGeometry, levelOf, resetGeometry, toggleFlip, turnQuarter, writeCrop, writeLevel } from './crop';
import { OptionChip, PanelHint, PanelLabel, SliderControl } from './controls';
import { tenthsTime } from './describe';
import { hasVideoEdits, resetVideo, videoValues, writeMute, writeSpeed } from './video';

const message = (error: unknown) => (error instanceof Error ? error.message : String(error));
const FRAMING_HINT = '자동 구도는 고른 비율 안에 사람·얼굴·피사체가 들어오게 잘라요. 마음에 들 때까지 끌어서 고치세요.';

export function CropPanel({ assetId, isPhoto, draft, aspect, onAspect, imageAspect, onDraft, onLevelling, onError }: {
  assetId: string;
  isPhoto: boolean;
  draft: Recipe;
  aspect: string;
  onAspect: (aspect: string) => void;
  imageAspect: number | null;
  onDraft: (draft: Recipe) => void;
  onLevelling: (held: boolean) => void;
  onError: (text: string) => void;
}) {
  const capabilities = useCapabilities();
  const [working, setWorking] = useState(false);
  const [hint, setHint] = useState<string | null>(null);
  const set = (ops: EditOp[]) => onDraft({ ...draft, ops });
  const flips = flipsOf(draft.ops);

  const choose = (id: string) => {
    onAspect(id);
    const ratio = aspectRatio(id, imageAspect);
    if (ratio !== null && imageAspect) set(writeCrop(draft.ops, fitRatio(FULL, ratio, imageAspect)));
  };
  const ask = async (work: () => Promise<string | null>) => {
    setWorking(true);
    setHint(null);
    try {
      setHint(await work());
    } catch (e) {
      onError(message(e));
    } finally {
      setWorking(false);
    }
  };
  const level = () =>
    ask(async () => {
      const degrees = (await suggestStraighten(assetId, draft)) as number | null;
      if (degrees === null) return '기울어진 수평선을 찾지 못했어요. 격자를 보고 맞춰 주세요.';
      set(writeLevel(draft.ops, degrees));
      return null;
    });
  const frame = () => {
    if (aspect === 'free') {
      setHint('먼저 위에서 비율을 골라 주세요.');
      return;
    }
    void ask(async () => {
      const withoutCrop = { ...draft, ops: draft.ops.filter((op) => op.op !== 'crop') };
      const [x, y, w, h] = (await suggestCrop(assetId, withoutCrop, aspect)) as number[];
      set(writeCrop(draft.ops, { x, y, w, h }));
      return null;
    });
  };

  return (
    <div className="flex flex-col gap-4">
      <div className="flex flex-col gap-2">
        <PanelLabel>비율</PanelLabel>
        <div className="grid grid-cols-4 gap-1">
          {CROP_ASPECTS.map((choice) => (
            <OptionChip key={choice.id} selected={aspect === choice.id} onClick={() => choose(choice.id)}>
              {choice.label}
            </OptionChip>
          ))}
        </div>
      </div>
      {isPhoto && capabilities.vision && (
        <div className="flex flex-col gap-2">
          <div className="flex gap-2">
            <OptionChip selected={false} icon="level" disabled={working} onClick={() => void level()}>
              자동 수평
            </OptionChip>
            <OptionChip selected={false} icon="frame" disabled={working} title="고른 비율로, 사람·얼굴·피사체가 잘리지 않게 자리를 잡아요" onClick={frame}>
              자동 구도
            </OptionChip>
          </div>
          <PanelHint>{working ? '이 Mac에서 사진을 살펴보는 중…' : (hint ?? FRAMING_HINT)}</PanelHint>
        </div>
      )}
      <SliderControl
        label="수평"
        value={levelOf(draft.ops)}
        min={-45}
        max={45}
        step={0.1}
        decimals={1}
        unit="°"
        hint="격자에 수평선을 맞춰 보세요."
        onChange={(degrees) => set(writeLevel(draft.ops, degrees))}
        onHold={onLevelling}
      />
      <div className="flex gap-2">
        <OptionChip selected={false} icon="rotate" onClick={() => {
          onAspect('free');
          set(turnQuarter(draft.ops));
        }}>
          90°
        </OptionChip>
        <OptionChip selected={flips.horizontal} icon="flipH" onClick={() => set(toggleFlip(draft.ops, 'horizontal', imageAspect))}>
          좌우
        </OptionChip>
        <OptionChip selected={flips.vertical} icon="flipV" onClick={() => set(toggleFlip(draft.ops, 'vertical', imageAspect))}>
          상하
        </OptionChip>
      </div>
      <button type="button" className="btn btn-sm self-start" disabled={!hasGeometry(draft.ops)} onClick={() => {
        onAspect('free');
        set(resetGeometry(draft.ops));
      }}>
        <Icon name="reset" size={15} />
        자르기 원래대로
      </button>
    </div>
  );
}

export function VideoPanel({ durationMs, draft, onDraft }: { durationMs: number | null; draft: Recipe; onDraft: (draft: Recipe) => void }) {
  const { duration, start, end, factor, muted } = videoValues(durationMs, draft.ops);
  const length = Math.max(0, (Math.min(end, duration) - start) / factor);
  const set = (ops: EditOp[]) => onDraft({ ...draft, ops });
  return (
    <div className="flex flex-col gap-4">
      <PanelHint>아래 띠의 양쪽 손잡이를 끌어 남길 부분을 고르세요. 재생하면 고른 부분만, 고른 속도로 나와요.</PanelHint>
      <div className="flex flex-col gap-2">
        <PanelLabel>속도</PanelLabel>
        <div className="flex gap-1">
          {[0.5, 1, 1.5, 2].map((value) => (
            <OptionChip key={value} selected={factor === value} onClick={() => set(writeSpeed(draft.ops, value))}>
              {value + '배'}
            </OptionChip>
          ))}
        </div>
      </div>
      <OptionChip selected={muted} icon="mute" onClick={() => set(writeMute(draft.ops, !muted))}>
        소리 끄기
      </OptionChip>
      <p className="text-sm">{'편집된 길이 ' + tenthsTime(length)}</p>
      <button type="button" className="btn btn-sm self-start" disabled={!hasVideoEdits(draft.ops)} onClick={() => set(resetVideo(draft.ops))}>
        <Icon name="reset" size={15} />
        길이·속도 원래대로
      </button>
    </div>
  );
}
