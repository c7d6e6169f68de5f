import { useState } from 'react';
import { Icon } from '../api';
import { useEscapeCloses } from './escape';

export function DeleteControl({ isVideo, onDelete }: { isVideo: boolean; onDelete: () => Promise<void> }) {
  const [open, setOpen] = useState(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  useEscapeCloses(open, () => setOpen(false));
  const confirm = async () => {
    setBusy(true);
    setError(null);
    try {
      await onDelete();
      setOpen(false);
    } catch (e) {
      setError(e instanceof Error ? e.message : String(e));
    } finally {
      setBusy(false);
    }
  };
  return (
    <div className="relative">
      <button type="button" className="icon-btn" title="지우기" aria-label="지우기" aria-expanded={open} onClick={() => setOpen(!open)}>
        <Icon name="trash" />
      </button>
      {open && (
        <div className="popover absolute top-full right-0 z-10 mt-2 w-64 p-3 text-sm">
          <p>이 {isVideo ? '동영상' : '사진'}을 최근 삭제로 옮겨요. 30일 안에 되살릴 수 있어요.</p>
          <p className="mt-1 text-ink-muted">편집 기록과 앨범, 게시 초안도 함께 보관돼요.</p>
          {error !== null && <p className="mt-1 text-danger">{error}</p>}
          <div className="mt-2 flex gap-2">
            <button type="button" className="btn btn-sm btn-danger" disabled={busy} onClick={() => void confirm()}>
              {busy ? '옮기는 중…' : '지우기'}
            </button>
            <button type="button" className="btn btn-sm" onClick={() => setOpen(false)}>
              취소
            </button>
          </div>
        </div>
      )}
    </div>
  );
}
