// The "AI 그리기" tab: the user's request goes with the photo to an outside image service of
// their own account, only after "보내기" in the confirmation.
import { useEffect, useRef, useState } from 'react';
import { imageServices, redrawPatch, redrawPlan } from '../api';
import { AiServicesDialog } from '../chat/AiServicesDialog';
import { OptionChip, PanelHint, PanelLabel } from './controls';
import type { Recipe, Target } from './recipe';
import { asksRemoval, readPatches, writePatches, type ErasePatch } from './patches';
import { BrushSizeControl, PickModeChooser } from './PickModeChooser';
import type { PickMode } from './pick';
import { SendPhotoDialog, type ImageService, type RedrawPlan } from './SendPhotoDialog';

interface Service extends ImageService {
  connected: boolean;
}

interface RedrawAnswer {
  patch: ErasePatch;
  smaller: boolean;
  result_width: number;
  result_height: number;
}

const message = (e: unknown) => (e instanceof Error ? e.message : String(e));

export function costLine(service: ImageService): string {
  const model = service.models.find((m) => m.id === service.model);
  const estimate = typeof model?.estimate_usd === 'number' ? model.estimate_usd.toFixed(2) : '?';
  return (model?.label ?? service.model) + ' · 한 번에 약 $' + estimate + ' (내 ' + service.label + ' 계정)';
}

export const smallerNotice = (answer: RedrawAnswer) =>
  '받은 그림이 약 ' + Math.max(answer.result_width, answer.result_height) +
  'px로 원본보다 작아서, 바뀐 부분이 조금 덜 또렷할 수 있어요. 저장할 때 “크게 저장”을 써 보세요.';

