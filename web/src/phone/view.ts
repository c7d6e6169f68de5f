// What the phone root hands its views.
import type { Asset } from '../api';
import type { Shelf } from './rules';

export type PhoneView =
  | { name: 'camera' }
  | { name: 'library'; shelf: Shelf }
  | { name: 'edit'; asset: Asset; shelf: Shelf | null }
  | { name: 'post'; assets: Asset[]; back: PhoneView | null };

export interface PhoneProps {
  photos: Asset[] | null;
  go: (view: PhoneView) => void;
  say: (message: string) => void;
  reload: () => Promise<void>;
}

/** Failures are said as their text; anything else as it prints. */
export const failureText = (error: unknown): string =>
  error instanceof Error ? error.message : String(error);
