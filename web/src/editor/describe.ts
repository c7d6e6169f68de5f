// The Korean texts that describe an edit: in the save note, on history cards, in the redraw
// dialogs and on the part chips.
import type { EditOp, Target } from './recipe';

export const OP_NAMES: Readonly<Record<string, string>> = {
  exposure: '전체 밝기',
  contrast: '대비',
  saturation: '색 진하기',
  vibrance: '은은한 색 살리기',
  temperature: '색온도',
  tint: '색조',
  highlights: '밝은 부분',
  shadows: '어두운 부분',
  whites: '가장 밝은 곳',
  blacks: '가장 어두운 곳',
  tone_curve: '밝기 곡선',
  hsl: '색상별 조정',
  sharpen: '또렷하게',
  denoise: '노이즈 줄이기',
  vignette: '가장자리 밝기',
  straighten: '수평 맞추기',
  crop: '자르기',
  trim: '앞뒤 자르기',
  speed: '속도',
  mute: '소리 끄기',
  fade: '바랜 느낌',
  glow: '소프트',
  skin_soften: '뽀샤시',
  split_tone: '밝은 곳·어두운 곳 색 입히기',
  grain: '필름 입자',
  rotate: '돌리기',
  flip: '뒤집기',
  blur: '가리기',
  text: '글자',
  background: '배경',
  local: '부분 편집',
  retouch: '얼굴 보정',
  erase: '지우기',
  depth_blur: '인물 모드 흐림',
};

export const BAND_NAMES: Readonly<Record<string, string>> = {
  red: '빨강',
  orange: '주황',
  yellow: '노랑',
  green: '초록',
  aqua: '청록',
  blue: '파랑',
  purple: '보라',
  magenta: '자홍',
};

/**
 * A number with `digits` decimals, "+" when above zero, a decimal point followed only by
 * zeros dropped (1.00 gives 1, 0.50 stays 0.50). A value that rounds to zero is plain "0",
 * never "+0" or "-0".
 */
export function signedText(value: number, digits = 0): string {
  let text = value.toFixed(digits).replace(/\.0+$/, '');
  if (Number(text) === 0) return '0';
  if (Number(text) > 0) text = '+' + text;
  return text;
}

/** 65.3 s gives 1:05.3, 65 s 1:05, and 65.97 s (tenths round to ten) 1:05. */
export function clipTime(seconds: number): string {
  const s = Math.max(0, seconds);
  const minutes = Math.floor(s / 60);
  const whole = Math.floor(s - minutes * 60);
  const tenths = Math.round((s - Math.floor(s)) * 10);
  const fraction = tenths >= 1 && tenths <= 9 ? '.' + tenths : '';
  return minutes + ':' + String(whole).padStart(2, '0') + fraction;
}

/** Rounded to tenths first: 5 s gives 0:05.0, 83.4 s 1:23.4, 59.97 s 1:00.0. */
export function tenthsTime(seconds: number): string {
  const tenths = Math.round(Math.max(0, seconds) * 10);
  const minutes = Math.floor(tenths / 600);
  return minutes + ':' + ((tenths % 600) / 10).toFixed(1).padStart(4, '0');
}

type Item = { index: number; name?: string | null };

export function targetLabel(target: Target): string {
  switch (target.kind) {
    case 'background':
      return '배경';
    case 'people':
      return '사람';
    case 'area':
      return '고른 영역';
    case 'brush':
      return '칠한 곳';
    case 'faces':
      return '얼굴';
    case 'skin':
      return '피부';
    case 'subjects':
      return ((target.items as Item[] | undefined) ?? [])
        .map((item) => item.index + '번 대상' + (item.name ? '(' + item.name + ')' : ''))
        .join('·');
    default:
      return target.kind;
  }
}

const num = (value: unknown, fallback = 0): number => (typeof value === 'number' ? value : fallback);
const rounded = (value: unknown): string => String(Math.round(num(value)));
const words = (...parts: string[]): string => parts.filter((part) => part !== '').join(' ');
const edgeText = (edge: unknown): string =>
  num(edge) !== 0 ? ', 경계 부드럽게 ' + rounded(edge) : '';

function describeBackground(op: EditOp): string {
  const style = op.style ?? 'color';
  let text: string;
  if (style === 'blur') {
    text = '배경 흐리게 ' + String(Math.round(num(op.amount, 60)));
  } else if (style === 'color') {
    const color = typeof op.color === 'string' ? op.color : '#FFFFFF';
    const upper = color.toUpperCase();
    text = '배경 ' + (upper === '#FFFFFF' ? '흰색' : upper === '#000000' ? '검정' : color);
  } else {
    text = '배경 원래대로';
  }
  if (op.keep) text += ' (' + targetLabel(op.keep as Target) + '만 남김)';
  return text + edgeText(op.edge);
}

function describeText(op: EditOp): string {
  const items = (op.items as { text?: string; start?: number | null; end?: number | null }[]) ?? [];
  if (items.some((item) => item.start != null || item.end != null)) {
    return '자막 ' + items.length + '줄';
  }
  if (items.length === 0) return OP_NAMES.text;
  const more = items.length > 1 ? ' 외 ' + (items.length - 1) + '개' : '';
  return '글자 "' + (items[0].text ?? '') + '"' + more;
}

