// get_video end to end: the 1.x SDK client against the real server over 10-second lavfi clips
// stored as 1920×1080 and 1080×1920 videos (one silent), one trimmed twice and sped up, and
// a photo.
import assert from "node:assert/strict";
import { join } from "node:path";
import { after, before, test } from "node:test";

import { clip, openLibrary, run, work } from "./library.mjs";

let library;
let client;
let ids;
before(async () => {
  const wide = clip("wide.mp4", { size: "192x108", seconds: 10, rate: 2, sound: true });
  const tall = clip("tall.mp4", { size: "108x192", seconds: 10, rate: 2 });
  const twoTrims = '{"ops":[{"op":"trim","start":1,"end":9.5},{"op":"trim","start":2},' +
                   '{"op":"speed","factor":2},{"op":"mute"}]}';
  library = await openLibrary({
    fixture: {
      assets: [
        { key: "wide", path: wide, kind: "video", width: 1920, height: 1080, duration_ms: 10000 },
        { key: "tall", path: tall, kind: "video", width: 1080, height: 1920, duration_ms: 10000,
          exif: { camera: "Pixel 8" } },
        { key: "edited", path: wide, kind: "video", width: 1920, height: 1080,
          duration_ms: 10000, edits: [twoTrims] },
        { key: "photo", width: 64, height: 48 },
        // The same clips at their own sizes: a sheet's layout follows the shape alone, and
        // frames drawn at their own size cost less.
        { key: "wideSmall", path: wide, kind: "video", width: 192, height: 108,
          duration_ms: 10000 },
        { key: "tallSmall", path: tall, kind: "video", width: 108, height: 192,
          duration_ms: 10000 },
      ],
    },
  });
  ({ client, ids } = library);
});
after(() => library?.close());

const look = (asset_id, frames) =>
  client.callTool({ name: "get_video", arguments: { asset_id, frames } }, undefined,
                  { timeout: 120000 });

// Width, height and RGB bytes of a JPEG, decoded by ImageMagick.
function pixels(base64, name) {
  const file = join(work, name);
  run("tee", [file], Buffer.from(base64, "base64"));
  const [width, height] = run("identify", ["-format", "%w %h", file]).toString().split(" ").map(Number);
  return { width, height, rgb: run("convert", [file, "-depth", "8", "rgb:-"]) };
}

test("get_video lays the moments out on a sheet and times them on both timelines", async () => {
  const cases = [
    { key: "wide", frames: 4, size: [1022, 141], times: [1.3, 3.8, 6.3, 8.8] },
    { key: "wide", frames: 5, size: [1023, 386], times: [1, 3, 5, 7, 9] },
    { key: "tall", frames: 3, size: [1023, 599], times: [1.7, 5, 8.3] },
    { key: "edited", frames: 4, size: [1022, 141], times: [0.5, 1.5, 2.5, 3.5],
      original: [3, 5, 7, 9] },
  ];
  // The looks run side by side on the server's pool.
  const results = await Promise.all(cases.map((c) => look(ids[c.key], c.frames)));
  results.forEach((result, n) => {
    const c = cases[n];
    const what = `${c.key} with ${c.frames} frames`;
    assert.equal(result.isError, false, `${what}: ${result.content[0].text}`);
    assert.equal(result.content.length, 2, what);
    const reply = JSON.parse(result.content[0].text);
    assert.deepEqual(reply.frame_times_seconds, c.times, what);
    assert.deepEqual(reply.frame_times_in_original_seconds, c.original ?? c.times, what);
    assert.equal(reply.frames_are, "laid out left to right, top to bottom; frame_times_seconds " +
      "are seconds into the video as edited (what get_video_frame takes), " +
      "frame_times_in_original_seconds the same moments in the original (what trim takes)");
    assert.equal(result.content[1].mimeType, "image/jpeg", what);
    const sheet = pixels(result.content[1].data, `sheet${n}.jpg`);
    assert.deepEqual([sheet.width, sheet.height], c.size, what);
  });

  const plain = JSON.parse(results[0].content[0].text);
  assert.equal(plain.edited_length_seconds, 10);
  assert.deepEqual(plain.trim, { end: null, start: 0 });
  assert.equal(plain.speed, 1);
  assert.equal(plain.muted, false);
  assert.equal(plain.recorded_with, null);
  assert.equal(plain.version, 0);
  assert.deepEqual(plain.current_edits, []);
  assert.equal(plain.exposure_check.measured_at_seconds, 5);
  assert.match(results[0].content[0].text,
               /"speed":1\.0,.*"trim":\{"end":null,"start":0\.0\}/);
  assert.equal(JSON.parse(results[2].content[0].text).recorded_with, "Pixel 8");

  // The later of two trims counts, end and all.
  const edited = JSON.parse(results[3].content[0].text);
  assert.deepEqual(edited.trim, { end: null, start: 2 });
  assert.equal(edited.speed, 2);
  assert.equal(edited.muted, true);
  assert.equal(edited.edited_length_seconds, 4);
  assert.equal(edited.version, 1);

  // Five moments on 3 × 2: the sixth cell and the space around each small frame keep the
  // background.
  const five = pixels(results[1].content[1].data, "five.jpg");
  const at = (x, y) => [...five.rgb.subarray(3 * (y * five.width + x), 3 * (y * five.width + x) + 3)];
  const background = (x, y, what) =>
    assert.ok(at(x, y).every((v) => Math.abs(v - 24) <= 6), `${what}: ${at(x, y)}`);
  background(2 * 343 + 168, 196 + 95, "the empty sixth cell");
  background(5, 5, "outside the first frame");
  background(340, 100, "between two cells");
  assert.ok(at(168, 95).some((v) => Math.abs(v - 24) > 30), "the first frame is drawn");
});

test("get_video clamps the number of moments instead of refusing it", async () => {
  const cases = [
    { key: "tallSmall", frames: undefined, count: 6, size: [1023, 1204],
      times: [0.8, 2.5, 4.2, 5.8, 7.5, 9.2] },
    { key: "wideSmall", frames: 13, count: 12, size: [1023, 778] },
  ];
  const results = await Promise.all(cases.map((c) => look(ids[c.key], c.frames)));
  results.forEach((result, n) => {
    const c = cases[n];
    const what = `${c.key} with ${c.frames} frames`;
    assert.equal(result.isError, false, `${what}: ${result.content[0].text}`);
    const times = JSON.parse(result.content[0].text).frame_times_seconds;
    assert.equal(times.length, c.count, what);
    if (c.times) assert.deepEqual(times, c.times, what);
    const sheet = pixels(result.content[1].data, `count${n}.jpg`);
    assert.deepEqual([sheet.width, sheet.height], c.size, what);
  });
});

test("get_video refuses a photo and an unknown id", async () => {
  for (const [id, text] of [[ids.photo, "invalid edit: this is a photo, not a video"],
                            ["no-such-id", "photo not found: no-such-id"]]) {
    const result = await look(id, 1);
    assert.equal(result.isError, true, id);
    assert.deepEqual(result.content, [{ type: "text", text }], id);
  }
});
