// The desktop's panel for talking to the built-in assistant. It follows a run only through
// the agent events, matched by run id; the current run is mirrored in a ref so an event that
// arrives between two renders is judged against the newest run.
import { useCallback, useEffect, useRef, useState, type KeyboardEvent } from 'react';
import {
  Icon,
  agentCancel,
  agentHistory,
  agentNew,
  agentStatus,
  chatSend,
  chatSettings,
  getSelection,
  onAgent,
  onSelectionChanged,
} from '../api';
import { chatReadiness, toolLabel, type ChatSettings } from './readiness';

export interface ChatDockProps {
  onClose: () => void;
  onOpenServices: () => void;
  settingsVersion: number;
}

interface Entry {
  role: 'user' | 'assistant' | 'tool' | 'error' | 'cancelled' | string;
  text?: string;
  tool?: string;
  error?: boolean;
  run_id?: string;
  at: number;
}

interface Run {
  runId: string | null;
  text: string;
  tool: string | null;
  tools: { name: string; error: boolean }[];
}

interface Usage {
  input: number;
  output: number;
  cache_read: number;
}

interface Selection {
  picked: string[];
  viewing: string | null;
}

type AgentPayload = {
  run_id?: string;
  text?: string;
  name?: string;
  state?: string;
  message?: string;
  usage?: Usage;
};

const message = (error: unknown) => String(error);

function ToolRow({ name, error }: { name: string; error: boolean }) {
  return (
    <div className={'text-xs ' + (error ? 'text-danger' : 'text-ink-muted')} data-tool="">
      {(error ? '✕ ' : '✓ ') + toolLabel(name)}
    </div>
  );
}

function HistoryEntry({ entry }: { entry: Entry }) {
  switch (entry.role) {
    case 'user':
      return (
        <div className="ml-8 select-text whitespace-pre-wrap rounded-lg bg-raised px-3 py-2 text-sm">
          {entry.text}
        </div>
      );
    case 'assistant':
      return <div className="select-text whitespace-pre-wrap text-sm">{entry.text}</div>;
    case 'tool':
      return <ToolRow name={entry.tool ?? ''} error={entry.error === true} />;
    case 'error':
      return <div className="text-xs text-danger">{entry.text}</div>;
    case 'cancelled':
      return <div className="text-xs text-ink-muted">멈췄어요.</div>;
    default:
      return null;
  }
}

