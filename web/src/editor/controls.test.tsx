import { act } from 'react';
import { afterEach, describe, expect, test, vi } from 'vitest';
import { OptionChip, PanelSection, SliderControl, fillStretch, neutralValue, valueText } from './controls';
import { button, mount, unmountAll } from '../testing/page';

afterEach(unmountAll);

describe('value texts', () => {
  test.each([
    [0, -2, 2, '0', ''],
    [0.5, -2, 2, '+0.50', ''],
    [-3, -100, 0, '\u22123', ''],
    [-0.05, -2, 2, '\u22120.05', ''],
    [12, -45, 45, '+12°', '°'],
    [0, 0, 100, '0', ''],
    [40, 0, 100, '40', ''],
  ])('%f on %f..%f shows %s', (value, min, max, text, unit) => {
    const decimals = max === 2 ? 2 : 0;
    expect(valueText(value, min, decimals, unit)).toBe(text);
  });
});

describe('neutral value and filled stretch', () => {
  test.each([
    [-100, 100, 0, 50, { from: 50, to: 75 }],
    [-100, 100, 0, -50, { from: 25, to: 50 }],
    [0, 100, 0, 30, { from: 0, to: 30 }],
    [10, 20, 10, 10, { from: 0, to: 0 }],
  ])('%d..%d: neutral %d, value %d fills %o', (min, max, neutral, value, stretch) => {
    expect(neutralValue(min, max)).toBe(neutral);
    expect(fillStretch(value, min, max)).toEqual(stretch);
  });
});

describe('SliderControl', () => {
  test.each([
    ['the label', -2, 2, 0.5, 0],
    ['the slider', 0, 100, 40, 0],
  ])('a double-click on %s sets the neutral value', async (where, min, max, value, neutral) => {
    const onChange = vi.fn();
    const { element } = await mount(
      <SliderControl label="밝기" value={value} min={min} max={max} step={0.05} onChange={onChange} />,
    );
    const target =
      where === 'the label' ? element.querySelector('[title="두 번 누르면 원래대로"]')! : element.querySelector('input')!;
    act(() => target.dispatchEvent(new MouseEvent('dblclick', { bubbles: true })));
    expect(onChange).toHaveBeenCalledWith(neutral);
  });

  test('the track fills from the neutral value, and hold follows the pointer', async () => {
    const onHold = vi.fn();
    const { element } = await mount(
      <SliderControl label="대비" value={-50} min={-100} max={100} onChange={() => {}} onHold={onHold} />,
    );
    const input = element.querySelector('input')!;
    expect(input.className).toBe('lu-range');
    expect(input.style.getPropertyValue('--from')).toBe('25%');
    expect(input.style.getPropertyValue('--to')).toBe('50%');
    act(() => input.dispatchEvent(new Event('pointerdown', { bubbles: true })));
    act(() => input.dispatchEvent(new Event('pointerup', { bubbles: true })));
    expect(onHold.mock.calls).toEqual([[true], [false]]);
  });
});

test('a section folds, shows its dot and reset only when changed', async () => {
  const onReset = vi.fn();
  const { element, root } = await mount(
    <PanelSection title="빛" changed={false} onReset={onReset}>
      <p>내용</p>
    </PanelSection>,
  );
  expect(element.querySelector('[aria-label="바꿈"]')).toBeNull();
  expect(element.querySelector('[title="빛 원래대로"]')).toBeNull();
  act(() => button(element, '빛').click());
  expect(element.textContent).not.toContain('내용');
  await act(async () =>
    root.render(
      <PanelSection title="빛" changed onReset={onReset}>
        <p>내용</p>
      </PanelSection>,
    ),
  );
  expect(element.querySelector('[aria-label="바꿈"]')).not.toBeNull();
  act(() => (element.querySelector('[title="빛 원래대로"]') as HTMLButtonElement).click());
  expect(onReset).toHaveBeenCalledOnce();
});

test('an option chip reports its state as pressed', async () => {
  const { element } = await mount(
    <OptionChip selected onClick={() => {}} icon="ai">
      자동
    </OptionChip>,
  );
  const chip = button(element, '자동');
  expect(chip.className).toBe('opt');
  expect(chip.getAttribute('aria-pressed')).toBe('true');
  expect(chip.querySelector('svg')!.getAttribute('width')).toBe('15');
});
