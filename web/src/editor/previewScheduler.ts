// Schedules the draft renders behind the live preview: a quick small render while the user
// pauses, a full-size one after a longer quiet, one render running and one parked at a time.
import type { Json } from '../api';

export const QUICK_DELAY_MS = 40;
export const FULL_DELAY_MS = 350;
export const QUICK_SIZE = 1024;

export interface PreviewInput {
  assetId: string;
  recipe: Json;
  at: number | null;
  fullSize: number;
}

interface Job {
  input: PreviewInput;
  size: number;
}

// P: a rendered picture (a blob URL, or an image of one), released by `revoke`.
export interface PreviewSchedulerDeps<P> {
  render: (assetId: string, recipe: Json, at: number | null, size: number) => Promise<P>;
  revoke: (picture: P) => void;
  onImage: (picture: P) => void;
  onFailure: (text: string | null) => void;
}

export class PreviewScheduler<P> {
  private newest: PreviewInput | null = null;
  private quickTimer: ReturnType<typeof setTimeout> | null = null;
  private fullTimer: ReturnType<typeof setTimeout> | null = null;
  private running = false;
  private pending: Job | null = null;
  private shown: P | null = null;
  private closed = false;

  constructor(private readonly deps: PreviewSchedulerDeps<P>) {}

  // `since`: when the change happened (the input event), if it reached here later.
  change(input: PreviewInput, since = performance.now()): void {
    if (this.closed) return;
    const previous = this.newest;
    this.newest = input;
    this.clearTimers();
    // Each wait aims at its time from the change, so neither a late start nor the first
    // half's lateness adds to it.
    const after = (ms: number) => Math.max(0, since + ms - performance.now());
    // Only the full size changed (a zoom): the picture on screen is already current.
    const sameDraft =
      previous !== null &&
      previous.assetId === input.assetId &&
      previous.recipe === input.recipe &&
      previous.at === input.at;
    if (!sameDraft) {
      // Two halves: Chromium lets a timer of 32 ms or more slip to a later wake-up it shares.
      this.quickTimer = setTimeout(() => {
        this.quickTimer = setTimeout(() => this.request({ input, size: QUICK_SIZE }), after(QUICK_DELAY_MS));
      }, after(QUICK_DELAY_MS / 2));
    }
    this.fullTimer = setTimeout(() => {
      if (this.newest === input) this.request({ input, size: input.fullSize });
    }, after(FULL_DELAY_MS));
  }

  close(): void {
    this.closed = true;
    this.clearTimers();
    this.pending = null;
    if (this.shown) this.deps.revoke(this.shown);
    this.shown = null;
  }

  private clearTimers(): void {
    if (this.quickTimer) clearTimeout(this.quickTimer);
    if (this.fullTimer) clearTimeout(this.fullTimer);
    this.quickTimer = this.fullTimer = null;
  }

  private request(job: Job): void {
    if (this.closed) return;
    if (this.running) this.pending = job;
    else this.run(job);
  }

  private run(job: Job): void {
    this.running = true;
    const { assetId, recipe, at } = job.input;
    this.deps
      .render(assetId, recipe, at, job.size)
      .then(
        (picture) => {
          if (this.closed) {
            this.deps.revoke(picture);
            return;
          }
          const old = this.shown;
          this.shown = picture;
          this.deps.onImage(picture);
          this.deps.onFailure(null);
          if (old) this.deps.revoke(old);
        },
        (error: unknown) => {
          if (!this.closed) this.deps.onFailure(error instanceof Error ? error.message : String(error));
        },
      )
      .finally(() => {
        this.running = false;
        const next = this.pending;
        this.pending = null;
        if (next && !this.closed) this.run(next);
      });
  }
}

// The full-size render follows the zoom, so a zoomed picture stays sharp.
export function fullSizeForScale(scale: number): number {
  if (scale > 3) return 4096;
  if (scale > 1.5) return 3072;
  return 2048;
}
