// get_video_frame end to end: the 1.x SDK client against the real server over small lavfi
// clips (landscape with sound, portrait without), one trimmed and sped up, one slowed, one of
// unknown length, a photo and a trashed clip.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";

import { post } from "../../test/harness.mjs";
import { clip, openLibrary } from "./library.mjs";

function videoClip(name, size, sound) {
  const [width, height] = size.split("x").map(Number);
  return { path: clip(name, { size, seconds: 6, sound }), width, height, duration_ms: 6000 };
}
// The picture size a JPEG states in its SOF0 segment.
function jpegSize(base64) {
  const bytes = Buffer.from(base64, "base64");
  assert.equal(bytes.readUInt16BE(0), 0xffd8);
  for (let at = 2; at + 9 < bytes.length;) {
    const marker = bytes.readUInt16BE(at);
    if (marker === 0xffc0) return [bytes.readUInt16BE(at + 7), bytes.readUInt16BE(at + 5)];
    at += 2 + bytes.readUInt16BE(at + 2);
  }
  throw new Error("no SOF0");
}

let library;
let server;
let client;
let ids;
before(async () => {
  const wide = videoClip("wide.mp4", "320x180", true);
  const tall = videoClip("tall.mp4", "90x160", false);
  const trimAndSpeed = '{"ops":[{"op":"trim","start":2},{"op":"speed","factor":2}]}';
  library = await openLibrary({
    fixture: {
      assets: [
        { key: "wide", kind: "video", ...wide },
        { key: "tall", kind: "video", ...tall },
        { key: "fast", kind: "video", ...wide, edits: [trimAndSpeed] },
        { key: "slow", kind: "video", ...tall, edits: ['{"ops":[{"op":"speed","factor":0.5}]}'] },
        { key: "unknown", kind: "video", ...wide, duration_ms: undefined,
          edits: ['{"ops":[{"op":"trim","start":1.5}]}'] },
        { key: "photo", width: 64, height: 48 },
        { key: "gone", kind: "video", ...wide, trashed: true },
      ],
    },
  });
  ({ server, client, ids } = library);
});
after(() => library?.close());

const frame = (asset_id, at) =>
  client.callTool({ name: "get_video_frame", arguments: { asset_id, at } }, undefined,
                  { timeout: 60000 });

test("get_video_frame gives the moment on both timelines and the frame at its size", async () => {
  const cases = [
    { key: "wide", at: 0, reply: { at_seconds: 0, in_original_seconds: 0 }, size: [320, 180] },
    { key: "wide", at: -3, reply: { at_seconds: 0, in_original_seconds: 0 }, size: [320, 180] },
    { key: "wide", at: 99, reply: { at_seconds: 6, in_original_seconds: 6 }, size: [320, 180] },
    { key: "tall", at: 3, reply: { at_seconds: 3, in_original_seconds: 3 }, size: [90, 160] },
    { key: "fast", at: 1.5, reply: { at_seconds: 1.5, in_original_seconds: 5 }, size: [320, 180] },
    { key: "fast", at: 0, reply: { at_seconds: 0, in_original_seconds: 2 }, size: [320, 180] },
    { key: "slow", at: 3, reply: { at_seconds: 3, in_original_seconds: 1.5 }, size: [90, 160] },
    { key: "unknown", at: 4, reply: { at_seconds: 0, in_original_seconds: 1.5 }, size: [320, 180] },
  ];
  for (const c of cases) {
    const what = `${c.key} at ${c.at}`;
    const result = await frame(ids[c.key], c.at);
    assert.equal(result.isError, false, `${what}: ${result.content[0].text}`);
    assert.equal(result.content.length, 2, what);
    assert.deepEqual(JSON.parse(result.content[0].text), c.reply, what);
    assert.equal(result.content[1].type, "image", what);
    assert.equal(result.content[1].mimeType, "image/jpeg", what);
    assert.deepEqual(jpegSize(result.content[1].data), c.size, what);
  }
  // Whole seconds keep their fraction in the text itself.
  const whole = await frame(ids.wide, 3);
  assert.equal(whole.content[0].text, '{"at_seconds":3.0,"in_original_seconds":3.0}');
});

test("get_video_frame refuses photos, missing ids and a time that is not a number", async () => {
  const refusals = [
    [ids.photo, "invalid edit: this is a photo, not a video"],
    [ids.gone, `photo not found: ${ids.gone}`],
    ["no-such-id", "photo not found: no-such-id"],
  ];
  for (const [id, text] of refusals) {
    const result = await frame(id, 1);
    assert.equal(result.isError, true, id);
    assert.deepEqual(result.content, [{ type: "text", text }], id);
  }
  for (const at of ['"3"', "null"]) {
    const body = `{"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":` +
                 `"get_video_frame","arguments":{"asset_id":"${ids.wide}","at":${at}}}}`;
    const res = await post(server, body, { "MCP-Protocol-Version": "2025-11-25" });
    const { result } = await res.json();
    assert.equal(result.isError, true, at);
    assert.match(result.content[0].text, /^failed to deserialize parameters: /, at);
  }
});
