// @vitest-environment node
import { describe, expect, it } from 'vitest';
import {
  BAND_NAMES,
  OP_NAMES,
  clipTime,
  describeOp,
  describeRemoval,
  signedText,
  targetLabel,
  tenthsTime,
} from './describe';
import type { EditOp, Target } from './recipe';

describe('signedText', () => {
  it.each<[number, number | undefined, string]>([
    [12, undefined, '+12'],
    [-12, undefined, '-12'],
    [0, undefined, '0'],
    [12.6, undefined, '+13'],
    [0.5, 2, '+0.50'],
    [1, 2, '+1'],
    [-1, 2, '-1'],
    [-0.25, 2, '-0.25'],
    [2.5, 1, '+2.5'],
    [0.001, 2, '0'],
    [-0.001, 2, '0'],
  ])('%d with %s decimals: %s', (value, digits, text) => {
    expect(signedText(value, digits)).toBe(text);
  });

  it('writes the ASCII minus', () => expect(signedText(-3).charCodeAt(0)).toBe(0x2d));
});

describe('time texts', () => {
  it.each<[number, string]>([
    [0, '0:00'],
    [5, '0:05'],
    [65, '1:05'],
    [65.3, '1:05.3'],
    [65.97, '1:05'],
    [65.04, '1:05'],
    [65.06, '1:05.1'],
    [600.5, '10:00.5'],
  ])('clipTime %d: %s', (seconds, text) => expect(clipTime(seconds)).toBe(text));

  it.each<[number, string]>([
    [0, '0:00.0'],
    [5, '0:05.0'],
    [83.4, '1:23.4'],
    [59.97, '1:00.0'],
    [59.94, '0:59.9'],
    [0.05, '0:00.1'],
    [725.25, '12:05.3'],
  ])('tenthsTime %d: %s', (seconds, text) => expect(tenthsTime(seconds)).toBe(text));
});

describe('names', () => {
  it('name all 34 operations and the 8 bands', () => {
    expect(Object.keys(OP_NAMES)).toHaveLength(34);
    expect(Object.keys(BAND_NAMES)).toEqual([
      'red',
      'orange',
      'yellow',
      'green',
      'aqua',
      'blue',
      'purple',
      'magenta',
    ]);
  });
});

describe('targetLabel', () => {
  it.each<[Target, string]>([
    [{ kind: 'background' }, '배경'],
    [{ kind: 'people' }, '사람'],
    [{ kind: 'area', points: [] }, '고른 영역'],
    [{ kind: 'brush', strokes: [], radius: 2 }, '칠한 곳'],
    [{ kind: 'faces' }, '얼굴'],
    [{ kind: 'skin' }, '피부'],
    [{ kind: 'subjects', items: [{ index: 2 }] }, '2번 대상'],
    [
      { kind: 'subjects', items: [{ index: 1, name: '강아지' }, { index: 3, name: '' }, { index: 4 }] },
      '1번 대상(강아지)·3번 대상·4번 대상',
    ],
  ])('%j: %s', (target, label) => expect(targetLabel(target)).toBe(label));
});

const people: Target = { kind: 'people' };
const patch = (redrawn?: { prompt: string; provider: string }) => ({
  file: 'p.png',
  rect: [0, 0, 1, 1],
  ...(redrawn ? { redrawn: { ...redrawn, model: 'm' } } : {}),
});

