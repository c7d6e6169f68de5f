import type { Asset } from '../api';

export interface TrashViewProps {
  deleted: Asset[];
  onNotice: (text: string | null) => void;
}
export { TrashView } from '../library/TrashView';
