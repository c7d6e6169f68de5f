// The view that fills the window below the header.
export type View =
  | { kind: 'all' }
  | { kind: 'edited' }
  | { kind: 'videos' }
  | { kind: 'posts' }
  | { kind: 'album'; id: string }
  | { kind: 'trash' };
