// The camera's tables and pure rules: looks, pro settings, zoom, frame grabbing, the four-cut
// sheet and the date stamp. The live preview is CSS filters; the real look is applied by the
// library when the photo is saved.
import type { EditOp } from '../editor/recipe';

export interface Look {
  id: string;
  name: string;
  note: string;
  swatch: string;
  filter: string | null;
}

const look = (id: string, name: string, note: string, swatch: string, filter: string | null): Look =>
  ({ id, name, note, swatch, filter });

export const LOOKS: readonly Look[] = [
  look('none', '원본', '필터 없이 찍어요', '#3A3A3A', null),
  look('soft_glow', '소프트', '사진 전체를 밝고 부드럽게, 은은한 빛번짐', '#FFD1C4', 'brightness(1.12) contrast(0.88) saturate(0.95) sepia(0.08)'),
  look('soft_portrait', '화사', '그늘진 얼굴을 밝고 따뜻하게', '#FFC9A8', 'brightness(1.06) contrast(0.93) sepia(0.08)'),
  look('portrait_film', '인물 필름', '자연스러운 피부색의 부드러운 필름 톤', '#E9B896', 'contrast(0.9) saturate(0.88) sepia(0.14) brightness(1.03)'),
  look('bright_pop', '쨍', '대비와 색을 쨍하게, 피드에 올리기 좋은 톤', '#6FD6FF', 'contrast(1.18) saturate(1.3) brightness(1.03) hue-rotate(-4deg)'),
  look('warm_fade', '웜 페이드', '따뜻하고 살짝 바랜 오후 감성', '#F7B98B', 'sepia(0.22) contrast(0.92) saturate(1.1) brightness(1.04)'),
  look('pastel', '파스텔', '밝고 포근한 파스텔 색', '#FF8AD8', 'brightness(1.1) contrast(0.9) saturate(0.85) hue-rotate(-8deg)'),
  look('cream', '크림', '색을 덜어낸 차분한 우유빛', '#EFE4CF', 'brightness(1.07) contrast(0.82) saturate(0.75) sepia(0.1)'),
  look('cinematic', '시네마', '청록 그림자와 주황 빛, 영화의 한 장면', '#2E8C8C', 'contrast(1.15) saturate(0.9) hue-rotate(-10deg)'),
  look('neon_night', '네온 밤', '가로등과 네온 아래 차가운 영화 필름', '#4A5BD9', 'contrast(1.08) saturate(1.1) hue-rotate(-18deg) brightness(1.02)'),
  look('moody', '무드', '어둡고 차분한, 흐린 날의 감성', '#4B5563', 'brightness(0.9) contrast(1.05) saturate(0.7) hue-rotate(-6deg)'),
  look('urban', '어반', '건물과 도시를 차갑고 선명하게', '#7B8FA6', 'contrast(1.15) saturate(0.82) hue-rotate(-5deg)'),
  look('night', '야경', '어두운 곳을 밝히고 자글자글한 노이즈를 줄여요', '#1F2A44', 'brightness(1.12) contrast(0.95) saturate(1.05)'),
  look('landscape', '풍경', '하늘과 초록을 살리고 디테일을 선명하게', '#4FAE6A', 'contrast(1.08) saturate(1.25)'),
  look('clear_day', '맑은 날', '뿌옇게 나온 낮 사진을 맑고 파랗게', '#8FD3FF', 'contrast(1.08) saturate(1.2)'),
  look('vivid_film', '비비드 필름', '진한 하늘과 숲, 풍경용 슬라이드 필름', '#2F7DE1', 'contrast(1.18) saturate(1.45)'),
  look('ocean', '바다', '청록빛 바다와 파란 하늘을 시원하게', '#2EC4C9', 'contrast(1.06) saturate(1.25) hue-rotate(-6deg)'),
  look('fresh_green', '초록', '싱그러운 숲과 공원, 산책길', '#7BD389', 'brightness(1.05) saturate(1.2) hue-rotate(6deg)'),
  look('warm_evening', '노을', '해 질 녘의 황금빛', '#FF9F43', 'sepia(0.3) saturate(1.25) contrast(1.05)'),
  look('food', '맛있게', '음식을 따뜻하고 먹음직스럽게', '#FFB86B', 'brightness(1.06) saturate(1.25) sepia(0.1) contrast(1.06)'),
  look('faded_film', '카페 필름', '바랜 검정과 고운 입자, 조용한 일상', '#C9B79C', 'contrast(0.85) saturate(0.85) sepia(0.15) brightness(1.05)'),
  look('warm_film', '필름', '햇살 가득한 따뜻한 필름 한 롤', '#E8D27A', 'sepia(0.25) contrast(0.95) saturate(1.1)'),
  look('vintage', '빈티지', '누렇게 바랜 옛날 앨범 사진', '#C8A165', 'sepia(0.45) contrast(0.88) saturate(0.8)'),
  look('disposable', '일회용', '플래시 터뜨린 일회용 카메라', '#9BC53D', 'brightness(1.08) contrast(1.2) saturate(1.1) sepia(0.12) hue-rotate(8deg)'),
  look('digicam', '디카', '2000년대 디지털카메라의 쨍하고 차가운 색', '#A0C4FF', 'brightness(1.12) contrast(1.1) saturate(1.2) hue-rotate(-10deg)'),
  look('clean_bw', '흑백', '깨끗하고 또렷한 흑백', '#BDBDBD', 'grayscale(1) contrast(1.15)'),
  look('street_bw', '하드 흑백', '거친 대비와 입자, 거리 사진의 흑백', '#5A5A5A', 'grayscale(1) contrast(1.4) brightness(0.98)'),
];

