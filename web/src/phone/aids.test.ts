import { describe, expect, it } from 'vitest';
import { PhoneFlags, chooseScene, goldenSpiral, hintText, shownGuide, startLesson, tourBox, tourCardPlacement } from './aids';

describe('golden spiral', () => {
  it('is seven quarter arcs at 0.618, one decimal', () => {
    expect(goldenSpiral()).toBe(
      'M 0 100 A 61.8 100 0 0 1 61.8 0 A 38.2 61.8 0 0 1 100 61.8 A 23.6 38.2 0 0 1 76.4 100' +
      ' A 14.6 23.6 0 0 1 61.8 76.4 A 9 14.6 0 0 1 70.8 61.8 A 5.6 9 0 0 1 76.4 70.8 A 3.4 5.6 0 0 1 72.9 76.4');
  });
});

describe('lessons set the camera up', () => {
  const start = { scene: 'night', lesson: null, look: 'cinematic', timer: 0 };
  it.each([
    ['steady', { scene: null, lesson: 'steady', look: 'cinematic', timer: 3 }, null],
    ['light', { scene: null, lesson: 'light', look: 'soft_portrait', timer: 0 }, null],
    ['level', { scene: 'landscape', lesson: 'level', look: 'landscape', timer: 0 }, 'horizon'],
    ['thirds', { scene: null, lesson: 'thirds', look: 'cinematic', timer: 0 }, 'thirds'],
    ['food', { scene: 'still', lesson: 'food', look: 'food', timer: 0 }, 'centre'],
    ['compare', { scene: null, lesson: 'compare', look: 'cinematic', timer: 0 }, null],
  ])('%s', (id, state, guide) => {
    const next = startLesson(start, id);
    expect(next).toEqual(state);
    expect(shownGuide(next.scene, next.lesson)).toBe(guide);
  });

  it('ending the lesson returns to the scene guide', () => {
    const inLesson = startLesson(chooseScene(start, 'sea'), 'thirds');
    expect(shownGuide(inLesson.scene, inLesson.lesson)).toBe('thirds');
    expect(shownGuide(inLesson.scene, null)).toBeNull();
    const withScene = { ...chooseScene(start, 'sea'), lesson: 'closer' };
    expect(shownGuide(withScene.scene, null)).toBe('horizon');
  });

  it.each([
    [null, null, { title: null, body: "오른쪽 위 '구도'에서 무엇을 찍는지 골라 보세요" }],
    ['sea', null, { title: null, body: '수평선이 기울지 않게, 하늘과 바다 중 하나를 크게 담아요' }],
    ['sea', 'steady', { title: '흔들림 없이', body: expect.stringContaining('타이머 3초') }],
  ])('hint for scene %s, lesson %s', (scene, lesson, hint) => {
    expect(hintText(scene, lesson)).toEqual(hint);
  });
});

describe('flags', () => {
  const memory = (initial: Record<string, string> = {}) => {
    const items = { ...initial };
    return {
      items,
      storage: () => ({
        getItem: (k: string) => items[k] ?? null,
        setItem: (k: string, v: string) => { items[k] = v; },
      }) as unknown as Storage,
    };
  };
  const throwing = () => { throw new DOMException('blocked', 'SecurityError'); };
  const refusing = () => ({
    getItem: () => { throw new Error('no'); },
    setItem: () => { throw new Error('quota'); },
  }) as unknown as Storage;

  it.each([['1', true], ['0', false], ['true', false], [undefined, false]])('stored %s reads %s', (stored, on) => {
    const m = memory(stored === undefined ? {} : { 'lumetto.tour_seen': stored });
    expect(PhoneFlags.read('tour_seen', m.storage)).toBe(on);
  });

  it('writes "1" and "0" under the lumetto. key', () => {
    const m = memory();
    PhoneFlags.write('learning', true, m.storage);
    PhoneFlags.write('tour_seen', false, m.storage);
    expect(m.items).toEqual({ 'lumetto.learning': '1', 'lumetto.tour_seen': '0' });
  });

  it.each([['a throwing getter', throwing], ['a refusing storage', refusing]])('%s reads off and writes nothing', (_n, storage) => {
    expect(PhoneFlags.read('tour_seen', storage)).toBe(false);
    expect(() => PhoneFlags.write('tour_seen', true, storage)).not.toThrow();
  });
});

describe('tour card', () => {
  it.each([
    ['box in the upper half: card below', { left: 300, top: 60, width: 80, height: 36 }, { top: 60 - 6 + 48 + 14 }],
    ['box in the lower half: card above', { left: 20, top: 700, width: 100, height: 40 }, { bottom: 844 - 694 + 14 }],
    ['no box: 40% from the top', null, { top: 338 }],
  ])('%s', (_name, rect, placement) => {
    expect(tourCardPlacement(rect ? tourBox(rect) : null, 844)).toEqual(placement);
  });

  it('grows the target by 6 px on every side', () => {
    expect(tourBox({ left: 10, top: 20, width: 30, height: 40 })).toEqual({ left: 4, top: 14, width: 42, height: 52 });
  });
});
