// How to connect an outside AI client: the bridge program's path registered with Claude Code
// or Claude Desktop, example requests and the application's version.
import { useEffect, useRef, useState } from 'react';
import { appVersion, mcpConnectionInfo } from '../api';
import { Modal } from '../desktop/Modal';
import { claudeCodeSnippet, claudeDesktopSnippet } from './snippets';

interface ConnectionInfo {
  bridge_path: string | null;
  development: boolean;
}

const EXAMPLES = [
  'Lumetto에서 가장 최근 사진을 밝고 따뜻하게 보정해줘.',
  '방금 보정한 사진, 뭘 왜 바꿨는지 초보자한테 설명해줘.',
  '마음에 안 들어. 원래대로 돌려줘.',
];

function SnippetBlock({ label, hint, text }: { label: string; hint: string; text: string }) {
  const [copied, setCopied] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout>>(undefined);
  useEffect(() => () => clearTimeout(timer.current), []);
  const copy = () => {
    navigator.clipboard?.writeText(text).then(
      () => {
        setCopied(true);
        clearTimeout(timer.current);
        timer.current = setTimeout(() => setCopied(false), 1500);
      },
      () => {},
    );
  };
  return (
    <section className="flex flex-col gap-1" aria-label={label}>
      <div className="flex items-center">
        <h3 className="flex-1 text-sm font-semibold">{label}</h3>
        <button type="button" className="text-xs underline" onClick={copy}>
          {copied ? '복사했어요' : '복사'}
        </button>
      </div>
      <p className="text-xs text-ink-muted">{hint}</p>
      <pre className="select-text overflow-x-auto rounded-md bg-raised p-2 text-xs">{text}</pre>
    </section>
  );
}

export function AiConnectionPanel({ onClose }: { onClose: () => void }) {
  const [info, setInfo] = useState<ConnectionInfo | null>(null);
  const [version, setVersion] = useState<string | null>(null);

  useEffect(() => {
    let cancelled = false;
    mcpConnectionInfo().then(
      (reply) => !cancelled && setInfo(reply as ConnectionInfo),
      () => {},
    );
    appVersion().then(
      (text) => !cancelled && setVersion(text),
      () => {},
    );
    return () => {
      cancelled = true;
    };
  }, []);

  return (
    <Modal label="AI 연결" onDismiss={onClose} className="max-w-lg">
      <div className="flex flex-col gap-4 p-5">
        <header className="flex items-start gap-2">
          <div className="flex-1">
            <h2 className="text-base font-semibold">AI 연결</h2>
            <p className="mt-1 text-sm text-ink-muted">
              한 번만 연결하면, 쓰던 AI 앱에서 말로 사진을 편집할 수 있어요. Lumetto가 켜져 있는 동안에만 동작합니다.
            </p>
          </div>
          <button type="button" className="icon-btn" aria-label="닫기" onClick={onClose}>
            ✕
          </button>
        </header>
        {info && info.bridge_path === null && (
          <p className="rounded-md bg-raised p-3 text-sm text-danger" role="alert">
            연결 프로그램(lumetto-mcp)을 찾지 못했어요. 앱을 다시 설치하거나, 개발 중이라면{' '}
            <code>scripts/stage-bridge</code>를 실행하세요.
          </p>
        )}
        {info?.development && (
          <p className="text-sm text-ink-muted">
            개발용 앱이에요. 아래로 연결하면 개발용 보관함에 붙어요. 실제 사진은 설치한 Lumetto의 AI 연결 안내를 따르세요.
          </p>
        )}
        {info?.bridge_path && (
          <>
            <SnippetBlock
              label="Claude Code"
              hint="터미널에 붙여넣고 실행하세요. 전에 다른 경로로 연결했다면 먼저 지운 뒤 다시 등록해요."
              text={claudeCodeSnippet(info.bridge_path)}
            />
            <SnippetBlock
              label="Claude Desktop"
              hint="설정 → 개발자 → 구성 편집에서 열리는 파일의 mcpServers에 넣고(이미 lumetto가 있으면 바꾸고) Claude를 다시 시작하세요."
              text={claudeDesktopSnippet(info.bridge_path)}
            />
          </>
        )}
        <section>
          <h3 className="text-sm font-semibold">연결한 뒤 이렇게 말해 보세요</h3>
          <ul className="mt-1 flex select-text flex-col gap-1 text-sm">
            {EXAMPLES.map((example) => (
              <li key={example}>{'“' + example + '”'}</li>
            ))}
          </ul>
        </section>
        {version !== null && (
          <p className="text-right text-xs text-ink-muted">
            {'Lumetto ' + version + (info?.development ? ' (개발)' : '')}
          </p>
        )}
      </div>
    </Modal>
  );
}
