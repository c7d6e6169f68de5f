// The post composer: photos in order for one platform, their shape and border, one caption,
// and the hand-over to the share sheet.
import { useEffect, useRef, useState } from 'react';
import { postPreviewUrl, previewUrl, publishSpecs, savePost, sharePosts, type Asset, type PostDraft } from '../api';
import type { PublishSpec } from '../posts/post';
import { textLength } from '../posts/post';
import { BORDERS, PLATFORMS, borderOf, moved, platformOf, shapeWords, tileRatio, togglePick, type Border } from './rules';
import { PhoneIcon } from './PhoneIcon';
import { keepFocus } from './Aids';
import { failureText, type PhoneProps, type PhoneView } from './view';

type Draft = PostDraft & { aspect?: string; caption?: string; fit?: unknown; focus?: number[]; color?: unknown };

export function PostStrip({ order, posts, aspect, selected, onSelect, onAdd }: {
  order: Asset[]; posts: Record<string, Draft>; aspect: string | null; selected: number;
  onSelect: (i: number) => void; onAdd: (() => void) | null;
}) {
  const strip = useRef<HTMLDivElement>(null);
  // Also when the tiles change size (a draft's shape arrives after the choice), or the
  // selected one would be left where the old sizes put it.
  useEffect(() => {
    const box = strip.current;
    const tile = box?.querySelectorAll<HTMLElement>('[data-post-tile]')[selected];
    if (box && tile) box.scrollTo({ left: tile.offsetLeft - 16, behavior: 'smooth' });
  }, [selected, order, posts, aspect]);
  return (
    <div ref={strip} className="flex gap-3 overflow-x-auto px-4 no-scrollbar" style={{ height: 220 }}>
      {order.map((asset, i) => {
        const post = posts[asset.id];
        const r = tileRatio(post?.aspect ?? aspect ?? '4:5', asset);
        return (
          <button key={asset.id} type="button" data-post-tile aria-label={i + 1 + '번째 사진'} onClick={() => onSelect(i)}
            className="relative shrink-0 overflow-hidden rounded-2xl" style={{
              width: 220 * r, height: 220, background: 'var(--pop-raised)',
              outline: order.length > 1 && i === selected ? '3px solid var(--pop-lime)' : undefined, outlineOffset: 2,
            }}>
            <img src={post ? postPreviewUrl(post, asset, 600) : previewUrl(asset, 400)} alt="" draggable={false}
              className="h-full w-full" style={{ objectFit: 'cover' }} />
            <span className="pop-display absolute left-2 top-2 flex items-center justify-center rounded-full"
              style={{ width: 26, height: 26, fontSize: 13, background: 'var(--pop-ink)', color: 'var(--pop-on-accent)' }}>{i + 1}</span>
          </button>
        );
      })}
      {onAdd && (
        <button type="button" aria-label="사진 더 넣기" onClick={onAdd} className="flex shrink-0 items-center justify-center rounded-2xl"
          style={{ width: 96, height: 220, border: '2px dashed var(--pop-muted)' }}><PhoneIcon name="plus" size={24} /></button>
      )}
    </div>
  );
}

function PhotoAddPicker({ photos, room, onAdd, onClose }: {
  photos: Asset[]; room: number; onAdd: (assets: Asset[]) => void; onClose: () => void;
}) {
  const [picked, setPicked] = useState<string[]>([]);
  const close = useRef<HTMLButtonElement>(null);
  useEffect(() => close.current?.focus(), []);
  const byId = new Map(photos.map((p) => [p.id, p]));
  return (
    <div role="dialog" aria-modal="true" aria-label="사진 더 넣기" onKeyDown={keepFocus}
      className="fixed inset-0 z-40 flex flex-col" style={{ background: 'var(--pop-bg)' }}>
      <header className="flex items-center gap-2 px-4 py-3">
        <button ref={close} type="button" className="pop-round" aria-label="닫기" onClick={onClose}><PhoneIcon name="close" /></button>
        <h2 className="pop-title" style={{ fontSize: 20 }}>사진 더 넣기</h2>
        <span className="pop-display flex-1" style={{ color: 'var(--pop-lime)' }}>{picked.length} / {room}</span>
        <button type="button" className="pop-go" disabled={picked.length === 0}
          onClick={() => onAdd(picked.map((id) => byId.get(id)!))}>넣기</button>
      </header>
      <div className="flex-1 overflow-y-auto">
        {photos.length === 0 && <p className="px-8 py-16 text-center" style={{ color: 'var(--pop-muted)' }}>더 넣을 사진이 없어요</p>}
        <div className="grid grid-cols-3 gap-0.5">
          {photos.map((asset) => {
            const n = picked.indexOf(asset.id);
            return (
              <button key={asset.id} type="button" aria-label={asset.file_name} aria-pressed={n >= 0}
                className="relative block aspect-square overflow-hidden" onClick={() => setPicked((p) => togglePick(p, asset.id, room))}>
                <img src={previewUrl(asset, 300)} alt="" loading="lazy" draggable={false} className="h-full w-full"
                  style={{ objectFit: 'cover', opacity: n >= 0 ? 0.5 : 1 }} />
                {n >= 0 && <span className="pop-display absolute right-2 top-2 flex items-center justify-center rounded-full"
                  style={{ width: 24, height: 24, fontSize: 13, background: 'var(--pop-lime)', color: 'var(--pop-on-accent)' }}>{n + 1}</span>}
              </button>
            );
          })}
        </div>
      </div>
    </div>
  );
}