export const lookById = (id: string): Look => LOOKS.find((l) => l.id === id) ?? LOOKS[0];
/** The preset id sent with a photo: none for "none". */
export const lookPreset = (id: string): string | null => (lookById(id).id === 'none' ? null : lookById(id).id);

export interface LookGroup {
  id: string;
  name: string;
  looks: readonly string[];
}

export const LOOK_GROUPS: readonly LookGroup[] = [
  { id: 'best', name: '추천', looks: ['none', 'soft_glow', 'bright_pop', 'portrait_film', 'cinematic', 'warm_film', 'disposable'] },
  { id: 'portrait', name: '인물', looks: ['soft_glow', 'soft_portrait', 'portrait_film', 'pastel'] },
  { id: 'feed', name: '인스타', looks: ['bright_pop', 'warm_fade', 'pastel', 'cream'] },
  { id: 'street', name: '거리', looks: ['cinematic', 'neon_night', 'street_bw', 'moody', 'urban', 'night'] },
  { id: 'landscape', name: '풍경', looks: ['landscape', 'clear_day', 'vivid_film', 'ocean', 'fresh_green', 'warm_evening'] },
  { id: 'food', name: '음식', looks: ['food', 'cream', 'faded_film', 'pastel'] },
  { id: 'retro', name: '레트로', looks: ['warm_film', 'vintage', 'disposable', 'digicam', 'faded_film'] },
  { id: 'mono', name: '흑백', looks: ['clean_bw', 'street_bw'] },
];

export interface WhiteBalance {
  id: string;
  name: string;
  hint: string;
  temperature: number;
  tint: number;
}

export const WHITE_BALANCES: readonly WhiteBalance[] = [
  { id: 'auto', name: '자동', hint: '카메라가 알아서 맞춰요', temperature: 0, tint: 0 },
  { id: 'sunny', name: '맑음', hint: '햇빛 아래', temperature: 5, tint: 0 },
  { id: 'cloudy', name: '흐림', hint: '흐린 날, 차갑게 나올 때', temperature: 15, tint: 2 },
  { id: 'shade', name: '그늘', hint: '그늘이나 파랗게 나올 때', temperature: 25, tint: 3 },
  { id: 'tungsten', name: '전구', hint: '주황 전구 아래, 누렇게 나올 때', temperature: -35, tint: 0 },
  { id: 'fluorescent', name: '형광등', hint: '사무실·형광등 아래', temperature: -15, tint: 10 },
];
export const whiteBalance = (id: string): WhiteBalance =>
  WHITE_BALANCES.find((w) => w.id === id) ?? WHITE_BALANCES[0];

export type ShootingMode = 'P' | 'S' | 'ISO' | 'M';
export const SHOOTING_MODES: readonly { id: ShootingMode; name: string; hint: string }[] = [
  { id: 'P', name: 'P 자동', hint: '카메라가 밝기를 알아서 맞춰요. 필터를 보면서 찍어요' },
  { id: 'S', name: 'S 셔터', hint: '셔터 속도를 정하면 밝기는 ISO가 맞춰요. 움직임을 멈추거나 흘려 찍을 때' },
  { id: 'ISO', name: 'ISO', hint: 'ISO를 정하면 셔터가 맞춰요. 화질을 깨끗하게 지키고 싶을 때' },
  { id: 'M', name: 'M 수동', hint: '셔터와 ISO를 둘 다 직접. 야경, 불꽃놀이, 일부러 어둡게' },
];

export const SHUTTER_SPEEDS = [1 / 4000, 1 / 2000, 1 / 1000, 1 / 500, 1 / 250, 1 / 125, 1 / 60, 1 / 30, 1 / 15, 1 / 8, 1 / 4, 1 / 2, 1];
export const ISO_VALUES = [25, 32, 50, 100, 200, 400, 800, 1600, 3200, 6400, 12800];

