// Where the user connects the outside AI services of their own account. It keeps no settings
// of its own: it shows what chat_settings and image_services report, changes them only through
// the AI settings commands and reloads both after every change.
import { useCallback, useEffect, useRef, useState, type FormEvent, type ReactNode } from 'react';
import {
  chatModels, chatSettings, chooseChatModel, chooseChatService, chooseImageModel, connectChatService,
  disconnectChatService, imageServices, openUrl, setChatConsent,
} from '../api';
import { Modal } from '../desktop/Modal';
import { OptionChip } from '../editor/controls';
import type { ChatService, ChatSettings } from './readiness';

interface ModelChoice {
  id: string;
  label: string;
}

export interface ImageService {
  provider: string;
  model: string;
  models: (ModelChoice & { estimate_usd: number })[];
}

const message = (error: unknown) => (error instanceof Error ? error.message : String(error));

// Runs a change: the error cleared first, the command's text kept on failure, a reload either way.
type Change = (work: () => Promise<unknown>, onError?: (text: string) => void) => Promise<boolean>;

function LinkButton({ onClick, children }: { onClick: () => void; children: ReactNode }) {
  return (
    <button type="button" className="text-select underline" onClick={onClick}>
      {children}
    </button>
  );
}

const open = (url: string) => void openUrl(url).catch(() => undefined);

function KeyServiceCard({ service, image, change }: { service: ChatService; image: ImageService | undefined; change: Change }) {
  const [key, setKey] = useState('');
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    // The typed key lives only in this card's state and goes with it.
    return () => void (alive.current = false);
  }, []);

  const submit = async (event: FormEvent) => {
    event.preventDefault();
    if (saving || key.trim() === '') return;
    setSaving(true);
    setError(null);
    const ok = await change(() => connectChatService(service.provider, key), (text) => alive.current && setError(text));
    if (!alive.current) return;
    setSaving(false);
    if (ok) setKey('');
  };
  const cardChange = (work: () => Promise<unknown>) => {
    setError(null);
    void change(work, (text) => alive.current && setError(text));
  };

  return (
    <section className="flex flex-col gap-2 rounded-lg bg-raised p-3" data-service={service.provider}>
      <div className="flex items-baseline justify-between gap-2">
        <h3 className="text-sm font-semibold">{service.label}</h3>
        <span className="text-xs text-ink-muted">
          {service.connected ? '연결됨 · …' + (service.key_hint ?? '') : '연결 안 됨'}
        </span>
      </div>
      {service.connected ? (
        <div className="flex flex-col gap-2">
          {image && (
            <label className="flex flex-col gap-1 text-xs text-ink-muted">
              다시 그리기 모델
              <select
                className="field"
                value={image.model}
                onChange={(event) => cardChange(() => chooseImageModel(image.provider, event.target.value))}
              >
                {image.models.map((model) => (
                  <option key={model.id} value={model.id}>
                    {model.label + ' · 장당 약 $' + model.estimate_usd.toFixed(2)}
                  </option>
                ))}
              </select>
            </label>
          )}
          <button
            type="button"
            className="btn btn-sm self-start"
            title={image ? '대화와 다시 그리기 모두에서 지워져요' : undefined}
            onClick={() => cardChange(() => disconnectChatService(service.provider))}
          >
            키 지우기
          </button>
        </div>
      ) : (
        <form className="flex gap-2" onSubmit={submit}>
          <input
            type="password"
            className="field min-w-0 flex-1"
            placeholder="API 키 붙여넣기"
            aria-label={service.label + ' API 키'}
            autoComplete="off"
            spellCheck={false}
            value={key}
            onChange={(event) => setKey(event.target.value)}
          />
          <button type="submit" className="btn btn-primary btn-sm" disabled={saving || key.trim() === ''}>
            {saving ? '확인 중…' : '확인 후 저장'}
          </button>
        </form>
      )}
      {error !== null && <p className="text-xs text-danger">{error}</p>}
      <p className="text-xs text-ink-faint">
        {(image ? '대화와 AI로 다시 그리기에 써요. ' : '대화에 써요. ') + service.data_policy + ' '}
        <LinkButton onClick={() => open(service.policy_url)}>정책 보기</LinkButton>
        {!service.connected && (
          <>
            {' · '}
            <LinkButton onClick={() => open(service.key_page)}>키 발급받기</LinkButton>
          </>
        )}
      </p>
    </section>
  );
}

