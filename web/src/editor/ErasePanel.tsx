// The "지우기" tab: removes a picked thing on this machine with the inpainting model.
import { useEffect, useState } from 'react';
import { formatBytes, models } from '../api';
import { PanelHint, PanelLabel, SliderControl } from './controls';
import type { Recipe, Target } from './recipe';
import { readPatches, writePatches } from './patches';
import { BrushSizeControl, PickModeChooser } from './PickModeChooser';
import type { PickMode } from './pick';
import { progressText, useModelDownload } from './useModelDownload';

const MODEL = 'lama';

export function ErasePanel({
  draft,
  onDraft,
  target,
  mode,
  onMode,
  radius,
  onRadius,
  onErase,
}: {
  draft: Recipe;
  // Every change here also clears the applied look; the erase action does not.
  onDraft: (draft: Recipe) => void;
  target: Target | null;
  mode: PickMode;
  onMode: (mode: PickMode) => void;
  radius: number;
  onRadius: (radius: number) => void;
  onErase: (spread: number) => Promise<void>;
}) {
  const [model, setModel] = useState<{ bytes: number; ready: boolean } | null>(null);
  const [spread, setSpread] = useState(25);
  const [erasing, setErasing] = useState(false);
  const download = useModelDownload(MODEL);
  useEffect(() => {
    let cancelled = false;
    models().then(
      (list) => {
        const found = list.find((m) => m.name === MODEL);
        if (!cancelled && found) setModel(found);
      },
      () => {},
    );
    return () => {
      cancelled = true;
    };
  }, []);

  if (!model) return <PanelHint>준비하는 중…</PanelHint>;
  if (!model.ready) {
    const fetch = async () => {
      if (await download.start()) setModel({ ...model, ready: true });
    };
    return (
      <div className="flex flex-col gap-3">
        <PanelHint>
          {'지우기는 이 Mac 안에서 해요. 처음 한 번 지우기 모델(' + formatBytes(model.bytes) + ')을 받아 두면 다음부터는 인터넷 없이도 돼요.'}
        </PanelHint>
        {download.progress === null ? (
          <button type="button" className="btn btn-sm btn-primary" onClick={fetch}>
            지우기 모델 받기
          </button>
        ) : (
          <div className="flex flex-col gap-1">
            <div className="h-1 overflow-hidden rounded-full bg-raised">
              <div className="h-full bg-select" style={{ width: `${Math.round(download.progress * 100)}%` }} />
            </div>
            <p className="text-xs tabular-nums">{progressText(download.progress)}</p>
          </div>
        )}
        {download.failure && <p className="text-xs text-danger">{download.failure}</p>}
      </div>
    );
  }

  const patches = readPatches(draft.ops);
  const erase = async () => {
    setErasing(true);
    try {
      await onErase(spread);
    } finally {
      setErasing(false);
    }
  };
  const keep = (n: number) => onDraft({ ...draft, ops: writePatches(draft.ops, patches.slice(0, n)) });
  return (
    <div className="flex flex-col gap-4">
      <div className="flex flex-col gap-2">
        <PanelLabel>지울 것 고르기</PanelLabel>
        <PickModeChooser mode={mode} onMode={onMode} withBrush />
        {mode === 'brush' && <BrushSizeControl radius={radius} onRadius={onRadius} />}
      </div>
      <SliderControl label="지울 범위 넓히기" value={spread} min={0} max={100} hint="그림자나 테두리가 남으면 올려 보세요." onChange={setSpread} />
      <button type="button" className="btn btn-primary" disabled={!target || erasing} onClick={erase}>
        {erasing ? '지우는 중…' : '고른 것 지우기'}
      </button>
      <PanelHint>지운 자리는 주변을 보고 채워요. 그림자나 우산처럼 남은 것이 있으면 한 번 더 골라 지우세요.</PanelHint>
      {patches.length > 0 && (
        <div className="flex flex-col gap-2">
          <span className="text-sm">{'지운 곳 ' + patches.length}</span>
          <div className="grid grid-cols-2 gap-2">
            <button type="button" className="btn btn-sm" onClick={() => keep(patches.length - 1)}>
              마지막 지우기 취소
            </button>
            <button type="button" className="btn btn-sm" onClick={() => keep(0)}>
              모두 되돌리기
            </button>
          </div>
        </div>
      )}
    </div>
  );
}
