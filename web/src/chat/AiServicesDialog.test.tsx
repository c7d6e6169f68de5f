import { act } from 'react';
import { afterEach, beforeEach, expect, test, vi } from 'vitest';
import { AiServicesDialog } from './AiServicesDialog';
import { button, click, fakeApplication, mount, settle, unmountAll } from '../testing/page';

const service = (provider: string, label: string, extra: Record<string, unknown> = {}) => ({
  provider, label, connected: false, key_hint: null as string | null, model: null as string | null,
  models: [] as { id: string; label: string }[], consented: false,
  data_policy: '', policy_url: '', key_page: '', subscription: false, local_path: null, sign_in: null, ...extra,
});

let settings: { provider: string | null; services: ReturnType<typeof service>[] };

function application(extra = {}) {
  return fakeApplication({
    chat_settings: () => settings,
    image_services: () => [{ provider: 'openai', model: 'gpt-image', models: [{ id: 'gpt-image', label: 'GPT Image', estimate_usd: 0.04 }] }],
    ...extra,
  });
}

beforeEach(() => {
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
  settings = {
    provider: 'openai',
    services: [
      service('anthropic', 'Anthropic', { connected: true, key_hint: '1234', models: [{ id: 'm', label: 'M' }], model: 'm' }),
      service('openai', 'OpenAI', { connected: true, key_hint: '9876' }),
      service('gemini', 'Gemini'),
      service('claude-code', 'Claude 구독', { subscription: true, connected: true, model: '', local_path: '/usr/bin/claude' }),
    ],
  };
});
afterEach(() => {
  unmountAll();
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

const card = (provider: string) => document.querySelector<HTMLElement>(`[data-service="${provider}"]`)!;

async function type(field: HTMLInputElement, value: string) {
  await act(async () => {
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value')!.set!.call(field, value);
    field.dispatchEvent(new Event('input', { bubbles: true }));
  });
}

test('cards: the redraw select and tooltip only with an image service; a blank key cannot be sent', async () => {
  application();
  await mount(<AiServicesDialog onClose={() => {}} />);
  await settle();
  expect(card('anthropic').querySelector('select')).toBeNull();
  expect(button(card('anthropic'), '키 지우기').title).toBe('');
  expect(card('openai').querySelector('select')!.value).toBe('gpt-image');
  expect(card('openai').textContent).toContain('GPT Image · 장당 약 $0.04');
  expect(button(card('openai'), '키 지우기').title).toBe('대화와 다시 그리기 모두에서 지워져요');
  expect(card('anthropic').textContent).toContain('연결됨 · …1234');

  const field = card('gemini').querySelector('input')!;
  expect(field.type).toBe('password');
  expect(field.getAttribute('autocomplete')).toBe('off');
  await type(field, '   ');
  expect(button(card('gemini'), '확인 후 저장').disabled).toBe(true);
  expect(card('claude-code').textContent).toContain('찾았어요');
});

test('a wrong key keeps the field and shows the text; a right one empties it; both lists reload', async () => {
  const app = application({
    connect_chat_service: (args: Record<string, unknown>) => {
      if (args.key !== 'good') throw new Error('Gemini 키가 맞지 않아요.');
      return null;
    },
  });
  await mount(<AiServicesDialog onClose={() => {}} />);
  await settle();
  const field = card('gemini').querySelector('input')!;
  await type(field, 'bad');
  await click(button(card('gemini'), '확인 후 저장'));
  await settle();
  expect(card('gemini').textContent).toContain('Gemini 키가 맞지 않아요.');
  expect(card('gemini').querySelector('input')!.value).toBe('bad');
  expect(app.called('chat_settings')).toHaveLength(2);
  expect(app.called('image_services')).toHaveLength(2);

  await type(card('gemini').querySelector('input')!, 'good');
  await click(button(card('gemini'), '확인 후 저장'));
  await settle();
  expect(card('gemini').querySelector('input')!.value).toBe('');
  expect(app.called('connect_chat_service').map((call) => call.args.key)).toEqual(['bad', 'good']);
});

test('a subscription with no model offers its own default; no connected service shows only the hint', async () => {
  settings.provider = 'claude-code';
  settings.services[3].models = [{ id: 'opus', label: 'Opus' }];
  application();
  await mount(<AiServicesDialog onClose={() => {}} />);
  await settle();
  const select = document.querySelector<HTMLSelectElement>('select[aria-label="대화 모델"]')!;
  expect(select.value).toBe('');
  expect(select.options[0].textContent).toBe('기본 모델 (서비스가 정함)');
  unmountAll();

  settings.services = settings.services.map((one) => ({ ...one, connected: false }));
  application();
  const { element } = await mount(<AiServicesDialog onClose={() => {}} />);
  await settle();
  expect(element.ownerDocument.body.textContent).toContain('위에서 키를 하나 넣거나 구독에 로그인하면 대화에 쓸 수 있어요.');
  expect(document.querySelectorAll('button.opt')).toHaveLength(0);
});
