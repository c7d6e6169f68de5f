// The shooting aids on screen: the guide overlay, the learning hint, the lessons sheet and the tour.
import { useEffect, useLayoutEffect, useRef, useState } from 'react';
import { GUIDES, LESSONS, TOUR_STEPS, goldenSpiral, hintText, tourBox, tourCardPlacement, type Box, type GuideId } from './aids';

const SPIRAL = goldenSpiral();

export function GuideOverlay({ guide }: { guide: GuideId }) {
  const g = GUIDES[guide];
  const lime = 'var(--pop-lime)';
  const line = (strong: boolean) => ({
    stroke: strong ? lime : 'rgba(255,255,255,0.55)', strokeWidth: strong ? 1.5 : 1,
    vectorEffect: 'non-scaling-stroke' as const, fill: 'none',
  });
  return (
    <svg data-guide={guide} viewBox="0 0 100 100" preserveAspectRatio="none" aria-hidden="true"
      className="absolute inset-0 h-full w-full pointer-events-none"
      style={{ filter: 'drop-shadow(0 0 1px rgba(0,0,0,0.6))' }}>
      {g.lines.map((l, i) => <line key={i} x1={l.x1} y1={l.y1} x2={l.x2} y2={l.y2} {...line(l.strong)} />)}
      {g.square && <rect x={g.square[0]} y={g.square[1]} width={g.square[2] - g.square[0]}
        height={g.square[3] - g.square[1]} {...line(true)} />}
      {g.oval && <ellipse cx={g.oval.cx} cy={g.oval.cy} rx={g.oval.rx} ry={g.oval.ry} {...line(true)} strokeDasharray="6 5" />}
      {g.spiral && <path d={SPIRAL} {...line(true)} />}
    </svg>
  );
}

export function HintLine({ scene, lesson, onEnd, onLessons }: {
  scene: string | null; lesson: string | null; onEnd: () => void; onLessons: () => void;
}) {
  const { title, body } = hintText(scene, lesson);
  return (
    <div aria-live="polite" className="mx-4 flex items-center gap-3 rounded-2xl pop-glass px-3 py-2" style={{ fontSize: 13 }}>
      <p className="flex-1">
        {title && <b style={{ color: 'var(--pop-lime)' }}>{title} </b>}
        {body}
      </p>
      {lesson
        ? <button type="button" className="pop-pill" onClick={onEnd}>끝</button>
        : <button type="button" className="pop-pill" style={{ background: 'var(--pop-lime)', color: 'var(--pop-on-accent)' }}
          onClick={onLessons}>레슨</button>}
    </div>
  );
}

/** Keeps Tab inside a modal sheet. */
export function keepFocus(event: React.KeyboardEvent<HTMLElement>) {
  if (event.key !== 'Tab') return;
  const items = [...event.currentTarget.querySelectorAll<HTMLElement>('button:not(:disabled), input, textarea')];
  if (items.length === 0) return;
  const first = items[0];
  const last = items[items.length - 1];
  if (event.shiftKey && document.activeElement === first) {
    event.preventDefault();
    last.focus();
  } else if (!event.shiftKey && document.activeElement === last) {
    event.preventDefault();
    first.focus();
  }
}