function describeErase(op: EditOp): string {
  type Patch = { redrawn?: { prompt?: string; provider?: string } | null };
  const patches = (op.patches as Patch[] | undefined) ?? [];
  const redrawn = patches.filter((patch) => patch.redrawn);
  const erased = patches.length - redrawn.length;
  const parts: string[] = [];
  if (erased > 0) parts.push('지우기 ' + erased + '곳');
  if (redrawn.length > 0) {
    const last = redrawn[redrawn.length - 1].redrawn!;
    const provider = last.provider === 'gemini' ? 'Gemini' : 'OpenAI';
    const times = redrawn.length > 1 ? ' ' + redrawn.length + '번' : '';
    parts.push('다시 그리기' + times + ': ' + (last.prompt ?? '') + ' (' + provider + ')');
  }
  return parts.length > 0 ? parts.join(', ') : OP_NAMES.erase;
}

function describeRetouch(op: EditOp): string {
  const faces = (op.faces as Item[] | null | undefined) ?? [];
  const listed =
    faces.length > 0 ? ' (' + faces.map((face) => '얼굴 ' + face.index).join('·') + ')' : '';
  const parts = (
    [
      ['매끈하게 ', op.smooth],
      ['밝게 ', op.brighten],
      ['톤 고르게 ', op.even_tone],
      ['눈 ', op.eyes],
    ] as const
  )
    .filter(([, value]) => num(value) !== 0)
    .map(([label, value]) => label + rounded(value));
  return words('얼굴 보정' + listed, parts.join(' · '));
}

/** One operation in Korean, as the save note and the history cards show it. */
export function describeOp(op: EditOp): string {
  switch (op.op) {
    case 'exposure':
      return '전체 밝기 ' + signedText(num(op.ev), 2);
    case 'temperature':
      return (num(op.amount) > 0 ? '따뜻하게 ' : '차갑게 ') + signedText(num(op.amount));
    case 'tone_curve':
      return '밝기 곡선';
    case 'hsl': {
      const parts = (
        [
          ['색 ', op.hue],
          ['진하기 ', op.saturation],
          ['밝기 ', op.luminance],
        ] as const
      )
        .filter(([, value]) => num(value) !== 0)
        .map(([label, value]) => label + signedText(num(value)));
      return words(BAND_NAMES[String(op.band)] ?? String(op.band), parts.join(' · '));
    }
    case 'vignette':
      return (num(op.amount) < 0 ? '가장자리 어둡게 ' : '가장자리 밝게 ') + signedText(num(op.amount));
    case 'straighten': {
      const degrees = num(op.degrees);
      const way = degrees > 0 ? '시계 방향' : '반시계 방향';
      return '수평 맞추기 ' + Math.abs(degrees).toFixed(1) + '° ' + way;
    }
    case 'trim': {
      const end = typeof op.end === 'number' ? clipTime(op.end) : '끝';
      return '앞뒤 자르기 ' + clipTime(num(op.start)) + '–' + end;
    }
    case 'speed':
      return '속도 ' + signedText(num(op.factor, 1), 2).replace('+', '') + '배';
    case 'mute':
      return op.on === false ? '소리 켜기' : '소리 끄기';
    case 'background':
      return describeBackground(op);
    case 'text':
      return describeText(op);
    case 'blur':
      return '가리기 ' + ((op.regions as unknown[] | undefined)?.length ?? 0) + '곳';
    case 'split_tone':
      return OP_NAMES.split_tone;
    case 'rotate':
      return '돌리기 ' + num(op.quarter_turns) * 90 + '° 시계 방향';
    case 'flip':
      if (op.horizontal && op.vertical) return '상하좌우 뒤집기';
      return op.horizontal ? '좌우 뒤집기' : '상하 뒤집기';
    case 'crop':
      return typeof op.aspect === 'string' && op.aspect !== 'original'
        ? '자르기 ' + op.aspect
        : '자르기';
    case 'depth_blur': {
      const focus = op.focus ? ' (' + targetLabel(op.focus as Target) + ' 또렷하게)' : '';
      return '인물 모드 흐림 ' + rounded(op.amount) + focus + edgeText(op.edge);
    }
    case 'erase':
      return describeErase(op);
    case 'retouch':
      return describeRetouch(op);
    case 'local': {
      const inner = ((op.ops as EditOp[] | undefined) ?? []).map((one) =>
        describeOp(one).replace(/^전체 /, ''),
      );
      return words(targetLabel(op.target as Target), inner.join(', '));
    }
    default: {
      const name = OP_NAMES[op.op] ?? op.op;
      return typeof op.amount === 'number' ? name + ' ' + signedText(op.amount) : name;
    }
  }
}

/** An operation the user took away, as the save note shows it. */
export function describeRemoval(op: EditOp): string {
  let name: string;
  if (op.op === 'hsl') name = (BAND_NAMES[String(op.band)] ?? String(op.band)) + ' 조정';
  else if (op.op === 'local') name = targetLabel(op.target as Target) + ' 편집';
  else name = OP_NAMES[op.op] ?? op.op;
  return name + ' 취소';
}