export function RedrawPanel({
  assetId,
  draft,
  onDraft,
  target,
  onClearTarget,
  mode,
  onMode,
  radius,
  onRadius,
}: {
  assetId: string;
  draft: Recipe;
  // Every change here also clears the applied look.
  onDraft: (draft: Recipe) => void;
  target: Target | null;
  onClearTarget: () => void;
  mode: PickMode;
  onMode: (mode: PickMode) => void;
  radius: number;
  onRadius: (radius: number) => void;
}) {
  const [services, setServices] = useState<Service[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [notice, setNotice] = useState<string | null>(null);
  const [request, setRequest] = useState('');
  const [provider, setProvider] = useState<string | null>(null);
  const [planning, setPlanning] = useState<{ recipe: Recipe; plan: RedrawPlan | null } | null>(null);
  const [sending, setSending] = useState(false);
  const [keys, setKeys] = useState(false);
  const latest = useRef(draft);
  latest.current = draft;
  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);

  const load = () =>
    imageServices().then(
      (list) => alive.current && setServices(list as unknown as Service[]),
      (e) => alive.current && setError(message(e)),
    );
  useEffect(() => {
    load();
    // Asked once when the tab is shown, and again after the keys dialog.
  }, []);

  const dialog = keys && (
    <AiServicesDialog
      onClose={() => {
        setKeys(false);
        load();
      }}
    />
  );
  if (!services) {
    return (
      <div className="flex flex-col gap-2">
        <PanelHint>준비하는 중…</PanelHint>
        {error && <p className="text-xs text-danger">{error}</p>}
      </div>
    );
  }
  const connected = services.filter((s) => s.connected);
  if (connected.length === 0) {
    return (
      <div className="flex flex-col gap-3">
        <PanelHint>
          AI로 다시 그리기는 내 Gemini 또는 OpenAI 키로 사진을 그 서비스에 보내 새로 그려 받아요. 먼저 키를 넣어 주세요. 요금은 그
          서비스에서 내 계정으로 청구돼요.
        </PanelHint>
        <button type="button" className="btn btn-sm btn-primary" onClick={() => setKeys(true)}>
          AI 서비스 키 넣기
        </button>
        {error && <p className="text-xs text-danger">{error}</p>}
        {dialog}
      </div>
    );
  }

  const chosen = connected.find((s) => s.provider === provider) ?? connected[0];
  const patches = readPatches(draft.ops);
  const last = patches[patches.length - 1];
  const blocked = request.trim() === '' || planning !== null;

  const plan = (recipe: Recipe) => {
    setError(null);
    setPlanning({ recipe, plan: null });
    redrawPlan(assetId, recipe).then(
      (answer) => alive.current && setPlanning((p) => (p?.recipe === recipe ? { recipe, plan: answer as unknown as RedrawPlan } : p)),
      (e) => {
        if (!alive.current) return;
        setPlanning(null);
        setError(message(e));
      },
    );
  };
  const send = async () => {
    if (!planning) return;
    setSending(true);
    setError(null);
    setNotice(null);
    try {
      const answer = (await redrawPatch(assetId, planning.recipe, request.trim(), target ?? null, chosen.provider)) as unknown as RedrawAnswer;
      if (!alive.current) return;
      const now = latest.current;
      onDraft({ ...now, ops: writePatches(now.ops, [...readPatches(planning.recipe.ops), answer.patch]) });
      if (answer.smaller) setNotice(smallerNotice(answer));
    } catch (e) {
      if (alive.current) setError(message(e));
    } finally {
      if (alive.current) {
        setSending(false);
        setPlanning(null);
      }
    }
  };
  const dropLast = () => onDraft({ ...draft, ops: writePatches(draft.ops, patches.slice(0, -1)) });

  return (
    <div className="flex flex-col gap-4">
      <div className="flex flex-col gap-2">
        <PanelLabel>무엇을 바꿀까요?</PanelLabel>
        <textarea
          className="field"
          rows={3}
          aria-label="무엇을 바꿀까요?"
          placeholder="예: 셔츠를 흰색으로, 하늘을 노을로"
          value={request}
          onChange={(e) => setRequest(e.currentTarget.value)}
        />
        {asksRemoval(request) && (
          <PanelHint>무언가를 없애는 거라면 “지우기” 탭에서 이 Mac 안에서 무료로 지울 수도 있어요.</PanelHint>
        )}
      </div>
      <div className="flex flex-col gap-2">
        <PanelLabel>바꿀 곳 (고르지 않으면 사진 전체)</PanelLabel>
        <PickModeChooser mode={mode} onMode={onMode} withBrush />
        {mode === 'brush' && <BrushSizeControl radius={radius} onRadius={onRadius} />}
        {target ? (
          <>
            <PanelHint>고른 곳만 바뀌고 나머지는 그대로예요.</PanelHint>
            <button type="button" className="btn btn-sm" onClick={onClearTarget}>
              고른 곳 지우기
            </button>
          </>
        ) : (
          <PanelHint>고르지 않으면 사진 전체가 바뀔 수 있어요. 얼굴을 지키려면 바꿀 곳만 고르세요.</PanelHint>
        )}
      </div>
      {connected.length > 1 && (
        <div className="flex flex-col gap-2">
          <PanelLabel>서비스</PanelLabel>
          <div className="flex flex-wrap gap-1.5">
            {connected.map((s) => (
              <OptionChip key={s.provider} selected={s.provider === chosen.provider} onClick={() => setProvider(s.provider)}>
                {s.label}
              </OptionChip>
            ))}
          </div>
        </div>
      )}
      <p className="text-xs text-ink-muted">{costLine(chosen)}</p>
      <button type="button" className="btn btn-primary" disabled={blocked} onClick={() => plan(draft)}>
        AI로 다시 그리기…
      </button>
      {error && <p className="text-xs text-danger">{error}</p>}
      {notice && <p className="text-xs text-ink-muted">{notice}</p>}
      {last?.redrawn && (
        <div className="flex flex-col gap-2">
          <span className="text-sm">{'마지막: ' + last.redrawn.prompt}</span>
          <div className="grid grid-cols-2 gap-2">
            <button type="button" className="btn btn-sm" onClick={dropLast}>
              되돌리기
            </button>
            <button
              type="button"
              className="btn btn-sm"
              title="마지막 결과를 빼고 같은 사진으로 다시 보내요"
              disabled={blocked}
              onClick={() => plan({ ...draft, ops: writePatches(draft.ops, patches.slice(0, -1)) })}
            >
              다른 결과로 다시
            </button>
          </div>
        </div>
      )}
      {planning && (
        <SendPhotoDialog
          plan={planning.plan}
          service={chosen}
          wholePhoto={!target}
          sending={sending}
          asked={null}
          onSend={send}
          onCancel={() => setPlanning(null)}
        />
      )}
      {dialog}
    </div>
  );
}