export function LessonSheet({ current, onPick, onClose }: {
  current: string | null; onPick: (id: string) => void; onClose: () => void;
}) {
  const close = useRef<HTMLButtonElement>(null);
  useEffect(() => close.current?.focus(), []);
  return (
    <div className="fixed inset-0 z-40 flex flex-col justify-end" style={{ background: 'rgba(0,0,0,0.6)' }}
      onClick={(e) => e.target === e.currentTarget && onClose()}>
      <div role="dialog" aria-modal="true" aria-label="카메라 레슨" onKeyDown={keepFocus}
        className="overflow-y-auto rounded-t-3xl px-5 pb-8 pt-5" style={{ maxHeight: '70vh', background: 'var(--pop-bg)' }}>
        <div className="flex items-center justify-between">
          <h2 className="pop-title" style={{ fontSize: 22 }}>카메라 레슨</h2>
          <button ref={close} type="button" className="pop-pill" onClick={onClose}>닫기</button>
        </div>
        <p className="mt-2" style={{ fontSize: 13, color: 'var(--pop-muted)' }}>
          고르면 카메라를 그 연습에 맞게 바꿔 줘요. 화면 아래 안내를 따라 찍어 보세요.
        </p>
        <ol className="mt-4 flex flex-col gap-2">
          {LESSONS.map((l, i) => (
            <li key={l.id}>
              <button type="button" aria-pressed={l.id === current} onClick={() => onPick(l.id)}
                className="flex w-full items-start gap-3 rounded-2xl p-3 text-left"
                style={{ background: l.id === current ? 'var(--pop-pressed)' : 'var(--pop-raised)' }}>
                <span className="pop-display flex shrink-0 items-center justify-center rounded-full"
                  style={{ width: 28, height: 28, background: 'var(--pop-lime)', color: 'var(--pop-on-accent)' }}>{i + 1}</span>
                <span>
                  <b className="block">{l.title}</b>
                  <span style={{ fontSize: 13, color: 'var(--pop-muted)' }}>{l.body}</span>
                </span>
              </button>
            </li>
          ))}
        </ol>
      </div>
    </div>
  );
}

function findByName(name: string): HTMLElement | null {
  for (const el of document.querySelectorAll<HTMLElement>('button, [role="radiogroup"], [role="tablist"]')) {
    if (el.closest('[data-tour]')) continue;
    const label = el.getAttribute('aria-label') ?? el.textContent?.trim();
    if (label === name) return el;
  }
  return null;
}

export function TourOverlay({ onDone }: { onDone: () => void }) {
  const [step, setStep] = useState(0);
  const [box, setBox] = useState<Box | null>(null);
  const [height, setHeight] = useState(window.innerHeight);
  const main = useRef<HTMLButtonElement>(null);
  const current = TOUR_STEPS[step];

  useLayoutEffect(() => {
    const measure = () => {
      const el = findByName(current.target);
      const r = el?.getBoundingClientRect();
      setBox(r && r.width > 0 ? tourBox(r) : null);
      setHeight(window.innerHeight);
    };
    const frame = requestAnimationFrame(measure);
    window.addEventListener('resize', measure);
    return () => {
      cancelAnimationFrame(frame);
      window.removeEventListener('resize', measure);
    };
  }, [current.target]);
  useEffect(() => main.current?.focus(), [step]);

  const last = step === TOUR_STEPS.length - 1;
  const place = tourCardPlacement(box, height);
  return (
    <div data-tour role="dialog" aria-modal="true" aria-label="둘러보기" onKeyDown={keepFocus}
      className="fixed inset-0 z-50" style={{ background: box ? 'transparent' : 'rgba(0,0,0,0.7)' }}>
      {box && <div data-tour-box aria-hidden="true" className="absolute rounded-3xl" style={{
        left: box.left, top: box.top, width: box.width, height: box.height,
        border: '3px solid var(--pop-lime)', boxShadow: '0 0 0 9999px rgba(0,0,0,0.72)',
        transition: 'all 300ms cubic-bezier(.4,0,.2,1)',
      }} />}
      <div data-tour-card className="absolute rounded-3xl p-5" style={{ left: 16, right: 16, background: '#1f1f1f', ...place }}>
        <p className="pop-display" style={{ color: 'var(--pop-lime)', fontSize: 13 }}>{step + 1} / {TOUR_STEPS.length}</p>
        <h2 className="pop-title mt-1" style={{ fontSize: 20 }}>{current.title}</h2>
        <p className="mt-2" style={{ fontSize: 14, color: 'var(--pop-muted)' }}>{current.body}</p>
        <div className="mt-4 flex justify-end gap-2">
          <button type="button" className="pop-pill pop-pill-quiet" onClick={onDone}>건너뛰기</button>
          <button ref={main} type="button" className="pop-go"
            onClick={() => (last ? onDone() : setStep(step + 1))}>{last ? '찍으러 가기' : '다음'}</button>
        </div>
      </div>
    </div>
  );
}
