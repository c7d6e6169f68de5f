import { expect, test } from 'vitest';
import { assetUrl, previewBase } from './transport';
import {
  geometryChanged, originalPreviewUrl, postPreviewUrl, previewUrl, trashedPreviewUrl,
  versionPreviewUrl,
} from './urls';
import type { Asset, PostDraft } from './types';

const asset = {
  id: 'a1', version: 3, width: 400, height: 300, edited_width: 400, edited_height: 300,
} as Asset;
const post = { id: 'p1', asset_id: 'a1', updated_at: '2024-05-01 12:00:00' } as PostDraft;

test('in the test mode the previews come from the page origin', () => {
  expect(previewBase()).toBe(window.location.origin);
});

test.each([
  [previewUrl(asset, 512), '/preview/a1?size=512&v=3'],
  [trashedPreviewUrl(asset, 256), '/preview/a1?size=256&deleted=1&v=3'],
  [originalPreviewUrl(asset, 1024), '/preview/a1?size=1024&original=1'],
  [versionPreviewUrl(asset, 2, 800), '/preview/a1?size=800&at=2'],
  [postPreviewUrl(post, asset, 640), '/post/p1?size=640&v=2024-05-01%2012%3A00%3A00-3'],
  [assetUrl('/home/me/clip one.mp4'), '/asset/%2Fhome%2Fme%2Fclip%20one.mp4'],
])('%s', (url, path) => expect(url).toBe(window.location.origin + path));

test('a new version gives a new address', () => {
  expect(previewUrl({ ...asset, version: 4 }, 512)).not.toBe(previewUrl(asset, 512));
});

test.each([
  [{}, false],
  [{ edited_width: 300 }, true],
  [{ edited_height: 400 }, true],
])('geometry changed with %o: %s', (change, changed) => {
  expect(geometryChanged({ ...asset, ...change })).toBe(changed);
});
