// Turning the live video into the photo that is saved: the frame grab, the four-cut sheet,
// the date stamp and the JPEG.
import { fourcutLayout, grabRect, stampPlacement, stampText, STAMP_FONT_FAMILY, type Rect } from './camera';

export const NOT_READY = '카메라가 아직 준비 중이에요';
export const NOT_MADE = '사진을 만들지 못했어요';

function context(canvas: HTMLCanvasElement): CanvasRenderingContext2D {
  const ctx = canvas.getContext('2d');
  if (!ctx) throw new Error(NOT_MADE);
  return ctx;
}

// Only the crop's part of the camera's picture is turned into colour pixels, where the web view
// hands the picture out as a frame with the video's own pixels; else the video is drawn.
function drawCrop(ctx: CanvasRenderingContext2D, video: HTMLVideoElement, crop: Rect) {
  const picture = typeof VideoFrame === 'function' ? new VideoFrame(video) : null;
  try {
    const whole = picture?.visibleRect;
    if (!picture || !whole || whole.x || whole.y || whole.width !== video.videoWidth || whole.height !== video.videoHeight) {
      ctx.drawImage(video, crop.left, crop.top, crop.width, crop.height, 0, 0, crop.width, crop.height);
      return;
    }
    // The part's corner on even pixels, as the colour planes are halved.
    const left = crop.left & ~1;
    const top = crop.top & ~1;
    const part = new VideoFrame(picture, { visibleRect: {
      x: left, y: top,
      width: Math.min(whole.width - left, (crop.left - left + crop.width + 1) & ~1),
      height: Math.min(whole.height - top, (crop.top - top + crop.height + 1) & ~1),
    } });
    try {
      ctx.drawImage(part, crop.left - left, crop.top - top, crop.width, crop.height, 0, 0, crop.width, crop.height);
    } finally {
      part.close();
    }
  } finally {
    picture?.close();
  }
}

/** The part of the video under the frame, as it was on screen (mirrored for the front camera). */
export function grabFrame(video: HTMLVideoElement, stage: HTMLElement | null, frame: HTMLElement | null,
  scale: number, mirrored: boolean): HTMLCanvasElement {
  if (!video.videoWidth || !video.videoHeight || !stage || !frame) throw new Error(NOT_READY);
  const s = stage.getBoundingClientRect();
  const f = frame.getBoundingClientRect();
  if (!s.width || !s.height || !f.width || !f.height) throw new Error(NOT_READY);
  const frameInStage: Rect = { left: f.left - s.left, top: f.top - s.top, width: f.width, height: f.height };
  const crop = grabRect({ width: video.videoWidth, height: video.videoHeight }, s, frameInStage, scale, mirrored);
  const canvas = document.createElement('canvas');
  canvas.width = crop.width;
  canvas.height = crop.height;
  const ctx = context(canvas);
  if (mirrored) {
    ctx.translate(crop.width, 0);
    ctx.scale(-1, 1);
  }
  drawCrop(ctx, video, crop);
  return canvas;
}

export function composeFourcut(shots: HTMLCanvasElement[], aspect: number): HTMLCanvasElement {
  const layout = fourcutLayout(aspect);
  const canvas = document.createElement('canvas');
  canvas.width = layout.width;
  canvas.height = layout.height;
  const ctx = context(canvas);
  ctx.fillStyle = '#F5F5F0';
  ctx.fillRect(0, 0, layout.width, layout.height);
  shots.forEach((shot, i) => {
    const c = layout.cells[i];
    ctx.drawImage(shot, c.left, c.top, c.width, c.height);
  });
  return canvas;
}

export async function drawStamp(canvas: HTMLCanvasElement, day: Date): Promise<void> {
  const { size, x, y, blur } = stampPlacement(canvas.width, canvas.height);
  const font = `800 ${size}px ${STAMP_FONT_FAMILY}`;
  await document.fonts?.load(font).catch(() => {});
  const ctx = context(canvas);
  ctx.font = font;
  ctx.textAlign = 'right';
  ctx.textBaseline = 'bottom';
  ctx.shadowColor = 'rgba(255, 120, 40, 0.8)';
  ctx.shadowBlur = blur;
  ctx.fillStyle = '#FFB43C';
  ctx.fillText(stampText(day), x, y);
}

// At once: toBlob would first wait for an idle moment of the page.
export function encodeJpeg(canvas: HTMLCanvasElement): Uint8Array {
  const url = canvas.toDataURL('image/jpeg', 0.92);
  const prefix = 'data:image/jpeg;base64,';
  if (!url.startsWith(prefix)) throw new Error(NOT_MADE);
  const text = atob(url.slice(prefix.length));
  const bytes = new Uint8Array(text.length);
  for (let i = 0; i < text.length; i++) bytes[i] = text.charCodeAt(i);
  return bytes;
}
