import { act } from 'react';
import { afterEach, beforeEach, expect, test, vi } from 'vitest';
import PhoneApp from './PhoneApp';
import { button, fakeApplication, mount, settle, unmountAll } from '../testing/page';

beforeEach(() => {
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval'] });
  window.localStorage.setItem('lumetto.tour_seen', '1');
});
afterEach(() => {
  unmountAll();
  vi.useRealTimers();
  vi.unstubAllGlobals();
  window.localStorage.clear();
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
