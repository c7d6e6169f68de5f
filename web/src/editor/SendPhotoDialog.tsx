// The confirmation before a photo goes to an outside image service. It opens on "취소", so a
// stray Enter never sends; Escape and the scrim cancel too.
import { Modal } from '../desktop/Modal';

export interface RedrawPlan {
  width: number;
  height: number;
  preview: string;
}

export interface ImageService {
  provider: string;
  label: string;
  model: string;
  models: { id: string; label: string; estimate_usd: number | null }[];
  data_policy: string;
}

export function SendPhotoDialog({
  plan,
  service,
  wholePhoto,
  sending,
  asked,
  onSend,
  onCancel,
}: {
  plan: RedrawPlan | null;
  service: ImageService;
  wholePhoto: boolean;
  sending: boolean;
  asked: { prompt: string; partLabel: string | null } | null;
  onSend: () => void;
  onCancel: () => void;
}) {
  const model = service.models.find((m) => m.id === service.model);
  const estimate = typeof model?.estimate_usd === 'number' ? model.estimate_usd.toFixed(2) : '?';
  return (
    <Modal label="사진 보내기 확인" onDismiss={sending ? undefined : onCancel} className="max-w-md p-5">
      <div className="flex flex-col gap-3 text-sm">
        <h2 className="text-base font-semibold">{service.label}에 이 사진을 보낼까요?</h2>
        {asked && (
          <div className="flex flex-col gap-1 rounded-md bg-raised p-3">
            <span className="text-xs text-ink-muted">AI가 이렇게 다시 그려 달라고 요청했어요</span>
            <span className="select-text">{'“' + asked.prompt + '”'}</span>
            {asked.partLabel && <span className="text-xs">{'바꿀 곳: ' + asked.partLabel}</span>}
          </div>
        )}
        {plan ? (
          <img src={plan.preview} alt="보낼 사진" className="max-h-60 w-full rounded-md object-contain" />
        ) : (
          <p className="text-ink-muted">보낼 사진을 준비하는 중…</p>
        )}
        <ul className="flex list-disc flex-col gap-1 pl-4 text-xs">
          <li>{(model?.label ?? service.model) + ' · 약 $' + estimate + ' (내 계정에 청구)'}</li>
          {plan && <li>{plan.width + '×' + plan.height + 'px로 보내요. 위치 정보와 촬영 정보는 보내지 않아요.'}</li>}
          <li>색 보정 전, 자르기 전 사진을 보내고, 지금의 편집은 결과 위에 다시 적용돼요.</li>
          {wholePhoto && <li className="text-danger">바꿀 곳을 고르지 않아서 사진 전체가 바뀔 수 있어요.</li>}
        </ul>
        <p className="text-xs text-ink-muted">{service.data_policy}</p>
        <div className="flex justify-end gap-2">
          <button type="button" className="btn" disabled={sending} onClick={onCancel}>
            취소
          </button>
          <button type="button" className="btn btn-primary" disabled={!plan || sending} onClick={onSend}>
            {sending ? '그리는 중… (1분쯤)' : '보내기'}
          </button>
        </div>
      </div>
    </Modal>
  );
}
