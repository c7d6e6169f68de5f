// The controls every editor panel shares: slider, folding section, option chip, label, hint.
import { useState, type CSSProperties, type ReactNode } from 'react';
import { Icon, type IconName } from '../api';

export function neutralValue(min: number, max: number): number {
  return min < 0 && max > 0 ? 0 : min;
}

// Signed sliders show "+" or a real minus sign (U+2212), so the figures line up.
export function valueText(value: number, min: number, decimals: number, unit = ''): string {
  if (min >= 0) return value.toFixed(decimals) + unit;
  if (value === 0) return '0' + unit;
  return (value > 0 ? '+' : '\u2212') + Math.abs(value).toFixed(decimals) + unit;
}

// The filled stretch runs from the neutral value to the value, in percent of the track.
export function fillStretch(value: number, min: number, max: number): { from: number; to: number } {
  const at = (v: number) => ((v - min) / (max - min)) * 100;
  const neutral = neutralValue(min, max);
  return { from: at(Math.min(neutral, value)), to: at(Math.max(neutral, value)) };
}

export function SliderControl({
  label,
  value,
  min,
  max,
  step = 1,
  decimals = 0,
  unit,
  hint,
  disabled = false,
  onChange,
  onHold,
}: {
  label: string;
  value: number;
  min: number;
  max: number;
  step?: number;
  decimals?: number;
  unit?: string;
  hint?: string;
  disabled?: boolean;
  onChange: (value: number) => void;
  onHold?: (held: boolean) => void;
}) {
  const neutral = neutralValue(min, max);
  const { from, to } = fillStretch(value, min, max);
  const reset = () => {
    if (!disabled) onChange(neutral);
  };
  const style = { '--from': `${from}%`, '--to': `${to}%` } as CSSProperties;
  return (
    <div className={disabled ? 'opacity-50' : undefined}>
      <div className="flex items-baseline justify-between text-xs">
        <span title="두 번 누르면 원래대로" onDoubleClick={reset} className="cursor-default select-none">
          {label}
        </span>
        <span className={`tabular-nums ${value !== neutral ? 'text-select font-medium' : 'text-ink-faint'}`}>
          {valueText(value, min, decimals, unit)}
        </span>
      </div>
      <input
        type="range"
        className="lu-range"
        aria-label={label}
        style={style}
        min={min}
        max={max}
        step={step}
        value={value}
        disabled={disabled}
        onChange={(e) => onChange(Number(e.currentTarget.value))}
        onDoubleClick={reset}
        onPointerDown={() => onHold?.(true)}
        onPointerUp={() => onHold?.(false)}
      />
      {hint && <p className="text-xs text-ink-faint">{hint}</p>}
    </div>
  );
}

export function PanelSection({
  title,
  changed,
  onReset,
  openAtFirst = true,
  children,
}: {
  title: string;
  changed: boolean;
  onReset?: () => void;
  openAtFirst?: boolean;
  children: ReactNode;
}) {
  const [open, setOpen] = useState(openAtFirst);
  return (
    <section>
      <div className="flex items-center gap-1">
        <button
          type="button"
          className="flex flex-1 items-center gap-1 text-xs font-semibold text-ink-muted"
          aria-expanded={open}
          onClick={() => setOpen(!open)}
        >
          <span style={{ transform: open ? 'rotate(90deg)' : undefined, display: 'inline-flex' }}>
            <Icon name="next" size={14} />
          </span>
          {title}
          {changed && <span aria-label="바꿈" className="ml-1 size-1.5 rounded-full bg-select" />}
        </button>
        {changed && onReset && (
          <button type="button" className="icon-btn" title={`${title} 원래대로`} onClick={onReset}>
            <Icon name="reset" size={14} />
          </button>
        )}
      </div>
      {open && <div className="mt-2 flex flex-col gap-3">{children}</div>}
    </section>
  );
}

export function OptionChip({
  selected,
  onClick,
  disabled,
  title,
  icon,
  children,
}: {
  selected: boolean;
  onClick: () => void;
  disabled?: boolean;
  title?: string;
  icon?: IconName;
  children: ReactNode;
}) {
  return (
    <button type="button" className="opt" aria-pressed={selected} onClick={onClick} disabled={disabled} title={title}>
      {icon && <Icon name={icon} size={15} />}
      {children}
    </button>
  );
}

export function PanelLabel({ children }: { children: ReactNode }) {
  return <div className="text-xs text-ink-muted">{children}</div>;
}

export function PanelHint({ children }: { children: ReactNode }) {
  return <p className="text-xs leading-relaxed text-ink-faint">{children}</p>;
}
