// The pick modes as chips, with the help line of the chosen one.
import { OptionChip, PanelHint, SliderControl } from './controls';
import type { PickMode } from './pick';

export const PICK_MODES: { mode: PickMode; label: string; help: string }[] = [
  { mode: 'click', label: '클릭', help: '고를 것을 누르세요. Shift를 누른 채 누르면 더하고, Option을 누른 채 누르면 빼요.' },
  { mode: 'box', label: '상자', help: '고를 것을 둘러싸게 끌어서 상자를 그리세요.' },
  { mode: 'lasso', label: '올가미', help: '고를 것의 둘레를 따라 끌어서 그리세요. 그 안에서 경계를 찾아요.' },
  { mode: 'brush', label: '붓', help: '전선처럼 가는 것은 붓으로 그 위를 칠하세요. 여러 번 칠하면 더해져요.' },
];

export function PickModeChooser({
  mode,
  onMode,
  withBrush = false,
}: {
  mode: PickMode;
  onMode: (mode: PickMode) => void;
  withBrush?: boolean;
}) {
  const modes = PICK_MODES.filter((m) => withBrush || m.mode !== 'brush');
  // Without the brush on offer, a brush mode left from another tab acts as a click.
  const shown = !withBrush && mode === 'brush' ? 'click' : mode;
  return (
    <div className="flex flex-col gap-2">
      <div className={`grid gap-1.5 ${withBrush ? 'grid-cols-4' : 'grid-cols-3'}`}>
        {modes.map((m) => (
          <OptionChip key={m.mode} selected={m.mode === shown} onClick={() => onMode(m.mode)}>
            {m.label}
          </OptionChip>
        ))}
      </div>
      <PanelHint>{PICK_MODES.find((m) => m.mode === shown)!.help}</PanelHint>
    </div>
  );
}

// The brush radius as a percentage of the shorter side of the photo.
export function BrushSizeControl({ radius, onRadius }: { radius: number; onRadius: (radius: number) => void }) {
  return (
    <SliderControl
      label="붓 크기"
      value={Math.round(radius * 1000) / 10}
      min={0.5}
      max={8}
      step={0.5}
      decimals={1}
      onChange={(v) => onRadius(v / 100)}
    />
  );
}
