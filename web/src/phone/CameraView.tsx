// The camera: the live picture with looks previewed as CSS filters, the frame, the shooting
// aids and the capture that hands the photo to the library.
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import {
  manualCameraAvailable, manualCameraCapture, manualCameraClose, manualCameraOpen, manualCameraPlace,
  manualCameraSet, previewUrl, saveCapture,
} from '../api';
import {
  ASPECTS, DEFAULT_PRO, SOFT_SKIN, TIMER_STEPS, activePreset, captureOps, effectiveZoom, fourcutWaits,
  lookById, lookPreset, previewFilter, proChanged, stampText, toneOps, zoomPresets, zoomRange, BACKGROUND_BLUR_OP,
  type ProSettings,
} from './camera';
import { PhoneFlags, chooseScene, SCENES, sceneById, shownGuide, startLesson, type AidState } from './aids';
import { GuideOverlay, HintLine, LessonSheet, TourOverlay } from './Aids';
import { composeFourcut, drawStamp, encodeJpeg, grabFrame } from './capture';
import { LookStrip } from './LookStrip';
import { ProPanel, type Applied, type ManualLimits } from './ProPanel';
import { PhoneIcon } from './PhoneIcon';
import { useWebCamera } from './useWebCamera';
import { failureText, type PhoneProps } from './view';

const sleep = (ms: number) => new Promise<void>((resolve) => window.setTimeout(resolve, ms));
const LOOK_TILE_MS = 1500;

function frameRect(el: HTMLElement | null) {
  const r = el?.getBoundingClientRect();
  return r ? { x: r.left, y: r.top, width: r.width, height: r.height } : null;
}

