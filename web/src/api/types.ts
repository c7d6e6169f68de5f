// The application's answers as the views read them (keys as the application sends them).

export interface Asset {
  id: string;
  kind: 'photo' | 'video' | string;
  file_name: string;
  duration_ms: number | null;
  width: number;
  height: number;
  edited_width: number;
  edited_height: number;
  taken_at: string | null;
  version: number;
  edited: boolean;
  [key: string]: unknown;
}

export interface Album {
  id: string;
  name: string;
  count: number;
  [key: string]: unknown;
}

export interface ImportSummary {
  imported: number;
  skipped: number;
  failed: unknown[];
}

export interface GoogleStatus {
  connected: boolean;
  client_id: string | null;
  built_in: boolean;
}

export interface UpdateOffer {
  version: string;
  notes: string | null;
}

export interface PostDraft {
  id: string;
  asset_id: string;
  updated_at: string;
  [key: string]: unknown;
}

export type Json = unknown;
