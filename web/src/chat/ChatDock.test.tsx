import { act } from 'react';
import { afterEach, beforeEach, expect, test, vi } from 'vitest';
import { ChatDock } from './ChatDock';
import { button, click, fakeApplication, mount, settle, unmountAll, type Handler } from '../testing/page';

const ready = {
  provider: 'anthropic',
  services: [
    {
      provider: 'anthropic', label: 'Claude', connected: true, key_hint: 'abcd', model: 'claude-x', models: [],
      consented: true, data_policy: '', policy_url: '', key_page: '', subscription: false, local_path: null,
      sign_in: null,
    },
  ],
};

let entries: unknown[];
let status: unknown;

function dock(extra: Record<string, Handler> = {}, engine: Record<string, Handler> = {}) {
  const methods: Record<string, Handler> = {
    'agent.history': () => ({ entries }),
    'agent.status': () => status,
    'agent.new': () => ({ ok: true }),
    'agent.cancel': () => ({ cancelled: true }),
    ...engine,
  };
  return fakeApplication({
    chat_settings: () => ready,
    get_selection: () => ({ picked: [], viewing: null }),
    engine_call: (args) => methods[String(args.method)](args.params as Record<string, unknown>),
    ...extra,
  });
}

const text = () => document.querySelector('aside')!.textContent!;
const box = () => document.querySelector('textarea')!;

async function type(value: string) {
  const textarea = box();
  await act(async () => {
    Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value')!.set!.call(textarea, value);
    textarea.dispatchEvent(new Event('input', { bubbles: true }));
  });
}

async function ctrlEnter() {
  await act(async () => {
    box().dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', ctrlKey: true, bubbles: true }));
  });
}

const props = { onClose: () => {}, onOpenServices: () => {}, settingsVersion: 0 };

