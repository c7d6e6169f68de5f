import { expect, test } from 'vitest';
import { defaultCapabilities, phoneCapabilities } from '../api';
import { exportRows, progressText } from './exportRows';

test.each([
  ['video, everything', 'video', defaultCapabilities, [2, 4], ['file', 'file_full', 'apple_photos']],
  ['video, nothing', 'video', phoneCapabilities, [], ['file', 'file_full']],
  ['photo, everything', 'photo', defaultCapabilities, [2, 4], ['file', 'cutout', 'upscale2', 'upscale4', 'apple_photos', 'google_photos']],
  ['photo, only 2x fits', 'photo', defaultCapabilities, [2], ['file', 'cutout', 'upscale2', 'apple_photos', 'google_photos']],
  ['photo, no models', 'photo', { ...defaultCapabilities, on_device_models: false }, [2, 4], ['file', 'cutout', 'apple_photos', 'google_photos']],
  ['photo, nothing', 'photo', phoneCapabilities, [2, 4], ['file']],
])('%s', (_, kind, capabilities, choices, destinations) => {
  expect(exportRows(kind, capabilities, choices).map((row) => row.destination)).toEqual(destinations);
});

test.each([
  [{ asset_id: 'a', job: 'export', done: 999, total: 1000 }, 'export', ' 99%'],
  [{ asset_id: 'a', job: 'export', done: 1000, total: 1000 }, 'export', ' 99%'],
  [{ asset_id: 'a', job: 'export', done: 1, total: 3 }, 'export', ' 33%'],
  [{ asset_id: 'a', job: 'preview', done: 1, total: 3 }, 'export', ''],
  [{ asset_id: 'a', job: 'export', done: 0, total: 0 }, 'export', ''],
  [null, 'export', ''],
])('progress %o of %s', (progress, job, text) => expect(progressText(progress, job)).toBe(text));
