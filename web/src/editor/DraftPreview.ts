// The live preview of a draft: the newest rendered picture (a blob URL) and the last failure.
import { useEffect, useRef, useState } from 'react';
import { renderDraft, renderDraftFrame, type Json } from '../api';
import { PreviewScheduler } from './previewScheduler';

function render(assetId: string, recipe: Json, at: number | null, size: number) {
  return at === null ? renderDraft(assetId, recipe, size) : renderDraftFrame(assetId, recipe, at, size);
}

export function useDraftPreview(
  assetId: string,
  recipe: Json,
  at: number | null,
  fullSize = 2048,
): { url: string | null; failure: string | null } {
  const [url, setUrl] = useState<string | null>(null);
  const [failure, setFailure] = useState<string | null>(null);
  const scheduler = useRef<PreviewScheduler | null>(null);

  // Declared before the input effect so a remount makes the scheduler before feeding it.
  useEffect(() => {
    const made = new PreviewScheduler({
      render,
      revoke: (u) => URL.revokeObjectURL(u),
      onImage: setUrl,
      onFailure: setFailure,
    });
    scheduler.current = made;
    return () => {
      made.close();
      scheduler.current = null;
    };
  }, []);

  useEffect(() => {
    scheduler.current?.change({ assetId, recipe, at, fullSize });
  }, [assetId, recipe, at, fullSize]);

  return { url, failure };
}
