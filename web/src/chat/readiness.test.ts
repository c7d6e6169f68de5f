// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { chatReadiness, toolLabel, type ChatService, type ChatSettings } from './readiness';

function service(provider: string, extra: Partial<ChatService> = {}): ChatService {
  return {
    provider,
    label: provider === 'claude-code' ? 'Claude 구독 (Claude Code)' : 'Claude',
    connected: true,
    key_hint: null,
    model: 'claude-x',
    models: [],
    consented: true,
    data_policy: '',
    policy_url: '',
    key_page: '',
    subscription: provider === 'claude-code',
    local_path: null,
    sign_in: provider === 'claude-code' ? 'claude auth login' : null,
    ...extra,
  };
}

const settings = (provider: string | null, ...services: ChatService[]): ChatSettings => ({ provider, services });

describe('chatReadiness', () => {
  it.each<[string, ChatSettings | null, string | null]>([
    ['not loaded', null, '확인하는 중…'],
    ['none chosen', settings(null, service('anthropic')), '대화에 쓸 AI 서비스를 고르고 키를 넣어 주세요.'],
    ['chosen but not listed', settings('openai', service('anthropic')), '대화에 쓸 AI 서비스를 고르고 키를 넣어 주세요.'],
    ['no model', settings('anthropic', service('anthropic', { model: null, consented: false })), 'Claude에서 쓸 대화 모델을 골라 주세요.'],
    ['empty model', settings('anthropic', service('anthropic', { model: '' })), 'Claude에서 쓸 대화 모델을 골라 주세요.'],
    ['no consent', settings('anthropic', service('anthropic', { consented: false })), 'Claude로 보내는 것에 동의해 주세요.'],
    ['ready', settings('anthropic', service('anthropic')), null],
    ['a subscription with its own model is ready', settings('claude-code', service('claude-code', { model: '' })), null],
    [
      'a subscription not signed in',
      settings('claude-code', service('claude-code', { connected: false, consented: false })),
      'Claude 구독 (Claude Code)에 로그인해 주세요. 터미널에서 claude auth login을(를) 실행하면 돼요.',
    ],
    [
      'a subscription without a sign-in command',
      settings('claude-code', service('claude-code', { connected: false, sign_in: null })),
      'Claude 구독 (Claude Code)에 로그인해 주세요. 터미널에서 을(를) 실행하면 돼요.',
    ],
    ['no key', settings('anthropic', service('anthropic', { connected: false, model: null })), 'Claude 키를 넣어 주세요.'],
  ])('%s', (_, given, reason) => expect(chatReadiness(given)).toBe(reason));
});

describe('toolLabel', () => {
  it.each([
    ['apply_edits', '보정 적용'],
    ['redraw', 'AI로 다시 그리기 (확인 창)'],
    ['new_tool', 'new_tool'],
    ['toString', 'toString'],
  ])('%s: %s', (name, label) => expect(toolLabel(name)).toBe(label));
});