export function CameraView({ photos, go, say, reload }: PhoneProps) {
  const [aid, setAid] = useState<AidState>({ scene: null, lesson: null, look: 'pastel', timer: 0 });
  const [scenesOpen, setScenesOpen] = useState(false);
  const [lessonsOpen, setLessonsOpen] = useState(false);
  const [learning, setLearning] = useState(() => PhoneFlags.read('learning'));
  const [tourOpen, setTourOpen] = useState(() => !PhoneFlags.read('tour_seen'));
  const [mode, setMode] = useState<'photo' | 'fourcut'>('photo');
  const [facing, setFacing] = useState<'environment' | 'user'>('environment');
  const [aspect, setAspect] = useState(0);
  const [skin, setSkin] = useState(0);
  const [stamp, setStamp] = useState(false);
  const [blur, setBlur] = useState(false);
  const [busy, setBusy] = useState(false);
  const [count, setCount] = useState<number | null>(null);
  const [shot, setShot] = useState(0);
  const [flash, setFlash] = useState(false);
  const [panel, setPanel] = useState<'looks' | 'pro'>('looks');
  const [pro, setProState] = useState<ProSettings>(DEFAULT_PRO);
  const [tile, setTile] = useState<string | null>(null);
  const [manualAvailable, setManualAvailable] = useState(false);
  const [limits, setLimits] = useState<ManualLimits | null>(null);
  const [applied, setApplied] = useState<Applied | null>(null);

  const video = useRef<HTMLVideoElement>(null);
  const stage = useRef<HTMLDivElement>(null);
  const frame = useRef<HTMLDivElement>(null);
  const busyRef = useRef(false);

  const native = manualAvailable && pro.mode !== 'P';
  const camera = useWebCamera(video, facing, !native);
  const range = useMemo(() => zoomRange(camera.capabilities.zoom), [camera.capabilities.zoom]);
  const zoom = effectiveZoom(pro.zoom, range);
  const mirrored = facing === 'user';
  const canShoot = native ? limits !== null : camera.ready;
  const scene = sceneById(aid.scene);
  const guide = shownGuide(aid.scene, aid.lesson);
  const ratio = ASPECTS[aspect].ratio;

  useEffect(() => {
    let left = false;
    void manualCameraAvailable().then((yes) => !left && setManualAvailable(yes === true));
    return () => {
      left = true;
    };
  }, []);

  // The page's own pinch would zoom the whole layout.
  useEffect(() => {
    const stop = (e: Event) => e.preventDefault();
    document.addEventListener('gesturestart', stop);
    return () => document.removeEventListener('gesturestart', stop);
  }, []);

  const { tune } = camera;
  useEffect(() => {
    if (range.native && camera.ready) tune({ zoom });
  }, [range.native, camera.ready, zoom, tune]);
  useEffect(() => {
    if (camera.capabilities.torch && camera.ready) tune({ torch: pro.torch });
  }, [camera.capabilities.torch, camera.ready, pro.torch, tune]);

  // The look tiles: the centre square of the live picture, refreshed every 1.5 s.
  useEffect(() => {
    if (!camera.ready) return;
    const draw = () => {
      const v = video.current;
      if (!v || !v.videoWidth) return;
      const side = Math.min(v.videoWidth, v.videoHeight);
      const canvas = document.createElement('canvas');
      canvas.width = canvas.height = 120;
      const ctx = canvas.getContext('2d');
      if (!ctx) return;
      ctx.drawImage(v, (v.videoWidth - side) / 2, (v.videoHeight - side) / 2, side, side, 0, 0, 120, 120);
      setTile(canvas.toDataURL('image/jpeg', 0.7));
    };
    const timer = window.setInterval(draw, LOOK_TILE_MS);
    return () => window.clearInterval(timer);
  }, [camera.ready]);

  // The native manual camera: the page turns transparent where its preview shows.
  const use = useRef(0);
  useEffect(() => {
    if (!native) return;
    const mine = ++use.current;
    const root = frame.current?.closest('.pop');
    const body = document.body.style.background;
    root?.classList.add('pop-native');
    document.documentElement.style.background = 'transparent';
    document.body.style.background = 'transparent';
    const rect = frameRect(frame.current);
    manualCameraOpen(rect).then((answer) => {
      if (use.current === mine) setLimits(answer as ManualLimits);
    }, (error) => {
      if (use.current !== mine) return;
      say(failureText(error));
      setProState((p) => ({ ...p, mode: 'P' }));
    });
    const watcher = new ResizeObserver(() => {
      if (use.current === mine) void manualCameraPlace(frameRect(frame.current)).catch(() => {});
    });
    if (frame.current) watcher.observe(frame.current);
    return () => {
      use.current++;
      watcher.disconnect();
      root?.classList.remove('pop-native');
      document.documentElement.style.background = '#141414';
      document.body.style.background = body;
      setLimits(null);
      setApplied(null);
      void manualCameraClose().catch(() => {});
    };
  }, [native, say]);

  const wanted = useMemo(() => {
    const w: Record<string, number> = {};
    if (pro.mode === 'S' || pro.mode === 'M') w.shutter = pro.shutter;
    if (pro.mode === 'ISO' || pro.mode === 'M') w.iso = pro.iso;
    if (pro.focus !== null) w.focus = pro.focus;
    return w;
  }, [pro.mode, pro.shutter, pro.iso, pro.focus]);
  useEffect(() => {
    if (!native || !limits) return;
    const mine = use.current;
    manualCameraSet(wanted).then((answer) => {
      if (use.current === mine) setApplied(answer as Applied);
    }, (error) => use.current === mine && say(failureText(error)));
  }, [native, limits, wanted, say]);

  const setPro = useCallback((change: Partial<ProSettings>) => {
    setProState((p) => ({ ...p, ...change }));
    if (manualAvailable && change.mode && change.mode !== 'P') {
      setMode('photo');
      setStamp(false);
      setFacing('environment');
    }
  }, [manualAvailable]);

  const countdown = async (seconds: number) => {
    for (let n = seconds; n >= 1; n--) {
      setCount(n);
      await sleep(1000);
    }
    setCount(null);
  };
  const flashOnce = () => {
    setFlash(true);
    window.setTimeout(() => setFlash(false), 120);
  };
  const grab = () => {
    const canvas = grabFrame(video.current!, stage.current, frame.current, range.native ? 1 : zoom, mirrored);
    flashOnce();
    return canvas;
  };

  const capture = async () => {
    if (busyRef.current || !canShoot) return;
    busyRef.current = true;
    setBusy(true);
    try {
      if (native) {
        await countdown(aid.timer);
        flashOnce();
        const ops = [...toneOps(pro, skin), ...(blur ? [BACKGROUND_BLUR_OP] : []),
          { op: 'crop', x: 0, y: 0, width: 1, height: 1, aspect: ASPECTS[aspect].label }];
        await manualCameraCapture(lookPreset(aid.look), ops);
        say('보관함에 담았어요');
        void reload();
        return;
      }
      let canvas: HTMLCanvasElement;
      if (mode === 'photo') {
        // Without a timer the frame is grabbed in the press itself, before any render.
        if (aid.timer > 0) await countdown(aid.timer);
        canvas = grab();
      } else {
        const shots: HTMLCanvasElement[] = [];
        const waits = fourcutWaits(aid.timer);
        for (let i = 0; i < 4; i++) {
          setShot(i + 1);
          await countdown(waits[i]);
          shots.push(grab());
        }
        canvas = composeFourcut(shots, ratio);
      }
      if (stamp) await drawStamp(canvas, new Date());
      const jpeg = encodeJpeg(canvas);
      await saveCapture(jpeg, lookPreset(aid.look) ?? '', captureOps(pro, skin, blur, mode === 'fourcut'));
      // The photo is in the library once the save answers; the list follows the toast.
      say(mode === 'photo' ? '보관함에 담았어요' : '네컷을 보관함에 담았어요');
      void reload();
    } catch (error) {
      say(failureText(error));
    } finally {
      setCount(null);
      setShot(0);
      busyRef.current = false;
      setBusy(false);
    }
  };

  // Pinch to zoom.
  const pinch = useRef<{ distance: number; zoom: number } | null>(null);
  const distance = (t: React.TouchList) => Math.hypot(t[0].clientX - t[1].clientX, t[0].clientY - t[1].clientY);
  const onTouchStart = (e: React.TouchEvent) => {
    if (e.touches.length === 2 && !native && !busy) pinch.current = { distance: distance(e.touches), zoom };
  };
  const onTouchMove = (e: React.TouchEvent) => {
    const p = pinch.current;
    if (p && e.touches.length >= 2 && p.distance > 0) {
      setPro({ zoom: effectiveZoom(p.zoom * distance(e.touches) / p.distance, range) });
    }
  };
  const onTouchEnd = (e: React.TouchEvent) => {
    if (e.touches.length < 2) pinch.current = null;
  };

  const pickScene = (id: string | null) => {
    setAid((a) => chooseScene(a, id));
    setScenesOpen(false);
  };
  const toggleLearning = () => {
    const next = !learning;
    setLearning(next);
    PhoneFlags.write('learning', next);
    if (!next) setAid((a) => ({ ...a, lesson: null }));
  };
  const finishTour = () => {
    setTourOpen(false);
    PhoneFlags.write('tour_seen', true);
  };

  const presets = zoomPresets(range);
  const active = activePreset(presets, zoom);
  const first = photos?.[0];
  const today = stampText(new Date());
  const transform = [mirrored ? 'scaleX(-1)' : '', !range.native && zoom !== 1 ? `scale(${zoom})` : ''].join(' ').trim();

  return (
    <div className="relative flex-1" style={{ touchAction: 'none' }} data-view="camera"
      onTouchStart={onTouchStart} onTouchMove={onTouchMove} onTouchEnd={onTouchEnd} onTouchCancel={onTouchEnd}>
      <div ref={stage} className="absolute inset-0 overflow-hidden" style={{ background: native ? 'transparent' : '#000' }}>
        <video ref={video} muted playsInline autoPlay className="absolute inset-0 h-full w-full"
          style={{ objectFit: 'cover', filter: previewFilter(aid.look, skin, pro), transform: transform || undefined,
            visibility: native ? 'hidden' : undefined }} />
      </div>
      <div className="absolute inset-x-0 bottom-0 flex justify-center" style={{ top: 'calc(env(safe-area-inset-top) + 52px)', containerType: 'size' }}>
        <div ref={frame} data-frame className="relative" style={{
          width: `min(100cqw, calc(100cqh * ${ratio}))`, height: `min(100cqh, calc(100cqw / ${ratio}))`,
          boxShadow: `0 0 0 9999px ${native ? 'var(--pop-bg)' : 'rgba(0,0,0,0.45)'}`,
        }}>
          {guide && <GuideOverlay guide={guide} />}
          {mode === 'fourcut' && <span className="pop-display absolute left-3 top-3 pop-pill pop-glass">{Math.max(shot, 1)} / 4</span>}
          {stamp && <span className="pop-display absolute bottom-3 right-4" style={{ color: '#FFB43C', fontSize: 22 }}>{today}</span>}
          <div aria-live="assertive" className="pop-display absolute inset-0 flex items-center justify-center pointer-events-none"
            style={{ fontSize: 160 }}>{count ?? ''}</div>
          {flash && <div className="absolute inset-0 pointer-events-none" style={{ background: 'white', opacity: 0.85 }} />}
        </div>
      </div>
      {camera.problem && !native && (
        <p role="alert" className="absolute inset-x-6 text-center" style={{ top: '45%', fontSize: 16, fontWeight: 700 }}>
          {camera.problem}
        </p>
      )}

      <div className="absolute inset-x-0 top-0 flex flex-col gap-2 px-4 pb-6 pt-2"
        style={{ background: 'linear-gradient(#000a, #0000)' }}>
        <div className="flex items-center gap-2">
          <span className="pop-display" style={{ fontSize: 22, color: 'var(--pop-lime)' }}>lumetto!</span>
          <span className="flex-1" />
          <button type="button" className="pop-pill pop-glass" aria-label="사진 비율" disabled={busy}
            onClick={() => setAspect((aspect + 1) % ASPECTS.length)}>{ASPECTS[aspect].label}</button>
          <button type="button" className="pop-pill pop-glass" aria-pressed={aid.timer > 0} disabled={busy}
            onClick={() => setAid((a) => ({ ...a, timer: TIMER_STEPS[(TIMER_STEPS.indexOf(a.timer) + 1) % TIMER_STEPS.length] }))}>
            {aid.timer > 0 ? aid.timer + '초' : '타이머'}</button>
          <button type="button" className="pop-pill pop-glass" aria-label="뽀샤시 모드" aria-pressed={skin > 0} disabled={busy}
            onClick={() => setSkin((skin + 1) % SOFT_SKIN.length)}>{SOFT_SKIN[skin].label}</button>
          <button type="button" className="pop-pill pop-glass" aria-pressed={stamp} disabled={busy || native}
            onClick={() => setStamp(!stamp)}>날짜</button>
        </div>
        <div className="flex items-center gap-2">
          {proChanged(pro, false) && panel !== 'pro' && (
            <button type="button" className="pop-pill" style={{ height: 28, background: 'var(--pop-lime)', color: 'var(--pop-on-accent)' }}
              onClick={() => setPanel('pro')}>PRO</button>
          )}
          <span className="flex-1" />
          <button type="button" className="pop-pill pop-glass" aria-expanded={scenesOpen} disabled={busy}
            aria-label={scene ? '구도: ' + scene.name : '구도 가이드'} onClick={() => setScenesOpen(!scenesOpen)}>
            {scene ? '구도 · ' + scene.name : '구도'}</button>
        </div>
        {scenesOpen && (
          <div role="radiogroup" aria-label="무엇을 찍나요" className="flex flex-wrap justify-end gap-2">
            {SCENES.map((s) => (
              <button key={s.id} type="button" role="radio" aria-checked={aid.scene === s.id} aria-pressed={aid.scene === s.id}
                className="pop-pill pop-glass" onClick={() => pickScene(s.id)}>{s.name}</button>
            ))}
            <button type="button" role="radio" aria-checked={aid.scene === null} className="pop-pill pop-glass"
              onClick={() => pickScene(null)}>끄기</button>
          </div>
        )}
      </div>

      <div className="absolute inset-x-0 bottom-0 flex flex-col gap-3 pb-4 pt-10"
        style={{ background: 'linear-gradient(#0000, #000c 30%)' }}>
        {learning && count === null && (
          <HintLine scene={aid.scene} lesson={aid.lesson} onEnd={() => setAid((a) => ({ ...a, lesson: null }))}
            onLessons={() => setLessonsOpen(true)} />
        )}
        {panel === 'pro'
          ? <ProPanel pro={pro} setPro={setPro} range={range} torch={camera.capabilities.torch}
            manual={manualAvailable} limits={limits} applied={applied} />
          : <LookStrip look={aid.look} onPick={(id) => setAid((a) => ({ ...a, look: lookById(id).id }))} image={tile}
            mirrored={mirrored} featured={scene ? { name: scene.name + ' 추천', looks: scene.looks } : null} />}
        {!native && (
          <div className="flex justify-center gap-2">
            {presets.map((p) => (
              <button key={p} type="button" aria-label={p + '배 확대'} aria-pressed={p === active}
                className="pop-display flex items-center justify-center rounded-full pop-glass"
                style={{ width: 40, height: 40, fontSize: 12, color: p === active ? 'var(--pop-lime)' : undefined }}
                onClick={() => setPro({ zoom: p })}>
                {p === active ? zoom.toFixed(1) + '×' : p.toFixed(1)}
              </button>
            ))}
          </div>
        )}
        <div className="flex items-center justify-around px-6">
          <button type="button" aria-label="보관함" onClick={() => go({ name: 'library', shelf: 'all' })}
            className="block overflow-hidden rounded-2xl" style={{ width: 52, height: 52, transform: 'rotate(-6deg)', background: 'var(--pop-raised)', border: '2px solid var(--pop-ink)' }}>
            {first && <img src={previewUrl(first, 160)} alt="" draggable={false} className="h-full w-full" style={{ objectFit: 'cover' }} />}
          </button>
          <button type="button" aria-label={mode === 'fourcut' ? '네컷 촬영' : '촬영'} disabled={busy || !canShoot}
            onClick={() => void capture()} className="rounded-full disabled:opacity-40"
            style={{ width: 76, height: 76, background: 'var(--pop-ink)', boxShadow: '0 0 0 5px #141414, 0 0 0 8px var(--pop-ink)' }} />
          <button type="button" aria-label="카메라 전환" disabled={busy || native} className="pop-round pop-glass disabled:opacity-40"
            onClick={() => setFacing(facing === 'user' ? 'environment' : 'user')}><PhoneIcon name="flip" size={22} /></button>
        </div>
        <div className="flex justify-center gap-1 overflow-x-auto px-2 no-scrollbar">
          <button type="button" className="pop-pill" aria-pressed={mode === 'photo'} disabled={busy} onClick={() => setMode('photo')}>사진</button>
          <button type="button" className="pop-pill" aria-pressed={mode === 'fourcut'} disabled={busy || native}
            onClick={() => setMode('fourcut')}>네컷</button>
          <button type="button" className="pop-pill" aria-pressed={learning} disabled={busy} onClick={toggleLearning}>배우기</button>
          <button type="button" className="pop-pill" aria-pressed={blur} disabled={busy || mode === 'fourcut'}
            onClick={() => {
              if (!blur) say('배경 흐림은 저장할 때 입혀요');
              setBlur(!blur);
            }}>아웃포커스</button>
          <button type="button" className="pop-pill" aria-pressed={panel === 'pro'} disabled={busy}
            onClick={() => setPanel(panel === 'pro' ? 'looks' : 'pro')}>프로</button>
        </div>
      </div>

      {lessonsOpen && (
        <LessonSheet current={aid.lesson} onClose={() => setLessonsOpen(false)} onPick={(id) => {
          setLessonsOpen(false);
          setAid((a) => startLesson(a, id));
        }} />
      )}
      {tourOpen && <TourOverlay onDone={finishTour} />}
    </div>
  );
}
