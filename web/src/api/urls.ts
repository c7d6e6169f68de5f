import { previewBase } from './transport';
import type { Asset, PostDraft } from './types';

function preview(asset: Asset, size: number): string {
  return previewBase() + '/preview/' + asset.id + '?size=' + size;
}

/** The latest edited picture; `v` changes with the asset's version. */
export function previewUrl(asset: Asset, size: number): string {
  return preview(asset, size) + '&v=' + asset.version;
}

export function trashedPreviewUrl(asset: Asset, size: number): string {
  return preview(asset, size) + '&deleted=1&v=' + asset.version;
}

export function originalPreviewUrl(asset: Asset, size: number): string {
  return preview(asset, size) + '&original=1';
}

export function versionPreviewUrl(asset: Asset, version: number, size: number): string {
  return preview(asset, size) + '&at=' + version;
}

export function postPreviewUrl(post: PostDraft, asset: Asset, size: number): string {
  return (
    previewBase() + '/post/' + post.id + '?size=' + size + '&v=' +
    encodeURIComponent(post.updated_at) + '-' + asset.version
  );
}

export function geometryChanged(asset: Asset): boolean {
  return asset.edited_width !== asset.width || asset.edited_height !== asset.height;
}
