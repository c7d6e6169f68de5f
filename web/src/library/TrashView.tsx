import { useState } from 'react';
import { emptyTrash, formatCount, formatDuration, purgeAsset, restoreAsset, trashedPreviewUrl, type Asset } from '../api';
import { daysLeftText } from './trash';

export interface TrashViewProps {
  deleted: Asset[];
  onNotice: (text: string | null) => void;
}

export function TrashView({ deleted, onNotice }: TrashViewProps) {
  // One busy key for the whole view: while anything runs, every action waits.
  const [busy, setBusy] = useState<string | null>(null);
  const [confirmingAll, setConfirmingAll] = useState(false);
  const [confirmingId, setConfirmingId] = useState<string | null>(null);

  const run = async (key: string, action: () => Promise<string>) => {
    setBusy(key);
    try {
      onNotice(await action());
    } catch (e) {
      onNotice('하지 못했어요: ' + (e instanceof Error ? e.message : String(e)));
    } finally {
      setBusy(null);
      setConfirmingAll(false);
      setConfirmingId(null);
    }
  };

  if (deleted.length === 0) {
    return (
      <div className="flex flex-1 flex-col items-center justify-center gap-2 p-8 text-center">
        <h2 className="text-lg font-semibold">최근 삭제한 항목이 없어요</h2>
        <p className="text-sm text-ink-muted">
          사진을 열고 "지우기"를 누르면 여기로 옮겨져요. 30일 동안 되살릴 수 있어요.
        </p>
      </div>
    );
  }
  const days = (a: (typeof deleted)[number]) => Number(a.days_left ?? 0);
  return (
    <div className="flex min-h-0 flex-1 flex-col">
      <div className="flex shrink-0 items-center gap-3 border-b border-line px-4 py-2.5">
        <p className="min-w-0 flex-1 text-sm text-ink-muted">
          30일이 지나면 저절로 완전히 지워져요. 그 전에는 편집 기록·앨범·게시 초안과 함께 되살릴 수 있어요.
        </p>
        {!confirmingAll && (
          <button type="button" className="btn btn-sm" disabled={busy !== null} onClick={() => setConfirmingAll(true)}>
            모두 비우기
          </button>
        )}
      </div>
      {confirmingAll && (
        <div className="shrink-0 border-b border-line bg-warning-soft px-4 py-3 text-sm">
          <p className="font-medium">{formatCount(deleted.length)}개를 완전히 지울까요? 되돌릴 수 없어요.</p>
          <ul className="mt-1 list-disc pl-5">
            <li>Lumetto의 편집 기록, 미리보기, 앨범 소속, 게시 초안이 지워져요.</li>
            <li>
              Apple 사진·Google Photos에서 가져오며 Lumetto에 복사해 둔 사본도 지워져요. 사진 앱과 Google
              Photos의 원본은 그대로예요.
            </li>
            <li>
              폴더에서 가져온 사진은 그 폴더의 파일이 그대로 남아요. 같은 폴더를 다시 가져오면 편집 안 된 새 사진으로
              들어와요.
            </li>
          </ul>
          <div className="mt-2 flex gap-2">
            <button
              type="button"
              className="btn btn-danger"
              disabled={busy !== null}
              onClick={() => run('all', async () => formatCount(await emptyTrash()) + '개를 완전히 지웠어요')}
            >
              {busy === 'all' ? '지우는 중…' : '완전히 지우기'}
            </button>
            <button type="button" className="btn" disabled={busy !== null} onClick={() => setConfirmingAll(false)}>
              취소
            </button>
          </div>
        </div>
      )}
      <div className="grid min-h-0 flex-1 auto-rows-max grid-cols-[repeat(auto-fill,minmax(170px,1fr))] gap-3 overflow-y-auto p-4">
        {deleted.map((asset) => (
          <div key={asset.id} className="flex min-w-0 flex-col gap-1">
            <div className="relative aspect-square overflow-hidden rounded-lg bg-raised">
              <img src={trashedPreviewUrl(asset, 400)} alt="" loading="lazy" className="h-full w-full object-cover opacity-80" />
              {asset.kind === 'video' && asset.duration_ms != null && (
                <span className="absolute top-1.5 right-1.5 rounded bg-black/55 px-1.5 py-0.5 text-xs text-white">
                  {'▶ ' + formatDuration(asset.duration_ms)}
                </span>
              )}
            </div>
            <p className="truncate text-sm" title={asset.file_name}>
              {asset.file_name}
            </p>
            <p className="text-xs text-ink-faint">{daysLeftText(days(asset))}</p>
            {confirmingId === asset.id ? (
              <div className="flex gap-2">
                <button
                  type="button"
                  className="btn btn-sm btn-danger"
                  disabled={busy !== null}
                  onClick={() =>
                    run(asset.id, async () => {
                      await purgeAsset(asset.id);
                      return '완전히 지웠어요 · ' + asset.file_name;
                    })
                  }
                >
                  완전히 지우기
                </button>
                <button type="button" className="btn btn-sm" disabled={busy !== null} onClick={() => setConfirmingId(null)}>
                  취소
                </button>
              </div>
            ) : (
              <div className="flex items-center gap-2">
                <button
                  type="button"
                  className="btn btn-sm"
                  disabled={busy !== null}
                  onClick={() =>
                    run(asset.id, async () => {
                      await restoreAsset(asset.id);
                      return '되살렸어요 · ' + asset.file_name;
                    })
                  }
                >
                  {busy === asset.id ? '…' : '되살리기'}
                </button>
                <button
                  type="button"
                  className="text-xs text-ink-muted hover:text-danger disabled:opacity-50"
                  disabled={busy !== null}
                  onClick={() => setConfirmingId(asset.id)}
                >
                  완전히 지우기
                </button>
              </div>
            )}
          </div>
        ))}
      </div>
    </div>
  );
}
