// The video tab's stage: the player, kept at the draft's speed and muting and looping inside
// the trim, above the strip that sets the trim.
import { useEffect, useRef, useState } from 'react';
import type { EditOp } from './recipe';
import { TrimStrip } from './TrimStrip';
import { loopJump, videoValues, writeTrim } from './video';

export interface VideoStageProps {
  url: string;
  strip: string | null;
  durationMs: number | null;
  ops: readonly EditOp[];
  onOps: (ops: EditOp[]) => void;
}

export function VideoStage({ url, strip, durationMs, ops, onOps }: VideoStageProps) {
  const player = useRef<HTMLVideoElement>(null);
  const [playhead, setPlayhead] = useState(0);
  const { duration, start, end, factor, muted } = videoValues(durationMs, ops);

  useEffect(() => {
    const video = player.current;
    if (!video) return;
    video.playbackRate = factor;
    video.muted = muted;
  }, [factor, muted, url]);

  const seek = (time: number) => {
    const video = player.current;
    if (video) video.currentTime = Math.min(Math.max(time, start), end);
  };

  const change = (s: number, e: number) => {
    const video = player.current;
    if (video) video.currentTime = s !== start ? s : Math.max(0, e - 0.3);
    onOps(writeTrim(ops, s, e, duration));
  };

  return (
    <div className="flex h-full flex-col gap-3">
      <video
        ref={player}
        src={url}
        controls
        playsInline
        className="min-h-0 flex-1 bg-black"
        onLoadedMetadata={(event) => {
          event.currentTarget.currentTime = start;
        }}
        onTimeUpdate={(event) => {
          const video = event.currentTarget;
          setPlayhead(video.currentTime);
          const jump = loopJump(video.currentTime, start, end);
          if (jump !== null) video.currentTime = jump;
        }}
      />
      <TrimStrip duration={duration} start={start} end={end} playhead={playhead} strip={strip} onChange={change} onSeek={seek} />
    </div>
  );
}
