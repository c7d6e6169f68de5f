// The live preview of a draft: the newest rendered picture (an image that loaded its render
// straight from the application, or of a blob URL) and the last failure.
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import {
  pictureCallFailure, renderDraft, renderDraftFrame, renderDraftFrameUrl, renderDraftUrl, type Json,
} from '../api';
import { PreviewScheduler } from './previewScheduler';

// The picture is loaded off the page, and that very image then goes on the stage: setting
// its URL on the stage's own image would load it a second time, behind frames that still
// paint the old one. A call URL that fails is asked again for the failure's text.
function loaded(url: string): Promise<HTMLImageElement> {
  return new Promise((resolve, reject) => {
    const image = new Image();
    image.alt = '';
    image.draggable = false;
    image.className = 'size-full object-contain';
    image.onload = () => resolve(image);
    image.onerror = () => (url.startsWith('blob:') ? resolve(image) : pictureCallFailure(url).then(reject));
    image.src = url;
  });
}

// A recipe too long for a URL is posted, its picture then a blob URL.
function render(assetId: string, recipe: Json, at: number | null, size: number) {
  const url = at === null ? renderDraftUrl(assetId, recipe, size) : renderDraftFrameUrl(assetId, recipe, at, size);
  if (url !== null) return loaded(url);
  return (at === null ? renderDraft(assetId, recipe, size) : renderDraftFrame(assetId, recipe, at, size)).then(loaded);
}

export interface DraftPreview {
  image: HTMLImageElement | null;
  failure: string | null;
  // A ref for the element that shows the newest picture as its only child.
  stage: (box: HTMLElement | null) => void;
}

export function useDraftPreview(assetId: string, recipe: Json, at: number | null, fullSize = 2048): DraftPreview {
  const [image, setImage] = useState<HTMLImageElement | null>(null);
  const [failure, setFailure] = useState<string | null>(null);
  const scheduler = useRef<PreviewScheduler<HTMLImageElement> | null>(null);
  const box = useRef<HTMLElement | null>(null);
  const shown = useRef<HTMLImageElement | null>(null);

  // Declared before the input effect so a remount makes the scheduler before feeding it.
  useEffect(() => {
    const made = new PreviewScheduler<HTMLImageElement>({
      render,
      revoke: (picture) => {
        if (picture.src.startsWith('blob:')) URL.revokeObjectURL(picture.src);
      },
      onImage: (picture) => {
        // Straight into the stage, not after the next render of the whole screen.
        shown.current = picture;
        box.current?.replaceChildren(picture);
        setImage(picture);
      },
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

  const stage = useCallback((element: HTMLElement | null) => {
    box.current = element;
    if (element && shown.current) element.replaceChildren(shown.current);
  }, []);

  return { image, failure, stage };
}
