import { act } from 'react';
import { afterEach, beforeEach, expect, test, vi } from 'vitest';
import { UpdateNotice } from './UpdateNotice';
import { button, click, fakeApplication, mount, settle, unmountAll } from '../testing/page';

beforeEach(() => vi.useFakeTimers({ toFake: ['setTimeout', 'setInterval', 'clearInterval', 'clearTimeout'] }));
afterEach(() => {
  unmountAll();
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

test('asked at mount and every 24 hours; an offer then shows the button', async () => {
  let offer: unknown = null;
  const app = fakeApplication({ check_update: () => offer });
  const { element } = await mount(<UpdateNotice />);
  await settle();
  expect(app.called('check_update')).toHaveLength(1);
  expect(element.textContent).toBe('');
  offer = { version: '1.1.0', notes: '<b>새 기능</b>\n두 번째 줄' };
  await settle(86_400_000 - 1);
  expect(app.called('check_update')).toHaveLength(1);
  await settle(1);
  expect(app.called('check_update')).toHaveLength(2);
  expect(button(element, '업데이트').title).toBe('새 버전이 나왔어요');
  await click(button(element, '업데이트'));
  const dialog = document.querySelector('[role=dialog]')!;
  expect(dialog.getAttribute('aria-label')).toBe('업데이트');
  expect(dialog.querySelector('h2')!.textContent).toBe('루메토 1.1.0');
  // Release notes are text, never markup.
  expect(dialog.querySelector('b')).toBeNull();
  expect(dialog.textContent).toContain('<b>새 기능</b>');
  unmountAll();
  await settle(86_400_000);
  expect(app.called('check_update')).toHaveLength(2);
});

test('while installing neither the scrim nor 나중에 closes; a failure shows its text', async () => {
  let fail!: (reason: string) => void;
  const app = fakeApplication({
    check_update: () => ({ version: '1.1.0', notes: null }),
    install_update: () => new Promise((_, reject) => { fail = reject; }),
  });
  const { element } = await mount(<UpdateNotice />);
  await settle();
  await click(button(element, '업데이트'));
  await click(button(document.body, '지금 설치'));
  expect(app.called('install_update')).toHaveLength(1);
  expect(button(document.body, '받는 중…').disabled).toBe(true);
  expect(button(document.body, '나중에').disabled).toBe(true);
  const scrim = document.querySelector('[role=dialog]')!.parentElement!;
  await act(async () => {
    scrim.dispatchEvent(new MouseEvent('mousedown', { bubbles: true }));
  });
  expect(document.querySelector('[role=dialog]')).not.toBeNull();
  await act(async () => {
    fail('업데이트를 설치하지 못했어요: 서명이 맞지 않아요');
  });
  await settle();
  expect(document.querySelector('.text-danger')!.textContent).toBe('업데이트를 설치하지 못했어요: 서명이 맞지 않아요');
  expect(button(document.body, '나중에').disabled).toBe(false);
  await click(button(document.body, '나중에'));
  expect(document.querySelector('[role=dialog]')).toBeNull();
  expect(button(element, '업데이트')).toBeTruthy();
});
