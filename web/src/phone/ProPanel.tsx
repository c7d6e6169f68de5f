// The pro panel: exposure, white balance, zoom and flash; with the native manual camera also
// the shooting modes, shutter, ISO and focus.
import { useState } from 'react';
import {
  DEFAULT_PRO, FOCAL_LENGTHS, ISO_VALUES, SHOOTING_MODES, SHUTTER_SPEEDS, WHITE_BALANCES, focalLength,
  nearestFocal, proChanged, shutterLabel, whiteBalance, type ProSettings, type ShootingMode, type ZoomRange,
} from './camera';

export interface ManualLimits {
  iso: [number, number];
  shutter: [number, number];
  focus: boolean;
}

export interface Applied {
  shutter: number;
  iso: number;
}

type Tab = 'shutter' | 'iso' | 'focus' | 'exposure' | 'wb' | 'zoom' | 'flash';

export function proTabs(mode: ShootingMode, torch: boolean, focus: boolean): Tab[] {
  const f: Tab[] = focus ? ['focus'] : [];
  if (mode === 'S') return ['shutter', 'exposure', 'wb', ...f];
  if (mode === 'ISO') return ['iso', 'exposure', 'wb', ...f];
  if (mode === 'M') return ['shutter', 'iso', 'wb', ...f];
  return ['exposure', 'wb', 'zoom', ...(torch ? ['flash' as Tab] : [])];
}

const within = (v: number, [lo, hi]: [number, number]) => v >= lo * 0.99 && v <= hi * 1.01;
const evText = (ev: number) => (ev > 0 ? '+' : ev < 0 ? '−' : '±') + Math.abs(ev).toFixed(1);

export function ProRange({ min, max, step, neutral, value, onChange, label }: {
  min: number; max: number; step: number; neutral: number; value: number; onChange: (v: number) => void; label: string;
}) {
  const pct = (v: number) => ((v - min) / (max - min)) * 100 + '%';
  const [from, to] = value < neutral ? [value, neutral] : [neutral, value];
  return (
    <input type="range" className="pop-range" aria-label={label} min={min} max={max} step={step} value={value}
      style={{ '--from': pct(from), '--to': pct(to) } as React.CSSProperties}
      onChange={(e) => onChange(Number(e.target.value))} onDoubleClick={() => onChange(neutral)} />
  );
}

