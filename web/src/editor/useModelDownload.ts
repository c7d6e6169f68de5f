// Downloads an on-device model once, with its progress from model-progress.
import { useEffect, useRef, useState } from 'react';
import { fetchModel, onModelProgress } from '../api';

export function useModelDownload(name: string) {
  const [progress, setProgress] = useState<number | null>(null);
  const [failure, setFailure] = useState<string | null>(null);
  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);

  // True once the model is there.
  const start = async (): Promise<boolean> => {
    setFailure(null);
    setProgress(0);
    const stop = await onModelProgress((p) => {
      if (p.name === name && alive.current) setProgress(p.done / Math.max(p.total, 1));
    });
    try {
      await fetchModel(name);
      return true;
    } catch (e) {
      if (alive.current) setFailure(e instanceof Error ? e.message : String(e));
      return false;
    } finally {
      stop();
      if (alive.current) setProgress(null);
    }
  };
  return { progress, failure, start };
}

export const progressText = (progress: number) => '받는 중 ' + Math.round(progress * 100) + '%';
