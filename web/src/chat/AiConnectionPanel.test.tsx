import { afterEach, beforeEach, expect, test, vi } from 'vitest';
import { AiConnectionPanel } from './AiConnectionPanel';
import { button, click, fakeApplication, mount, settle, unmountAll } from '../testing/page';

beforeEach(() => {
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
});
afterEach(() => {
  unmountAll();
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

const pres = () => [...document.querySelectorAll('pre')].map((pre) => pre.textContent);

test('a bridge path with a blank in both snippets; copy shows its note for 1500 ms', async () => {
  fakeApplication({
    mcp_connection_info: () => ({ bridge_path: '/opt/My Apps/lumetto-mcp', development: true }),
    'plugin:app|version': () => '0.3.1',
  });
  const writeText = vi.fn(async () => {});
  vi.stubGlobal('navigator', { clipboard: { writeText } });
  await mount(<AiConnectionPanel onClose={() => {}} />);
  await settle();
  expect(pres()).toEqual([
    'claude mcp remove lumetto 2>/dev/null; claude mcp add lumetto -- "/opt/My Apps/lumetto-mcp"',
    '{\n  "mcpServers": {\n    "lumetto": {\n      "command": "/opt/My Apps/lumetto-mcp"\n    }\n  }\n}',
  ]);
  expect(document.body.textContent).toContain('Lumetto 0.3.1 (개발)');
  expect(document.body.textContent).toContain('개발용 앱이에요.');
  expect(document.querySelector('[role=alert]')).toBeNull();

  await click(button(document.body, '복사'));
  await settle();
  expect(writeText).toHaveBeenCalledWith(pres()[0]);
  expect(document.body.textContent).toContain('복사했어요');
  await settle(1499);
  expect(document.body.textContent).toContain('복사했어요');
  await settle(1);
  expect(document.body.textContent).not.toContain('복사했어요');
});

test('no bridge: the warning and the examples, no snippet; failed version and clipboard change nothing', async () => {
  fakeApplication({ mcp_connection_info: () => ({ bridge_path: null, development: false }) });
  await mount(<AiConnectionPanel onClose={() => {}} />);
  await settle();
  expect(document.querySelector('[role=alert]')!.textContent).toBe(
    '연결 프로그램(lumetto-mcp)을 찾지 못했어요. 앱을 다시 설치하거나, 개발 중이라면 scripts/stage-bridge를 실행하세요.',
  );
  expect(pres()).toEqual([]);
  expect([...document.querySelectorAll('li')].map((li) => li.textContent)).toEqual([
    '“Lumetto에서 가장 최근 사진을 밝고 따뜻하게 보정해줘.”',
    '“방금 보정한 사진, 뭘 왜 바꿨는지 초보자한테 설명해줘.”',
    '“마음에 안 들어. 원래대로 돌려줘.”',
  ]);
  expect(document.body.textContent).not.toMatch(/Lumetto \d/);
});

test('while loading, neither warning nor snippets', async () => {
  fakeApplication({ mcp_connection_info: () => new Promise(() => {}) });
  await mount(<AiConnectionPanel onClose={() => {}} />);
  await settle();
  expect(document.querySelector('[role=alert]')).toBeNull();
  expect(pres()).toEqual([]);
});

test('the clipboard refusing keeps "복사"', async () => {
  fakeApplication({ mcp_connection_info: () => ({ bridge_path: '/b', development: false }) });
  vi.stubGlobal('navigator', { clipboard: { writeText: async () => Promise.reject(new Error('no')) } });
  await mount(<AiConnectionPanel onClose={() => {}} />);
  await settle();
  await click(button(document.body, '복사'));
  await settle();
  expect(document.body.textContent).not.toContain('복사했어요');
});
