import { act } from 'react';
import { afterEach, expect, test, vi } from 'vitest';
import type { EditOp } from './recipe';
import { VideoStage } from './VideoStage';
import { mount, unmountAll } from '../testing/page';

afterEach(unmountAll);

function at(video: HTMLVideoElement, time: number) {
  act(() => {
    video.currentTime = time;
    video.dispatchEvent(new Event('timeupdate'));
  });
}

test('speed and muting follow the draft; playback loops inside the trim', async () => {
  const ops: EditOp[] = [
    { op: 'trim', start: 1, end: 4 },
    { op: 'speed', factor: 1.5 },
    { op: 'mute', on: true },
  ];
  await mount(<VideoStage url="/v.mp4" strip={null} durationMs={6000} ops={ops} onOps={() => {}} />);
  const video = document.querySelector('video')!;
  expect(video.playbackRate).toBe(1.5);
  expect(video.muted).toBe(true);
  act(() => {
    video.dispatchEvent(new Event('loadedmetadata'));
  });
  expect(video.currentTime).toBe(1);
  at(video, 2.5);
  expect(video.currentTime).toBe(2.5);
  at(video, 3.99);
  expect(video.currentTime).toBe(1);
  at(video, 0.5);
  expect(video.currentTime).toBe(1);
});

test('dragging the end handle to the end writes a trim without end', async () => {
  const onOps = vi.fn();
  await mount(<VideoStage url="/v.mp4" strip={null} durationMs={6000} ops={[{ op: 'trim', start: 1, end: 4 }]} onOps={onOps} />);
  const bar = document.querySelector('[data-bar]') as HTMLElement;
  bar.getBoundingClientRect = () => ({ left: 0, width: 600, top: 0, height: 56, right: 600, bottom: 56, x: 0, y: 0, toJSON: () => ({}) });
  const end = document.querySelector('[aria-label="끝"]')!;
  act(() => {
    end.dispatchEvent(new MouseEvent('pointerdown', { clientX: 400, bubbles: true }));
    end.dispatchEvent(new MouseEvent('pointermove', { clientX: 598, bubbles: true }));
  });
  expect(onOps).toHaveBeenLastCalledWith([{ op: 'trim', start: 1 }]);
  expect(document.querySelector('video')!.currentTime).toBeCloseTo(5.7, 9);
});
