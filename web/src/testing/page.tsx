// jsdom helpers for component tests: a fake of the window's shell script (events) and a
// command table answered through `fetch` and picture calls' images, recording each call.
import { act, type ReactNode } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { vi } from 'vitest';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

export type Handler = (args: Record<string, unknown>) => unknown;

// The newest fake application's answer to a call.
let answering: ((name: string, args: Record<string, unknown>) => Promise<Response>) | null = null;

// A picture call's name and arguments from its URL (GET /ipc/<name>?args=…); none for others.
function pictureCall(url: string) {
  const parsed = new URL(url, 'http://page');
  const args = parsed.searchParams.get('args');
  if (!parsed.pathname.startsWith('/ipc/') || args === null) return null;
  return { name: decodeURIComponent(parsed.pathname.slice(5)), args: JSON.parse(args) as Record<string, unknown> };
}

/**
 * jsdom loads no pictures: here an image loads once its URL is set, and a picture call's URL is
 * answered by the fake application's table (an error when the call fails).
 */
export function stubImageLoads() {
  vi.stubGlobal('Image', function () {
    const image = document.createElement('img');
    Object.defineProperty(image, 'src', {
      get: () => image.getAttribute('src') ?? '',
      set: (url: string) => {
        image.setAttribute('src', url);
        const picture = pictureCall(url);
        const ok = picture && answering ? answering(picture.name, picture.args).then((r) => r.ok) : Promise.resolve(true);
        void ok.then((loaded) => image.dispatchEvent(new Event(loaded ? 'load' : 'error')));
      },
    });
    return image;
  });
}

export function fakeApplication(handlers: Record<string, Handler>) {
  const listeners = new Map<number, { name: string; callback: (payload: unknown) => void }>();
  let next = 1;
  const calls: { name: string; args: Record<string, unknown> }[] = [];
  vi.stubGlobal('__LUMETTO__', {
    key: 'test-key',
    listen(name: string, callback: (payload: unknown) => void) {
      listeners.set(next, { name, callback });
      return next++;
    },
    unlisten(id: number) {
      listeners.delete(id);
    },
  });
  const answer = async (name: string, args: Record<string, unknown>) => {
    calls.push({ name, args });
    const handler = handlers[name];
    if (!handler) return new Response('not available yet', { status: 400 });
    try {
      const value = await handler(args);
      return new Response(JSON.stringify(value ?? null), { headers: { 'Content-Type': 'application/json' } });
    } catch (error) {
      return new Response(String(error), { status: 400 });
    }
  };
  answering = answer;
  vi.stubGlobal('fetch', async (url: string, init?: RequestInit) => {
    const picture = pictureCall(url);
    if (picture) return answer(picture.name, picture.args);
    return answer(decodeURIComponent(url.replace('/ipc/', '')), JSON.parse(String(init?.body)));
  });
  return {
    calls,
    called: (name: string) => calls.filter((call) => call.name === name),
    emit(name: string, payload: unknown) {
      act(() => {
        for (const entry of [...listeners.values()]) if (entry.name === name) entry.callback(payload);
      });
    },
    listening: () => [...listeners.values()].map((entry) => entry.name),
  };
}

const mounted: Root[] = [];

export async function mount(node: ReactNode): Promise<{ root: Root; element: HTMLElement }> {
  const element = document.createElement('div');
  document.body.append(element);
  const root = createRoot(element);
  mounted.push(root);
  await act(async () => root.render(node));
  return { root, element };
}

/** Unmounts what the test mounted, so no listener outlives it. */
export function unmountAll() {
  act(() => {
    for (const root of mounted.splice(0)) root.unmount();
  });
  document.body.innerHTML = '';
}

export async function settle(ms = 0) {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
}

export function button(element: HTMLElement, text: string): HTMLButtonElement {
  const found = [...element.querySelectorAll('button')].find((b) => b.textContent?.trim() === text);
  if (!found) throw new Error(`no button "${text}" in: ${element.textContent}`);
  return found;
}

export async function click(target: HTMLElement) {
  await act(async () => {
    target.click();
  });
}
