// get_photo end to end: the 1.x SDK client against the real server over JPEGs with EXIF
// written by exiftool, one of them edited, one trashed, and a small lavfi clip.
import assert from "node:assert/strict";
import { existsSync, readdirSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";

import { clip, openLibrary, run, work } from "./library.mjs";


// A mid-grey picture, so the grid's white and black lines stand out in both directions.
function jpeg(name, width, height, tags) {
  const path = join(work, name);
  run("convert", ["-size", `${width}x${height}`, "xc:gray50", path]);
  if (tags.length) run("exiftool", ["-q", "-overwrite_original", ...tags, path]);
  return path;
}

// Width, height and RGB bytes of a JPEG, decoded by ImageMagick.
function pixels(base64) {
  const file = join(work, "look.jpg");
  run("tee", [file], Buffer.from(base64, "base64"));
  const [width, height] = run("identify", ["-format", "%w %h", file]).toString().split(" ").map(Number);
  return { width, height, rgb: run("convert", [file, "-depth", "8", "rgb:-"]) };
}

let library;
let server;
let client;
let ids;
before(async () => {
  const camera = jpeg("camera.jpg", 1200, 900, ["-Make=FUJIFILM", "-Model=X100V", "-FNumber=2.8",
    "-ExposureTime=1/250", "-ISO=160", "-DateTimeOriginal=2024:05:03 10:00:00"]);
  const plain = jpeg("plain.jpg", 900, 1200, []);
  const video = clip("clip.mp4", { size: "160x90", seconds: 1 });
  const exif = { camera: "X100V", aperture: 2.8, shutter: "1/250", iso: 160,
                 taken_at: "2024:05:03 10:00:00" };
  library = await openLibrary({
    fixture: {
      assets: [
        { key: "camera", path: camera, width: 1200, height: 900, exif,
          edits: ['{"ops":[{"op":"exposure","ev":0.5},{"op":"crop","x":0,"y":0,"width":0.5,"height":1}]}'] },
        { key: "plain", path: plain, width: 900, height: 1200 },
        { key: "unseen", path: plain, width: 900, height: 1200 },
        { key: "gone", path: plain, width: 900, height: 1200, trashed: true },
        { key: "clip", path: video, kind: "video", width: 160, height: 90, duration_ms: 1000 },
      ],
    },
  });
  ({ server, client, ids } = library);
});
after(() => library?.close());

const look = (args) =>
  client.callTool({ name: "get_photo", arguments: args }, undefined, { timeout: 60000 });
const previews = (id) => {
  const folder = join(server.dataDir, "renders", id);
  // The version previews; the library keeps its proxy beside them.
  return existsSync(folder) ? readdirSync(folder).filter((f) => f.startsWith("v")).sort() : [];
};

test("get_photo shows the edited preview from the cache and measures it", async () => {
  const first = await look({ asset_id: ids.camera });
  assert.equal(first.isError, false, first.content[0].text);
  assert.equal(first.content.length, 2);
  const facts = JSON.parse(first.content[0].text);
  assert.equal(facts.version, 1);
  assert.equal(facts.width, 600);  // after the crop
  assert.equal(facts.original_width, 1200);
  assert.equal(facts.edited, true);
  assert.deepEqual(facts.current_edits, [{ op: "exposure", ev: 0.5 },
                                          { op: "crop", x: 0, y: 0, width: 0.5, height: 1 }]);
  assert.deepEqual(facts.shooting_settings, { aperture: 2.8, camera: "X100V",
    focal_length_35mm: null, focal_length_mm: null, iso: 160, lens: null, shutter: "1/250",
    taken_at: "2024:05:03 10:00:00" });
  assert.deepEqual(Object.keys(facts.exposure_check),
                   ["clipped_highlights_pct", "clipped_shadows_pct", "mean_brightness"]);
  assert.ok(facts.exposure_check.mean_brightness > 50);  // brightened mid-grey
  assert.equal(first.content[1].mimeType, "image/jpeg");
  const { width, height } = pixels(first.content[1].data);
  assert.deepEqual([width, height], [600, 900]);  // cropped, and never enlarged
  assert.deepEqual(previews(ids.camera), ["v1_1024.jpg"]);

  // The second look is served from the cached file, byte for byte.
  const second = await look({ asset_id: ids.camera, include_image: null, grid: null });
  assert.equal(second.content[1].data, first.content[1].data);
  assert.equal(second.content[0].text, first.content[0].text);
});

test("get_photo with the grid draws the lines and measures the plain preview", async () => {
  const plain = await look({ asset_id: ids.plain });
  const grid = await look({ asset_id: ids.plain, grid: true });
  assert.equal(grid.isError, false, grid.content[0].text);
  const facts = JSON.parse(grid.content[0].text);
  assert.deepEqual(facts.exposure_check, JSON.parse(plain.content[0].text).exposure_check);
  const { width, height, rgb } = pixels(grid.content[1].data);
  assert.deepEqual([width, height], [768, 1024]);
  const at = (x, y) => [...rgb.subarray(3 * (y * width + x), 3 * (y * width + x) + 3)];
  const near = (got, want, what) =>
    assert.ok(got.every((v, i) => Math.abs(v - want[i]) <= 48), `${what}: ${got} vs ${want}`);
  const third = Math.trunc(width * 0.33333334);
  const twoThirds = Math.trunc(width * 0.6666667);
  const middleY = Math.trunc(height * 0.5);
  const y = 100;  // away from the rows
  near(at(third, y), [255, 255, 255], "white column at a third");
  near(at(third + 1, y), [0, 0, 0], "its black companion");
  near(at(twoThirds, y), [255, 255, 255], "white column at two thirds");
  near(at(width / 2, y), [255, 220, 0], "yellow centre column");
  near(at(50, middleY), [255, 220, 0], "yellow centre row");
  near(at(50, middleY + 1), [0, 0, 0], "below it");
  near(at(50, y), [128, 128, 128], "the picture between the lines");
  assert.deepEqual(previews(ids.plain), ["v0_1024.jpg"]);  // the grid picture is never stored
});

test("get_photo without the image renders and measures nothing", async () => {
  const result = await look({ asset_id: ids.unseen, include_image: false });
  assert.equal(result.isError, false);
  assert.equal(result.content.length, 1);
  const facts = JSON.parse(result.content[0].text);
  assert.equal(facts.version, 0);
  assert.deepEqual(facts.current_edits, []);
  assert.equal("exposure_check" in facts, false);
  assert.equal(facts.shooting_settings.camera, null);
  assert.equal(existsSync(join(server.dataDir, "renders", ids.unseen)), false);
});

test("get_photo refuses videos and ids that are gone", async () => {
  const cases = [
    [ids.clip, "this is a video; look at it with get_video"],
    [ids.gone, `photo not found: ${ids.gone}`],
    ["no-such-id", "photo not found: no-such-id"],
  ];
  for (const [id, text] of cases) {
    const result = await look({ asset_id: id });
    assert.equal(result.isError, true, id);
    assert.deepEqual(result.content, [{ type: "text", text }], id);
  }
});
