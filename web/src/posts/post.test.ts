// @vitest-environment node
import { describe, expect, it } from 'vitest';
import {
  captionWithTags,
  clipTooLong,
  coverTime,
  emptyDraftWords,
  hashtagEntry,
  placementKey,
  specsFor,
  textLength,
  type PublishSpec,
} from './post';

const spec = (platform: string, placement: string, media: string, max?: number): PublishSpec => ({
  platform,
  placement,
  media,
  caption_limit: 2200,
  note: '',
  video: max === undefined ? null : { max_seconds: max },
});

describe('posts', () => {
  it.each<[string, string[], string]>([
    ['글', [], '글'],
    ['', ['여행', '바다'], '#여행 #바다'],
    ['글', ['여행'], '글\n\n#여행'],
    ['', [], ''],
  ])('captionWithTags %j %j', (caption, tags, text) => expect(captionWithTags(caption, tags)).toBe(text));

  it.each<[string, number]>([
    ['abc', 3],
    ['😀', 1],
    ['사진😀', 3],
    ['', 0],
  ])('textLength %j: %d', (text, length) => expect(textLength(text)).toBe(length));

  it.each<[string, string | null]>([
    ['  #여행 ', '여행'],
    ['##두번', '#두번'],
    ['바다', '바다'],
    ['   ', null],
    ['#', null],
  ])('hashtagEntry %j', (typed, word) => expect(hashtagEntry(typed)).toBe(word));

  it('specs by kind', () => {
    const specs = [spec('instagram', 'feed', 'photo'), spec('instagram', 'reel', 'video'), spec('x', 'feed', 'both')];
    expect(specsFor(specs, 'video').map(placementKey)).toEqual(['instagram-reel', 'x-feed']);
    expect(specsFor(specs, 'photo').map(placementKey)).toEqual(['instagram-feed', 'x-feed']);
  });

  it.each<[number | null, number | undefined, Record<string, unknown>]>([
    [90, 60, { clip: { start: 0, end: 60 } }],
    [60, 60, {}],
    [90, undefined, {}],
    [null, 60, {}],
  ])('an empty draft of a %s s video on a %s s placement', (length, max, words) =>
    expect(emptyDraftWords(spec('instagram', 'reel', 'video', max), length)).toEqual(words),
  );

  it('clip limits and the cover', () => {
    expect(clipTooLong({ start: 0, end: 60.05 }, 60)).toBe(false);
    expect(clipTooLong({ start: 0, end: 60.1 }, 60)).toBe(true);
    expect(clipTooLong({ start: 0, end: 600 }, undefined)).toBe(false);
    expect(coverTime(undefined, { start: 2, end: 10 })).toBe(2.5);
    expect(coverTime(null, { start: 2, end: 2.3 })).toBe(2.3);
    expect(coverTime(4, { start: 2, end: 10 })).toBe(4);
  });
});
