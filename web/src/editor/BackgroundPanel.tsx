// The "배경" tab: what stays in front, the background behind it, and the depth blur.
import { useEffect, useState } from 'react';
import { depthSource } from '../api';
import { OptionChip, PanelHint, PanelLabel, SliderControl } from './controls';
import type { EditOp, Recipe, Target } from './recipe';
import {
  chooseKeepEdge, depthAmount, readBackground, readKeepEdge, writeBackground, writeDepthBlur,
  type BackgroundLook, type KeepMemory,
} from './background';
import { PickModeChooser } from './PickModeChooser';
import type { PickMode } from './pick';
import { progressText, useModelDownload } from './useModelDownload';

const DEPTH_MODEL = 'depth-anything-v2-small';

export function BackgroundPanel({
  assetId,
  draft,
  onDraft,
  memory,
  onMemory,
  mode,
  onMode,
}: {
  assetId: string;
  draft: Recipe;
  onDraft: (draft: Recipe) => void;
  memory: KeepMemory;
  onMemory: (memory: KeepMemory) => void;
  mode: PickMode;
  onMode: (mode: PickMode) => void;
}) {
  const { keep, edge } = readKeepEdge(draft.ops, memory);
  const look = readBackground(draft.ops);
  const set = (ops: EditOp[]) => onDraft({ ...draft, ops });
  const keepEdge = (k: Target | null, g: number) => {
    const next = chooseKeepEdge(draft.ops, k, g);
    onMemory(next.memory);
    set(next.ops);
  };
  const setLook = (next: BackgroundLook) => {
    onMemory({ keep, edge });
    set(writeBackground(draft.ops, next, keep, edge));
  };
  const isColour = (c: string) => look.style === 'color' && look.color.toUpperCase() === c;
  return (
    <div className="flex flex-col gap-4">
      <PanelHint>앞에 남길 것을 빼고 그 뒤만 바꿔요. 처음 한 번은 찾는 데 몇 초 걸려요.</PanelHint>
      <div className="flex flex-col gap-2">
        <PanelLabel>앞에 남길 것</PanelLabel>
        <OptionChip selected={keep === null} onClick={() => keepEdge(null, edge)}>
          저절로 찾은 대상 모두
        </OptionChip>
        <PanelHint>또는 사진에서 직접 고르기</PanelHint>
        <PickModeChooser mode={mode} onMode={onMode} />
      </div>
      <SliderControl
        label="경계 부드럽게"
        value={edge}
        min={0}
        max={100}
        hint="머리카락·털처럼 가장자리가 보송한 대상은 20~50이 자연스러워요."
        onChange={(g) => keepEdge(keep, g)}
      />
      <PortraitDepthPanel
        assetId={assetId}
        amount={depthAmount(draft.ops)}
        onAmount={(amount) => set(writeDepthBlur(draft.ops, amount, keep, edge))}
      />
      <div className="flex flex-col gap-2">
        <PanelLabel>배경</PanelLabel>
        <div className="grid grid-cols-2 gap-1.5">
          <OptionChip selected={look.style === 'original'} onClick={() => setLook({ ...look, style: 'original' })}>
            원래 배경
          </OptionChip>
          <OptionChip selected={isColour('#FFFFFF')} onClick={() => setLook({ ...look, style: 'color', color: '#FFFFFF' })}>
            <span className="size-3 rounded-full border border-line bg-white" />
            흰색
          </OptionChip>
          <OptionChip selected={isColour('#000000')} onClick={() => setLook({ ...look, style: 'color', color: '#000000' })}>
            <span className="size-3 rounded-full border border-line bg-black" />
            검정
          </OptionChip>
          <OptionChip selected={look.style === 'blur'} onClick={() => setLook({ ...look, style: 'blur' })}>
            흐리게
          </OptionChip>
        </div>
        <label className="flex items-center justify-between text-xs">
          다른 색
          <input
            type="color"
            aria-label="다른 색"
            value={look.style === 'color' ? look.color.toLowerCase() : '#ffffff'}
            onChange={(e) => setLook({ ...look, style: 'color', color: e.currentTarget.value.toUpperCase() })}
          />
        </label>
        {look.style === 'blur' && (
          <SliderControl label="흐린 정도" value={look.amount} min={0} max={100} onChange={(amount) => setLook({ ...look, amount })} />
        )}
      </div>
      <PanelHint>
        {'배경 없는 투명 PNG가 필요하면 내보내기의 "배경 없이 PNG로 저장"을 쓰세요.'}
      </PanelHint>
    </div>
  );
}

type DepthSource = 'portrait' | 'model' | 'missing';

export function PortraitDepthPanel({
  assetId,
  amount,
  onAmount,
}: {
  assetId: string;
  amount: number;
  onAmount: (amount: number) => void;
}) {
  const [source, setSource] = useState<DepthSource | null>(null);
  const [failure, setFailure] = useState<string | null>(null);
  const download = useModelDownload(DEPTH_MODEL);
  useEffect(() => {
    let cancelled = false;
    depthSource(assetId).then(
      (answer) => !cancelled && setSource(answer as DepthSource),
      (e) => !cancelled && setFailure(e instanceof Error ? e.message : String(e)),
    );
    return () => {
      cancelled = true;
    };
  }, [assetId]);
  const fetch = async () => {
    if (await download.start()) setSource('model');
  };
  return (
    <div className="flex flex-col gap-2">
      <PanelLabel>인물 모드</PanelLabel>
      {source === null ? (
        <PanelHint>{failure ?? '사진의 깊이를 살펴보는 중…'}</PanelHint>
      ) : source === 'missing' ? (
        <>
          <PanelHint>멀수록 더 흐리게 하려면 깊이를 재야 해요. 처음 한 번 깊이 모델(약 50MB)을 받아요.</PanelHint>
          {download.progress === null ? (
            <button type="button" className="btn btn-sm" onClick={fetch}>
              깊이 모델 받기
            </button>
          ) : (
            <p className="text-xs tabular-nums">{progressText(download.progress)}</p>
          )}
          {download.failure && <p className="text-xs text-danger">{download.failure}</p>}
        </>
      ) : (
        <>
          <SliderControl label="흐림 정도" value={amount} min={0} max={100} onChange={onAmount} />
          <PanelHint>
            {(source === 'portrait'
              ? '아이폰 인물 모드로 찍은 사진이라, 찍을 때의 깊이를 써요.'
              : '이 Mac에서 깊이를 재서 멀수록 더 흐리게 해요.') + ' 또렷하게 둘 것은 위의 "앞에 남길 것"을 따라요.'}
          </PanelHint>
        </>
      )}
    </div>
  );
}
