// Answers the AI's requests to redraw a photo with an outside service, one at a time; nothing
// is sent without the user's "보내기" for that very request.
import { useEffect, useState } from 'react';
import { answerRedraw, imageServices, onRedrawRequest, redrawPlan } from '../api';
import { Modal } from './Modal';
import { SendPhotoDialog, type ImageService, type RedrawPlan } from '../editor/SendPhotoDialog';
import { targetLabel } from '../editor/describe';
import type { Target } from '../editor/recipe';

interface RedrawRequest {
  request_id: string;
  asset_id: string;
  prompt: string;
  target: Target | null;
  provider: string;
  model: string;
}

interface Prepared {
  requestId: string;
  plan?: RedrawPlan;
  service?: ImageService | null;
  failure?: string;
}

export function RedrawApproval() {
  const [queue, setQueue] = useState<RedrawRequest[]>([]);
  const [prepared, setPrepared] = useState<Prepared | null>(null);
  const [expired, setExpired] = useState(false);
  const [answering, setAnswering] = useState(false);
  const open = queue[0] ?? null;

  useEffect(() => {
    let stop: (() => void) | null = null;
    let gone = false;
    onRedrawRequest<RedrawRequest>((request) => setQueue((q) => [...q, request])).then((s) => {
      if (gone) s();
      else stop = s;
    });
    return () => {
      gone = true;
      stop?.();
    };
  }, []);

  const openId = open?.request_id ?? null;
  useEffect(() => {
    if (!open) return;
    let cancelled = false;
    setPrepared(null);
    Promise.all([redrawPlan(open.asset_id, null), imageServices()]).then(
      ([plan, services]) => {
        if (cancelled) return;
        const found = (services as ImageService[]).find((s) => s.provider === open.provider);
        setPrepared({
          requestId: open.request_id,
          plan: plan as RedrawPlan,
          service: found ? { ...found, model: open.model } : null,
        });
      },
      (e) => !cancelled && setPrepared({ requestId: open.request_id, failure: e instanceof Error ? e.message : String(e) }),
    );
    return () => {
      cancelled = true;
    };
    // The open request is identified by its id alone.
  }, [openId]);

  const answer = async (yes: boolean) => {
    if (!open || answering) return;
    setAnswering(true);
    try {
      const waiting = await answerRedraw(open.request_id, yes);
      setQueue((q) => q.slice(1));
      setPrepared(null);
      if (yes && waiting === false) setExpired(true);
    } catch {
      // The request stays open and nothing was sent.
    } finally {
      setAnswering(false);
    }
  };

  if (expired) {
    return (
      <Modal label="요청이 끝났어요" onDismiss={() => setExpired(false)} className="max-w-sm p-5">
        <p className="text-sm">답을 기다리던 시간(2분)이 지나서 이 요청은 끝났어요. 아무것도 보내지 않았어요. AI에게 다시 부탁해 주세요.</p>
        <div className="mt-4 flex justify-end">
          <button type="button" className="btn" onClick={() => setExpired(false)}>
            확인
          </button>
        </div>
      </Modal>
    );
  }
  if (!open) return null;
  const current = prepared?.requestId === open.request_id ? prepared : null;
  if (current && (current.failure !== undefined || current.service === null)) {
    return (
      <Modal label="준비하지 못했어요" onDismiss={() => answer(false)} className="max-w-sm p-5">
        <p className="text-sm">AI가 사진을 다시 그려 달라고 했지만 준비하지 못했어요. 아무것도 보내지 않아요.</p>
        {current.failure && <p className="mt-2 text-sm text-danger">{current.failure}</p>}
        <div className="mt-4 flex justify-end">
          <button type="button" className="btn" onClick={() => answer(false)}>
            확인
          </button>
        </div>
      </Modal>
    );
  }
  if (current?.service) {
    return (
      <SendPhotoDialog
        key={open.request_id}
        plan={current.plan ?? null}
        service={current.service}
        wholePhoto={open.target === null}
        sending={false}
        asked={{ prompt: open.prompt, partLabel: open.target ? targetLabel(open.target) : null }}
        onSend={() => answer(true)}
        onCancel={() => answer(false)}
      />
    );
  }
  return (
    <Modal label="보낼 사진을 준비하는 중…" className="max-w-xs p-5">
      <p className="text-sm">보낼 사진을 준비하는 중…</p>
    </Modal>
  );
}