describe('describeOp', () => {
  it.each<[EditOp, string]>([
    [{ op: 'exposure', ev: 0.5 }, '전체 밝기 +0.50'],
    [{ op: 'exposure', ev: -1 }, '전체 밝기 -1'],
    [{ op: 'temperature', amount: 20 }, '따뜻하게 +20'],
    [{ op: 'temperature', amount: -15 }, '차갑게 -15'],
    [{ op: 'temperature', amount: 0 }, '차갑게 0'],
    [{ op: 'tone_curve', points: [[0, 0], [1, 1]] }, '밝기 곡선'],
    [{ op: 'hsl', band: 'blue', hue: 0, saturation: 10, luminance: -12 }, '파랑 진하기 +10 · 밝기 -12'],
    [{ op: 'hsl', band: 'orange', hue: 5, saturation: 0, luminance: 0 }, '주황 색 +5'],
    [{ op: 'hsl', band: 'red', hue: 0, saturation: 0, luminance: 0 }, '빨강'],
    [{ op: 'vignette', amount: -20, midpoint: 50 }, '가장자리 어둡게 -20'],
    [{ op: 'vignette', amount: 30, midpoint: 50 }, '가장자리 밝게 +30'],
    [{ op: 'straighten', degrees: 3.5 }, '수평 맞추기 3.5° 시계 방향'],
    [{ op: 'straighten', degrees: -2 }, '수평 맞추기 2.0° 반시계 방향'],
    [{ op: 'trim', start: 1.5, end: 65.3 }, '앞뒤 자르기 0:01.5–1:05.3'],
    [{ op: 'trim', start: 2 }, '앞뒤 자르기 0:02–끝'],
    [{ op: 'trim', start: 0, end: null }, '앞뒤 자르기 0:00–끝'],
    [{ op: 'speed', factor: 1.5 }, '속도 1.50배'],
    [{ op: 'speed', factor: 2 }, '속도 2배'],
    [{ op: 'speed', factor: 0.5 }, '속도 0.50배'],
    [{ op: 'mute', on: true }, '소리 끄기'],
    [{ op: 'mute' }, '소리 끄기'],
    [{ op: 'mute', on: false }, '소리 켜기'],
    [{ op: 'background', style: 'blur', amount: 42.6 }, '배경 흐리게 43'],
    [{ op: 'background', style: 'color', color: '#ffffff' }, '배경 흰색'],
    [{ op: 'background', style: 'color', color: '#000000' }, '배경 검정'],
    [{ op: 'background', style: 'color', color: '#12ab34' }, '배경 #12ab34'],
    [{ op: 'background', style: 'original' }, '배경 원래대로'],
    [
      { op: 'background', style: 'color', color: '#FFFFFF', keep: people, edge: 20.4 },
      '배경 흰색 (사람만 남김), 경계 부드럽게 20',
    ],
    [{ op: 'text', items: [{ text: '안녕' }] }, '글자 "안녕"'],
    [{ op: 'text', items: [{ text: '안녕' }, { text: 'b' }, { text: 'c' }] }, '글자 "안녕" 외 2개'],
    [{ op: 'text', items: [{ text: 'a', start: null, end: 2 }, { text: 'b' }] }, '자막 2줄'],
    [{ op: 'text', items: [{ text: 'a', start: 0 }] }, '자막 1줄'],
    [{ op: 'blur', regions: [{}, {}, {}] }, '가리기 3곳'],
    [{ op: 'split_tone' }, '밝은 곳·어두운 곳 색 입히기'],
    [{ op: 'rotate', quarter_turns: 3 }, '돌리기 270° 시계 방향'],
    [{ op: 'flip', horizontal: true, vertical: true }, '상하좌우 뒤집기'],
    [{ op: 'flip', horizontal: true, vertical: false }, '좌우 뒤집기'],
    [{ op: 'flip', horizontal: false, vertical: true }, '상하 뒤집기'],
    [{ op: 'crop', x: 0, y: 0, width: 1, height: 1, aspect: '4:5' }, '자르기 4:5'],
    [{ op: 'crop', x: 0, y: 0, width: 1, height: 1, aspect: 'original' }, '자르기'],
    [{ op: 'crop', x: 0, y: 0, width: 0.5, height: 1 }, '자르기'],
    [{ op: 'depth_blur', amount: 55.5 }, '인물 모드 흐림 56'],
    [
      { op: 'depth_blur', amount: 40, focus: { kind: 'subjects', items: [{ index: 1 }] }, edge: 10 },
      '인물 모드 흐림 40 (1번 대상 또렷하게), 경계 부드럽게 10',
    ],
    [{ op: 'erase', patches: [patch(), patch()] }, '지우기 2곳'],
    [
      { op: 'erase', patches: [patch({ prompt: '꽃', provider: 'gemini' })] },
      '다시 그리기: 꽃 (Gemini)',
    ],
    [
      {
        op: 'erase',
        patches: [
          patch(),
          patch({ prompt: '꽃', provider: 'gemini' }),
          patch({ prompt: '나무', provider: 'openai' }),
        ],
      },
      '지우기 1곳, 다시 그리기 2번: 나무 (OpenAI)',
    ],
    [
      { op: 'retouch', smooth: 30.4, brighten: 0, even_tone: 10, eyes: 5 },
      '얼굴 보정 매끈하게 30 · 톤 고르게 10 · 눈 5',
    ],
    [
      { op: 'retouch', smooth: 20, brighten: 10, even_tone: 0, eyes: 0, faces: [{ index: 1 }, { index: 3 }] },
      '얼굴 보정 (얼굴 1·얼굴 3) 매끈하게 20 · 밝게 10',
    ],
    [
      {
        op: 'local',
        target: people,
        ops: [
          { op: 'exposure', ev: 0.5 },
          { op: 'contrast', amount: 10 },
        ],
        feather: 30,
      },
      '사람 밝기 +0.50, 대비 +10',
    ],
    [
      { op: 'local', target: { kind: 'subjects', items: [{ index: 2, name: '고양이' }] }, ops: [{ op: 'temperature', amount: 5 }] },
      '2번 대상(고양이) 따뜻하게 +5',
    ],
    [{ op: 'contrast', amount: -10 }, '대비 -10'],
    [{ op: 'saturation', amount: 25 }, '색 진하기 +25'],
    [{ op: 'sharpen', amount: 30, radius: 1 }, '또렷하게 +30'],
    [{ op: 'grain', amount: 18, size: 1.5 }, '필름 입자 +18'],
    [{ op: 'skin_soften', amount: 40 }, '뽀샤시 +40'],
  ])('%j: %s', (op, text) => expect(describeOp(op)).toBe(text));
});

describe('describeRemoval', () => {
  it.each<[EditOp, string]>([
    [{ op: 'hsl', band: 'magenta', hue: 5 }, '자홍 조정 취소'],
    [{ op: 'local', target: { kind: 'skin' }, ops: [] }, '피부 편집 취소'],
    [{ op: 'crop', x: 0, y: 0, width: 0.5, height: 0.5 }, '자르기 취소'],
    [{ op: 'mute', on: true }, '소리 끄기 취소'],
    [{ op: 'depth_blur', amount: 5 }, '인물 모드 흐림 취소'],
  ])('%j: %s', (op, text) => expect(describeRemoval(op)).toBe(text));
});
