// The icon set: 24 x 24 outline drawings in the current text colour.
const drawings = {
  back: <path d="M15 5l-7 7 7 7" />,
  next: <path d="M9 5l7 7-7 7" />,
  down: <path d="M5 9l7 7 7-7" />,
  close: <path d="M6 6l12 12M18 6L6 18" />,
  check: <path d="M5 12.5l4.5 4.5L19 7.5" />,
  plus: <path d="M12 5v14M5 12h14" />,
  minus: <path d="M5 12h14" />,
  adjust: (
    <>
      <path d="M4 8h16M4 16h16" />
      <circle cx="9" cy="8" r="2.2" />
      <circle cx="15" cy="16" r="2.2" />
    </>
  ),
  filter: (
    <>
      <circle cx="12" cy="8.5" r="4.5" />
      <circle cx="8.5" cy="14.5" r="4.5" />
      <circle cx="15.5" cy="14.5" r="4.5" />
    </>
  ),
  crop: <path d="M7 3v14h14M3 7h14v14" />,
  part: (
    <>
      <path d="M4 8V4h4M16 4h4v4M20 16v4h-4M8 20H4v-4" />
      <circle cx="12" cy="12" r="2.5" />
    </>
  ),
  face: (
    <>
      <circle cx="12" cy="12" r="8.5" />
      <path d="M8.5 14.5a4.5 4.5 0 007 0" />
      <path d="M9.5 9.5h.01M14.5 9.5h.01" />
    </>
  ),
  erase: <path d="M8 20h12M5.5 14.5l8-8a2 2 0 012.8 0l2.2 2.2a2 2 0 010 2.8L12 18H9z" />,
  background: <path d="M12 4l8 4-8 4-8-4zM4 12l8 4 8-4M4 16l8 4 8-4" />,
  trim: (
    <>
      <circle cx="6.5" cy="7" r="2.5" />
      <circle cx="6.5" cy="17" r="2.5" />
      <path d="M8.5 8.5L20 18M8.5 15.5L20 6" />
    </>
  ),
  undo: <path d="M9 14L4 9l5-5M4 9h10a6 6 0 010 12h-2" />,
  redo: <path d="M15 14l5-5-5-5M20 9H10a6 6 0 000 12h2" />,
  reset: <path d="M4 12a8 8 0 108-8M4 4v5h5" />,
  eye: (
    <>
      <path d="M2.5 12S6 5.5 12 5.5 21.5 12 21.5 12 18 18.5 12 18.5 2.5 12 2.5 12z" />
      <circle cx="12" cy="12" r="3" />
    </>
  ),
  compare: (
    <>
      <rect x="3.5" y="5" width="17" height="14" rx="2" />
      <path d="M12 3v18" />
    </>
  ),
  album: <path d="M3.5 7a2 2 0 012-2h4l2 2h7a2 2 0 012 2v8a2 2 0 01-2 2h-13a2 2 0 01-2-2z" />,
  export: <path d="M12 15V4M8 8l4-4 4 4M5 13v5a2 2 0 002 2h10a2 2 0 002-2v-5" />,
  trash: <path d="M4 7h16M9 7V4.5h6V7M6 7l1 13h10l1-13M10 11v5M14 11v5" />,
  note: <path d="M6 3h8l4 4v14H6zM14 3v4h4M9 12h6M9 15h6M9 18h4" />,
  post: <path d="M21 3L3 10.5l7 2.5 2.5 7zM21 3L10 13" />,
  text: <path d="M5 6V4h14v2M12 4v14M8 20h8" />,
  photos: (
    <>
      <rect x="3.5" y="4.5" width="17" height="15" rx="2" />
      <circle cx="9" cy="9.5" r="1.8" />
      <path d="M4 18l5.5-5.5L14 17l2.5-2.5L20 18" />
    </>
  ),
  ai: <path d="M10 3c.6 4 2 5.4 6 6-4 .6-5.4 2-6 6-.6-4-2-5.4-6-6 4-.6 5.4-2 6-6zM18 14c.3 2 1 2.7 3 3-2 .3-2.7 1-3 3-.3-2-1-2.7-3-3 2-.3 2.7-1 3-3z" />,
  video: <path d="M3.5 7h11a1 1 0 011 1v8a1 1 0 01-1 1h-11a1 1 0 01-1-1V8a1 1 0 011-1zM15.5 10.5l5-3v9l-5-3" />,
  storage: (
    <>
      <ellipse cx="12" cy="6" rx="7" ry="2.5" />
      <path d="M5 6v12c0 1.4 3.1 2.5 7 2.5s7-1.1 7-2.5V6M5 12c0 1.4 3.1 2.5 7 2.5s7-1.1 7-2.5" />
    </>
  ),
  key: (
    <>
      <circle cx="8" cy="15" r="4" />
      <path d="M11 12l8.5-8.5M16 7l2.5 2.5M14 9l2 2" />
    </>
  ),
  link: <path d="M10 14a4 4 0 005.7 0l3-3a4 4 0 00-5.7-5.7l-1 1M14 10a4 4 0 00-5.7 0l-3 3a4 4 0 005.7 5.7l1-1" />,
  rotate: <path d="M20 12a8 8 0 11-2.3-5.7M20 4v5h-5" />,
  flipH: <path d="M12 3v18M9 7L4 17h5zM15 7l5 10h-5z" />,
  flipV: <path d="M3 12h18M7 9L17 4v5zM7 15l10 5v-5z" />,
  level: (
    <>
      <path d="M4 16L20 8" />
      <path d="M3 12h2M8 12h2M14 12h2M19 12h2" />
    </>
  ),
  frame: <path d="M4 8V4h4M16 4h4v4M20 16v4h-4M8 20H4v-4M12 9v6M9 12h6" />,
  select: (
    <>
      <circle cx="12" cy="12" r="8.5" />
      <path d="M8.5 12.5l2.5 2.5 4.5-5" />
    </>
  ),
  mute: <path d="M4 9.5h3.5L12 5.5v13l-4.5-4H4zM16 9.5l5 5M21 9.5l-5 5" />,
};

export type IconName = keyof typeof drawings;
export const iconNames = Object.keys(drawings) as IconName[];

export function Icon({ name, size = 18, className }: { name: IconName; size?: number; className?: string }) {
  return (
    <svg
      viewBox="0 0 24 24"
      width={size}
      height={size}
      fill="none"
      stroke="currentColor"
      strokeWidth={1.75}
      strokeLinecap="round"
      strokeLinejoin="round"
      aria-hidden="true"
      className={className ? 'shrink-0 ' + className : 'shrink-0'}
    >
      {drawings[name]}
    </svg>
  );
}
