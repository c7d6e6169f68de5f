import { useCallback, useEffect, useRef, useState } from 'react';
import { formatBytes, storageReport } from '../api';
import { StorageDialog, type StorageReport } from './StorageDialog';

export function StorageSummary({ refreshKey, trashCount }: { refreshKey: string; trashCount: number }) {
  const [report, setReport] = useState<StorageReport | null>(null);
  const [open, setOpen] = useState(false);
  // Only the latest ask may set the report.
  const asked = useRef(0);
  const reload = useCallback(() => {
    const n = ++asked.current;
    storageReport().then(
      (r) => n === asked.current && setReport(r as StorageReport),
      () => n === asked.current && setReport(null),
    );
  }, []);
  useEffect(reload, [refreshKey, reload]);
  return (
    <>
      <button
        type="button"
        className="flex h-8 w-full shrink-0 items-center justify-between rounded-md px-2.5 text-sm hover:bg-raised"
        onClick={() => {
          reload();
          setOpen(true);
        }}
      >
        <span>저장 공간</span>
        {report && <span className="text-xs text-ink-muted tabular-nums">{formatBytes(report.total)}</span>}
      </button>
      {open && <StorageDialog report={report} trashCount={trashCount} onReload={reload} onClose={() => setOpen(false)} />}
    </>
  );
}
