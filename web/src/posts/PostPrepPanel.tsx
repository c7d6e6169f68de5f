// "게시 준비": the viewer's side panel where the user finishes the post drafts of one asset,
// one tab per placement that takes its kind. Posting itself is left to the user.
import { useCallback, useEffect, useRef, useState } from 'react';
import {
  deletePost, editedLength, formatCount, listPosts, listen, openPostDestination, postPreviewUrl, postWarnings,
  publishSpecs, revealItemInDir, savePost, savePostImage, sharePost, takePostVideo, useCapabilities,
  type Asset, type PostDraft,
} from '../api';
import { TrimStrip } from '../editor/TrimStrip';
import { tenthsTime } from '../editor/describe';
import {
  PLACEMENT_LABELS, POST_FITS, captionWithTags, clipTooLong, coverTime, emptyDraftWords, hashtagEntry,
  placementKey, specsFor, textLength, type Clip, type PublishSpec,
} from './post';

export interface Post extends PostDraft {
  platform: string;
  placement: string;
  caption: string;
  hashtags: string[];
  alt_text: string;
  aspect: string;
  fit: string;
  clip?: Clip | null;
  cover_at?: number | null;
}

type Words = Record<string, unknown>;
type Message = { text: string; file?: string; failed?: boolean } | null;

const message = (error: unknown) => (error instanceof Error ? error.message : String(error));
const copy = (text: string) => navigator.clipboard?.writeText(text).catch(() => undefined);
const CLIP_SAVE_DELAY = 400;

function MessageLine({ value }: { value: Message }) {
  if (!value) return null;
  if (value.failed) return <p className="text-xs text-danger">{value.text}</p>;
  if (value.file) {
    const file = value.file;
    return (
      <button type="button" className="self-start text-left text-xs text-select underline" onClick={() => void revealItemInDir(file).catch(() => undefined)}>
        {value.text}
      </button>
    );
  }
  return <p className="text-xs text-select">{value.text}</p>;
}

