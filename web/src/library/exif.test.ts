import { expect, test } from 'vitest';
import type { Asset } from '../api';
import { exifLine } from './exif';

const asset = (exif: unknown, source = 'local') => ({ id: 'a', source, exif }) as unknown as Asset;

test.each([
  ['everything', { camera: 'X100V', focal_length_mm: 23, focal_length_35mm: 35, aperture: 2, shutter: '1/250', iso: 200 }, 'apple_photos',
    'X100V · 35mm · f/2 · 1/250s · ISO 200 · Apple 사진에서'],
  ['lens focal length rounded', { focal_length_mm: 4.25, aperture: 1.8 }, 'google_photos', '4mm · f/1.8 · Google Photos에서'],
  ['camera source only', {}, 'camera', '루메토 카메라로'],
  ['nothing', { camera: null, iso: null }, 'local', ''],
  ['no exif at all', undefined, 'local', ''],
])('%s', (_, exif, source, line) => expect(exifLine(asset(exif, source))).toBe(line));
