import { act } from 'react';
import { afterEach, beforeEach, expect, test, vi } from 'vitest';
import { RedrawApproval } from './RedrawApproval';
import { button, fakeApplication, mount, settle, unmountAll } from '../testing/page';

beforeEach(() => vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] }));
afterEach(() => {
  unmountAll();
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

const services = [
  {
    provider: 'gemini', label: 'Google Gemini', connected: true, model: 'm1', data_policy: '정책 글',
    models: [{ id: 'm1', label: 'Nano', estimate_usd: 0.05 }, { id: 'm2', label: 'Pro', estimate_usd: 0.134 }],
  },
];
const request = (id: string, provider = 'gemini') => ({
  request_id: id, asset_id: 'p1', prompt: '<i>하늘</i>을 파랗게', target: null, provider, model: 'm2',
});

async function open(waiting = true) {
  const app = fakeApplication({
    redraw_plan: () => ({ width: 320, height: 180, preview: 'data:image/jpeg;base64,' }),
    image_services: () => services,
    answer_redraw: () => waiting,
  });
  await mount(<RedrawApproval />);
  await settle();
  return app;
}
const dialog = () => document.querySelector('[role=dialog]') as HTMLElement | null;

test('requests come one at a time, focused on 취소, and the prompt stays text', async () => {
  const app = await open();
  app.emit('redraw-request', request('r1'));
  app.emit('redraw-request', request('r2'));
  await settle();
  expect(dialog()!.getAttribute('aria-label')).toBe('사진 보내기 확인');
  expect(document.activeElement!.textContent).toBe('취소');
  expect(dialog()!.textContent).toContain('“<i>하늘</i>을 파랗게”');
  expect(dialog()!.textContent).toContain('Pro · 약 $0.13 (내 계정에 청구)');
  expect(dialog()!.textContent).toContain('바꿀 곳을 고르지 않아서 사진 전체가 바뀔 수 있어요.');
  expect(app.called('answer_redraw')).toHaveLength(0);
  act(() => dialog()!.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true })));
  await settle();
  expect(app.called('answer_redraw').map((c) => c.args)).toEqual([{ requestId: 'r1', yes: false }]);
  expect(dialog()!.getAttribute('aria-label')).toBe('사진 보내기 확인');
  await act(async () => button(dialog()!, '보내기').click());
  await settle();
  expect(app.called('answer_redraw').map((c) => c.args)).toEqual([
    { requestId: 'r1', yes: false },
    { requestId: 'r2', yes: true },
  ]);
  expect(dialog()).toBeNull();
});

test('a yes after the waiting time shows the two-minute notice; a no shows nothing', async () => {
  const app = await open(false);
  app.emit('redraw-request', request('r1'));
  await settle();
  await act(async () => button(dialog()!, '보내기').click());
  await settle();
  expect(dialog()!.textContent).toContain('답을 기다리던 시간(2분)이 지나서 이 요청은 끝났어요.');
  act(() => button(dialog()!, '확인').click());
  app.emit('redraw-request', request('r2'));
  await settle();
  await act(async () => button(dialog()!, '취소').click());
  await settle();
  expect(dialog()).toBeNull();
});

test('a provider without a service declines through "확인"', async () => {
  const app = await open();
  app.emit('redraw-request', request('r1', 'openai'));
  await settle();
  expect(dialog()!.textContent).toContain('준비하지 못했어요');
  await act(async () => button(dialog()!, '확인').click());
  await settle();
  expect(app.called('answer_redraw').map((c) => c.args)).toEqual([{ requestId: 'r1', yes: false }]);
});
