import { useEffect, useState } from 'react';
import { connectGoogle, disconnectGoogle, googleStatus } from '../api';
import { Modal } from './Modal';

const steps = [
  'Google Cloud Console에서 프로젝트를 만들고 “Photos Picker API”를 사용 설정합니다.',
  'OAuth 동의 화면을 “외부 · 테스트”로 만들고, 테스트 사용자에 내 Google 계정을 추가합니다.',
  '사용자 인증 정보에서 OAuth 클라이언트 ID를 “데스크톱 앱” 유형으로 만듭니다.',
  '만들어진 클라이언트 ID와 보안 비밀을 아래에 붙여넣고 로그인합니다.',
];

const busyText = '브라우저에서 로그인을 마쳐 주세요…';

export function GoogleConnectDialog({ close, connected }: { close: () => void; connected: () => void }) {
  const [isConnected, setConnected] = useState(false);
  const [builtIn, setBuiltIn] = useState(false);
  const [ownClient, setOwnClient] = useState(false);
  const [clientId, setClientId] = useState('');
  const [clientSecret, setClientSecret] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);

  useEffect(() => {
    let cancelled = false;
    googleStatus().then(
      (status) => {
        if (cancelled) return;
        setConnected(status.connected);
        setBuiltIn(status.built_in);
        if (status.client_id) setClientId((typed) => (typed === '' ? status.client_id! : typed));
      },
      () => {},
    );
    return () => {
      cancelled = true;
    };
  }, []);

  const connect = async (own: boolean) => {
    setError(null);
    setBusy(true);
    try {
      await (own ? connectGoogle(clientId, clientSecret) : connectGoogle(null, null));
      setClientSecret('');
      connected();
    } catch (failure) {
      setError(String(failure));
    } finally {
      setBusy(false);
    }
  };

  const errorLine = error !== null && <p className="text-sm text-danger">{error}</p>;
  let body;
  if (isConnected) {
    body = (
      <>
        <p className="text-sm">연결되어 있어요.</p>
        <div className="flex justify-end gap-2">
          <button
            type="button"
            className="btn"
            onClick={() => disconnectGoogle().then(() => setConnected(false), (failure) => setError(String(failure)))}
          >
            연결 해제
          </button>
          <button type="button" className="btn btn-primary" onClick={connected}>
            사진 고르러 가기
          </button>
        </div>
        {errorLine}
      </>
    );
  } else if (builtIn && !ownClient) {
    body = (
      <>
        <p className="text-sm">브라우저에서 Google 계정으로 로그인하고 허용하면 연결돼요.</p>
        {errorLine}
        <div className="flex items-center justify-between gap-2">
          <button type="button" className="text-xs text-ink-muted underline" disabled={busy} onClick={() => setOwnClient(true)}>
            내 OAuth 클라이언트 쓰기
          </button>
          <button type="button" className="btn btn-primary" disabled={busy} onClick={() => connect(false)}>
            {busy ? busyText : 'Google로 로그인'}
          </button>
        </div>
      </>
    );
  } else {
    const blank = clientId.trim() === '' || clientSecret.trim() === '';
    body = (
      <>
        <h3 className="text-sm font-semibold">준비 (처음 한 번)</h3>
        <ol className="list-decimal space-y-1 pl-5 text-xs text-ink-muted select-text">
          {steps.map((step) => (
            <li key={step}>{step}</li>
          ))}
        </ol>
        <p className="text-xs text-ink-faint">테스트 상태의 앱은 7일마다 다시 로그인해야 해요.</p>
        <form
          className="flex flex-col gap-3"
          onSubmit={(event) => {
            event.preventDefault();
            if (!busy && !blank) connect(true);
          }}
        >
          <label className="flex flex-col gap-1 text-xs">
            클라이언트 ID
            <input
              className="field"
              value={clientId}
              placeholder="….apps.googleusercontent.com"
              autoComplete="off"
              spellCheck={false}
              onChange={(event) => setClientId(event.target.value)}
            />
          </label>
          <label className="flex flex-col gap-1 text-xs">
            클라이언트 보안 비밀
            <input
              className="field"
              type="password"
              value={clientSecret}
              autoComplete="off"
              onChange={(event) => setClientSecret(event.target.value)}
            />
          </label>
          <p className="text-xs text-ink-faint">이 Mac의 키체인에만 저장하고 다른 곳으로 보내지 않아요.</p>
          {errorLine}
          <div className="flex items-center justify-between gap-2">
            {builtIn ? (
              <button type="button" className="text-xs text-ink-muted underline" onClick={() => setOwnClient(false)}>
                루메토 기본 연결 쓰기
              </button>
            ) : (
              <span />
            )}
            <button type="submit" className="btn btn-primary" disabled={busy || blank}>
              {busy ? busyText : 'Google로 로그인'}
            </button>
          </div>
        </form>
      </>
    );
  }

  return (
    <Modal label="Google Photos 연결" onDismiss={close} className="max-w-md">
      <div className="flex flex-col gap-4 p-6">
        <div className="flex items-start justify-between gap-4">
          <div className="flex flex-col gap-1">
            <h2 className="text-lg font-semibold">Google Photos 연결</h2>
            <p className="text-sm text-ink-muted">
              한 번만 연결하면 됩니다. Lumetto는 브라우저에서 직접 고른 사진만 받아 오고, 보관함의 다른 사진은 볼 수 없어요.
            </p>
          </div>
          <button type="button" className="icon-btn" aria-label="닫기" onClick={close}>
            ✕
          </button>
        </div>
        {body}
      </div>
    </Modal>
  );
}
