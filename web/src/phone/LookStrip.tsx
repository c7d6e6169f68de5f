// The look strip of the camera and the editor: group tabs, the looks as tiles, a caption line.
import { useEffect, useState } from 'react';
import { LOOK_GROUPS, lookById } from './camera';

export interface FeaturedGroup {
  name: string;
  looks: readonly string[];
}

export function LookStrip({ look, onPick, image, mirrored = false, featured }: {
  look: string;
  onPick: (id: string) => void;
  image: string | null;
  mirrored?: boolean;
  featured?: FeaturedGroup | null;
}) {
  const featuredKey = featured ? featured.name : null;
  const [tab, setTab] = useState<string>(featuredKey ? 'featured' : 'best');
  useEffect(() => setTab(featuredKey ? 'featured' : 'best'), [featuredKey]);

  const tabs = [
    ...(featured ? [{ id: 'featured', name: featured.name, looks: featured.looks }] : []),
    ...LOOK_GROUPS,
  ];
  const shown = tabs.find((t) => t.id === tab) ?? tabs[0];
  const chosen = lookById(look);

  return (
    <div className="flex flex-col gap-2">
      <div role="tablist" aria-label="필터 종류" className="flex gap-1 overflow-x-auto px-4 no-scrollbar">
        {tabs.map((t) => (
          <button key={t.id} type="button" role="tab" aria-selected={t.id === shown.id}
            className="pop-pill pop-pill-quiet" style={{ height: 28, padding: '0 10px', fontSize: 13,
              color: t.id === 'featured' && t.id !== shown.id ? 'var(--pop-lime)' : undefined }}
            onClick={() => setTab(t.id)}>
            {t.name}
          </button>
        ))}
      </div>
      <div role="radiogroup" aria-label="필터" className="flex gap-2 overflow-x-auto px-4 no-scrollbar">
        {shown.looks.map((id) => {
          const l = lookById(id);
          const on = l.id === chosen.id;
          return (
            <button key={id} type="button" role="radio" aria-checked={on} aria-label={l.name}
              onClick={() => onPick(l.id)} className="flex flex-col items-center gap-1 shrink-0" style={{ width: 58 }}>
              <span className="block overflow-hidden" style={{
                width: 58, height: 58, borderRadius: 18, background: l.swatch,
                boxShadow: on ? '0 0 0 3px var(--pop-lime)' : undefined,
              }}>
                {image && <img src={image} alt="" draggable={false} style={{
                  width: '100%', height: '100%', objectFit: 'cover', filter: l.filter ?? 'none',
                  transform: mirrored ? 'scaleX(-1)' : undefined,
                }} />}
              </span>
              <span style={{ fontSize: 11, fontWeight: on ? 700 : 400 }}>{l.name}</span>
            </button>
          );
        })}
      </div>
      <p aria-live="polite" className="px-4 text-center" style={{ fontSize: 12, color: 'var(--pop-muted)' }}>
        <b style={{ color: 'var(--pop-ink)' }}>{chosen.name}</b> · {chosen.note}
      </p>
    </div>
  );
}
