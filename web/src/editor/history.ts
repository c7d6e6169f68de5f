// The editor's undo history: a draft joins it after 350 ms without a further change, so one
// slider drag is one step; undo and redo record a waiting draft first.
export const COALESCE_MS = 350;

const text = (value: unknown) => JSON.stringify(value);

export class DraftHistory<T> {
  private entries: T[] = [];
  private position = -1;
  private waiting: T | null = null;
  private timer: ReturnType<typeof setTimeout> | null = null;

  constructor(private readonly onChange: () => void = () => {}) {}

  get canUndo(): boolean {
    return this.position > 0;
  }

  get canRedo(): boolean {
    return this.position < this.entries.length - 1;
  }

  // Called with every new draft once the base recipe is loaded.
  note(draft: T): void {
    this.cancelWaiting();
    if (this.position >= 0 && text(this.entries[this.position]) === text(draft)) return;
    if (this.entries.length === 0) {
      this.append(draft);
      return;
    }
    this.waiting = draft;
    this.timer = setTimeout(() => this.flush(), COALESCE_MS);
  }

  // The draft to show after one step back or forward, or null when there is none.
  undo(): T | null {
    return this.move(-1);
  }

  redo(): T | null {
    return this.move(1);
  }

  dispose(): void {
    this.cancelWaiting();
  }

  private move(delta: number): T | null {
    this.flush();
    const target = this.position + delta;
    if (target < 0 || target >= this.entries.length) return null;
    this.position = target;
    this.onChange();
    return this.entries[target];
  }

  private flush(): void {
    const draft = this.waiting;
    this.cancelWaiting();
    if (draft !== null) this.append(draft);
  }

  private append(draft: T): void {
    this.entries = [...this.entries.slice(0, this.position + 1), draft];
    this.position = this.entries.length - 1;
    this.onChange();
  }

  private cancelWaiting(): void {
    if (this.timer) clearTimeout(this.timer);
    this.timer = null;
    this.waiting = null;
  }
}

export interface EditorBase<R> {
  recipe: R;
  version: number;
}

export function isDirty<R>(base: EditorBase<R> | null, draft: R): boolean {
  return base !== null && text(base.recipe) !== text(draft);
}

export function isStale<R>(base: EditorBase<R> | null, assetVersion: number): boolean {
  return base !== null && base.version !== assetVersion;
}

export function canSave<R>(base: EditorBase<R> | null, draft: R, assetVersion: number, saving: boolean): boolean {
  return isDirty(base, draft) && !saving && !isStale(base, assetVersion);
}
