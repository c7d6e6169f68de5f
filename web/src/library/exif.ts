import type { Asset } from '../api';

interface Exif {
  camera?: string | null;
  focal_length_mm?: number | null;
  focal_length_35mm?: number | null;
  aperture?: number | null;
  shutter?: string | null;
  iso?: number | null;
}

const sourceLabel: Record<string, string> = {
  apple_photos: 'Apple 사진에서',
  google_photos: 'Google Photos에서',
  camera: '루메토 카메라로',
};

export function exifLine(asset: Asset): string {
  const exif = (asset.exif ?? {}) as Exif;
  const focal = exif.focal_length_35mm ?? (exif.focal_length_mm != null ? Math.round(exif.focal_length_mm) : null);
  const parts = [
    exif.camera || null,
    focal != null ? focal + 'mm' : null,
    exif.aperture != null ? 'f/' + exif.aperture : null,
    exif.shutter ? exif.shutter + 's' : null,
    exif.iso != null ? 'ISO ' + exif.iso : null,
    sourceLabel[String(asset.source)] ?? null,
  ];
  return parts.filter((p) => p !== null).join(' · ');
}
