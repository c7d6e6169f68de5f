// The phone root's toast and missing camera, and the native manual camera path, reached only
// with an application that offers it.
import { act } from 'react';
import { afterEach, beforeEach, expect, test, vi } from 'vitest';
import { CameraView } from './CameraView';
import PhoneApp from './PhoneApp';
import { button, fakeApplication, mount, settle, unmountAll } from '../testing/page';

beforeEach(() => {
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval'] });
  vi.stubGlobal('ResizeObserver', class { observe() {} disconnect() {} });
  window.localStorage.setItem('lumetto.tour_seen', '1');
});
afterEach(() => {
  unmountAll();
  vi.useRealTimers();
  vi.unstubAllGlobals();
  window.localStorage.clear();
});

const click = (el: HTMLElement) => act(() => el.click());

function radio(element: HTMLElement, name: string): HTMLButtonElement {
  const found = [...element.querySelectorAll<HTMLButtonElement>('[role="radio"]')].find((b) => b.textContent === name);
  if (!found) throw new Error(`no radio ${name}`);
  return found;
}

test('a manual mode opens the native camera, sets what the mode fixes, shoots through it and closes', async () => {
  const app = fakeApplication({
    manual_camera_available: () => true,
    manual_camera_open: () => ({ iso: [32, 3200], shutter: [1 / 8000, 1], focus: true }),
    manual_camera_set: (args) => ({ shutter: (args.wanted as { shutter: number }).shutter, iso: 250 }),
    manual_camera_capture: () => ({ id: 'new' }),
    manual_camera_close: () => null,
  });
  const said: string[] = [];
  const reload = vi.fn(async () => {});
  const { element } = await mount(
    <div className="pop"><CameraView photos={[]} go={() => {}} say={(t) => said.push(t)} reload={reload} /></div>);
  await settle();
  expect(app.called('manual_camera_available')).toHaveLength(1);

  await click(button(element, '네컷'));
  await click(button(element, '날짜'));
  await click(button(element, '프로'));
  await click(radio(element, 'S 셔터'));
  await settle();
  expect(element.querySelector('.pop')!.classList.contains('pop-native')).toBe(true);
  expect(app.called('manual_camera_open')).toHaveLength(1);
  expect(Object.keys(app.called('manual_camera_open')[0].args.frame as object)).toEqual(['x', 'y', 'width', 'height']);
  expect(app.called('manual_camera_set').at(-1)!.args).toEqual({ wanted: { shutter: 1 / 125 } });
  expect(element.textContent).toContain('셔터 속도를 정하면 밝기는 ISO가 맞춰요. 움직임을 멈추거나 흘려 찍을 때. 필터는 찍은 뒤에 입혀져요');
  await click([...element.querySelectorAll<HTMLElement>('[role="tab"]')].find((t) => t.textContent?.startsWith('셔터'))!);
  expect(element.textContent).toContain('· ISO는 자동으로 250');
  // A manual mode shoots single photos, without the stamp, with the back camera.
  expect(button(element, '사진').getAttribute('aria-pressed')).toBe('true');
  expect(button(element, '날짜').getAttribute('aria-pressed')).toBe('false');
  expect(button(element, '네컷').disabled).toBe(true);

  const shutter = element.querySelector<HTMLButtonElement>('[aria-label="촬영"]')!;
  expect(shutter.disabled).toBe(false);
  await click(shutter);
  await settle(200);
  expect(app.called('manual_camera_capture')[0].args).toEqual({
    look: 'pastel', camera: [{ op: 'crop', x: 0, y: 0, width: 1, height: 1, aspect: '3:4' }],
  });
  expect(reload).toHaveBeenCalled();
  expect(said).toContain('보관함에 담았어요');

  await click(radio(element, 'P 자동'));
  await settle();
  expect(app.called('manual_camera_close')).toHaveLength(1);
  expect(element.querySelector('.pop')!.classList.contains('pop-native')).toBe(false);
});

test('a refused open says its text and falls back to P', async () => {
  fakeApplication({
    manual_camera_available: () => true,
    manual_camera_open: () => { throw '수동 카메라는 아이폰에서만 쓸 수 있어요'; },
    manual_camera_close: () => null,
  });
  const said: string[] = [];
  const { element } = await mount(
    <div className="pop"><CameraView photos={[]} go={() => {}} say={(t) => said.push(t)} reload={async () => {}} /></div>);
  await settle();
  await click(button(element, '프로'));
  await click(radio(element, 'M 수동'));
  await settle();
  expect(said).toEqual(['수동 카메라는 아이폰에서만 쓸 수 있어요']);
  expect(radio(element, 'P 자동').getAttribute('aria-checked')).toBe('true');
});

test('a web view without a camera says so; a new toast restarts the 2200 ms', async () => {
  fakeApplication({
    list_assets: () => [{ id: 'v', kind: 'video' }],
    manual_camera_available: () => false,
  });
  const { element } = await mount(<PhoneApp />);
  await settle();
  expect(element.textContent).toContain('이 기기에서는 카메라를 열 수 없어요');
  expect(element.querySelector<HTMLButtonElement>('[aria-label="촬영"]')!.disabled).toBe(true);

  const blur = button(element, '아웃포커스');
  const toast = () => element.querySelector('.pop-toast')?.textContent ?? null;
  act(() => blur.click());
  expect(toast()).toBe('배경 흐림은 저장할 때 입혀요');
  await settle(2000);
  act(() => blur.click());
  act(() => blur.click());
  await settle(2000);
  expect(toast()).toBe('배경 흐림은 저장할 때 입혀요');
  await settle(200);
  expect(toast()).toBeNull();
});