beforeEach(() => {
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
  entries = [];
  status = { running: false, seq: 0 };
});
afterEach(() => {
  unmountAll();
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

test('a delta before chat_send answers is kept; a late event of an ended run is dropped', async () => {
  let answer!: (value: unknown) => void;
  const app = dock({ chat_send: () => new Promise((resolve) => (answer = resolve)) });
  await mount(<ChatDock {...props} />);
  await settle();
  await type('  이 사진 밝게 해줘 ');
  await ctrlEnter();
  expect(app.called('chat_send')[0].args).toEqual({ text: '이 사진 밝게 해줘' });
  expect(box().value).toBe('');
  expect(text()).toContain('이 사진 밝게 해줘');
  expect(button(document.body, '멈추기').disabled).toBe(true);

  app.emit('agent-delta', { text: '밝게 ', run_id: 'run-1', seq: 1 });
  await act(async () => answer({ run_id: 'run-1' }));
  expect(button(document.body, '멈추기').disabled).toBe(false);
  app.emit('agent-delta', { text: '할게요.', run_id: 'run-1', seq: 2 });
  app.emit('agent-delta', { text: '딴 run', run_id: 'run-0', seq: 9 });
  app.emit('agent-tool', { name: 'apply_edits', state: 'started', run_id: 'run-1', seq: 3 });
  expect(document.querySelector('[role=status]')!.textContent).toBe('보정 적용 중…');
  app.emit('agent-tool', { name: 'apply_edits', state: 'done', run_id: 'run-1', seq: 4 });
  app.emit('agent-tool', { name: 'mystery', state: 'error', run_id: 'run-1', seq: 5 });
  expect(document.querySelector('[data-streaming]')!.textContent).toBe('밝게 할게요.');
  expect([...document.querySelectorAll('[data-tool]')].map((row) => row.textContent)).toEqual([
    '✓ 보정 적용',
    '✕ mystery',
  ]);
  expect(document.querySelector('[role=status]')!.textContent).toBe('생각하는 중…');

  entries = [
    { role: 'user', text: '이 사진 밝게 해줘', at: 1 },
    { role: 'assistant', text: '밝게 할게요.', run_id: 'run-1', at: 2 },
  ];
  app.emit('agent-done', { usage: { input: 1234, output: 56, cache_read: 0, cache_write: 9 }, run_id: 'run-1', seq: 6 });
  await settle();
  expect(document.querySelector('[data-usage]')!.textContent).toBe('토큰 입력 1,234 · 출력 56');
  expect(button(document.body, '보내기')).toBeTruthy();
  app.emit('agent-delta', { text: '늦은 조각', run_id: 'run-1', seq: 7 });
  app.emit('agent-error', { message: '늦은 오류', run_id: 'run-1', seq: 8 });
  expect(text()).not.toContain('늦은');
  expect(app.called('engine_call').filter((call) => call.args.method === 'agent.history')).toHaveLength(2);
});

test('a refused send shows the text, puts the draft back and reloads the history', async () => {
  const app = dock({
    chat_send: () => {
      throw 'AI가 아직 답하는 중이에요. 끝나거나 멈춘 뒤에 다시 보내 주세요.';
    },
  });
  await mount(<ChatDock {...props} />);
  await settle();
  await type('안녕');
  await click(button(document.body, '보내기'));
  await settle();
  expect(document.querySelector('[role=alert]')!.textContent).toContain(
    'AI가 아직 답하는 중이에요. 끝나거나 멈춘 뒤에 다시 보내 주세요.',
  );
  expect(box().value).toBe('안녕');
  expect(text()).not.toContain('생각하는 중…');
  expect(app.called('engine_call').filter((call) => call.args.method === 'agent.history')).toHaveLength(2);
});

test('reopened during a run: the text so far, then the next deltas; stop sends the run id', async () => {
  status = { running: true, run_id: 'run-7', text: '반쯤 ', tool: 'get_photo', seq: 4 };
  const app = dock();
  await mount(<ChatDock {...props} />);
  await settle();
  expect(document.querySelector('[data-streaming]')!.textContent).toBe('반쯤 ');
  expect(document.querySelector('[role=status]')!.textContent).toBe('사진 보기 중…');
  app.emit('agent-delta', { text: '왔어요', run_id: 'run-7', seq: 5 });
  expect(document.querySelector('[data-streaming]')!.textContent).toBe('반쯤 왔어요');
  expect(button(document.body, '새 대화').disabled).toBe(true);

  await click(button(document.body, '멈추기'));
  await settle();
  expect(app.called('engine_call').at(-1)!.args).toEqual({ method: 'agent.cancel', params: { run_id: 'run-7' } });
  expect(document.querySelector('[data-streaming]')).not.toBeNull();
  entries = [{ role: 'cancelled', run_id: 'run-7', at: 3 }];
  app.emit('agent-cancelled', { usage: { input: 1, output: 1, cache_read: 0, cache_write: 0 }, run_id: 'run-7', seq: 6 });
  await settle();
  expect(text()).toContain('멈췄어요.');
  expect(document.querySelector('[data-usage]')).toBeNull();
});

test('agent-error without a message; the cache part of the usage only above 0', async () => {
  const app = dock({ chat_send: () => ({ run_id: 'run-2' }) });
  await mount(<ChatDock {...props} />);
  await settle();
  await type('하나');
  await ctrlEnter();
  await settle();
  app.emit('agent-error', { reason: 'agent_crashed', run_id: 'run-2', seq: 1 });
  await settle();
  expect(document.querySelector('[role=alert]')!.textContent).toContain('대화 중 문제가 생겼어요.');

  await type('둘');
  await ctrlEnter();
  await settle();
  expect(document.querySelector('[role=alert]')).toBeNull();
  app.emit('agent-done', { usage: { input: 10, output: 2, cache_read: 3000, cache_write: 0 }, run_id: 'run-2', seq: 1 });
  await settle();
  expect(document.querySelector('[data-usage]')!.textContent).toBe('토큰 입력 10 · 출력 2 · 캐시 3,000');
});

test('a failed run kept in the history shows its text once; one not kept shows in the strip', async () => {
  const failure = 'AI 서비스가 지금 응답하지 못해요. 잠시 뒤에 다시 해 주세요.';
  const ids = ['run-3', 'run-4'];
  const app = dock({ chat_send: () => ({ run_id: ids.shift() }) });
  await mount(<ChatDock {...props} />);
  await settle();
  await type('하나');
  await ctrlEnter();
  await settle();
  entries = [
    { role: 'user', text: '하나', run_id: 'run-3', at: 1 },
    { role: 'error', text: failure, run_id: 'run-3', at: 2 },
  ];
  app.emit('agent-error', { reason: 'provider_unavailable', message: failure, run_id: 'run-3', seq: 1 });
  await settle();
  expect(text().split(failure)).toHaveLength(2);
  expect(document.querySelector('[role=alert]')).toBeNull();

  // An older error of another run in the history does not hide this one.
  await type('둘');
  await ctrlEnter();
  await settle();
  app.emit('agent-error', { reason: 'agent_crashed', message: '다시 해 주세요.', run_id: 'run-4', seq: 1 });
  await settle();
  expect(document.querySelector('[role=alert]')!.textContent).toContain('다시 해 주세요.');
});

test('consent missing: the reason and the services button; read again when the settings change', async () => {
  let consented = false;
  const services = () => ({ ...ready, services: [{ ...ready.services[0], consented }] });
  const app = dock({ chat_settings: services });
  const opened = vi.fn();
  const { root } = await mount(<ChatDock {...props} onOpenServices={opened} />);
  await settle();
  expect(document.querySelector('[data-reason]')!.textContent).toBe('Claude로 보내는 것에 동의해 주세요.');
  expect(document.querySelector('textarea')).toBeNull();
  await click(button(document.body, 'AI 서비스 열기'));
  expect(opened).toHaveBeenCalledTimes(1);

  consented = true;
  await act(async () => root.render(<ChatDock {...props} onOpenServices={opened} settingsVersion={1} />));
  await settle();
  expect(app.called('chat_settings')).toHaveLength(2);
  expect(box()).not.toBeNull();
});

test('sending while the settings load does nothing; "새 대화" needs a history', async () => {
  entries = [];
  const app = dock({ chat_settings: () => new Promise(() => {}) });
  await mount(<ChatDock {...props} />);
  await settle();
  expect(button(document.body, '새 대화').disabled).toBe(true);
  await type('빨리');
  await ctrlEnter();
  expect(app.called('chat_send')).toHaveLength(0);
  expect(box().value).toBe('빨리');
});

test('the context chip follows the selection', async () => {
  const app = dock({ get_selection: () => ({ picked: ['a', 'b'], viewing: null }) });
  await mount(<ChatDock {...props} />);
  await settle();
  expect(text()).toContain('고른 사진 2장에 대해');
  app.emit('selection-changed', { picked: ['a'], viewing: 'a' });
  expect(text()).toContain('보고 있는 사진에 대해');
  app.emit('selection-changed', { picked: [], viewing: null });
  expect(text()).not.toContain('에 대해');
});