function SubscriptionCard({ service, recheck }: { service: ChatService; recheck: () => Promise<void> }) {
  const [checking, setChecking] = useState(false);
  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    return () => void (alive.current = false);
  }, []);
  const again = async () => {
    setChecking(true);
    await recheck();
    if (alive.current) setChecking(false);
  };
  return (
    <section className="flex flex-col gap-2 rounded-lg bg-raised p-3" data-service={service.provider}>
      <div className="flex items-baseline justify-between gap-2">
        <h3 className="text-sm font-semibold">{service.label}</h3>
        <span className="text-xs text-ink-muted">{service.connected ? '찾았어요' : '연결 안 됨'}</span>
      </div>
      {service.connected ? (
        <p className="select-text break-all text-xs">{service.local_path}</p>
      ) : (
        <>
          <p className="text-xs">
            {service.provider === 'claude-code'
              ? 'Claude Code를 찾지 못했어요. 설치한 뒤 터미널에서 아래 명령으로 한 번 로그인하세요.'
              : 'ChatGPT 로그인을 찾지 못했어요. Codex CLI를 설치한 뒤 터미널에서 아래 명령으로 로그인하세요.'}
          </p>
          {service.sign_in && (
            <pre className="select-text whitespace-pre-wrap break-all rounded bg-surface p-2 text-xs">{service.sign_in}</pre>
          )}
        </>
      )}
      <button type="button" className="btn btn-sm self-start" disabled={checking} onClick={() => void again()}>
        {checking ? '찾는 중…' : '다시 확인'}
      </button>
      <p className="text-xs text-ink-faint">
        {'대화에 써요. 키 없이 내 구독 요금제의 사용 한도 안에서 써요. ' + service.data_policy + ' '}
        <LinkButton onClick={() => open(service.policy_url)}>정책 보기</LinkButton>
        {' · '}
        <LinkButton onClick={() => open(service.key_page)}>설치 안내</LinkButton>
      </p>
    </section>
  );
}

function ChatModelPicker({ service, change, onError }: { service: ChatService; change: Change; onError: (text: string) => void }) {
  const [fetched, setFetched] = useState<{ provider: string; models: ModelChoice[] } | null>(null);
  const [loading, setLoading] = useState(false);
  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    return () => void (alive.current = false);
  }, []);
  const ownDefault = service.subscription && service.model === '';
  const list =
    service.models.length > 0 ? service.models : fetched?.provider === service.provider ? fetched.models : [];

  const load = () => {
    setLoading(true);
    chatModels(service.provider).then(
      (reply) => alive.current && setFetched({ provider: service.provider, models: reply as ModelChoice[] }),
      (failure) => alive.current && onError(message(failure)),
    ).finally(() => alive.current && setLoading(false));
  };

  return (
    <div className="flex items-center gap-2 text-sm">
      <span className="shrink-0 text-xs text-ink-muted">대화 모델</span>
      {list.length > 0 ? (
        <select
          className="field min-w-0 flex-1"
          aria-label="대화 모델"
          value={service.model ?? ''}
          onChange={(event) => {
            const model = event.target.value;
            if (model !== '') void change(() => chooseChatModel(service.provider, model));
          }}
        >
          {ownDefault ? (
            <option value="">기본 모델 (서비스가 정함)</option>
          ) : (
            !service.model && <option value="">모델을 골라 주세요</option>
          )}
          {list.map((model) => (
            <option key={model.id} value={model.id}>
              {model.label}
            </option>
          ))}
        </select>
      ) : (
        <>
          <span className="min-w-0 flex-1 truncate">
            {ownDefault ? '기본 모델 (서비스가 정함)' : service.model || '아직 고르지 않았어요'}
          </span>
          <button type="button" className="btn btn-sm" disabled={loading} onClick={load}>
            {loading ? '불러오는 중…' : '모델 목록 불러오기'}
          </button>
        </>
      )}
    </div>
  );
}

