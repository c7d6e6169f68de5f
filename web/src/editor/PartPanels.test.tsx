import { act } from 'react';
import { afterEach, beforeEach, expect, test, vi } from 'vitest';
import { button, fakeApplication, mount, settle, unmountAll } from '../testing/page';
import { BackgroundPanel } from './BackgroundPanel';
import { ErasePanel } from './ErasePanel';
import { FacePanel } from './FacePanel';
import { LocalPanel } from './LocalPanel';
import { RedrawPanel } from './RedrawPanel';
import type { Recipe } from './recipe';

beforeEach(() => {
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
});
afterEach(() => {
  unmountAll();
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

function slide(element: HTMLElement, label: string, value: number) {
  const input = element.querySelector(`input[aria-label="${label}"]`) as HTMLInputElement;
  const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value')!.set!;
  act(() => {
    setter.call(input, String(value));
    input.dispatchEvent(new Event('input', { bubbles: true }));
  });
}

function type(element: HTMLElement, label: string, text: string) {
  const field = element.querySelector(`textarea[aria-label="${label}"]`) as HTMLTextAreaElement;
  const setter = Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value')!.set!;
  act(() => {
    setter.call(field, text);
    field.dispatchEvent(new Event('input', { bubbles: true }));
  });
}

function deferred<T>() {
  let resolve!: (value: T) => void;
  const promise = new Promise<T>((r) => (resolve = r));
  return { promise, resolve };
}

// A draft kept as the panels' parent keeps it.
function holder(first: Recipe) {
  const seen = { draft: first };
  return { seen, onDraft: vi.fn((next: Recipe) => void (seen.draft = next)) };
}

test('the erase model is fetched once with its progress, then a target enables the erase', async () => {
  const fetched = deferred<null>();
  const app = fakeApplication({
    models: () => [{ name: 'lama', label: 'LaMa', bytes: 208_000_000, ready: false }],
    fetch_model: () => fetched.promise,
  });
  const onErase = vi.fn(async () => {});
  const props = { draft: { ops: [] }, onDraft: () => {}, mode: 'click' as const, onMode: () => {}, radius: 0.02, onRadius: () => {}, onErase };
  const { root, element } = await mount(<ErasePanel {...props} target={null} />);
  await settle();
  expect(element.textContent).toContain('처음 한 번 지우기 모델(208MB)을 받아 두면');
  await act(async () => button(element, '지우기 모델 받기').click());
  await settle();
  app.emit('model-progress', { name: 'depth-anything-v2-small', done: 9, total: 10 });
  app.emit('model-progress', { name: 'lama', done: 50, total: 200 });
  expect(element.textContent).toContain('받는 중 25%');
  await act(async () => fetched.resolve(null));
  await settle();
  expect(app.listening()).not.toContain('model-progress');
  expect(button(element, '고른 것 지우기').disabled).toBe(true);
  await act(async () => root.render(<ErasePanel {...props} target={{ kind: 'people' }} />));
  slide(element, '지울 범위 넓히기', 40);
  await act(async () => button(element, '고른 것 지우기').click());
  expect(onErase).toHaveBeenCalledWith(40);
});

test('a failed model download shows its text and keeps the button', async () => {
  fakeApplication({
    models: () => [{ name: 'lama', label: 'LaMa', bytes: 1000, ready: false }],
    fetch_model: () => {
      throw 'no network';
    },
  });
  const { element } = await mount(
    <ErasePanel draft={{ ops: [] }} onDraft={() => {}} target={null} mode="click" onMode={() => {}} radius={0.02} onRadius={() => {}} onErase={async () => {}} />,
  );
  await settle();
  await act(async () => button(element, '지우기 모델 받기').click());
  await settle();
  expect(element.textContent).toContain('no network');
  expect(button(element, '지우기 모델 받기')).toBeTruthy();
});

test('erased and redrawn spots share one list: undo last drops a redrawn one, all drops every one', async () => {
  fakeApplication({ models: () => [{ name: 'lama', label: 'LaMa', bytes: 1, ready: true }] });
  const ops = [{ op: 'erase', patches: [{ file: 'a' }, { file: 'b', redrawn: { prompt: 'x', provider: 'gemini' } }] }];
  const { seen, onDraft } = holder({ ops });
  const { element } = await mount(
    <ErasePanel draft={{ ops }} onDraft={onDraft} target={null} mode="brush" onMode={() => {}} radius={0.025} onRadius={() => {}} onErase={async () => {}} />,
  );
  await settle();
  expect(element.textContent).toContain('지운 곳 2');
  expect((element.querySelector('input[aria-label="붓 크기"]') as HTMLInputElement).value).toBe('2.5');
  act(() => button(element, '마지막 지우기 취소').click());
  expect(seen.draft.ops).toEqual([{ op: 'erase', patches: [{ file: 'a' }] }]);
  act(() => button(element, '모두 되돌리기').click());
  expect(seen.draft.ops).toEqual([]);
});

const gemini = {
  provider: 'gemini', label: 'Gemini', connected: true, model: 'g-2', data_policy: '정책',
  models: [{ id: 'g-2', label: 'Gemini 2', estimate_usd: 0.04 }],
};

function redrawApp(answer = { patch: { file: 'new', redrawn: { prompt: '하늘을 노을로', provider: 'gemini' } }, smaller: false, result_width: 0, result_height: 0 }) {
  return fakeApplication({
    image_services: () => [gemini, { ...gemini, provider: 'openai', label: 'OpenAI', connected: false }],
    redraw_plan: () => ({ preview: 'data:image/jpeg;base64,', width: 1024, height: 683 }),
    redraw_patch: () => answer,
  });
}

test('nothing is sent before "보내기"; the answer joins the planned patches', async () => {
  const app = redrawApp();
  const ops = [{ op: 'contrast', amount: 5 }, { op: 'erase', patches: [{ file: 'a' }] }];
  const { seen, onDraft } = holder({ ops });
  const { element } = await mount(
    <RedrawPanel assetId="p1" draft={{ ops }} onDraft={onDraft} target={null} onClearTarget={() => {}} mode="click" onMode={() => {}} radius={0.02} onRadius={() => {}} />,
  );
  await settle();
  expect(element.textContent).toContain('Gemini 2 · 한 번에 약 $0.04 (내 Gemini 계정)');
  expect(element.textContent).not.toContain('서비스');
  expect(button(element, 'AI로 다시 그리기…').disabled).toBe(true);
  type(element, '무엇을 바꿀까요?', '전선 지워줘');
  expect(element.textContent).toContain('“지우기” 탭에서');
  type(element, '무엇을 바꿀까요?', '하늘을 노을로');
  expect(element.textContent).not.toContain('“지우기” 탭에서');
  await act(async () => button(element, 'AI로 다시 그리기…').click());
  await settle();
  const dialog = document.querySelector('[aria-label="사진 보내기 확인"]')!;
  expect(dialog.textContent).toContain('1024×683px로 보내요');
  expect(dialog.textContent).toContain('바꿀 곳을 고르지 않아서 사진 전체가 바뀔 수 있어요.');
  expect(document.activeElement?.textContent).toBe('취소');
  expect(app.called('redraw_patch')).toHaveLength(0);
  await act(async () => button(dialog as HTMLElement, '보내기').click());
  await settle();
  const [sent] = app.called('redraw_patch');
  expect(sent.args).toEqual({ id: 'p1', recipe: { ops }, prompt: '하늘을 노을로', target: null, provider: 'gemini' });
  expect(seen.draft.ops).toEqual([
    { op: 'contrast', amount: 5 },
    { op: 'erase', patches: [{ file: 'a' }, { file: 'new', redrawn: { prompt: '하늘을 노을로', provider: 'gemini' } }] },
  ]);
  expect(document.querySelector('[aria-label="사진 보내기 확인"]')).toBeNull();
});

test('"다른 결과로 다시" sends without the last result and puts the new one in its place; a smaller answer says so', async () => {
  const app = redrawApp({ patch: { file: 'c', redrawn: { prompt: 'p', provider: 'gemini' } }, smaller: true, result_width: 1024, result_height: 768 });
  const ops = [{ op: 'erase', patches: [{ file: 'a' }, { file: 'b', redrawn: { prompt: '노을', provider: 'gemini' } }] }];
  const { seen, onDraft } = holder({ ops });
  const { element } = await mount(
    <RedrawPanel assetId="p1" draft={{ ops }} onDraft={onDraft} target={{ kind: 'people' }} onClearTarget={() => {}} mode="click" onMode={() => {}} radius={0.02} onRadius={() => {}} />,
  );
  await settle();
  expect(element.textContent).toContain('마지막: 노을');
  type(element, '무엇을 바꿀까요?', '노을');
  await act(async () => button(element, '다른 결과로 다시').click());
  await settle();
  expect(app.called('redraw_plan')[0].args.recipe).toEqual({ ops: [{ op: 'erase', patches: [{ file: 'a' }] }] });
  const dialog = document.querySelector('[aria-label="사진 보내기 확인"]') as HTMLElement;
  expect(dialog.textContent).not.toContain('사진 전체가 바뀔 수');
  await act(async () => button(dialog, '보내기').click());
  await settle();
  expect(app.called('redraw_patch')[0].args.target).toEqual({ kind: 'people' });
  expect(seen.draft.ops).toEqual([{ op: 'erase', patches: [{ file: 'a' }, { file: 'c', redrawn: { prompt: 'p', provider: 'gemini' } }] }]);
  expect(element.textContent).toContain('받은 그림이 약 1024px로 원본보다 작아서');
});

test('without a connected service the panel asks for a key', async () => {
  fakeApplication({ image_services: () => [{ ...gemini, connected: false }] });
  const { element } = await mount(
    <RedrawPanel assetId="p1" draft={{ ops: [] }} onDraft={() => {}} target={null} onClearTarget={() => {}} mode="click" onMode={() => {}} radius={0.02} onRadius={() => {}} />,
  );
  await settle();
  expect(element.textContent).toContain('먼저 키를 넣어 주세요.');
  expect(button(element, 'AI 서비스 키 넣기')).toBeTruthy();
});

test('the part tab: found chips, a slider on the chosen part, and its reset', async () => {
  const sky = { kind: 'subjects', items: [{ index: 1, bbox: [0, 0, 1, 1], name: 'sky' }] };
  const onTarget = vi.fn();
  const { seen, onDraft } = holder({ ops: [] });
  const props = { onDraft, onTarget, faceCount: 1, mode: 'click' as const, onMode: () => {} };
  const subjects = [{ index: 1, name: 'sky', kind: 'sky', bbox: [0, 0, 1, 1] }];
  const { root, element } = await mount(<LocalPanel {...props} draft={{ ops: [] }} target={null} subjects={null} />);
  expect(element.textContent).toContain('사진 속 대상을 찾는 중이에요…');
  await act(async () => root.render(<LocalPanel {...props} draft={{ ops: [] }} target={null} subjects={subjects} />));
  act(() => button(element, '1 sky').click());
  expect(onTarget).toHaveBeenCalledWith(sky);
  await act(async () => root.render(<LocalPanel {...props} draft={{ ops: [] }} target={sky} subjects={subjects} />));
  expect(button(element, '1 sky').getAttribute('aria-pressed')).toBe('true');
  expect((element.querySelector('input[aria-label="가장자리 부드럽게"]') as HTMLInputElement).disabled).toBe(true);
  slide(element, '뽀샤시', 20);
  expect(seen.draft.ops).toEqual([{ op: 'local', target: sky, ops: [{ op: 'skin_soften', amount: 20 }], feather: 30 }]);
  await act(async () => root.render(<LocalPanel {...props} draft={seen.draft} target={sky} subjects={subjects} />));
  expect(element.textContent).toContain('편집한 부분');
  act(() => button(element, '이 부분 편집 지우기').click());
  expect(seen.draft.ops).toEqual([]);
});

test('the background tab remembers an edge it cannot write yet, and the depth model is offered when missing', async () => {
  fakeApplication({ depth_source: () => 'missing' });
  const { seen, onDraft } = holder({ ops: [] });
  let memory = { keep: null as null | { kind: string }, edge: 0 };
  const onMemory = vi.fn((m: typeof memory) => void (memory = m));
  const render = () => (
    <BackgroundPanel assetId="p1" draft={seen.draft} onDraft={onDraft} memory={memory} onMemory={onMemory} mode="click" onMode={() => {}} />
  );
  const { root, element } = await mount(render());
  await settle();
  expect(button(element, '깊이 모델 받기')).toBeTruthy();
  slide(element, '경계 부드럽게', 30);
  expect(seen.draft.ops).toEqual([]);
  expect(memory).toEqual({ keep: null, edge: 30 });
  await act(async () => root.render(render()));
  act(() => button(element, '흰색').click());
  expect(seen.draft.ops).toEqual([{ op: 'background', style: 'color', color: '#FFFFFF', amount: 60, edge: 30 }]);
  await act(async () => root.render(render()));
  expect(button(element, '흰색').getAttribute('aria-pressed')).toBe('true');
  act(() => button(element, '흐리게').click());
  await act(async () => root.render(render()));
  slide(element, '흐린 정도', 80);
  expect(seen.draft.ops).toEqual([{ op: 'background', style: 'blur', color: '#FFFFFF', amount: 80, edge: 30 }]);
});

test('the face tab: chips choose faces, "모든 얼굴" drops the list, and its reset removes the retouch', async () => {
  const faces = [1, 2].map((index) => ({ index, bbox: [index, 0, 1, 1] }));
  const { seen, onDraft } = holder({ ops: [] });
  const { root, element } = await mount(<FacePanel draft={seen.draft} onDraft={onDraft} faces={faces} />);
  expect(button(element, '얼굴 보정 원래대로').disabled).toBe(true);
  slide(element, '눈 또렷하게', 30);
  await act(async () => root.render(<FacePanel draft={seen.draft} onDraft={onDraft} faces={faces} />));
  act(() => button(element, '얼굴 2').click());
  expect(seen.draft.ops[0].faces).toEqual([{ index: 2, bbox: [2, 0, 1, 1], name: '얼굴 2' }]);
  await act(async () => root.render(<FacePanel draft={seen.draft} onDraft={onDraft} faces={faces} />));
  expect(button(element, '모든 얼굴').getAttribute('aria-pressed')).toBe('false');
  act(() => button(element, '모든 얼굴').click());
  expect(seen.draft.ops).toEqual([{ op: 'retouch', smooth: 0, brighten: 0, even_tone: 0, eyes: 30 }]);
  await act(async () => root.render(<FacePanel draft={seen.draft} onDraft={onDraft} faces={faces} />));
  act(() => button(element, '얼굴 보정 원래대로').click());
  expect(seen.draft.ops).toEqual([]);
});