export function PostPrepPanel({ asset }: { asset: Asset }) {
  const isVideo = asset.kind === 'video';
  const [specs, setSpecs] = useState<PublishSpec[]>([]);
  const [posts, setPosts] = useState<Post[]>([]);
  const [length, setLength] = useState<{ version: number; seconds: number } | null>(null);
  const [chosen, setChosen] = useState(isVideo ? 'instagram-reel' : 'instagram-feed');
  const [error, setError] = useState<string | null>(null);
  const alive = useRef(true);

  useEffect(() => {
    alive.current = true;
    return () => void (alive.current = false);
  }, []);

  useEffect(() => {
    let current = true;
    publishSpecs().then(
      (list) => current && setSpecs(specsFor(list as PublishSpec[], asset.kind)),
      (e) => current && setError(message(e)),
    );
    return () => void (current = false);
  }, [asset.kind]);

  const reload = useCallback(() => {
    listPosts(asset.id).then(
      (list) => alive.current && setPosts(list as Post[]),
      (e) => alive.current && setError(message(e)),
    );
  }, [asset.id]);

  useEffect(() => {
    reload();
    let stop: (() => void) | null = null;
    let gone = false;
    void listen('posts-changed', reload).then((unlisten) => (gone ? unlisten() : (stop = unlisten)));
    return () => {
      gone = true;
      stop?.();
    };
  }, [reload]);

  useEffect(() => {
    if (!isVideo) return;
    let current = true;
    const version = asset.version;
    editedLength(asset.id).then(
      (seconds) => current && setLength({ version, seconds }),
      (e) => current && setError(message(e)),
    );
    return () => void (current = false);
  }, [asset.id, asset.version, isVideo]);

  const drafted = new Set(posts.map(placementKey));
  const spec = specs.find((one) => placementKey(one) === chosen) ?? specs[0];
  const label = spec ? PLACEMENT_LABELS[placementKey(spec)] ?? placementKey(spec) : '';
  const post = spec ? posts.find((one) => placementKey(one) === placementKey(spec)) : undefined;
  const seconds = isVideo ? (length?.version === asset.version ? length.seconds : null) : null;

  const makeEmpty = async () => {
    if (!spec) return;
    setError(null);
    try {
      await savePost(asset.id, spec.platform, spec.placement, emptyDraftWords(spec, seconds));
      reload();
    } catch (e) {
      setError(message(e));
    }
  };

  return (
    <aside className="flex w-[320px] shrink-0 flex-col gap-3 overflow-y-auto border-l border-line bg-surface p-4" aria-label="게시 준비">
      <h2 className="text-sm font-semibold">게시 준비</h2>
      <p className="text-xs text-ink-muted">
        {isVideo
          ? '올릴 곳에 맞춘 동영상과 글이에요. 고친 뒤 휴대폰으로 보내 직접 올리세요.'
          : '올릴 곳에 맞춘 사진과 글이에요. 글은 여기서 고칠 수 있고, 올리는 건 직접 하세요.'}
      </p>
      <div className="flex flex-wrap gap-1" role="tablist">
        {specs.map((one) => {
          const key = placementKey(one);
          return (
            <button key={key} type="button" role="tab" className="opt" aria-selected={spec === one} aria-pressed={spec === one} onClick={() => setChosen(key)}>
              {PLACEMENT_LABELS[key] ?? key}
              {drafted.has(key) && <span aria-label="초안 있음">●</span>}
            </button>
          );
        })}
      </div>
      {error !== null && <p className="text-xs text-danger">{error}</p>}
      {spec && post && (!isVideo || seconds !== null) && (
        <PostComposer key={post.id} post={post} spec={spec} asset={asset} length={seconds} onChanged={reload} />
      )}
      {spec && !post && (
        <div className="flex flex-col gap-2 text-sm">
          <p>{'아직 ' + label + '용 초안이 없어요.'}</p>
          <p className="text-xs text-ink-muted">
            {isVideo
              ? 'AI에게 “이 동영상 ' + label + '로 만들어줘”라고 말하면 화면에 맞추고 표지와 글을 골라 줘요.'
              : 'AI에게 “이 사진 ' + label + '에 올릴 준비해줘”라고 말하면 사진을 맞춰 자르고 글을 써 줘요.'}
          </p>
          <button type="button" className="btn btn-sm self-start" onClick={() => void makeEmpty()}>
            빈 초안 만들기
          </button>
          <p className="text-xs text-ink-faint">{spec.note}</p>
        </div>
      )}
    </aside>
  );
}

const FIT_NAMES: Record<string, string> = { crop: '맞춰 자르기', pad: '여백 채우기', blur: '흐린 배경으로 채우기' };

