import { act } from 'react';
import { afterEach, beforeEach, expect, test, vi } from 'vitest';
import { LooksPanel, useLooks, type AppliedLook } from './LooksPanel';
import { button, fakeApplication, mount, settle, unmountAll } from '../testing/page';
import type { Recipe } from './recipe';

let made = 0;
const revoked: string[] = [];
beforeEach(() => {
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
  made = 0;
  revoked.length = 0;
  URL.createObjectURL = () => `blob:${++made}`;
  URL.revokeObjectURL = (url: string) => void revoked.push(url);
});
afterEach(() => {
  unmountAll();
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

// The panel with the looks the editor keeps for it, asked at once.
function Panel(props: Omit<Parameters<typeof LooksPanel>[0], 'looks'>) {
  return <LooksPanel looks={useLooks('p1', true, props.onError)} {...props} />;
}

const presets = [
  { id: 'a', name: '맑게', description: '', best_for: '', ops: [{ op: 'contrast', amount: 10 }] },
  { id: 'b', name: '필름', description: '', best_for: '', ops: [{ op: 'glow', amount: 20 }] },
];

test('thumbnails render one at a time on the kept operations and are revoked on closing', async () => {
  let running = 0;
  let most = 0;
  const app = fakeApplication({
    list_presets: () => presets,
    current_recipe: () => ({ ops: [{ op: 'crop', x: 0 }, { op: 'exposure', ev: 1 }] }),
    render_draft: async () => {
      running += 1;
      most = Math.max(most, running);
      await new Promise((r) => setTimeout(r, 10));
      running -= 1;
      return 'jpeg';
    },
  });
  await mount(<Panel draft={{ ops: [] }} look={null} onLook={() => {}} onError={() => {}} />);
  await settle(50);
  const renders = app.called('render_draft');
  expect(renders.map((c) => c.args)).toEqual([
    { id: 'p1', recipe: { ops: [{ op: 'crop', x: 0 }, { op: 'contrast', amount: 10 }] }, size: 160 },
    { id: 'p1', recipe: { ops: [{ op: 'crop', x: 0 }, { op: 'glow', amount: 20 }] }, size: 160 },
  ]);
  expect(most).toBe(1);
  unmountAll();
  expect(revoked.sort()).toEqual(['blob:1', 'blob:2']);
});

test('a second look replaces the first on the same base, and 세기 rewrites it', async () => {
  fakeApplication({
    list_presets: () => presets,
    current_recipe: () => ({ ops: [] }),
    render_draft: () => 'jpeg',
    preset_ops: ({ id, strength }) => [{ op: id === 'a' ? 'contrast' : 'glow', amount: strength }],
  });
  let look: AppliedLook | null = null;
  let draft: Recipe = { ops: [{ op: 'rotate', turns: 1 }] };
  const onLook = (l: AppliedLook, d: Recipe) => {
    look = l;
    draft = d;
  };
  const onError = () => {};
  const page = () => <Panel draft={draft} look={look} onLook={onLook} onError={onError} />;
  const { root, element } = await mount(page());
  await settle();
  await act(async () => button(element, '맑게').click());
  await settle();
  await act(async () => root.render(page()));
  await act(async () => button(element, '필름').click());
  await settle();
  expect(draft.ops).toEqual([{ op: 'rotate', turns: 1 }, { op: 'glow', amount: 70 }]);
  expect(look).toEqual({ id: 'b', strength: 70, base: [{ op: 'rotate', turns: 1 }] });
  await act(async () => root.render(page()));
  const strength = element.querySelector('input[aria-label="세기"]') as HTMLInputElement;
  act(() => {
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value')!.set!.call(strength, '30');
    strength.dispatchEvent(new Event('input', { bubbles: true }));
  });
  await settle();
  expect(draft.ops).toEqual([{ op: 'rotate', turns: 1 }, { op: 'glow', amount: 30 }]);
});
