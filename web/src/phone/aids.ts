// Shooting aids: scenes, composition guides, lessons, the tour's steps and the two flags the
// page remembers. No command is called here.

export interface Scene {
  id: string;
  name: string;
  guide: GuideId;
  looks: readonly string[];
  tip: string;
}

export type GuideId = 'thirds' | 'portrait' | 'horizon' | 'centre' | 'diagonal' | 'golden' | 'peak';

export const SCENES: readonly Scene[] = [
  { id: 'portrait', name: '인물', guide: 'portrait', looks: ['soft_glow', 'portrait_film', 'soft_portrait', 'pastel'], tip: '눈을 위쪽 가로선에 맞추고, 머리 위는 살짝만 비워요' },
  { id: 'landscape', name: '풍경', guide: 'horizon', looks: ['landscape', 'clear_day', 'vivid_film', 'warm_evening'], tip: '수평선을 위나 아래 가로선에 맞추면 안정돼 보여요' },
  { id: 'still', name: '정물', guide: 'centre', looks: ['food', 'cream', 'pastel', 'faded_film'], tip: '물건을 가운데 네모 안에 두고, 위에서 내려다보거나 45도로 찍어요' },
  { id: 'street', name: '거리', guide: 'diagonal', looks: ['cinematic', 'street_bw', 'warm_film', 'neon_night'], tip: '길이나 선이 대각선으로 흐르게, 사람은 선이 만나는 곳에 두어요' },
  { id: 'city', name: '도시', guide: 'centre', looks: ['urban', 'cinematic', 'bright_pop', 'neon_night'], tip: '건물의 세로선을 화면의 세로선과 나란하게 맞춰요' },
  { id: 'nature', name: '자연', guide: 'golden', looks: ['fresh_green', 'vivid_film', 'landscape', 'warm_film'], tip: '꽃이나 나무 같은 주인공을 나선이 감겨 들어가는 곳에 두어요' },
  { id: 'sea', name: '바다', guide: 'horizon', looks: ['ocean', 'clear_day', 'bright_pop', 'warm_evening'], tip: '수평선이 기울지 않게, 하늘과 바다 중 하나를 크게 담아요' },
  { id: 'mountain', name: '산', guide: 'peak', looks: ['vivid_film', 'landscape', 'moody', 'clean_bw'], tip: '봉우리를 삼각형 꼭짓점에, 능선을 비스듬한 선에 맞춰요' },
  { id: 'night', name: '야경', guide: 'thirds', looks: ['night', 'neon_night', 'cinematic', 'moody'], tip: '폰을 두 손으로 단단히 잡거나 타이머를 켜서 흔들림을 막아요' },
];
export const sceneById = (id: string | null): Scene | null => SCENES.find((s) => s.id === id) ?? null;

export interface GuideLine {
  x1: number;
  y1: number;
  x2: number;
  y2: number;
  strong: boolean;
}

export interface Guide {
  lines: GuideLine[];
  /** A strong square (left, top, right, bottom). */
  square?: [number, number, number, number];
  oval?: { cx: number; cy: number; rx: number; ry: number };
  spiral?: boolean;
}

const T1 = 100 / 3;
const T2 = 200 / 3;
const vertical = (x: number, strong = false): GuideLine => ({ x1: x, y1: 0, x2: x, y2: 100, strong });
const horizontal = (y: number, strong = false): GuideLine => ({ x1: 0, y1: y, x2: 100, y2: y, strong });
const thirds = (strongUpper = false, strongLower = false) =>
  [vertical(T1), vertical(T2), horizontal(T1, strongUpper), horizontal(T2, strongLower)];

export const GUIDES: Readonly<Record<GuideId, Guide>> = {
  thirds: { lines: thirds() },
  portrait: { lines: thirds(true), oval: { cx: 50, cy: 36, rx: 16, ry: 14 } },
  horizon: { lines: thirds(true, true) },
  centre: { lines: [vertical(50), horizontal(50)], square: [25, 25, 75, 75] },
  diagonal: {
    lines: [...thirds(), { x1: 0, y1: 0, x2: 100, y2: 100, strong: true }, { x1: 100, y1: 0, x2: 0, y2: 100, strong: true }],
  },
  golden: { lines: [vertical(38.2), vertical(61.8), horizontal(38.2), horizontal(61.8)], spiral: true },
  peak: {
    lines: [...thirds(), { x1: 0, y1: 100, x2: 50, y2: T1, strong: true }, { x1: 50, y1: T1, x2: 100, y2: 100, strong: true }],
  },
};

const one = (n: number) => String(Math.round(n * 10) / 10);

/** Seven quarter arcs at the ratio 0.618, as an SVG path in the 100 × 100 box. */
export function goldenSpiral(): string {
  let left = 0, top = 0, right = 100, bottom = 100;
  let path = 'M 0 100';
  for (let k = 0; k < 7; k++) {
    const w = right - left;
    const h = bottom - top;
    let rx: number, ry: number, x: number, y: number;
    switch (k % 4) {
      case 0: rx = 0.618 * w; ry = h; x = left + rx; y = top; left = x; break;
      case 1: rx = w; ry = 0.618 * h; x = right; y = top + ry; top = y; break;
      case 2: rx = 0.618 * w; ry = h; x = right - rx; y = bottom; right = x; break;
      default: rx = w; ry = 0.618 * h; x = left; y = bottom - ry; bottom = y; break;
    }
    path += ` A ${one(rx)} ${one(ry)} 0 0 1 ${one(x)} ${one(y)}`;
  }
  return path;
}

export interface Lesson {
  id: string;
  title: string;
  body: string;
  scene?: string;
  guide?: GuideId;
  look?: string;
  timer?: number;
}