export function PostComposer({ post, spec, asset, length, onChanged }: {
  post: Post;
  spec: PublishSpec;
  asset: Asset;
  length: number | null;
  onChanged: () => void;
}) {
  const [caption, setCaption] = useState(post.caption);
  const [alt, setAlt] = useState(post.alt_text);
  const [tag, setTag] = useState('');
  const [note, setNote] = useState<Message>(null);
  const capabilities = useCapabilities();
  const isVideo = length !== null;
  const limit = spec.caption_limit;
  const text = captionWithTags(caption, post.hashtags);
  const over = textLength(text) > limit;

  useEffect(() => setCaption(post.caption), [post.caption]);
  useEffect(() => setAlt(post.alt_text), [post.alt_text]);

  const save = async (words: Words) => {
    try {
      await savePost(asset.id, post.platform, post.placement, words);
      setNote(null);
      onChanged();
    } catch (e) {
      setNote({ text: message(e), failed: true });
    }
  };
  const act = async (work: () => Promise<Message>) => {
    try {
      const outcome = await work();
      setNote(outcome);
      onChanged();
    } catch (e) {
      setNote({ text: message(e), failed: true });
    }
  };
  const addTag = () => {
    const word = hashtagEntry(tag);
    if (word === null) return;
    setTag('');
    void save({ hashtags: [...post.hashtags, word] });
  };

  return (
    <div className="flex flex-col gap-3">
      {isVideo ? (
        <PostClipEditor key={JSON.stringify(post.clip ?? null) + length} post={post} spec={spec} asset={asset} length={length} onSave={save} />
      ) : (
        <div className="flex flex-col gap-1">
          <img src={postPreviewUrl(post, asset, 640)} alt={post.alt_text || asset.file_name} className="w-full rounded" />
          <p className="text-xs text-ink-muted">
            {(post.aspect === 'original' ? '원본 비율' : post.aspect) + ' · ' + (FIT_NAMES[post.fit] ?? post.fit) + ' · 위치는 AI에게 말로 바꿔요'}
          </p>
        </div>
      )}
      <label className="flex flex-col gap-1 text-xs">
        <span className="flex justify-between">
          <span>글</span>
          <span className={over ? 'text-danger' : 'text-ink-faint'} data-counter="">
            {formatCount(textLength(text)) + ' / ' + formatCount(limit)}
          </span>
        </span>
        <textarea
          className="field resize-none"
          rows={5}
          placeholder="올릴 글을 적어요"
          value={caption}
          onChange={(e) => setCaption(e.target.value)}
          onBlur={() => {
            if (caption !== post.caption && !over) void save({ caption });
          }}
        />
      </label>
      {over && <p className="text-xs text-danger">{'해시태그를 합쳐 ' + formatCount(limit) + '자를 넘으면 저장되지 않아요.'}</p>}
      <div className="flex flex-col gap-1 text-xs">
        <span>해시태그</span>
        <div className="flex flex-wrap gap-1">
          {post.hashtags.map((word, index) => (
            <button key={index} type="button" className="opt" title="눌러서 지우기"
              onClick={() => void save({ hashtags: post.hashtags.filter((_, at) => at !== index) })}>
              {'#' + word + ' ✕'}
            </button>
          ))}
          <form onSubmit={(e) => { e.preventDefault(); addTag(); }}>
            <input className="field w-24" placeholder="+ 추가" aria-label="해시태그 추가" value={tag} onChange={(e) => setTag(e.target.value)} />
          </form>
        </div>
      </div>
      {!isVideo && (
        <label className="flex flex-col gap-1 text-xs">
          대체 텍스트 · 사진을 볼 수 없는 사람에게 읽어 주는 설명
          <textarea className="field resize-none" rows={2} value={alt} onChange={(e) => setAlt(e.target.value)}
            onBlur={() => {
              if (alt !== post.alt_text) void save({ alt_text: alt });
            }} />
        </label>
      )}
      {isVideo && <PostVideoActions post={post} asset={asset} text={text} onChanged={onChanged} onNote={setNote} />}
      <div className="flex flex-wrap gap-2">
        <button type="button" className="btn btn-sm" onClick={() => { void copy(text); setNote({ text: '글을 복사했어요' }); }}>
          글 복사
        </button>
        {!isVideo && (
          <button type="button" className="btn btn-sm" onClick={() => {
            setNote({ text: '이미지를 만드는 중…' });
            void act(async () => ({ text: '이미지를 저장했어요 · Finder에서 보기', file: await savePostImage(post.id) }));
          }}>
            이미지 저장
          </button>
        )}
        {!isVideo && capabilities.share_sheet && (
          <button type="button" className="btn btn-sm" title="AirDrop 등으로 휴대폰에 보내요" onClick={() => void act(async () => {
            await copy(text);
            await sharePost(post.id);
            return { text: '글을 복사했어요. 보낼 곳을 고르세요.' };
          })}>
            공유
          </button>
        )}
        {!isVideo && (
          <button type="button" className="btn btn-sm" onClick={() => {
            setNote({ text: '이미지를 만드는 중…' });
            void act(async () => {
              await copy(text);
              const file = (await openPostDestination(post.id)) as unknown as string;
              await revealItemInDir(file).catch(() => undefined);
              return {
                text: post.platform === 'instagram'
                  ? '글을 복사했어요. 열린 Instagram에서 새 게시물을 만들고 Finder의 이미지를 끌어다 놓으세요.'
                  : '작성 화면을 열었어요. Finder의 이미지를 끌어다 놓으면 돼요.',
                file,
              };
            });
          }}>
            올리는 곳 열기
          </button>
        )}
        <span className="flex-1" />
        <button type="button" className="btn btn-sm btn-ghost" onClick={() => void act(async () => {
          await deletePost(post.id);
          return null;
        })}>
          초안 지우기
        </button>
      </div>
      <MessageLine value={note} />
      <p className="text-xs text-ink-faint">{spec.note}</p>
    </div>
  );
}

