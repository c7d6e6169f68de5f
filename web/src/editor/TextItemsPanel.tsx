// The viewer's side panel for correcting the texts the AI put on the picture.
import { useEffect, useState, type KeyboardEvent } from 'react';
import { textItems, updateText, type Asset } from '../api';
import { tenthsTime } from './describe';

interface TextItem {
  text: string;
  start?: number;
  end?: number;
}

const BLANK_REFUSED = '글자를 비울 수는 없어요. 없애려면 AI에게 지워 달라고 말해 주세요.';
const message = (e: unknown) => (e instanceof Error ? e.message : String(e));

export function TextItemsPanel({ asset }: { asset: Asset }) {
  const [items, setItems] = useState<TextItem[]>([]);
  const [texts, setTexts] = useState<string[]>([]);
  const [saving, setSaving] = useState<number | null>(null);
  const [error, setError] = useState<string | null>(null);

  useEffect(() => {
    let cancelled = false;
    textItems(asset.id).then(
      (list) => {
        if (cancelled) return;
        const loaded = list as TextItem[];
        setItems(loaded);
        setTexts(loaded.map((item) => item.text));
        setError(null);
      },
      (e) => !cancelled && setError(message(e)),
    );
    return () => {
      cancelled = true;
    };
  }, [asset.id, asset.version]);

  const save = async (index: number) => {
    const text = texts[index].trim();
    if (text === items[index].text) return;
    if (!text) {
      setError(BLANK_REFUSED);
      return;
    }
    setSaving(index);
    setError(null);
    try {
      await updateText(asset.id, index, text);
      // Later blurs of the same text save nothing; the new version reloads the list.
      setItems((list) => list.map((item, i) => (i === index ? { ...item, text } : item)));
    } catch (e) {
      setError(message(e));
    } finally {
      setSaving(null);
    }
  };

  const keys = (index: number) => (e: KeyboardEvent<HTMLTextAreaElement>) => {
    if (e.key === 'Enter' && !e.shiftKey && !e.nativeEvent.isComposing) {
      e.preventDefault();
      e.currentTarget.blur();
    } else if (e.key === 'Escape') {
      e.stopPropagation();
      e.nativeEvent.stopImmediatePropagation();
      setTexts((list) => list.map((t, i) => (i === index ? items[index].text : t)));
    }
  };

  return (
    <aside className="flex w-[320px] shrink-0 flex-col gap-3 overflow-y-auto border-l border-line p-4">
      <h2 className="text-sm font-semibold">{asset.kind === 'video' ? '자막·글자' : '글자'}</h2>
      <p className="text-xs leading-relaxed text-ink-faint">
        AI가 넣은 글자예요. 잘못된 글자는 여기서 바로 고칠 수 있어요. 위치와 크기는 AI에게 말해 주세요.
      </p>
      {error && <p className="text-xs text-danger">{error}</p>}
      {items.map((item, i) => (
        <div key={i} className="flex flex-col gap-1 rounded-md bg-raised p-3">
          {(item.start !== undefined || item.end !== undefined) && (
            <span className="text-xs tabular-nums text-ink-faint">
              {tenthsTime(item.start ?? 0) + ' – ' + (item.end !== undefined ? tenthsTime(item.end) : '끝')}
            </span>
          )}
          <textarea
            className="field resize-none"
            aria-label={`글자 ${i + 1}`}
            rows={Math.min(4, Math.max(1, (texts[i] ?? '').split('\n').length))}
            maxLength={200}
            value={texts[i] ?? ''}
            disabled={saving !== null}
            onChange={(e) => {
              const value = e.currentTarget.value;
              setTexts((list) => list.map((t, j) => (j === i ? value : t)));
            }}
            onBlur={() => save(i)}
            onKeyDown={keys(i)}
          />
          {saving === i && <span className="text-xs text-ink-faint">저장하는 중…</span>}
        </div>
      ))}
    </aside>
  );
}