export const LESSONS: readonly Lesson[] = [
  { id: 'level', title: '수평 맞추기', scene: 'landscape', body: '가로선을 수평선이나 바닥선에 맞춰 보세요. 기울면 사진 전체가 불안해 보여요.' },
  { id: 'thirds', title: '3분할 구도', guide: 'thirds', body: '주인공을 한가운데가 아니라 선이 만나는 네 점 중 하나에 두면 사진이 살아나요.' },
  { id: 'eye_level', title: '인물은 눈높이에서', scene: 'portrait', body: '폰을 상대 눈높이에 두고 눈을 위쪽 선에 맞춰요. 위에서 찍으면 작아 보이고, 아래에서 찍으면 커 보여요.' },
  { id: 'light', title: '빛을 등지고', look: 'soft_portrait', body: "해나 창문을 등지고 서면 얼굴이 밝게 나와요. 역광이면 '화사' 필터가 그늘을 밝혀 줘요." },
  { id: 'steady', title: '흔들림 없이', timer: 3, body: '셔터를 누르는 순간 폰이 흔들려요. 타이머 3초를 켜 두었으니 누르고 두 손으로 잡고 기다려요.' },
  { id: 'closer', title: '한 걸음 더 가까이', guide: 'centre', body: '주인공이 작으면 확대하지 말고 걸어서 다가가요. 가운데 네모를 꽉 채워 보세요.' },
  { id: 'food', title: '음식은 위에서', scene: 'still', body: '접시는 바로 위에서, 케이크나 음료는 45도로. 가운데 네모 안에 담아요.' },
  { id: 'compare', title: '필터 비교하기', body: '같은 장면을 필터 두세 개로 찍어 보관함에서 비교해 보세요. 마음에 드는 톤이 내 스타일이에요.' },
];

export interface AidState {
  scene: string | null;
  lesson: string | null;
  look: string;
  timer: number;
}

/** Choosing a scene (or none) ends any lesson; a scene brings its first look. */
export function chooseScene(state: AidState, scene: string | null): AidState {
  const found = sceneById(scene);
  return { ...state, scene: found?.id ?? null, lesson: null, look: found ? found.looks[0] : state.look };
}

/** A lesson sets the camera up for its exercise and becomes the current one. */
export function startLesson(state: AidState, id: string): AidState {
  const lesson = LESSONS.find((l) => l.id === id);
  if (!lesson) return state;
  let next = chooseScene(state, lesson.scene ?? null);
  if (lesson.look) next = { ...next, look: lesson.look };
  if (lesson.timer !== undefined) next = { ...next, timer: lesson.timer };
  return { ...next, lesson: lesson.id };
}

/** The lesson's guide when it has one, else the scene's. */
export function shownGuide(scene: string | null, lesson: string | null): GuideId | null {
  const fromLesson = LESSONS.find((l) => l.id === lesson)?.guide;
  return fromLesson ?? sceneById(scene)?.guide ?? null;
}

export function hintText(scene: string | null, lesson: string | null): { title: string | null; body: string } {
  const current = LESSONS.find((l) => l.id === lesson);
  if (current) return { title: current.title, body: current.body };
  return { title: null, body: sceneById(scene)?.tip ?? "오른쪽 위 '구도'에서 무엇을 찍는지 골라 보세요" };
}

export const TOUR_STEPS: readonly { target: string; title: string; body: string }[] = [
  { target: '구도 가이드', title: '무엇을 찍나요?', body: '인물·풍경·바다처럼 찍을 것을 고르면 구도선이 뜨고, 어울리는 필터가 골라져요.' },
  { target: '필터', title: '필터는 보고 골라요', body: '작은 화면마다 지금 장면에 필터를 입혀 보여 줘요. 위의 탭으로 종류를 바꿀 수 있어요.' },
  { target: '뽀샤시 모드', title: '뽀샤시', body: '누를 때마다 약 → 강 → 끄기. 피부만 매끈하고 화사하게 찍혀요.' },
  { target: '배우기', title: '처음이라면 배우기', body: '켜 두면 화면 아래에 지금 할 일을 알려 주고, 레슨으로 카메라 기초를 연습할 수 있어요.' },
];

export type FlagName = 'tour_seen' | 'learning';

/** Remembered flags: on exactly when "1" is stored; a blocked storage reads off and writes nothing. */
export const PhoneFlags = {
  read(name: FlagName, storage: () => Storage = () => window.localStorage): boolean {
    try {
      return storage().getItem('lumetto.' + name) === '1';
    } catch {
      return false;
    }
  },
  write(name: FlagName, on: boolean, storage: () => Storage = () => window.localStorage): void {
    try {
      storage().setItem('lumetto.' + name, on ? '1' : '0');
    } catch {
      // A storage the web view refuses only means the flag is not remembered.
    }
  },
};

export const TOUR_GROW = 6;
export const TOUR_CARD_GAP = 14;

export interface Box {
  left: number;
  top: number;
  width: number;
  height: number;
}

/** The highlight box around a target, grown 6 px on every side. */
export const tourBox = (r: Box): Box =>
  ({ left: r.left - TOUR_GROW, top: r.top - TOUR_GROW, width: r.width + 2 * TOUR_GROW, height: r.height + 2 * TOUR_GROW });

/** Where the card goes: under a box in the upper half, above one in the lower, else at 40%. */
export function tourCardPlacement(box: Box | null, windowHeight: number):
  { top: number } | { bottom: number } {
  if (!box) return { top: Math.round(windowHeight * 0.4) };
  if (box.top + box.height / 2 < windowHeight / 2) return { top: box.top + box.height + TOUR_CARD_GAP };
  return { bottom: windowHeight - box.top + TOUR_CARD_GAP };
}
