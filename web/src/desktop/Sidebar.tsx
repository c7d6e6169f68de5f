import type { Album } from '../api';
import type { View } from './view';

export interface SidebarProps {
  albums: Album[];
  view: View;
  onView: (view: View) => void;
  totalCount: number;
  editedCount: number;
  postCount: number;
  videoCount: number;
  trashCount: number;
  onAlbumsChanged: () => void;
}
export { Sidebar } from '../library/Sidebar';
