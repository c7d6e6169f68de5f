import { useState } from 'react';
import {
  clearCaches, emptyTrash, formatBytes, formatCount, libraryFolder, removeModels, revealItemInDir,
  useCapabilities,
} from '../api';
import { Modal } from '../desktop/Modal';

export interface StorageReport {
  cloud_originals: number;
  essentials: number;
  caches: number;
  trash: number;
  erased: number;
  models: number;
  other: number;
  total: number;
}

const rows: [keyof StorageReport, string, string][] = [
  ['cloud_originals', '가져온 클라우드 원본', 'Apple 사진·Google Photos에서 가져와 Lumetto가 보관하는 사본이에요. 그 사진을 지울 때만 함께 지워져요.'],
  ['essentials', '꼭 필요한 미리보기', '갤러리 썸네일, 작업용 사진, HDR 동영상의 SDR 사본이에요. 다시 만드는 데 오래 걸려 남겨 둬요.'],
  ['caches', '캐시', '편집 버전별 미리보기와 동영상 미리보기예요. 지워도 다음에 볼 때 다시 만들어져요.'],
  ['trash', '최근 삭제', '지운 사진·동영상이 30일 동안 차지하는 공간이에요.'],
  ['erased', '지운 자리', '사진에서 지운 곳을 채운 그림이에요. 편집의 일부라 사진을 완전히 지울 때만 함께 지워져요.'],
  ['models', 'AI 모델', '지우기·인물 모드 같은 기능을 처음 쓸 때 받아 둔 모델이에요. 지워도 다음에 쓸 때 다시 받아요.'],
  ['other', '보관함 정보', '사진 목록, 편집 기록, 설정이에요.'],
];

type Busy = 'trash' | 'caches' | 'models' | null;

export function StorageDialog({
  report,
  trashCount,
  onReload,
  onClose,
}: {
  report: StorageReport | null;
  trashCount: number;
  onReload: () => void;
  onClose: () => void;
}) {
  const { reveal_files } = useCapabilities();
  const [busy, setBusy] = useState<Busy>(null);
  const [confirming, setConfirming] = useState(false);
  const [message, setMessage] = useState<string | null>(null);

  const run = async (key: Exclude<Busy, null>, action: () => Promise<string>) => {
    setBusy(key);
    setMessage(null);
    try {
      setMessage(await action());
    } catch (e) {
      setMessage('하지 못했어요: ' + (e instanceof Error ? e.message : String(e)));
    } finally {
      setBusy(null);
      setConfirming(false);
      onReload();
    }
  };
  const reveal = async () => {
    try {
      await revealItemInDir(await libraryFolder());
    } catch (e) {
      setMessage('하지 못했어요: ' + (e instanceof Error ? e.message : String(e)));
    }
  };

  return (
    <Modal label="저장 공간" onDismiss={onClose} className="flex max-h-[90vh] max-w-lg flex-col gap-4 overflow-y-auto p-6">
      <div className="flex items-start gap-3">
        <div className="min-w-0 flex-1">
          <h2 className="text-lg font-semibold">저장 공간 {report ? formatBytes(report.total) : ''}</h2>
          <p className="mt-1 text-sm text-ink-muted">
            폴더에서 가져온 사진은 원래 폴더에 그대로 있어서 여기에 들어가지 않아요.
          </p>
        </div>
        <button type="button" className="icon-btn" aria-label="닫기" onClick={onClose}>
          ✕
        </button>
      </div>
      <dl className="mt-4 flex flex-col gap-3">
        {rows.map(([key, label, description]) => (
          <div key={key}>
            <div className="flex justify-between text-sm">
              <dt>{label}</dt>
              <dd className="tabular-nums">{report ? formatBytes(report[key]) : '…'}</dd>
            </div>
            <dd className="text-xs text-ink-muted">{description}</dd>
          </div>
        ))}
      </dl>
      {message && <p className="mt-3 text-sm text-select">{message}</p>}
      {confirming ? (
        <div className="mt-4 rounded-md bg-warning-soft p-3 text-sm">
          <p>
            최근 삭제의 {formatCount(trashCount)}개를 완전히 지울까요? 되돌릴 수 없어요. 사진 앱·Google
            Photos·원래 폴더의 원본은 그대로예요.
          </p>
          <div className="mt-2 flex gap-2">
            <button
              type="button"
              className="btn btn-danger"
              disabled={busy !== null}
              onClick={() => run('trash', async () => formatCount(await emptyTrash()) + '개를 완전히 지웠어요')}
            >
              {busy === 'trash' ? '지우는 중…' : '완전히 지우기'}
            </button>
            <button type="button" className="btn" disabled={busy !== null} onClick={() => setConfirming(false)}>
              취소
            </button>
          </div>
        </div>
      ) : (
        <div className="mt-4 flex flex-wrap gap-2">
          <button
            type="button"
            className="btn btn-sm"
            disabled={busy !== null || !report || report.caches === 0}
            onClick={() => run('caches', async () => formatBytes(await clearCaches()) + '를 비웠어요')}
          >
            {busy === 'caches' ? '비우는 중…' : '캐시 비우기'}
          </button>
          <button
            type="button"
            className="btn btn-sm"
            disabled={busy !== null || trashCount === 0}
            onClick={() => setConfirming(true)}
          >
            {busy === 'trash' ? '지우는 중…' : '최근 삭제 비우기'}
          </button>
          <button
            type="button"
            className="btn btn-sm"
            disabled={busy !== null || !report || report.models === 0}
            onClick={() => run('models', async () => 'AI 모델 ' + formatBytes(await removeModels()) + '를 지웠어요')}
          >
            {busy === 'models' ? '지우는 중…' : 'AI 모델 지우기'}
          </button>
          {reveal_files && (
            <button type="button" className="btn btn-sm" onClick={() => void reveal()}>
              Finder에서 보기
            </button>
          )}
        </div>
      )}
    </Modal>
  );
}
