// The one channel to the application: commands as `POST /ipc/<name>` (a few pictures also as a
// GET that an image loads) and one page table of event listeners. In the window the shell's user
// script gives `window.__LUMETTO__` (the invoke key and the event hooks); in the HTTP test mode a
// cookie carries the token and the events come from one `EventSource` on `/events`.

interface Shell {
  key: string;
  listen(name: string, callback: (payload: unknown) => void): number;
  unlisten(id: number): void;
}

function shell(): Shell | undefined {
  return (window as { __LUMETTO__?: Shell }).__LUMETTO__;
}

/** A failed command: its text is the application's error text, shown unchanged. */
export class CommandError extends Error {
  override toString(): string {
    return this.message;
  }
}

export type Args = Record<string, unknown>;
export type RawBody = ArrayBuffer | Uint8Array | Blob;

function isRaw(body: Args | RawBody): body is RawBody {
  return body instanceof ArrayBuffer || ArrayBuffer.isView(body) || body instanceof Blob;
}

/** Calls a command (or a `plugin:` command by its name): JSON in, JSON or bytes out. */
export async function invoke<T = unknown>(
  name: string,
  body: Args | RawBody = {},
  headers: Record<string, string> = {},
): Promise<T> {
  const reply = await send(name, body, headers);
  const type = reply.headers.get('Content-Type') ?? '';
  if (type.startsWith('application/json')) {
    const text = await reply.text();
    return (text === '' ? null : JSON.parse(text)) as T;
  }
  return (await reply.arrayBuffer()) as T;
}

/**
 * Calls a command whose answer is not needed: done once the reply says the command succeeded,
 * without waiting for its body.
 */
export async function invokeDone(
  name: string,
  body: Args | RawBody = {},
  headers: Record<string, string> = {},
): Promise<void> {
  const reply = await send(name, body, headers);
  // Read to its end after, so the request finishes and its connection is reused.
  void reply.arrayBuffer().catch(() => {});
}

// The command's reply once it says the command succeeded, its body not yet read.
async function send(name: string, body: Args | RawBody, headers: Record<string, string>): Promise<Response> {
  const raw = isRaw(body);
  const sent: Record<string, string> = {
    ...headers,
    'Content-Type': raw ? 'application/octet-stream' : 'application/json',
  };
  const key = shell()?.key;
  if (key) sent['X-Lumetto-Key'] = key;
  let reply: Response;
  try {
    reply = await fetch('/ipc/' + encodeURIComponent(name), {
      method: 'POST',
      headers: sent,
      body: raw ? (body as BodyInit) : JSON.stringify(body),
    });
  } catch (error) {
    throw new CommandError(error instanceof Error ? error.message : String(error));
  }
  if (!reply.ok) throw new CommandError(await reply.text());
  return reply;
}

// Beyond this a call goes by POST: the HTTP mode reads request heads of at most 64 KiB.
const MAX_PICTURE_CALL_URL = 32 * 1024;

/**
 * A command that answers with a picture, as a URL an image loads by itself (GET, the arguments
 * in the query, the invoke key beside them in the window): its bytes stream into the image, not
 * through the page and a blob URL. None when the arguments are too long for a URL.
 */
export function pictureCallUrl(name: string, args: Args): string | null {
  const key = shell()?.key;
  const url =
    '/ipc/' + encodeURIComponent(name) + '?args=' + encodeURIComponent(JSON.stringify(args)) +
    (key ? '&key=' + encodeURIComponent(key) : '');
  return url.length <= MAX_PICTURE_CALL_URL ? url : null;
}

/** Why a picture call's URL failed, asked again, as an image's error does not tell. */
export async function pictureCallFailure(url: string): Promise<CommandError> {
  try {
    const reply = await fetch(url);
    return new CommandError(reply.ok ? 'the picture could not be read' : await reply.text());
  } catch (error) {
    return new CommandError(error instanceof Error ? error.message : String(error));
  }
}

export interface AppEvent<T> {
  event: string;
  payload: T;
}

type Callback = (event: AppEvent<unknown>) => void;

interface Entry {
  callbacks: Set<Callback>;
  stop: () => void;
}

const table = new Map<string, Entry>();
let stream: { source: EventSource; opened: Promise<void> } | undefined;

function eventStream() {
  if (!stream) {
    const source = new EventSource('/events');
    const opened = new Promise<void>((resolve) => {
      source.addEventListener('open', () => resolve(), { once: true });
    });
    stream = { source, opened };
  }
  return stream;
}

function fire(name: string, payload: unknown) {
  const entry = table.get(name);
  if (!entry) return;
  for (const callback of [...entry.callbacks]) callback({ event: name, payload });
}

// Hooks one event name to the transport, once per name.
function hook(name: string): Entry['stop'] {
  const window_shell = shell();
  if (window_shell) {
    const id = window_shell.listen(name, (payload) => fire(name, payload));
    return () => window_shell.unlisten(id);
  }
  const { source } = eventStream();
  const handler = (message: MessageEvent<string>) => fire(name, JSON.parse(message.data));
  source.addEventListener(name, handler as EventListener);
  return () => source.removeEventListener(name, handler as EventListener);
}

/** Listens to an application event; resolves, once the events flow, with the stop function. */
export async function listen<T>(
  name: string,
  callback: (event: AppEvent<T>) => void,
): Promise<() => void> {
  let entry = table.get(name);
  if (!entry) {
    entry = { callbacks: new Set(), stop: hook(name) };
    table.set(name, entry);
  }
  const own = callback as Callback;
  entry.callbacks.add(own);
  const stop = () => {
    const current = table.get(name);
    if (!current || !current.callbacks.delete(own) || current.callbacks.size > 0) return;
    table.delete(name);
    current.stop();
  };
  if (!shell()) await eventStream().opened;
  return stop;
}

/**
 * For commands that answer at once and report later by an event {ok, error}: listens
 * first, starts the command, resolves with `ok` or rejects with `error`, and always stops
 * listening.
 */
export async function invokeUntilEvent<T>(
  event: string,
  start: () => Promise<unknown>,
): Promise<T> {
  let settle!: { resolve: (value: T) => void; reject: (error: unknown) => void };
  const outcome = new Promise<T>((resolve, reject) => {
    settle = { resolve, reject };
  });
  const stop = await listen<{ ok: T; error: unknown } | null>(event, ({ payload }) => {
    if (payload !== null && typeof payload === 'object' && payload.error === null) {
      settle.resolve(payload.ok);
    } else {
      settle.reject(new CommandError(String(payload?.error)));
    }
  });
  try {
    await start();
    return await outcome;
  } finally {
    stop();
  }
}

/** The origin of previews and asset files: the page's own in the test mode. */
export function previewBase(): string {
  const { protocol, origin } = window.location;
  return protocol === 'http:' || protocol === 'https:' ? origin : 'lumetto://localhost';
}

/** A file the application allowed the page to read, as a URL of the asset protocol. */
export function assetUrl(path: string): string {
  return previewBase() + '/asset/' + encodeURIComponent(path);
}