export const shutterLabel = (seconds: number): string =>
  seconds >= 0.95 ? Math.round(seconds) + '"' : '1/' + Math.round(1 / seconds);

export const FOCAL_LENGTHS: readonly { mm: number; hint: string }[] = [
  { mm: 16, hint: '아주 넓게: 넓은 풍경, 큰 건물, 좁은 실내' },
  { mm: 24, hint: '기본 화각: 일상, 풍경, 여행' },
  { mm: 35, hint: '눈으로 보는 듯 자연스럽게: 거리, 스냅, 음식' },
  { mm: 50, hint: '표준 렌즈: 인물 반신, 정물. 배경이 덜 산만해요' },
  { mm: 70, hint: '인물 얼굴: 얼굴이 왜곡 없이 예쁘게 나와요' },
  { mm: 85, hint: '인물 렌즈: 배경이 당겨져 주인공이 돋보여요' },
  { mm: 135, hint: '멀리 있는 사람, 배경을 크게 당긴 풍경' },
  { mm: 200, hint: '망원: 무대, 동물, 먼 산. 흔들리기 쉬우니 꼭 잡아요' },
];
export const focalLength = (zoom: number): number => Math.round(24 * zoom);
export const nearestFocal = (mm: number) =>
  FOCAL_LENGTHS.reduce((best, f) => (Math.abs(f.mm - mm) < Math.abs(best.mm - mm) ? f : best));

export const ASPECTS: readonly { label: string; ratio: number }[] = [
  { label: '3:4', ratio: 0.75 },
  { label: '1:1', ratio: 1 },
  { label: '9:16', ratio: 0.5625 },
];
export const TIMER_STEPS = [0, 3, 10];
export const SOFT_SKIN: readonly { label: string; amount: number; filter: string | null }[] = [
  { label: '뽀샤시', amount: 0, filter: null },
  { label: '뽀샤시 약', amount: 35, filter: 'contrast(0.98) blur(0.3px)' },
  { label: '뽀샤시 강', amount: 65, filter: 'contrast(0.96) blur(0.5px)' },
];

export interface ProSettings {
  mode: ShootingMode;
  ev: number;
  wb: string;
  zoom: number;
  torch: boolean;
  shutter: number;
  iso: number;
  /** null while focusing by itself. */
  focus: number | null;
}

export const DEFAULT_PRO: ProSettings = {
  mode: 'P', ev: 0, wb: 'auto', zoom: 1, torch: false, shutter: 1 / 125, iso: 100, focus: null,
};

/** Differs from the defaults (mode P, ev 0, wb auto, zoom 1, torch off); zoom optional. */
export function proChanged(pro: ProSettings, withZoom: boolean): boolean {
  return pro.mode !== 'P' || pro.ev !== 0 || whiteBalance(pro.wb).id !== 'auto' || pro.torch ||
    (withZoom && pro.zoom !== 1);
}

const two = (n: number) => Math.round(n * 100) / 100;

export function proPreviewFilter(pro: Pick<ProSettings, 'ev' | 'wb'>): string {
  const parts: string[] = [];
  if (pro.ev !== 0) parts.push(`brightness(${two(2 ** (pro.ev * 0.6))})`);
  const t = whiteBalance(pro.wb).temperature;
  if (t > 0) parts.push(`sepia(${two(t / 120)})`);
  if (t < 0) parts.push(`hue-rotate(${two(t / 4)}deg)`, `saturate(${two(1 - t / 300)})`);
  return parts.join(' ');
}

/** The video's CSS filter: look, soft skin, pro; "none" when all are empty. */
export function previewFilter(lookId: string, skin: number, pro: Pick<ProSettings, 'ev' | 'wb'>): string {
  const parts = [lookById(lookId).filter, SOFT_SKIN[skin]?.filter ?? null, proPreviewFilter(pro)]
    .filter((p): p is string => !!p);
  return parts.length ? parts.join(' ') : 'none';
}

export const BACKGROUND_BLUR_OP: EditOp = { op: 'background', style: 'blur', color: '#FFFFFF', amount: 60, edge: 15 };

/** Skin and tone ops of a capture, in the order the library expects them. */
export function toneOps(pro: Pick<ProSettings, 'ev' | 'wb'>, skin: number): EditOp[] {
  const ops: EditOp[] = [];
  const amount = SOFT_SKIN[skin]?.amount ?? 0;
  if (amount > 0) ops.push({ op: 'skin_soften', amount });
  if (pro.ev !== 0) ops.push({ op: 'exposure', ev: pro.ev });
  const wb = whiteBalance(pro.wb);
  if (wb.temperature !== 0) ops.push({ op: 'temperature', amount: wb.temperature });
  if (wb.tint !== 0) ops.push({ op: 'tint', amount: wb.tint });
  return ops;
}