/**
 * Saves the newest clip `delay` ms after the last change; a save still waiting when the
 * editor closes is made then, so the last drag is not lost.
 */
export function clipSaver(save: (words: Words) => void, delay = CLIP_SAVE_DELAY) {
  let timer: ReturnType<typeof setTimeout> | null = null;
  let waiting: Words | null = null;
  const flush = () => {
    if (timer !== null) clearTimeout(timer);
    timer = null;
    if (waiting) save(waiting);
    waiting = null;
  };
  return {
    change(words: Words) {
      waiting = words;
      if (timer !== null) clearTimeout(timer);
      timer = setTimeout(flush, delay);
    },
    flush,
  };
}

export function PostClipEditor({ post, spec, asset, length, onSave }: {
  post: Post;
  spec: PublishSpec;
  asset: Asset;
  length: number;
  onSave: (words: Words) => Promise<void>;
}) {
  const [clip, setClip] = useState<Clip>(post.clip ?? { start: 0, end: length });
  const [warnings, setWarnings] = useState(0);
  const limit = spec.video?.max_seconds;
  const safe = spec.video?.safe_area;
  const cover = coverTime(post.cover_at, clip);
  const tooLong = clipTooLong(clip, limit);
  const latestSave = useRef(onSave);
  latestSave.current = onSave;
  const [saver] = useState(() => clipSaver((words) => void latestSave.current(words)));
  useEffect(() => () => saver.flush(), [saver]);

  useEffect(() => {
    let current = true;
    postWarnings(post.id).then(
      (list) => current && setWarnings(Array.isArray(list) ? list.length : 0),
      () => current && setWarnings(0),
    );
    return () => void (current = false);
  }, [post.id, post.updated_at, asset.version]);

  const clamp = (time: number, into: Clip) => Math.min(Math.max(time, into.start), into.end);
  const current = POST_FITS.find((fit) => fit.id === post.fit)?.id;

  return (
    <div className="flex flex-col gap-2 text-xs">
      <div className="relative overflow-hidden rounded">
        <img src={postPreviewUrl(post, asset, 640)} alt="표지" className="w-full" />
        {safe && (
          <div
            className="absolute border border-dashed border-white"
            style={{
              left: `${safe[0] * 100}%`, top: `${safe[1] * 100}%`, width: `${safe[2] * 100}%`, height: `${safe[3] * 100}%`,
              boxShadow: '0 0 0 9999px rgba(0,0,0,0.35)',
            }}
          />
        )}
      </div>
      <p className="text-ink-muted">
        {(post.aspect === 'original' ? '원본 비율' : post.aspect) + ' · 표지 ' + tenthsTime(cover) +
          (safe ? ' · 어두운 곳은 앱 버튼에 가려져요' : '')}
      </p>
      {warnings > 0 && (
        <p className="text-danger">
          {'글자가 ' + warnings + '곳에서 가려지거나 잘려요. 자막을 위로 올리거나 맞추는 방법을 바꿔 보세요. AI에게 “가려지지 않게 고쳐줘”라고 해도 돼요.'}
        </p>
      )}
      <div role="radiogroup" aria-label="화면 채우는 방법" className="flex flex-wrap gap-1">
        {POST_FITS.map((fit) => (
          <button key={fit.id} type="button" role="radio" className="opt" aria-checked={fit.id === current} aria-pressed={fit.id === current}
            onClick={() => {
              if (fit.id !== current) void onSave({ fit: fit.value });
            }}>
            {fit.label}
          </button>
        ))}
      </div>
      <p>올릴 부분 · 막대를 누르면 그 장면이 표지가 돼요</p>
      <TrimStrip
        duration={length}
        start={clip.start}
        end={clip.end}
        playhead={cover}
        strip={null}
        onChange={(start, end) => {
          const next = { start, end };
          setClip(next);
          if (!clipTooLong(next, limit)) saver.change({ clip: next, cover_at: clamp(cover, next) });
        }}
        onSeek={(time) => void onSave({ cover_at: Math.round(clamp(time, clip) * 10) / 10 })}
      />
      {tooLong && limit !== undefined && (
        <p className="text-danger">{tenthsTime(limit) + '까지 올릴 수 있어요. 손잡이를 끌어 줄여 주세요.'}</p>
      )}
    </div>
  );
}

