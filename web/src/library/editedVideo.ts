// The viewer's edited-video preview: a cached render shows at once; otherwise a pause first, so
// quick stepping starts no render, and one render at a time per viewer. A run that is no longer
// wanted stops at its next step; its late answer is dropped (the application keeps the file).

export type EditedPreview = { version: number; url: string } | { version: number; message: string };

export interface PreviewCommands {
  cached: (id: string, version: number) => Promise<string | null>;
  make: (id: string, version: number) => Promise<string>;
}

export const RENDER_PAUSE_MS = 700;

const sleep = (ms: number) => new Promise((resolve) => setTimeout(resolve, ms));
const message = (e: unknown) => (e instanceof Error ? e.message : String(e));

export function editedVideoRunner(commands: PreviewCommands, pause = RENDER_PAUSE_MS) {
  let last: Promise<void> = Promise.resolve();
  /** The outcome for `version`, or null once `wanted()` turned false. */
  return async (id: string, version: number, wanted: () => boolean, onRender: () => void): Promise<EditedPreview | null> => {
    const cached = await commands.cached(id, version).catch(() => null);
    if (!wanted()) return null;
    if (cached !== null) return { version, url: cached };
    await sleep(pause);
    if (!wanted()) return null;
    let release!: () => void;
    const mine = new Promise<void>((resolve) => (release = resolve));
    const previous = last;
    last = previous.then(() => mine);
    await previous;
    if (!wanted()) {
      release();
      return null;
    }
    onRender();
    try {
      const url = await commands.make(id, version);
      return wanted() ? { version, url } : null;
    } catch (e) {
      return wanted() ? { version, message: message(e) } : null;
    } finally {
      release();
    }
  };
}
