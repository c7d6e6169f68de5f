import type { Album, Asset } from '../api';

export interface GalleryProps {
  assets: Asset[];
  albums: Album[];
  drafted: Set<string>;
  onAlbumsChanged: () => void;
}
export { Gallery } from '../library/Gallery';
