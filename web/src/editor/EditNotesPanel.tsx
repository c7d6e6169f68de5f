// The viewer's side panel listing the saved versions, their notes and changes, with revert.
import { useEffect, useState, type ReactNode } from 'react';
import { editHistory, type Asset } from '../api';
import { describeOp, describeRemoval } from './describe';
import type { EditOp } from './recipe';

interface HistoryEntry {
  version: number;
  current: boolean;
  created_at: string;
  note: string;
  set: EditOp[];
  removed: EditOp[];
}

const message = (e: unknown) => (e instanceof Error ? e.message : String(e));

// The header's button stretches its area over the whole card, so a click anywhere on the card
// views its version; the revert button sits above that area.
function Card({ title, highlighted, onOpen, header, children, revert }: {
  title: string;
  highlighted: boolean;
  onOpen: () => void;
  header?: ReactNode;
  children: ReactNode;
  revert: ReactNode;
}) {
  return (
    <div className={`relative flex flex-col gap-2 rounded-md border p-3 text-sm ${highlighted ? 'border-select bg-select-soft' : 'border-line'}`}>
      <div className="flex items-center gap-2">
        <button
          type="button"
          aria-pressed={highlighted}
          className="text-left font-medium after:absolute after:inset-0 after:rounded-md focus-visible:outline-none focus-visible:after:outline-2 focus-visible:after:outline-offset-2 focus-visible:after:outline-select"
          onClick={onOpen}
        >
          {title}
        </button>
        {header}
      </div>
      {children}
      {revert}
    </div>
  );
}

export function EditNotesPanel({
  asset,
  viewed,
  onView,
  onRevert,
}: {
  asset: Asset;
  viewed: number | null;
  onView: (version: number | null) => void;
  onRevert: (version: number) => Promise<unknown>;
}) {
  const [entries, setEntries] = useState<HistoryEntry[]>([]);
  const [error, setError] = useState<string | null>(null);
  const [reverting, setReverting] = useState(false);

  useEffect(() => {
    let cancelled = false;
    editHistory(asset.id).then(
      (list) => {
        if (cancelled) return;
        setEntries([...(list as HistoryEntry[])].sort((a, b) => b.version - a.version));
        setError(null);
      },
      (e) => !cancelled && setError(message(e)),
    );
    return () => {
      cancelled = true;
    };
  }, [asset.id, asset.version]);

  const highlighted = viewed ?? asset.version;
  const revert = async (version: number) => {
    setReverting(true);
    setError(null);
    try {
      await onRevert(version);
    } catch (e) {
      setError(message(e));
    } finally {
      setReverting(false);
    }
  };
  const revertButton = (version: number, label: string) => (
    <button type="button" className="btn btn-sm relative self-start" disabled={reverting} onClick={() => revert(version)}>
      {reverting ? '되돌리는 중…' : label}
    </button>
  );

  return (
    <aside className="flex w-[320px] shrink-0 flex-col gap-3 overflow-y-auto border-l border-line p-4">
      <h2 className="text-sm font-semibold">편집 노트</h2>
      <p className="text-xs leading-relaxed text-ink-faint">
        AI가 무엇을 왜 바꿨는지 적어 둔 기록이에요. 카드를 누르면 그때의 모습을 볼 수 있어요.
      </p>
      {error && <p className="text-xs text-danger">{error}</p>}
      {entries.length === 0 ? (
        <div className="rounded-md border border-dashed border-line p-3 text-sm text-ink-muted">
          아직 편집하지 않은 사진이에요. 연결한 AI에게 “이 사진 보정해줘”라고 말해 보세요.
        </div>
      ) : (
        <>
          {entries.map((entry) => (
            <Card
              key={entry.version}
              title={entry.version + '번째 편집'}
              highlighted={entry.version === highlighted}
              onOpen={() => onView(entry.current ? null : entry.version)}
              header={
                <>
                  {entry.current && <span className="rounded bg-select px-1.5 text-xs text-on-select">지금</span>}
                  <span className="ml-auto text-xs tabular-nums text-ink-faint">{entry.created_at.slice(5, 16)}</span>
                </>
              }
              revert={entry.version === highlighted && !entry.current && revertButton(entry.version, '이 모습으로 되돌리기')}
            >
              <p className="whitespace-pre-line">{entry.note}</p>
              <div className="flex flex-wrap gap-1 text-xs">
                {entry.set.map((op, i) => (
                  <span key={'s' + i} className="rounded bg-raised px-1.5">{describeOp(op)}</span>
                ))}
                {entry.removed.map((op, i) => (
                  <span key={'r' + i} className="rounded bg-raised px-1.5 line-through">{describeRemoval(op)}</span>
                ))}
              </div>
            </Card>
          ))}
          <Card
            title="원본"
            highlighted={highlighted === 0}
            onOpen={() => onView(0)}
            revert={highlighted === 0 && asset.edited && revertButton(0, '원본으로 되돌리기')}
          >
            <span className="text-ink-muted">찍은 그대로의 사진</span>
          </Card>
        </>
      )}
    </aside>
  );
}