export function AiServicesDialog({ onClose }: { onClose: () => void }) {
  const [settings, setSettings] = useState<ChatSettings | null>(null);
  const [images, setImages] = useState<ImageService[]>([]);
  const [error, setError] = useState<string | null>(null);
  const alive = useRef(true);

  const reload = useCallback(async (recheck = false) => {
    try {
      const [chat, image] = await Promise.all([chatSettings(recheck), imageServices()]);
      if (!alive.current) return;
      setSettings(chat as ChatSettings);
      setImages(image as unknown as ImageService[]);
    } catch (failure) {
      if (alive.current) setError(message(failure));
    }
  }, []);

  useEffect(() => {
    alive.current = true;
    void reload();
    return () => void (alive.current = false);
  }, [reload]);

  const change: Change = async (work, onError = (text) => alive.current && setError(text)) => {
    setError(null);
    let ok = true;
    try {
      await work();
    } catch (failure) {
      ok = false;
      onError(message(failure));
    }
    await reload();
    return ok;
  };

  const services = settings?.services ?? [];
  const keyed = services.filter((service) => !service.subscription);
  const subscriptions = services.filter((service) => service.subscription);
  const connected = services.filter((service) => service.connected);
  const chosen = services.find((service) => service.provider === settings?.provider);

  return (
    <Modal label="AI 서비스" onDismiss={onClose} className="max-h-[90vh] max-w-lg overflow-y-auto">
      <div className="flex flex-col gap-4 p-5">
        <header className="flex items-start gap-3">
          <div className="flex-1">
            <h2 className="text-lg font-semibold">AI 서비스</h2>
            <p className="mt-1 text-sm text-ink-muted">
              앱 안 대화와 “AI로 다시 그리기”는 내 키로 그 서비스를 불러요. 요금은 그 서비스에서 내 계정으로 청구돼요.
              Claude나 ChatGPT 구독이 있다면 키 없이 구독으로 대화할 수도 있어요.
            </p>
          </div>
          <button type="button" className="icon-btn" aria-label="닫기" onClick={onClose}>
            ✕
          </button>
        </header>
        {error !== null && <p className="text-sm text-danger" role="alert">{error}</p>}
        {settings === null && error === null && <p className="text-sm text-ink-muted">불러오는 중…</p>}
        {keyed.map((service) => (
          <KeyServiceCard
            key={service.provider}
            service={service}
            image={images.find((image) => image.provider === service.provider)}
            change={change}
          />
        ))}
        {subscriptions.length > 0 && (
          <>
            <h3 className="text-sm font-semibold">구독으로 쓰기</h3>
            {subscriptions.map((service) => (
              <SubscriptionCard key={service.provider} service={service} recheck={() => reload(true)} />
            ))}
          </>
        )}
        {settings !== null && (
          <section className="flex flex-col gap-2">
            <h3 className="text-sm font-semibold">앱 안 대화</h3>
            {connected.length === 0 ? (
              <p className="text-sm text-ink-muted">위에서 키를 하나 넣거나 구독에 로그인하면 대화에 쓸 수 있어요.</p>
            ) : (
              <div className="flex flex-wrap gap-2">
                {connected.map((service) => (
                  <OptionChip
                    key={service.provider}
                    selected={service.provider === settings.provider}
                    onClick={() => void change(() => chooseChatService(service.provider))}
                  >
                    {service.label}
                  </OptionChip>
                ))}
              </div>
            )}
            {chosen?.connected && (
              <>
                <ChatModelPicker service={chosen} change={change} onError={(text) => setError(text)} />
                <label className="flex items-start gap-2 text-xs">
                  <input
                    type="checkbox"
                    className="mt-0.5"
                    checked={chosen.consented}
                    onChange={(event) => void change(() => setChatConsent(chosen.provider, event.target.checked))}
                  />
                  <span>
                    {'대화하면 내가 쓴 말과 AI가 보는 사진 미리보기(긴 변 1024px), 촬영 정보가 ' + chosen.label +
                      '로 전송되는 것에 동의해요. 원본 사진은 보내지 않아요.'}
                  </span>
                </label>
              </>
            )}
          </section>
        )}
        <p className="text-xs text-ink-faint">
          키는 이 Mac의 키체인에만 저장하고, 루메토가 그 서비스 말고 다른 곳으로 보내지 않아요. 구독 로그인은 각 CLI가 가진 것을
          그대로 쓰고, 루메토는 따로 저장하지 않아요.
        </p>
      </div>
    </Modal>
  );
}