export function ChatDock({ onClose, onOpenServices, settingsVersion }: ChatDockProps) {
  const [history, setHistory] = useState<Entry[]>([]);
  const [run, setRunState] = useState<Run | null>(null);
  const runRef = useRef<Run | null>(null);
  const [usage, setUsage] = useState<Usage | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [draft, setDraft] = useState('');
  const [settings, setSettings] = useState<ChatSettings | null>(null);
  const [selection, setSelection] = useState<Selection>({ picked: [], viewing: null });
  const alive = useRef(true);
  const marker = useRef<HTMLDivElement>(null);

  const setRun = useCallback((next: Run | null) => {
    runRef.current = next;
    setRunState(next);
  }, []);

  // Resolves with the entries read, or null when the history could not be read.
  const loadHistory = useCallback(
    () =>
      agentHistory().then(
        (entries) => {
          if (alive.current) setHistory(entries as Entry[]);
          return entries as Entry[];
        },
        (failure) => {
          if (alive.current) setError(message(failure));
          return null;
        },
      ),
    [],
  );

  useEffect(() => {
    alive.current = true;
    const stops: Promise<() => void>[] = [];
    loadHistory();
    agentStatus().then(
      (reply) => {
        const status = reply as { running?: boolean; run_id?: string; text?: string; tool?: string };
        if (!alive.current || !status?.running || !status.run_id) return;
        setRun({ runId: status.run_id, text: status.text ?? '', tool: status.tool ?? null, tools: [] });
      },
      () => {},
    );
    getSelection().then(
      (reply) => alive.current && reply && setSelection(reply as Selection),
      () => {},
    );

    // Only events of the run being followed apply; before chat_send answers, its id is unknown.
    const follow = (name: Parameters<typeof onAgent>[0], apply: (run: Run, payload: AgentPayload) => void) =>
      stops.push(
        onAgent<AgentPayload>(name, (payload) => {
          const current = runRef.current;
          if (!current || (current.runId !== null && current.runId !== payload.run_id)) return;
          apply(current, payload);
        }),
      );
    const end = () => {
      setRun(null);
      loadHistory();
    };
    follow('delta', (current, { text }) => setRun({ ...current, text: current.text + (text ?? '') }));
    follow('composing', (current, { name }) => setRun({ ...current, tool: name ?? null }));
    follow('tool', (current, { name, state }) => {
      if (name === undefined) return;
      if (state === 'started') setRun({ ...current, tool: name });
      else setRun({ ...current, tool: null, tools: [...current.tools, { name, error: state === 'error' }] });
    });
    follow('done', (_, payload) => {
      setUsage(payload.usage ?? null);
      end();
    });
    // The engine keeps most failures in the history; the strip shows only the others, so a
    // failed run's text is not shown twice.
    follow('error', (_, payload) => {
      setRun(null);
      loadHistory().then((entries) => {
        const kept = entries?.some((entry) => entry.role === 'error' && entry.run_id === payload.run_id);
        if (alive.current && !kept) setError(payload.message || '대화 중 문제가 생겼어요.');
      });
    });
    follow('cancelled', end);
    stops.push(onSelectionChanged<Selection>((next) => setSelection(next)));

    return () => {
      alive.current = false;
      for (const stop of stops) stop.then((unlisten) => unlisten());
    };
  }, [loadHistory, setRun]);

  useEffect(() => {
    let cancelled = false;
    chatSettings(false).then(
      (reply) => !cancelled && setSettings(reply as ChatSettings),
      (failure) => !cancelled && setError(message(failure)),
    );
    return () => {
      cancelled = true;
    };
  }, [settingsVersion]);

  useEffect(() => {
    marker.current?.scrollIntoView?.({ block: 'end' });
  }, [history, run]);

  const reason = chatReadiness(settings);
  const running = run !== null;

  const send = () => {
    const text = draft.trim();
    if (text === '' || runRef.current !== null || reason !== null) return;
    setError(null);
    setUsage(null);
    setHistory((old) => [...old, { role: 'user', text, at: Math.floor(Date.now() / 1000) }]);
    setDraft('');
    const started: Run = { runId: null, text: '', tool: null, tools: [] };
    setRun(started);
    chatSend(text).then(
      (reply) => {
        const current = runRef.current;
        if (!alive.current || current === null) return;
        setRun({ ...current, runId: (reply as { run_id: string }).run_id });
      },
      (failure) => {
        if (!alive.current) return;
        setRun(null);
        setError(message(failure));
        setDraft(text);
        loadHistory();
      },
    );
  };

  const stop = () => {
    const runId = runRef.current?.runId;
    if (runId) agentCancel(runId).catch((failure) => alive.current && setError(message(failure)));
  };

  const startOver = () => {
    agentNew().then(
      () => {
        if (!alive.current) return;
        setUsage(null);
        setError(null);
        loadHistory();
      },
      (failure) => alive.current && setError(message(failure)),
    );
  };

  const onKey = (event: KeyboardEvent<HTMLTextAreaElement>) => {
    if (event.key === 'Enter' && (event.metaKey || event.ctrlKey)) {
      event.preventDefault();
      send();
    }
  };

  const chip = selection.viewing
    ? '보고 있는 사진'
    : selection.picked.length > 0
      ? '고른 사진 ' + selection.picked.length + '장'
      : null;

  return (
    <aside
      className="fixed bottom-0 right-0 top-0 z-30 flex flex-col border-l border-line bg-surface"
      style={{ width: 'var(--chat-width)' }}
      aria-label="AI와 대화"
    >
      <header className="flex h-12 shrink-0 items-center gap-2 border-b border-line px-3">
        <Icon name="ai" size={16} />
        <span className="flex-1 text-sm font-semibold">AI와 대화</span>
        <button type="button" className="btn btn-sm" disabled={running || history.length === 0} onClick={startOver}>
          새 대화
        </button>
        <button type="button" className="icon-btn" aria-label="대화 닫기" onClick={onClose}>
          ✕
        </button>
      </header>
      <div className="flex min-h-0 flex-1 flex-col gap-3 overflow-y-auto px-3 py-3" data-messages="">
        {history.length === 0 && !running && (
          <p className="text-sm text-ink-muted">
            사진을 열거나 골라 두고 말로 부탁해 보세요. 예: “이 사진 화사하게”, “고른 사진들 여행 느낌으로 맞춰 줘”.
          </p>
        )}
        {history.map((entry, index) => (
          <HistoryEntry key={index} entry={entry} />
        ))}
        {run && (
          <>
            {run.tools.map((tool, index) => (
              <ToolRow key={index} name={tool.name} error={tool.error} />
            ))}
            {run.text !== '' && (
              <div className="select-text whitespace-pre-wrap text-sm" data-streaming="">
                {run.text}
              </div>
            )}
            <div className="text-xs text-ink-muted" role="status">
              {run.tool !== null ? toolLabel(run.tool) + ' 중…' : '생각하는 중…'}
            </div>
          </>
        )}
        {usage && (
          <div className="text-xs text-ink-muted" data-usage="">
            {'토큰 입력 ' + usage.input.toLocaleString() + ' · 출력 ' + usage.output.toLocaleString() +
              (usage.cache_read > 0 ? ' · 캐시 ' + usage.cache_read.toLocaleString() : '')}
          </div>
        )}
        <div ref={marker} />
      </div>
      {error !== null && (
        <div className="flex shrink-0 items-start gap-2 border-t border-line px-3 py-2 text-xs" role="alert">
          <span className="flex-1 text-danger">{error}</span>
          <button type="button" className="underline" onClick={onOpenServices}>
            AI 서비스 열기
          </button>
        </div>
      )}
      <footer className="shrink-0 border-t border-line p-3">
        {settings !== null && reason !== null ? (
          <div className="flex flex-col items-start gap-2">
            <p className="text-sm" data-reason="">
              {reason}
            </p>
            <button type="button" className="btn btn-primary" onClick={onOpenServices}>
              AI 서비스 열기
            </button>
          </div>
        ) : (
          <div className="flex flex-col gap-2">
            {chip && <span className="self-start rounded-full bg-raised px-2 py-0.5 text-xs text-ink-muted">{chip + '에 대해'}</span>}
            <div className="flex items-end gap-2">
              <textarea
                className="field min-w-0 flex-1 resize-none"
                rows={3}
                placeholder="무엇을 할까요? (⌘↩ 보내기)"
                value={draft}
                onChange={(event) => setDraft(event.target.value)}
                onKeyDown={onKey}
              />
              {running ? (
                <button type="button" className="btn" disabled={run.runId === null} onClick={stop}>
                  멈추기
                </button>
              ) : (
                <button type="button" className="btn btn-primary" disabled={draft.trim() === ''} onClick={send}>
                  보내기
                </button>
              )}
            </div>
          </div>
        )}
      </footer>
    </aside>
  );
}