/** The `camera` ops of a web capture: the blur op only for a single photo. */
export function captureOps(pro: Pick<ProSettings, 'ev' | 'wb'>, skin: number, blur: boolean, fourcut: boolean): EditOp[] {
  const ops = toneOps(pro, skin);
  if (blur && !fourcut) ops.push(BACKGROUND_BLUR_OP);
  return ops;
}

export interface ZoomRange {
  min: number;
  max: number;
  /** The camera zooms itself; otherwise the video is scaled. */
  native: boolean;
}

export function zoomRange(capability: { min: number; max: number } | null): ZoomRange {
  if (!capability) return { min: 1, max: 4, native: false };
  const min = Math.min(capability.min, 1);
  return { min, max: Math.max(Math.min(capability.max, 10), 1), native: true };
}

export const effectiveZoom = (zoom: number, range: ZoomRange): number =>
  two(Math.min(range.max, Math.max(range.min, zoom)));

export function zoomPresets(range: ZoomRange): number[] {
  const presets = [0.5, 1, 2, 3, 5].filter((z) => z >= range.min - 0.01 && z <= range.max);
  if (range.min < 0.99 && !presets.includes(0.5)) presets.unshift(range.min);
  return presets.slice(0, 4);
}

export function activePreset(presets: readonly number[], zoom: number): number {
  let active = presets[0];
  for (const p of presets) if (p <= zoom + 0.01) active = p;
  return active;
}

export interface Rect {
  left: number;
  top: number;
  width: number;
  height: number;
}

/** The part of the video under the frame, in video pixels (mirrored back for the front camera). */
export function grabRect(
  video: { width: number; height: number },
  stage: { width: number; height: number },
  frame: Rect,
  scale: number,
  mirrored: boolean,
): Rect {
  const { width: vw, height: vh } = video;
  const a = Math.max(stage.width / vw, stage.height / vh) * scale;
  const ox = (stage.width - vw * a) / 2;
  const oy = (stage.height - vh * a) / 2;
  const c = Math.min(vw, Math.round(frame.width / a));
  const l = Math.min(vh, Math.round(frame.height / a));
  const clamp = (v: number, hi: number) => Math.min(Math.max(v, 0), hi);
  let x = clamp(Math.round((frame.left - ox) / a), vw - c);
  const y = clamp(Math.round((frame.top - oy) / a), vh - l);
  if (mirrored) x = vw - c - x;
  return { left: x, top: y, width: c, height: l };
}

export const FOURCUT_CELL = 1200;
export const FOURCUT_GAP = Math.round(FOURCUT_CELL * 0.04);

/** The four-cut sheet: its size and the cells in reading order. */
export function fourcutLayout(aspect: number): { width: number; height: number; cells: Rect[] } {
  const cellHeight = Math.round(FOURCUT_CELL / aspect);
  const g = FOURCUT_GAP;
  const cells = [0, 1, 2, 3].map((i) => ({
    left: g + (i % 2) * (FOURCUT_CELL + g),
    top: g + Math.floor(i / 2) * (cellHeight + g),
    width: FOURCUT_CELL,
    height: cellHeight,
  }));
  return { width: 2 * FOURCUT_CELL + 3 * g, height: 2 * cellHeight + 3 * g, cells };
}

/** Seconds of countdown before each of the four shots. */
export const fourcutWaits = (timer: number): number[] => [Math.max(timer, 3), 3, 3, 3];

const pad2 = (n: number) => String(n).padStart(2, '0');
export const stampText = (day: Date): string =>
  `'${pad2(day.getFullYear() % 100)} ${pad2(day.getMonth() + 1)} ${pad2(day.getDate())}`;

export const STAMP_FONT_FAMILY = '"Bricolage Grotesque Variable", "Bricolage Grotesque", sans-serif';

/** Where and how big the stamp is drawn on a canvas. */
export function stampPlacement(width: number, height: number) {
  const size = Math.round(0.05 * Math.min(width, height));
  return { size, x: width - size, y: height - 0.8 * size, blur: 0.3 * size };
}

/** Camera problem texts by the error's name. */
export function cameraProblem(name: string): string {
  if (name === 'NotAllowedError') return '설정 → 루메토에서 카메라를 허용해 주세요';
  if (name === 'NotFoundError' || name === 'OverconstrainedError') return '카메라를 찾지 못했어요';
  if (name === 'NotReadableError') return '다른 앱이 카메라를 쓰고 있어요';
  return '카메라를 열지 못했어요';
}
export const NO_CAMERA = '이 기기에서는 카메라를 열 수 없어요';
