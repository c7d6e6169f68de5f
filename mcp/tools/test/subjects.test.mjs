// find_subjects end to end: the 1.x SDK client against the real server and the real
// lumetto-vision over the helper's own test photos.
import assert from "node:assert/strict";
import { chmodSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { test } from "node:test";

import { clip, openLibrary, run, work } from "./library.mjs";

const testdata = fileURLToPath(new URL("../../../helpers/vision/testdata/", import.meta.url));

function pixels(base64) {
  const file = join(work, "outlined.jpg");
  run("tee", [file], Buffer.from(base64, "base64"));
  const [width, height] = run("identify", ["-format", "%w %h", file]).toString().split(" ").map(Number);
  return { width, height, rgb: run("convert", [file, "-depth", "8", "rgb:-"]) };
}

test("find_subjects numbers the subjects, outlines them and notes an empty photo", async () => {
  const wall = join(work, "wall.jpg");
  run("convert", ["-size", "96x64", "xc:gray60", wall]);
  const video = clip("clip.mp4", { size: "160x90", seconds: 1 });
  // The real helper behind a wrapper that counts its starts.
  const starts = join(work, "starts");
  const wrapper = join(work, "counting-vision");
  writeFileSync(starts, "");
  writeFileSync(wrapper, `#!/bin/sh\necho >> '${starts}'\nexec '${process.env.LUMETTO_VISION}' "$@"\n`);
  chmodSync(wrapper, 0o755);
  const real = process.env.LUMETTO_VISION;
  process.env.LUMETTO_VISION = wrapper;
  const opened = openLibrary({
    fixture: {
      assets: [
        { key: "cat", path: join(testdata, "chelsea.jpg"), width: 451, height: 300 },
        { key: "corner", path: join(testdata, "chelsea.jpg"), width: 451, height: 300,
          edits: ['{"ops":[{"op":"crop","x":0,"y":0,"width":0.08,"height":0.08}]}'] },
        { key: "wall", path: wall, width: 96, height: 64 },
        { key: "clip", path: video, kind: "video", width: 160, height: 90, duration_ms: 1000 },
      ],
    },
  });
  const library = await opened.finally(() => { process.env.LUMETTO_VISION = real; });
  try {
    const { client, ids } = library;
    const find = (id) => client.callTool({ name: "find_subjects", arguments: { asset_id: id } },
                                         undefined, { timeout: 90000 });
    const cat = await find(ids.cat);
    assert.equal(cat.isError, false, cat.content[0].text);
    assert.equal(cat.content.length, 2);
    const found = JSON.parse(cat.content[0].text);
    assert.deepEqual(Object.keys(found), ["faces", "subjects"]);
    assert.ok(found.subjects.length >= 1, cat.content[0].text);
    const first = found.subjects[0];
    assert.deepEqual(Object.keys(first),
                     ["area", "bbox", "in_picture", "index", "kind", "label", "name"]);
    assert.equal(first.index, 1);
    assert.equal(first.in_picture, true);
    for (const v of [first.area, ...first.bbox]) {
      assert.equal(Math.fround(Math.round(v * 1000) / 1000), v);  // three decimals, widened
    }
    assert.equal(cat.content[1].mimeType, "image/jpeg");
    const { width, height, rgb } = pixels(cat.content[1].data);
    assert.deepEqual([width, height], [451, 300]);  // the preview never enlarges
    // Subject 1's band is #FFD600: some pixels stay near it through the JPEG.
    let yellow = 0;
    for (let i = 0; i < rgb.length; i += 3) {
      if (rgb[i] > 235 && Math.abs(rgb[i + 1] - 0xd6) < 20 && rgb[i + 2] < 30) yellow += 1;
    }
    assert.ok(yellow > 500, `${yellow} band pixels`);

    const helperRuns = readFileSync(starts, "utf8").length;
    assert.ok(helperRuns > 0);
    const again = await find(ids.cat);
    assert.equal(again.content[0].text, cat.content[0].text);
    assert.equal(readFileSync(starts, "utf8").length, helperRuns, "a second call runs no helper");

    // A crop that leaves the cat out: listed, but neither outlined nor labelled.
    const corner = await find(ids.corner);
    assert.equal(corner.isError, false, corner.content[0].text);
    const cropped = JSON.parse(corner.content[0].text).subjects;
    assert.equal(cropped[0].in_picture, false, corner.content[0].text);

    const plain = await find(ids.wall);
    assert.equal(plain.isError, false, plain.content[0].text);
    const empty = JSON.parse(plain.content[0].text);
    assert.deepEqual(empty.subjects, []);
    assert.equal(empty.note,
                 "No subject stands out from the background in this photo, as in most landscapes.");

    const moving = await find(ids.clip);
    assert.equal(moving.isError, true);
    assert.equal(moving.content[0].text, "invalid edit: subjects can only be found in a photo");
  } finally {
    await library.close();
  }
});
