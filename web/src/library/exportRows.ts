import type { Capabilities } from '../api';

export type Destination = 'file' | 'file_full' | 'apple_photos' | 'cutout' | 'upscale2' | 'upscale4' | 'google_photos';

interface Row {
  kind: 'video' | 'photo';
  destination: Destination;
  needs: keyof Capabilities | null;
  scale?: number;
  label: string;
  hint: string;
}

const rows: Row[] = [
  { kind: 'video', destination: 'file', needs: null, label: '파일로 저장', hint: 'MP4 · 1080p · 사진 폴더의 Lumetto에' },
  { kind: 'video', destination: 'file_full', needs: null, label: '원본 크기로 저장', hint: 'MP4 · 찍은 해상도 그대로 · 더 크고 오래 걸려요' },
  { kind: 'video', destination: 'apple_photos', needs: 'apple_photos', label: 'Apple 사진에 저장', hint: '1080p 새 항목으로 추가 · 원본은 그대로' },
  { kind: 'photo', destination: 'file', needs: null, label: '파일로 저장', hint: '사진 폴더의 Lumetto에 JPEG로' },
  { kind: 'photo', destination: 'cutout', needs: 'vision', label: '배경 없이 PNG로 저장', hint: '사람·물건만 남기고 배경은 투명하게' },
  { kind: 'photo', destination: 'upscale2', needs: 'on_device_models', scale: 2, label: '2배로 크게 저장', hint: '작은 옛날 사진·스크린숏을 또렷하게 키워요 · 처음엔 모델(약 67MB)을 받아요' },
  { kind: 'photo', destination: 'upscale4', needs: 'on_device_models', scale: 4, label: '4배로 크게 저장', hint: '아주 작은 사진에 · 큰 사진엔 그림 같은 느낌이 날 수 있어요' },
  { kind: 'photo', destination: 'apple_photos', needs: 'apple_photos', label: 'Apple 사진에 저장', hint: '새 항목으로 추가 · 원본은 그대로' },
  { kind: 'photo', destination: 'google_photos', needs: 'google_photos', label: 'Google Photos에 올리기', hint: 'Lumetto 앨범에 새 항목으로 · 원본은 그대로' },
];

/** The destinations offered for an asset of `kind`. */
export function exportRows(kind: string, capabilities: Capabilities, upscaleChoices: number[]): Row[] {
  const rowKind = kind === 'video' ? 'video' : 'photo';
  return rows.filter(
    (row) =>
      row.kind === rowKind &&
      (row.needs === null || capabilities[row.needs]) &&
      (row.scale === undefined || upscaleChoices.includes(row.scale)),
  );
}

export interface Progress {
  asset_id: string;
  job: string;
  done: number;
  total: number;
}

/** " N%" for the job's last progress, capped at 99 until the job answers. */
export function progressText(progress: Progress | null, job: string): string {
  if (!progress || progress.job !== job || progress.total <= 0) return '';
  return ' ' + Math.min(99, Math.round((progress.done / progress.total) * 100)) + '%';
}
