// transcribe_video, draft_post and list_post_drafts end to end: the 1.x SDK client against
// the real server over tiny lavfi clips. The helper is a script (set through
// LUMETTO_TRANSCRIBE) that records how it was started and either prints lines the test
// gives or hands over to the real lumetto-transcribe.
import assert from "node:assert/strict";
import { chmodSync, existsSync, mkdirSync, readdirSync, readFileSync, symlinkSync,
         writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";

import { post } from "../../test/harness.mjs";
import { clip, openLibrary, run, work } from "./library.mjs";

const realHelper = process.env.LUMETTO_TRANSCRIBE_PROGRAM;
const helper = join(work, "lumetto-transcribe");
writeFileSync(helper, `#!/bin/sh
printf '%s\\n' "$@" > '${work}/args'
echo started >> '${work}/starts'
ffprobe -v error -show_entries stream=sample_rate,channels:format=duration -of json "$3" \
  > '${work}/wav'
if [ "$(cat '${work}/mode')" = real ]; then exec '${realHelper}' "$@"; fi
cat '${work}/out'
`);
chmodSync(helper, 0o700);
process.env.LUMETTO_TRANSCRIBE = helper;

// ffmpeg as the server finds it, keeping the arguments of its last run.
const tools = join(work, "tools");
mkdirSync(tools);
writeFileSync(join(tools, "ffmpeg"), `#!/bin/sh
printf '%s\\n' "$@" > '${work}/ffmpeg-args'
exec /usr/bin/ffmpeg "$@"
`);
chmodSync(join(tools, "ffmpeg"), 0o700);
symlinkSync("/usr/bin/ffprobe", join(tools, "ffprobe"));
process.env.LUMETTO_FFMPEG_DIR = tools;

// The helper's next answer: "real", or the lines it prints.
function answer(lines) {
  writeFileSync(join(work, "mode"), lines === "real" ? "real" : "script");
  writeFileSync(join(work, "out"), lines === "real" ? "" : lines.join("\n") + "\n");
}
const starts = () =>
  existsSync(join(work, "starts")) ? readFileSync(join(work, "starts"), "utf8").split("\n").length - 1 : 0;

function speechClip() {
  const said = join(work, "said.wav");
  const speech = join(work, "speech.wav");
  run("espeak-ng", ["-w", said, "hello world, this is a test of speech"]);
  run("sox", [said, "-r", "16000", speech]);
  const path = join(work, "speech.mp4");
  run("ffmpeg", ["-v", "error", "-f", "lavfi", "-i", "testsrc=size=160x90:rate=5:duration=4",
                 "-i", speech, "-filter_complex", "[1:a]apad[a]", "-map", "0:v", "-map", "[a]",
                 "-shortest", "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac", path]);
  return path;
}

let library;
let server;
let client;
let ids;
before(async () => {
  const speech = speechClip();
  const long = clip("long.mp4", { size: "160x90", seconds: 11, rate: 2, sound: true });
  const silent = clip("silent.mp4", { size: "160x90", seconds: 2, rate: 2 });
  const photo = join(work, "photo.jpg");
  run("ffmpeg", ["-v", "error", "-f", "lavfi", "-i", "testsrc=size=64x48", "-frames:v", "1", photo]);
  const video = (path, ms) => ({ kind: "video", path, width: 160, height: 90, duration_ms: ms });
  const edits = (...ops) => [JSON.stringify({ ops })];
  library = await openLibrary({
    fixture: {
      assets: [
        { key: "speech", ...video(speech, 4000) },
        { key: "trimmed", ...video(long, 11000), edits: edits({ op: "trim", start: 3.25, end: 10 }) },
        { key: "muted", ...video(long, 11000), edits: edits({ op: "mute", on: true }) },
        { key: "unmuted", ...video(long, 11000), edits: edits({ op: "mute", on: false }) },
        { key: "ten", ...video(long, 600000) },
        { key: "over", ...video(long, 600400) },
        { key: "silent", ...video(silent, 2000) },
        { key: "photo", path: photo, width: 64, height: 48 },
        { key: "gone", ...video(long, 11000), trashed: true },
        { key: "clip", ...video(silent, 2000) },
        { key: "exact", ...video(long, 11000), edits: edits({ op: "trim", start: 1.2345, end: 9.87654 }) },
      ],
    },
  });
  ({ server, client, ids } = library);
});
after(() => library?.close());

const call = async (name, args) => {
  const result = await client.callTool({ name, arguments: args }, undefined, { timeout: 60000 });
  return { result, text: result.content[0].text };
};
const transcribe = (args) => call("transcribe_video", args);
const renders = (id) => join(server.dataDir, "renders", id);
const leftovers = (id) =>
  existsSync(renders(id)) ? readdirSync(renders(id)).filter((n) => /wav|partial/.test(n)) : [];

test("transcribe_video hears real speech once, then answers from the cache", async () => {
  answer("real");
  const first = await transcribe({ asset_id: ids.speech, language: "en-US" });
  assert.equal(first.result.isError, false, first.text);
  const { transcript, next } = JSON.parse(first.text);
  assert.equal(transcript.language, "en-US");
  assert.equal(transcript.from_cache, false);
  assert.equal(transcript.edited_length_seconds, 4);
  assert.ok(transcript.lines.length >= 1, first.text);
  for (const line of transcript.lines) assert.ok(line.start < line.end && line.end <= 4, first.text);
  assert.match(next, /^Check the lines/);
  const started = starts();
  const again = await transcribe({ asset_id: ids.speech, language: "en-US" });
  assert.equal(JSON.parse(again.text).transcript.from_cache, true);
  assert.deepEqual(JSON.parse(again.text).transcript.lines, transcript.lines);
  assert.equal(starts(), started);
  assert.deepEqual(leftovers(ids.speech), []);
});

test("transcribe_video hears only the kept part and shifts what it heard", async () => {
  answer(['{"start":0.5,"end":1.25,"text":"hello there"}', "[2,2.5,\"...\"]", '{"done":true}']);
  const first = await transcribe({ asset_id: ids.trimmed, language: null });
  assert.equal(first.result.isError, false, first.text);
  const reply = JSON.parse(first.text);
  assert.equal(reply.transcript.language, "ko-KR");
  assert.equal(reply.transcript.edited_length_seconds, 6.8);
  assert.equal(reply.transcript.lines[0].text, "hello there");
  assert.equal(reply.transcript.lines[0].start, 0.5);
  const cut = readFileSync(join(work, "ffmpeg-args"), "utf8").split("\n").join(" ");
  assert.ok(cut.includes(`-ss 3.250 -to 10.000 -format_whitelist mov -i ${join(work, "long.mp4")} `), cut);
  const args = readFileSync(join(work, "args"), "utf8").split("\n");
  assert.deepEqual(args.slice(0, 2), ["--locale", "ko-KR"]);
  assert.match(args[2], new RegExp(`^${renders(ids.trimmed)}/speech_[0-9a-f]{16}_\\w+\\.wav$`));
  const wav = JSON.parse(readFileSync(join(work, "wav"), "utf8"));
  assert.equal(wav.streams[0].sample_rate, "16000");
  assert.equal(wav.streams[0].channels, 1);
  assert.ok(Math.abs(Number(wav.format.duration) - 6.75) < 0.05, wav.format.duration);
  const cached = readdirSync(renders(ids.trimmed)).filter((n) => /^transcript_[0-9a-f]{16}\.json$/.test(n));
  assert.equal(cached.length, 1);
  const cache = join(renders(ids.trimmed), cached[0]);
  assert.equal(readFileSync(cache, "utf8"), '[{"start":3.75,"end":4.5,"text":"hello there"}]');
  assert.deepEqual(leftovers(ids.trimmed), []);

  // A corrupt cache is heard again and replaced.
  writeFileSync(cache, "[{");
  const started = starts();
  const redone = await transcribe({ asset_id: ids.trimmed });
  assert.equal(JSON.parse(redone.text).transcript.from_cache, false);
  assert.equal(starts(), started + 1);
  assert.equal(readFileSync(cache, "utf8"), '[{"start":3.75,"end":4.5,"text":"hello there"}]');

  // Another language is another transcript; nothing heard is cached as an empty list.
  answer(['{"done":true}']);
  const none = await transcribe({ asset_id: ids.trimmed, language: "en-US" });
  assert.deepEqual(JSON.parse(none.text),
                   { next: "No speech was heard. Tell the user; do not make subtitles up.",
                     transcript: { edited_length_seconds: 6.8, from_cache: false,
                                   language: "en-US", lines: [] } });
  const cachedNone = await transcribe({ asset_id: ids.trimmed, language: "en-US" });
  assert.equal(JSON.parse(cachedNone.text).transcript.from_cache, true);
  assert.equal(starts(), started + 2);

  // A new trim is heard again (the version is stored behind the server's back, so the old
  // transcript stays and only the key tells them apart).
  run("sqlite3", ["-cmd", ".timeout 5000", join(server.dataDir, "library.db"),
                  "INSERT INTO edits (asset_id, version, recipe_json, note, created_at) VALUES " +
                  `('${ids.trimmed}', 2, '{"ops":[{"op":"trim","start":4,"end":10}]}', 'trim', ` +
                  "'2026-01-01 00:00:00')"]);
  answer(['[0,1,"again"]', '{"done":true}']);
  const retrimmed = await transcribe({ asset_id: ids.trimmed });
  assert.equal(JSON.parse(retrimmed.text).transcript.from_cache, false);
  assert.equal(starts(), started + 3);
  assert.equal(readFileSync(join(work, "args"), "utf8").split("\n")[1], "ko-KR");
  const later = JSON.parse(readFileSync(join(work, "wav"), "utf8"));
  assert.ok(Math.abs(Number(later.format.duration) - 6) < 0.05, later.format.duration);
});

test("transcribe_video refuses what has nothing to hear, in order", async () => {
  answer(['{"done":true}']);
  const started = starts();
  const refusals = [
    [ids.photo, "invalid edit: only a video has speech to write down"],
    [ids.gone, `photo not found: ${ids.gone}`],
    [ids.muted, "소리를 끈 동영상이라 받아 적을 말이 없어요. 소리를 다시 켜면 받아 적을 수 있어요."],
    [ids.over, "받아 적기는 10분까지 돼요. 이 동영상은 600초예요. 필요한 부분만 남겨 주세요."],
    [ids.silent, "이 동영상에는 소리가 없어요."],
  ];
  for (const [id, text] of refusals) {
    const { result } = await transcribe({ asset_id: id });
    assert.equal(result.isError, true, text);
    assert.deepEqual(result.content, [{ type: "text", text }]);
  }
  assert.equal(starts(), started);
  for (const id of [ids.ten, ids.unmuted]) {
    const passed = await transcribe({ asset_id: id });
    assert.equal(passed.result.isError, false, passed.text);
  }
  answer(['{"done":true}', '{"error":"model","message":"offline"}']);
  const failed = await transcribe({ asset_id: ids.unmuted, language: "fr-FR" });
  assert.equal(failed.result.isError, true);
  assert.equal(failed.text, "받아쓰기 언어 모델을 내려받지 못했어요. 인터넷에 연결된 상태에서 " +
                            "다시 해 주세요. (offline)");
  assert.deepEqual(leftovers(ids.unmuted), []);
  assert.equal(readdirSync(renders(ids.unmuted)).filter((n) => n.includes("transcript")).length, 1);
});

const draft = (args) => call("draft_post", { platform: "instagram", ...args });
const posted = (reply) => JSON.parse(reply.text);

test("draft_post stores a photo draft, resolves the fit and tells the window", async () => {
  const first = await draft({ asset_id: ids.photo });
  assert.equal(first.result.isError, false, first.text);
  assert.deepEqual(first.result.content.map((b) => b.type), ["text", "image"]);
  const reply = posted(first);
  assert.deepEqual(Object.keys(reply), ["caption_limit", "characters", "draft", "platform_note",
                                        "text_as_posted"]);
  assert.equal(reply.draft.placement, "feed");
  assert.equal(reply.draft.prepared_at, null);
  assert.equal(reply.draft.clip, null);
  assert.equal(reply.draft.cover_at, null);
  await server.waitForLines((line) => line.event === "posts-changed");

  const fits = [
    [{ focus: [0.2, 0.5], pad_color: [1, 2, 3] }, '"fit":"crop","focus":[0.20000000298023224,0.5]'],
    [{ fit: "crop" }, '"fit":"crop","focus":[0.5,0.5]'],
    [{ fit: "pad" }, '"color":[245,245,245]'],
    [{ pad_color: [1, 2, 3] }, '"color":[1,2,3]'],
    [{ fit: "blur", pad_color: [1, 2, 3] }, '"amount":60.0'],
    [{}, '"amount":60.0'],
  ];
  for (const [args, text] of fits) {
    const { result, text: got } = await draft({ asset_id: ids.photo, ...args });
    assert.equal(result.isError, false, got);
    assert.ok(got.includes(text), `${JSON.stringify(args)}: ${got}`);
    assert.equal(posted({ text: got }).draft.id, reply.draft.id);
  }

  const captions = [
    [{ caption: "A" }, undefined],
    [{ caption: "B" }, "A"],
    [{ caption: "B" }, undefined],
    [{}, undefined],
  ];
  for (const [args, replaced] of captions) {
    assert.equal(posted(await draft({ asset_id: ids.photo, ...args })).replaced_caption, replaced,
                 JSON.stringify(args));
  }
  const korean = posted(await draft({ asset_id: ids.photo, caption: "안녕하세요",
                                      hashtags: ["a", "#b"] }));
  assert.equal(korean.text_as_posted, "안녕하세요\n\n#a #b");
  assert.equal(korean.characters, 12);
  assert.deepEqual(korean.draft.hashtags, ["a", "b"]);
  assert.equal(korean.replaced_caption, "B");
});

test("draft_post on a video gives the cover and a sheet of six moments", async () => {
  const { result, text } = await draft({ asset_id: ids.clip, placement: "reel" });
  assert.equal(result.isError, false, text);
  assert.deepEqual(result.content.map((b) => b.type), ["text", "image", "image"]);
  const reply = JSON.parse(text);
  assert.match(reply.images, /^first the cover/);
  assert.equal(reply.sheet_times.length, 6);
  assert.equal(reply.draft.placement, "reel");
});

test("draft_post refuses and stores nothing", async () => {
  const before = posted(await call("list_post_drafts", {})).drafts.length;
  const refusals = [
    [{ asset_id: ids.photo, clip: [0, 1] },
     "invalid post: clip and cover_at are for videos; this is a photo"],
    [{ asset_id: "no-such-id" }, "photo not found: no-such-id"],
  ];
  for (const [args, text] of refusals) {
    const { result } = await draft(args);
    assert.deepEqual(result.content, [{ type: "text", text }]);
  }
  const reel = await draft({ asset_id: ids.photo, platform: "x", placement: "reel" });
  assert.equal(reel.result.isError, true);
  assert.match(reel.text, /^invalid post: .*x.*reel|^invalid post: .*reel.*x/i);
  for (const extra of ['"pad_color":[0,0,256]', '"focus":[0.5]']) {
    const body = `{"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"draft_post",` +
                 `"arguments":{"asset_id":"${ids.photo}","platform":"x",${extra}}}}`;
    const res = await post(server, body, { "MCP-Protocol-Version": "2025-11-25" });
    const { result } = await res.json();
    assert.equal(result.isError, true, extra);
    assert.match(result.content[0].text, /^failed to deserialize parameters: /, extra);
  }
  assert.equal(posted(await call("list_post_drafts", {})).drafts.length, before);
});

test("list_post_drafts lists the live assets' drafts, newest first", async () => {
  // Times are stored to the second and the last two saves can share one; make the
  // photo's draft plainly older so the order shows updated_at, not the id tie-break.
  run("sqlite3", ["-cmd", ".timeout 5000", join(server.dataDir, "library.db"),
                  `UPDATE posts SET updated_at = '2000-01-01 00:00:00' WHERE asset_id = '${ids.photo}'`]);
  const all = posted(await call("list_post_drafts", { asset_id: null })).drafts;
  assert.deepEqual(all.map((d) => d.asset_id), [ids.clip, ids.photo]);
  assert.deepEqual(posted(await call("list_post_drafts", { asset_id: ids.clip })).drafts, [all[0]]);
  assert.equal(await call("list_post_drafts", { asset_id: "nobody" }).then((r) => r.text),
               '{"drafts":[]}');
  run("sqlite3", ["-cmd", ".timeout 5000", join(server.dataDir, "library.db"),
                  `UPDATE assets SET deleted_at = '2026-01-01T00:00:00Z' WHERE id = '${ids.clip}'`]);
  assert.deepEqual(posted(await call("list_post_drafts", {})).drafts.map((d) => d.asset_id),
                   [ids.photo]);
});

test("get_video writes the trim in thousandths and a plain speed as 1.0", async () => {
  const { result, text } = await call("get_video", { asset_id: ids.exact, frames: 0 });
  assert.equal(result.isError, false, text);
  assert.deepEqual(JSON.parse(text).frame_times_seconds, [4.3]);
  assert.match(text, /"speed":1\.0,.*"trim":\{"end":9\.877,"start":1\.235\}/);
});
