// The live preview of a draft: the newest rendered picture (a blob URL) and the last failure.
import { useEffect, useMemo, useRef, useState } from 'react';
import { renderDraft, renderDraftFrame, type Json } from '../api';
import { PreviewScheduler } from './previewScheduler';

// The picture is loaded off the page before it replaces the shown one: the stage's image
// then swaps at once, instead of its load waiting behind frames that still paint the old one.
function loaded(url: string): Promise<string> {
  return new Promise((resolve) => {
    const image = new Image();
    image.onload = image.onerror = () => resolve(url);
    image.src = url;
  });
}

function render(assetId: string, recipe: Json, at: number | null, size: number) {
  return (at === null ? renderDraft(assetId, recipe, size) : renderDraftFrame(assetId, recipe, at, size)).then(loaded);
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

  // The time the new inputs first reached a render, close to the input event that made them:
  // the quick wait counts from there, not from after the whole screen rendered.
  const changedAt = useMemo(() => performance.now(), [assetId, recipe, at, fullSize]);
  useEffect(() => {
    scheduler.current?.change({ assetId, recipe, at, fullSize }, changedAt);
  }, [assetId, recipe, at, fullSize, changedAt]);

  return { url, failure };
}
