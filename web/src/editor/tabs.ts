// The editor's tabs: which are offered for an asset and which carry the changed dot.
import type { Capabilities, IconName } from '../api';
import type { Recipe } from './recipe';
import { readPatches } from './patches';

export type EditorTabId = 'adjust' | 'filter' | 'crop' | 'video' | 'local' | 'erase' | 'redraw' | 'face' | 'background';

export interface EditorTab {
  id: EditorTabId;
  label: string;
  icon: IconName;
  changed: boolean;
}

export const ADJUST_OPS = [
  'exposure', 'contrast', 'highlights', 'shadows', 'whites', 'blacks',
  'temperature', 'tint', 'saturation', 'vibrance', 'glow', 'skin_soften',
];


export function editorTabs({
  isPhoto,
  faceCount,
  capabilities,
  draft,
  lookApplied,
}: {
  isPhoto: boolean;
  faceCount: number;
  capabilities: Pick<Capabilities, 'vision' | 'on_device_models'>;
  draft: Recipe;
  lookApplied: boolean;
}): EditorTab[] {
  const has = (...names: string[]) => draft.ops.some((op) => names.includes(op.op));
  const patches = readPatches(draft.ops);
  const rows: [EditorTabId, string, IconName, boolean, boolean][] = [
    ['adjust', '조정', 'adjust', true, has(...ADJUST_OPS)],
    ['filter', '필터', 'filter', true, lookApplied],
    ['crop', '자르기', 'crop', true, has('crop', 'straighten', 'rotate', 'flip')],
    ['video', '길이·속도', 'trim', !isPhoto, has('trim', 'speed', 'mute')],
    ['local', '부분', 'part', isPhoto && capabilities.vision, has('local')],
    ['erase', '지우기', 'erase', isPhoto && capabilities.on_device_models, patches.some((p) => !p.redrawn)],
    ['redraw', 'AI 그리기', 'ai', isPhoto, patches.some((p) => p.redrawn)],
    ['face', '얼굴', 'face', isPhoto && faceCount > 0, has('retouch')],
    ['background', '배경', 'background', isPhoto && capabilities.vision, has('background', 'depth_blur')],
  ];
  return rows.filter((r) => r[3]).map(([id, label, icon, , changed]) => ({ id, label, icon, changed }));
}
