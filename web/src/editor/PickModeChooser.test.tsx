import { afterEach, expect, test } from 'vitest';
import { PickModeChooser } from './PickModeChooser';
import { mount, unmountAll } from '../testing/page';

afterEach(unmountAll);

test.each([
  [true, 'brush', ['클릭', '상자', '올가미', '붓'], '붓', '여러 번 칠하면 더해져요.'],
  [false, 'brush', ['클릭', '상자', '올가미'], '클릭', 'Option을 누른 채 누르면 빼요.'],
  [false, 'lasso', ['클릭', '상자', '올가미'], '올가미', '그 안에서 경계를 찾아요.'],
] as const)('with brush %s and mode %s', async (withBrush, mode, labels, pressed, help) => {
  const { element } = await mount(<PickModeChooser mode={mode} onMode={() => {}} withBrush={withBrush} />);
  const chips = [...element.querySelectorAll('button')];
  expect(chips.map((c) => c.textContent)).toEqual(labels);
  expect(chips.filter((c) => c.getAttribute('aria-pressed') === 'true').map((c) => c.textContent)).toEqual([pressed]);
  expect(element.querySelector('p')!.textContent).toContain(help);
});
