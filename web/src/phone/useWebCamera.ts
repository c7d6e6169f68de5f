// The web view's own camera: one video stream for the wanted facing, released when hidden or left.
import { useCallback, useEffect, useRef, useState, type RefObject } from 'react';
import { cameraProblem, NO_CAMERA } from './camera';

export interface CameraCapabilities {
  zoom: { min: number; max: number; step: number } | null;
  torch: boolean;
}

export interface WebCamera {
  ready: boolean;
  problem: string | null;
  capabilities: CameraCapabilities;
  /** Applies one advanced constraint; failures are ignored. */
  tune: (constraint: Record<string, unknown>) => void;
}

const NONE: CameraCapabilities = { zoom: null, torch: false };

function readCapabilities(track: MediaStreamTrack): CameraCapabilities {
  const caps = (track.getCapabilities?.() ?? {}) as { zoom?: { min?: number; max?: number; step?: number }; torch?: boolean };
  const z = caps.zoom;
  const zoom = z && typeof z.min === 'number' && typeof z.max === 'number' && z.max > z.min
    ? { min: z.min, max: z.max, step: z.step || 0.1 } : null;
  return { zoom, torch: caps.torch === true };
}

function firstFrame(element: HTMLVideoElement): Promise<void> {
  return new Promise((resolve) => {
    if (element.readyState >= HTMLMediaElement.HAVE_CURRENT_DATA) return resolve();
    element.addEventListener('loadeddata', () => resolve(), { once: true });
  });
}

export function useWebCamera(video: RefObject<HTMLVideoElement | null>, facing: 'environment' | 'user', wanted: boolean): WebCamera {
  const [ready, setReady] = useState(false);
  const [problem, setProblem] = useState<string | null>(null);
  const [capabilities, setCapabilities] = useState<CameraCapabilities>(NONE);
  const track = useRef<MediaStreamTrack | null>(null);

  useEffect(() => {
    if (!wanted) return;
    let left = false;
    let stream: MediaStream | null = null;
    const stop = () => {
      stream?.getTracks().forEach((t) => t.stop());
      stream = null;
      track.current = null;
      setReady(false);
    };
    const start = async () => {
      if (!navigator.mediaDevices?.getUserMedia) {
        setProblem(NO_CAMERA);
        return;
      }
      try {
        const got = await navigator.mediaDevices.getUserMedia({
          audio: false,
          video: { facingMode: facing, width: { ideal: 3840 }, height: { ideal: 2160 } },
        });
        if (left || stream) {
          got.getTracks().forEach((t) => t.stop());
          return;
        }
        stream = got;
        const videoTrack = got.getVideoTracks()[0] ?? null;
        track.current = videoTrack;
        setCapabilities(videoTrack ? readCapabilities(videoTrack) : NONE);
        const element = video.current;
        if (element) {
          element.srcObject = got;
          element.play().catch(() => {});
          // Ready once a frame is there: before it, a grab finds no picture and the shutter
          // would take nothing (a loaded machine may take seconds to deliver the first one).
          await firstFrame(element);
          if (left || stream !== got) return;
        }
        setProblem(null);
        setReady(true);
      } catch (error) {
        if (!left) setProblem(cameraProblem((error as { name?: string })?.name ?? ''));
      }
    };
    const onVisibility = () => {
      if (document.hidden) stop();
      else if (!stream) void start();
    };
    void start();
    document.addEventListener('visibilitychange', onVisibility);
    return () => {
      left = true;
      document.removeEventListener('visibilitychange', onVisibility);
      stop();
    };
  }, [facing, wanted, video]);

  const tune = useCallback((constraint: Record<string, unknown>) => {
    track.current?.applyConstraints({ advanced: [constraint] } as MediaTrackConstraints).catch(() => {});
  }, []);

  return { ready, problem, capabilities, tune };
}
