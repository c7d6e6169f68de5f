// Post drafts as the preparation panel reads and writes them.

export interface PublishSpec {
  platform: string;
  placement: string;
  media: string;
  caption_limit: number;
  note: string;
  video?: { max_seconds?: number; safe_area?: [number, number, number, number] } | null;
  [key: string]: unknown;
}

export interface Clip {
  start: number;
  end: number;
}

export const PLACEMENT_LABELS: Readonly<Record<string, string>> = {
  'instagram-feed': 'Instagram',
  'instagram-story': '스토리',
  'instagram-reel': '릴스',
  'youtube-short': '쇼츠',
  'x-feed': 'X',
  'threads-feed': 'Threads',
};

export const POST_FITS = [
  { id: 'blur', label: '흐린 배경', value: { fit: 'blur', amount: 60 } },
  { id: 'crop', label: '꽉 채워 자르기', value: { fit: 'crop', focus: [0.5, 0.5] } },
  { id: 'pad', label: '검은 여백', value: { fit: 'pad', color: [0, 0, 0] } },
] as const;

export const placementKey = (spec: { platform: string; placement: string }): string =>
  spec.platform + '-' + spec.placement;

/** The placements that take this kind of asset. */
export const specsFor = (specs: readonly PublishSpec[], kind: string): PublishSpec[] =>
  specs.filter((spec) => (kind === 'video' ? spec.media !== 'photo' : spec.media !== 'video'));

export function captionWithTags(caption: string, hashtags: readonly string[]): string {
  const tags = hashtags.map((word) => '#' + word).join(' ');
  if (tags === '') return caption;
  if (caption === '') return tags;
  return caption + '\n\n' + tags;
}

/** Characters as a person counts them: an emoji made of one code point is one. */
export const textLength = (text: string): number => [...text].length;

/** A typed hashtag without its one leading "#", or null when nothing remains. */
export function hashtagEntry(typed: string): string | null {
  const word = typed.trim().replace(/^#/, '');
  return word === '' ? null : word;
}

/** The words of an empty draft: a video longer than the placement allows starts clipped. */
export function emptyDraftWords(spec: PublishSpec, videoLength: number | null): Record<string, unknown> {
  const max = spec.video?.max_seconds;
  if (videoLength !== null && typeof max === 'number' && videoLength > max) {
    return { clip: { start: 0, end: max } };
  }
  return {};
}

/** A clip longer than the placement's limit (with 0.05 s of slack). */
export const clipTooLong = (clip: Clip, maxSeconds: number | undefined): boolean =>
  typeof maxSeconds === 'number' && clip.end - clip.start > maxSeconds + 0.05;

/** The cover time: the draft's, else half a second into the clip. */
export const coverTime = (coverAt: number | null | undefined, clip: Clip): number =>
  typeof coverAt === 'number' ? coverAt : Math.min(clip.start + 0.5, clip.end);
