import { act } from 'react';
import { createRoot } from 'react-dom/client';
import { afterEach, expect, test, vi } from 'vitest';
import {
  CapabilitiesProvider, defaultCapabilities, isPhoneLayout, phoneCapabilities, useCapabilities,
  type Capabilities,
} from './capabilities';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
afterEach(() => vi.unstubAllGlobals());

async function mountedSet(reply: () => Promise<Response>): Promise<Capabilities[]> {
  vi.stubGlobal('fetch', reply);
  const seen: Capabilities[] = [];
  function Probe() {
    seen.push(useCapabilities());
    return null;
  }
  const root = createRoot(document.createElement('div'));
  await act(async () => root.render(<CapabilitiesProvider><Probe /></CapabilitiesProvider>));
  await act(async () => {});
  act(() => root.unmount());
  return seen;
}

test('the answer replaces the whole set: a missing key reads as off', async () => {
  const seen = await mountedSet(async () =>
    new Response('{"updates":false,"video":true}', { headers: { 'Content-Type': 'application/json' } }),
  );
  expect(seen[0]).toEqual(defaultCapabilities);
  const last = seen.at(-1)!;
  expect(last.updates).toBe(false);
  expect(last.video).toBe(true);
  expect(Boolean(last.folder_import)).toBe(false);
});

test('a failed ask keeps the first set', async () => {
  const seen = await mountedSet(async () => new Response('not available yet', { status: 400 }));
  expect(seen.at(-1)).toEqual(defaultCapabilities);
});

test('the phone set is all off', () => {
  expect(Object.values(phoneCapabilities)).toEqual(new Array(11).fill(false));
});

test.each([
  ['Mozilla/5.0 (X11; Linux x86_64)', '', false],
  ['Mozilla/5.0 (X11; Linux x86_64)', '?mobile', true],
  ['Mozilla/5.0 (X11; Linux x86_64)', '?mobile=0', true],
  ['Mozilla/5.0 (X11; Linux x86_64)', '?mobiles', false],
  ['Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X)', '', true],
  ['Mozilla/5.0 (iPad; CPU OS 17_0 like Mac OS X)', '', true],
])('%s %s: phone %s', (agent, search, phone) => {
  expect(isPhoneLayout(agent, search)).toBe(phone);
});
