import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { invoke, invokeDone, invokeUntilEvent, listen, pictureCallFailure, pictureCallUrl } from './transport';

// The window's user script as the shell injects it: listen, unlisten, emit.
function fakeShell() {
  const listeners = new Map<number, { name: string; callback: (payload: unknown) => void }>();
  let next = 1;
  return {
    key: 'k'.repeat(20),
    listen(name: string, callback: (payload: unknown) => void) {
      listeners.set(next, { name, callback });
      return next++;
    },
    unlisten(id: number) {
      listeners.delete(id);
    },
    emit(name: string, payload: unknown) {
      for (const entry of [...listeners.values()]) if (entry.name === name) entry.callback(payload);
    },
    hooked: () => [...listeners.values()].map((entry) => entry.name),
  };
}

describe('in the window', () => {
  let shell: ReturnType<typeof fakeShell>;
  beforeEach(() => {
    shell = fakeShell();
    vi.stubGlobal('__LUMETTO__', shell);
  });
  afterEach(() => vi.unstubAllGlobals());

  test('commands carry the invoke key', async () => {
    const seen: Record<string, string>[] = [];
    vi.stubGlobal('fetch', async (_: string, init: RequestInit) => {
      seen.push(init.headers as Record<string, string>);
      return new Response('true', { headers: { 'Content-Type': 'application/json' } });
    });
    expect(await invoke('manual_camera_available')).toBe(true);
    expect(seen[0]['X-Lumetto-Key']).toBe(shell.key);
  });

  test('one hook per event name; the last stop unhooks it', async () => {
    const a: unknown[] = [];
    const b: unknown[] = [];
    const stopA = await listen('albums-changed', (event) => a.push(event));
    const stopB = await listen('albums-changed', (event) => b.push(event.payload));
    expect(shell.hooked()).toEqual(['albums-changed']);
    shell.emit('albums-changed', null);
    shell.emit('library-changed', null);
    expect(a).toEqual([{ event: 'albums-changed', payload: null }]);
    expect(b).toEqual([null]);
    stopA();
    stopA();
    expect(shell.hooked()).toEqual(['albums-changed']);
    stopB();
    expect(shell.hooked()).toEqual([]);
  });

  const fetchAnswers = (reply: () => Promise<Response>) => vi.stubGlobal('fetch', reply);
  const json = (text: string) => new Response(text, { headers: { 'Content-Type': 'application/json' } });

  test.each([
    ['the event comes before the command answers', 'first', { ok: 'https://photos/x', error: null }, 'https://photos/x'],
    ['the event comes after', 'after', { ok: null, error: null }, null],
  ])('%s', async (_, when, payload, result) => {
    fetchAnswers(async () => {
      if (when === 'first') shell.emit('google-upload-finished', payload);
      else setTimeout(() => shell.emit('google-upload-finished', payload), 5);
      return json('null');
    });
    await expect(invokeUntilEvent('google-upload-finished', () => invoke('upload_to_google_photos'))).resolves.toBe(result);
    expect(shell.hooked()).toEqual([]);
  });

  test.each([
    ['the event reports an error', async () => {
      setTimeout(() => shell.emit('google-connected', { ok: null, error: '로그인이 취소됐어요' }), 5);
      return json('null');
    }, '로그인이 취소됐어요'],
    ['the command itself fails', async () => new Response('invalid args', { status: 400 }), 'invalid args'],
  ])('%s: rejects with its text and stops listening', async (_, reply, text) => {
    fetchAnswers(reply);
    const error = await invokeUntilEvent('google-connected', () => invoke('connect_google')).catch(String);
    expect(error).toBe(text);
    expect(shell.hooked()).toEqual([]);
  });
});

describe('in the test mode', () => {
  class FakeSource extends EventTarget {
    static made: FakeSource[] = [];
    constructor(readonly url: string) {
      super();
      FakeSource.made.push(this);
    }
  }
  beforeEach(() => vi.stubGlobal('EventSource', FakeSource));
  afterEach(() => vi.unstubAllGlobals());

  test('one event stream; listen resolves once it is open', async () => {
    const got: unknown[] = [];
    let resolved = false;
    const pending = listen('import-progress', (event) => got.push(event.payload)).then((stop) => {
      resolved = true;
      return stop;
    });
    const second = listen('import-progress', () => {});
    await Promise.resolve();
    expect(resolved).toBe(false);
    expect(FakeSource.made.map((source) => source.url)).toEqual(['/events']);
    const [source] = FakeSource.made;
    source.dispatchEvent(new Event('open'));
    const stop = await pending;
    source.dispatchEvent(new MessageEvent('import-progress', { data: '{"done":1,"total":3}' }));
    expect(got).toEqual([{ done: 1, total: 3 }]);
    stop();
    (await second)();
    source.dispatchEvent(new MessageEvent('import-progress', { data: '{"done":2,"total":3}' }));
    expect(got).toHaveLength(1);
  });
});

describe('a command whose answer is not needed', () => {
  afterEach(() => vi.unstubAllGlobals());

  test('is done once the reply succeeds, while its body is still on the way', async () => {
    const body = new ReadableStream({ start: (controller) => controller.enqueue(new TextEncoder().encode('{"id"')) });
    vi.stubGlobal('fetch', async () => new Response(body, { headers: { 'Content-Type': 'application/json' } }));
    await expect(invokeDone('save_capture', new Uint8Array([0xff, 0xd8]))).resolves.toBeUndefined();
  });

  test('rejects with the reply\'s text when the command fails', async () => {
    vi.stubGlobal('fetch', async () => new Response('사진을 읽지 못했어요', { status: 400 }));
    await expect(invokeDone('save_capture', new Uint8Array([0xff]))).rejects.toThrow('사진을 읽지 못했어요');
  });
});

describe('a picture call as the URL of an image', () => {
  afterEach(() => vi.unstubAllGlobals());
  const args = { id: 'a&b c', recipe: { ops: [{ op: 'exposure', ev: 0.5 }] }, size: 1024 };
  const query = '?args=' + encodeURIComponent(JSON.stringify(args));

  test.each([
    ['in the test mode, the cookie goes by itself', null, '/ipc/render_draft' + query],
    ['in the window, the invoke key beside', { key: 'k/k+k=' }, '/ipc/render_draft' + query + '&key=k%2Fk%2Bk%3D'],
  ])('%s', (_, windowShell, url) => {
    if (windowShell) vi.stubGlobal('__LUMETTO__', windowShell);
    const made = pictureCallUrl('render_draft', args);
    expect(made).toBe(url);
    expect(JSON.parse(new URL(made!, 'http://page').searchParams.get('args')!)).toEqual(args);
  });

  test('none when the arguments are too long for a URL', () => {
    const recipe = { ops: Array.from({ length: 2000 }, (_, i) => ({ op: 'exposure', ev: i / 10000 })) };
    expect(pictureCallUrl('render_draft', { id: 'a', recipe, size: 1024 })).toBeNull();
  });

  test.each([
    ['the reply\'s text', async (url: string) => new Response('no photo at ' + url, { status: 400 }), 'no photo at /ipc/x'],
    ['a reply that is no failure', async () => new Response('x'), 'the picture could not be read'],
    ['the fetch\'s own error', async () => Promise.reject(new TypeError('Failed to fetch')), 'Failed to fetch'],
  ])('a failure\'s text, asked again: %s', async (_, reply, text) => {
    vi.stubGlobal('fetch', reply);
    expect(String(await pictureCallFailure('/ipc/x'))).toBe(text);
  });
});