export function PhonePostComposer({ assets, back, photos, go, say }: PhoneProps & { assets: Asset[]; back: PhoneView | null }) {
  const [order, setOrder] = useState<Asset[]>(assets);
  const [platform, setPlatform] = useState('instagram');
  const [specs, setSpecs] = useState<PublishSpec[]>([]);
  const [aspect, setAspect] = useState<string | null>(null);
  const [border, setBorder] = useState<Border>('none');
  const [caption, setCaption] = useState('');
  const [posts, setPosts] = useState<Record<string, Draft>>({});
  const [selected, setSelected] = useState(0);
  const [adding, setAdding] = useState(false);
  const [sharing, setSharing] = useState(false);
  const focus = useRef<Record<string, number[]>>({});
  const editedRef = useRef(false);

  useEffect(() => {
    let left = false;
    publishSpecs().then((s) => !left && setSpecs(s as PublishSpec[]), () => !left && setSpecs([]));
    return () => {
      left = true;
    };
  }, []);

  const firstId = assets[0]?.id;
  useEffect(() => {
    if (!firstId) return;
    let left = false;
    setAspect(null);
    savePost(firstId, platform, 'feed').then((answer) => {
      if (left) return;
      const draft = answer as Draft;
      setBorder(borderOf(draft));
      setAspect(typeof draft.aspect === 'string' ? draft.aspect : null);
      if (!editedRef.current) setCaption(typeof draft.caption === 'string' ? draft.caption : '');
    }, (error) => !left && say(failureText(error)));
    return () => {
      left = true;
    };
  }, [firstId, platform, say]);

  const orderKey = order.map((a) => a.id).join();
  useEffect(() => {
    if (!aspect) return;
    let left = false;
    const ids = orderKey.split(',').filter(Boolean);
    (async () => {
      const next: Record<string, Draft> = {};
      for (const id of ids) {
        const draft = (await savePost(id, platform, 'feed')) as Draft;
        if (left) return;
        if (Array.isArray(draft.focus)) focus.current[id] = draft.focus;
        next[id] = (await savePost(id, platform, 'feed', shapeWords(aspect, border, draft, focus.current[id]))) as Draft;
        if (left) return;
      }
      setPosts(next);
    })().catch((error) => !left && say(failureText(error)));
    return () => {
      left = true;
    };
  }, [aspect, border, platform, orderKey, say]);

  const spec = specs.find((s) => s.platform === platform && s.placement === 'feed');
  const limit = typeof spec?.caption_limit === 'number' ? spec.caption_limit : null;
  const aspects = Array.isArray(spec?.aspects) ? (spec.aspects as string[]) : [];
  const info = platformOf(platform);
  const trimmed = caption.trim();
  const tooMany = order.length > info.max;
  const tooLong = limit !== null && textLength(trimmed) > limit;
  const blocked = tooMany || tooLong || order.length === 0 || !aspect || sharing;

  const share = async () => {
    if (blocked) return;
    setSharing(true);
    try {
      let copied: boolean | null = null;
      if (trimmed) copied = await navigator.clipboard.writeText(trimmed).then(() => true, () => false);
      const ids: string[] = [];
      for (const asset of order) {
        const post = (await savePost(asset.id, platform, 'feed', { caption: trimmed })) as Draft;
        ids.push(post.id);
      }
      await sharePosts(ids);
      if (copied === true) say('한 마디를 복사했어요. 올릴 때 붙여 넣으세요');
      if (copied === false) say('한 마디를 복사하지 못했어요');
    } catch (error) {
      say(failureText(error));
    } finally {
      setSharing(false);
    }
  };

  const inOrder = new Set(order.map((a) => a.id));
  const room = info.max - order.length;
  const goBack = () => go(back ?? { name: 'edit', asset: assets[0], shelf: null });

  return (
    <div className="flex flex-1 flex-col overflow-hidden" data-view="post">
      <header className="flex items-center gap-2 px-4 py-3">
        <button type="button" className="pop-round" aria-label="뒤로" onClick={goBack}><PhoneIcon name="back" /></button>
        <h1 className="pop-title flex-1" style={{ fontSize: 22 }}>올리기</h1>
        <span className="pop-display" style={{ color: 'var(--pop-lime)', fontSize: 18 }}>
          {order.length} {order.length === 1 ? 'shot' : 'shots'}</span>
      </header>
      <div className="flex flex-1 flex-col gap-4 overflow-y-auto pb-4">
        <div role="group" aria-label="올릴 곳" className="flex gap-2 px-4">
          {PLATFORMS.map((p) => (
            <button key={p.id} type="button" className="pop-pill" aria-pressed={p.id === platform}
              onClick={() => p.id !== platform && setPlatform(p.id)}>{p.name}</button>
          ))}
        </div>
        <PostStrip order={order} posts={posts} aspect={aspect} selected={selected} onSelect={setSelected}
          onAdd={order.length < info.max ? () => setAdding(true) : null} />
        {order.length > 1 && (
          <div className="flex gap-2 px-4">
            <button type="button" className="pop-pill" disabled={selected === 0}
              onClick={() => { setOrder(moved(order, selected, -1)); setSelected(selected - 1); }}>← 앞으로</button>
            <button type="button" className="pop-pill" disabled={selected === order.length - 1}
              onClick={() => { setOrder(moved(order, selected, 1)); setSelected(selected + 1); }}>뒤로 →</button>
            <button type="button" className="pop-pill" onClick={() => {
              setOrder(order.filter((_, i) => i !== selected));
              setSelected(Math.max(0, selected - 1));
            }}>빼기</button>
          </div>
        )}
        {tooMany && <p role="alert" className="px-4" style={{ color: 'var(--pop-pink)', fontSize: 14 }}>{info.name}에는 {info.max}장까지 올릴 수 있어요</p>}
        <section className="flex flex-col gap-2 px-4">
          <h2 className="pop-title" style={{ fontSize: 16 }}>모양</h2>
          <div className="flex flex-wrap gap-2">
            {aspects.map((a) => (
              <button key={a} type="button" className="pop-pill" aria-pressed={a === aspect} onClick={() => setAspect(a)}>
                {a === 'original' ? '원본' : a}</button>
            ))}
          </div>
        </section>
        <section className="flex flex-col gap-2 px-4">
          <h2 className="pop-title" style={{ fontSize: 16 }}>테두리</h2>
          <div className="flex flex-wrap gap-2">
            {BORDERS.map((b) => (
              <button key={b.id} type="button" className="pop-pill" aria-pressed={b.id === border} onClick={() => setBorder(b.id)}>{b.name}</button>
            ))}
          </div>
        </section>
        <label className="flex flex-col gap-2 px-4">
          <span className="flex justify-between">
            <span className="pop-title" style={{ fontSize: 16 }}>한 마디</span>
            {limit !== null && <span style={{ fontSize: 13, color: tooLong ? 'var(--pop-pink)' : 'var(--pop-muted)' }}>
              {textLength(trimmed)} / {limit}</span>}
          </span>
          <textarea value={caption} rows={3} placeholder="오늘의 한 마디 #해시태그"
            className="rounded-2xl p-3" style={{ background: 'var(--pop-raised)', fontSize: 15, resize: 'none' }}
            onChange={(e) => {
              editedRef.current = true;
              setCaption(e.target.value);
            }} />
        </label>
      </div>
      <div className="flex flex-col gap-1 px-4 pb-3 pt-2">
        <button type="button" className="pop-go w-full" disabled={blocked} onClick={() => void share()}>
          {sharing ? '준비하는 중' : '공유하기'}</button>
        <p className="text-center" style={{ fontSize: 12, color: 'var(--pop-muted)' }}>사진은 이 순서대로 넘어가고, 한 마디는 복사돼요</p>
      </div>
      {adding && (
        <PhotoAddPicker photos={(photos ?? []).filter((p) => !inOrder.has(p.id))} room={room} onClose={() => setAdding(false)}
          onAdd={(more) => {
            setOrder([...order, ...more]);
            setAdding(false);
          }} />
      )}
    </div>
  );
}