const VIDEO_DESTINATIONS = [
  { id: 'apple_photos', label: 'Apple 사진에 저장', done: 'Apple 사진에 저장했어요. 글은 복사돼 있어요. 휴대폰 사진 앱에서 고르면 돼요.' },
  { id: 'share', label: '공유', done: '글을 복사했어요. 보낼 곳을 고르세요.' },
  { id: 'file', label: '파일로 저장', done: '동영상과 표지를 저장했어요 · Finder에서 보기' },
  { id: 'compose', label: '올리는 곳 열기', done: '작성 화면을 열었어요. Finder의 동영상을 끌어다 놓으면 돼요.' },
] as const;

export function PostVideoActions({ post, asset, text, onChanged, onNote }: {
  post: Post;
  asset: Asset;
  text: string;
  onChanged: () => void;
  onNote: (note: Message) => void;
}) {
  const [working, setWorking] = useState(false);
  const [percent, setPercent] = useState<number | null>(null);

  useEffect(() => {
    let stop: (() => void) | null = null;
    let gone = false;
    void listen<{ asset_id: string; job: string; done: number; total: number }>('video-progress', ({ payload }) => {
      if (payload.asset_id === asset.id && payload.job === 'post' && payload.total > 0) {
        setPercent(Math.min(99, Math.round((payload.done / payload.total) * 100)));
      }
    }).then((unlisten) => (gone ? unlisten() : (stop = unlisten)));
    return () => {
      gone = true;
      stop?.();
    };
  }, [asset.id]);

  const take = async (destination: (typeof VIDEO_DESTINATIONS)[number]) => {
    setWorking(true);
    setPercent(null);
    try {
      await copy(text);
      const file = (await takePostVideo(post.id, destination.id)) as string | null;
      if (destination.id === 'compose' && file) await revealItemInDir(file).catch(() => undefined);
      onNote({ text: destination.done, file: file ?? undefined });
      onChanged();
    } catch (e) {
      onNote({ text: message(e), failed: true });
    } finally {
      setWorking(false);
    }
  };

  return (
    <div className="flex flex-col gap-2">
      <div className="flex flex-wrap gap-2">
        {VIDEO_DESTINATIONS.map((destination) => (
          <button key={destination.id} type="button" disabled={working}
            className={destination.id === 'apple_photos' ? 'btn btn-sm btn-primary' : 'btn btn-sm'}
            title={destination.id === 'apple_photos' ? '같은 iCloud면 휴대폰 사진 앱에 나타나요' : undefined}
            onClick={() => void take(destination)}>
            {destination.label}
          </button>
        ))}
      </div>
      {working && <p className="text-xs text-ink-muted">{'동영상을 만드는 중' + (percent === null ? '…' : ' ' + percent + '%')}</p>}
    </div>
  );
}
