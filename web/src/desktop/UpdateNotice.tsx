import { useEffect, useState } from 'react';
import { checkUpdate, installUpdate, type UpdateOffer } from '../api';
import { Modal } from './Modal';

const checkEvery = 86_400_000;

/** The header's update button: asked at mount and every 24 hours; installing restarts. */
export function UpdateNotice() {
  const [offer, setOffer] = useState<UpdateOffer | null>(null);
  const [open, setOpen] = useState(false);
  const [installing, setInstalling] = useState(false);
  const [error, setError] = useState<string | null>(null);

  useEffect(() => {
    let cancelled = false;
    const check = () =>
      checkUpdate().then(
        (answer) => {
          if (!cancelled) setOffer(answer);
        },
        () => {},
      );
    check();
    const timer = setInterval(check, checkEvery);
    return () => {
      cancelled = true;
      clearInterval(timer);
    };
  }, []);

  if (!offer) return null;

  const install = async () => {
    setError(null);
    setInstalling(true);
    try {
      await installUpdate();
    } catch (failure) {
      setError(String(failure));
      setInstalling(false);
    }
  };

  return (
    <>
      <button type="button" className="btn btn-sm btn-primary" title="새 버전이 나왔어요" onClick={() => setOpen(true)}>
        업데이트
      </button>
      {open && (
        <Modal label="업데이트" onDismiss={installing ? undefined : () => setOpen(false)} className="max-w-md">
          <div className="flex flex-col gap-4 p-6">
            <h2 className="text-lg font-semibold">{'루메토 ' + offer.version}</h2>
            {offer.notes ? (
              <p className="max-h-60 overflow-y-auto whitespace-pre-wrap text-sm text-ink-muted select-text">
                {offer.notes}
              </p>
            ) : null}
            <p className="text-sm">사진, 편집 기록, 키는 그대로 남아요. 설치하면 앱이 다시 시작돼요.</p>
            {error !== null && <p className="text-sm text-danger">{error}</p>}
            <div className="flex justify-end gap-2">
              <button type="button" className="btn" disabled={installing} onClick={() => setOpen(false)}>
                나중에
              </button>
              <button type="button" className="btn btn-primary" disabled={installing} onClick={install}>
                {installing ? '받는 중…' : '지금 설치'}
              </button>
            </div>
          </div>
        </Modal>
      )}
    </>
  );
}