export function ProPanel({ pro, setPro, range, torch, manual, limits, applied }: {
  pro: ProSettings;
  setPro: (change: Partial<ProSettings>) => void;
  range: ZoomRange;
  torch: boolean;
  /** The native manual camera is available. */
  manual: boolean;
  limits: ManualLimits | null;
  applied: Applied | null;
}) {
  const [chosen, setChosen] = useState<Tab>('exposure');
  const [modeHint, setModeHint] = useState<string | null>(null);
  const tabs = proTabs(manual ? pro.mode : 'P', torch, !!limits?.focus);
  const tab = tabs.includes(chosen) ? chosen : tabs[0];
  const pick = (t: Tab) => {
    setChosen(t);
    setModeHint(null);
  };

  const values: Record<Tab, [string, string]> = {
    shutter: ['셔터', shutterLabel(pro.shutter)],
    iso: ['ISO', String(pro.iso)],
    focus: ['초점', pro.focus === null ? '자동' : String(Math.round(pro.focus * 100))],
    exposure: ['노출', evText(pro.ev)],
    wb: ['색온도', whiteBalance(pro.wb).name],
    zoom: ['화각', focalLength(pro.zoom) + 'mm'],
    flash: ['플래시', pro.torch ? '켬' : '끔'],
  };

  let control: React.ReactNode = null;
  let hint = '';
  const opening = <p style={{ fontSize: 13, color: 'var(--pop-muted)' }}>카메라를 여는 중이에요…</p>;
  if (tab === 'shutter') {
    control = limits ? (
      <div className="flex gap-1 overflow-x-auto no-scrollbar">
        {SHUTTER_SPEEDS.filter((s) => within(s, limits.shutter)).map((s) => (
          <button key={s} type="button" className="pop-pill" aria-pressed={Math.abs(s - pro.shutter) < 1e-6}
            onClick={() => setPro({ shutter: s })}>{shutterLabel(s)}</button>
        ))}
      </div>) : opening;
    hint = '빠르게(1/1000) 찍으면 움직임이 멈추고, 느리게(1/15) 찍으면 밝아지지만 흔들려요';
    if (pro.mode === 'S' && applied) hint += ' · ISO는 자동으로 ' + Math.round(applied.iso);
  } else if (tab === 'iso') {
    control = limits ? (
      <div className="flex gap-1 overflow-x-auto no-scrollbar">
        {ISO_VALUES.filter((v) => within(v, limits.iso)).map((v) => (
          <button key={v} type="button" className="pop-pill" aria-pressed={v === pro.iso}
            onClick={() => setPro({ iso: v })}>{v}</button>
        ))}
      </div>) : opening;
    hint = '낮을수록 깨끗하고, 높을수록 어두운 곳에서 밝지만 자글자글해요';
    if (pro.mode === 'ISO' && applied) hint += ' · 셔터는 자동으로 ' + shutterLabel(applied.shutter);
  } else if (tab === 'focus') {
    control = (
      <div className="flex items-center gap-2" style={{ fontSize: 12 }}>
        <button type="button" className="pop-pill" aria-pressed={pro.focus === null} onClick={() => setPro({ focus: null })}>자동</button>
        <span>가까이</span>
        <ProRange label="초점" min={0} max={1} step={0.01} neutral={0} value={pro.focus ?? 0.5} onChange={(v) => setPro({ focus: v })} />
        <span>멀리</span>
      </div>);
    hint = '자동이 헤맬 때 고정해요. 꽃·음식 접사는 가까이, 풍경은 멀리';
  } else if (tab === 'exposure') {
    control = <ProRange label="노출" min={-2} max={2} step={0.1} neutral={0} value={pro.ev}
      onChange={(v) => setPro({ ev: Math.round(v * 10) / 10 })} />;
    hint = '어둡게 나오면 +, 하늘이나 흰 옷이 하얗게 날아가면 − 쪽으로';
  } else if (tab === 'wb') {
    control = (
      <div className="flex gap-1 overflow-x-auto no-scrollbar">
        {WHITE_BALANCES.map((w) => (
          <button key={w.id} type="button" className="pop-pill" aria-pressed={whiteBalance(pro.wb).id === w.id}
            onClick={() => setPro({ wb: w.id })}>{w.name}</button>
        ))}
      </div>);
    const wb = whiteBalance(pro.wb);
    hint = wb.name + ': ' + wb.hint;
  } else if (tab === 'zoom') {
    const mm = focalLength(pro.zoom);
    const lo = focalLength(range.min) - 0.5;
    const hi = focalLength(range.max) + 0.5;
    control = (
      <div className="flex flex-col gap-1">
        <div className="flex gap-1 overflow-x-auto no-scrollbar">
          {FOCAL_LENGTHS.filter((f) => f.mm >= lo && f.mm <= hi).map((f) => (
            <button key={f.mm} type="button" className="pop-pill" aria-pressed={f.mm === mm}
              onClick={() => setPro({ zoom: f.mm / 24 })}>{f.mm}mm</button>
          ))}
        </div>
        <ProRange label="화각" min={range.min} max={range.max} step={0.05} neutral={1} value={pro.zoom}
          onChange={(v) => setPro({ zoom: Math.round(v * 100) / 100 })} />
      </div>);
    hint = mm + 'mm · ' + nearestFocal(mm).hint + (range.native ? '' : ' (디지털 줌이라 길수록 거칠어져요)');
  } else {
    control = <button type="button" className="pop-pill" aria-pressed={pro.torch}
      onClick={() => setPro({ torch: !pro.torch })}>{pro.torch ? '플래시 켬' : '플래시 끔'}</button>;
    hint = '어두운 곳에서 가까운 사람·물건을 밝혀요. 멀리는 닿지 않아요';
  }

  return (
    <div className="flex flex-col gap-2 px-4" data-pro-panel>
      {manual && (
        <div role="radiogroup" aria-label="촬영 모드" className="flex gap-1">
          {SHOOTING_MODES.map((m) => (
            <button key={m.id} type="button" role="radio" aria-checked={pro.mode === m.id} className="pop-pill flex-1"
              aria-pressed={pro.mode === m.id}
              onClick={() => {
                setPro({ mode: m.id });
                setModeHint(m.hint + (m.id === 'P' ? '' : '. 필터는 찍은 뒤에 입혀져요'));
              }}>{m.name}</button>
          ))}
        </div>
      )}
      <div role="tablist" className="flex gap-1 overflow-x-auto no-scrollbar">
        {tabs.map((t) => (
          <button key={t} type="button" role="tab" aria-selected={t === tab} onClick={() => pick(t)}
            className="flex shrink-0 flex-col items-center rounded-2xl px-3 py-1"
            style={{ background: t === tab ? 'var(--pop-ink)' : 'var(--pop-raised)', color: t === tab ? 'var(--pop-on-accent)' : undefined }}>
            <span style={{ fontSize: 11 }}>{values[t][0]}</span>
            <b style={{ fontSize: 13 }}>{values[t][1]}</b>
          </button>
        ))}
        <button type="button" className="pop-pill pop-pill-quiet" disabled={!proChanged(pro, true)}
          onClick={() => setPro({ ...DEFAULT_PRO })}>초기화</button>
      </div>
      {control}
      <p style={{ fontSize: 12, color: 'var(--pop-muted)' }}>{modeHint ?? hint}</p>
    </div>
  );
}
