// export_photo end to end: the 1.x SDK client against the real server; the written JPEGs'
// quality is read back by ImageMagick.
import assert from "node:assert/strict";
import { basename, join } from "node:path";
import { test } from "node:test";

import { clip, openLibrary, run, work } from "./library.mjs";

test("export_photo writes new JPEGs at the asked quality and refuses what it cannot save", async () => {
  const photo = join(work, "beach.jpg");
  run("convert", ["-size", "120x80", "plasma:fractal", "-seed", "3", photo]);
  const video = clip("clip.mp4", { size: "160x90", seconds: 1 });
  const library = await openLibrary({
    fixture: {
      assets: [
        { key: "beach", path: photo, width: 120, height: 80, file_name: "beach.jpg" },
        { key: "gone", path: photo, width: 120, height: 80, trashed: true },
        { key: "clip", path: video, kind: "video", width: 160, height: 90, duration_ms: 1000 },
      ],
    },
  });
  try {
    const { client, ids } = library;
    const save = (args) =>
      client.callTool({ name: "export_photo", arguments: { asset_id: ids.beach, ...args } },
                      undefined, { timeout: 60000 });

    const quality = [[{}, 90], [{ quality: 0 }, 1], [{ quality: 150 }, 100],
                     [{ quality: null, cutout: false }, 90]];
    const saved = [];
    for (const [args, expected] of quality) {
      const result = await save(args);
      assert.equal(result.isError, false, result.content[0].text);
      const path = JSON.parse(result.content[0].text).saved_to;
      assert.deepEqual(Object.keys(JSON.parse(result.content[0].text)), ["saved_to"]);
      assert.equal(Number(run("identify", ["-format", "%Q", path]).toString()), expected,
                   JSON.stringify(args));
      saved.push(basename(path));
    }
    assert.deepEqual(saved, ["beach_lumetto.jpg", "beach_lumetto_2.jpg", "beach_lumetto_3.jpg",
                             "beach_lumetto_4.jpg"]);

    for (const quality of [300, -1, 2.5]) {
      const result = await save({ quality });
      assert.equal(result.isError, true, String(quality));
      assert.match(result.content[0].text, /^failed to deserialize parameters: /);
    }
    const enlarged = await save({ upscale: 2, cutout: true });  // waits for the model store
    assert.equal(enlarged.content[0].text, "not available yet");

    const refusals = [
      [{ asset_id: ids.gone }, `photo not found: ${ids.gone}`],
      [{ asset_id: ids.clip },
       "invalid edit: this is a video; saving or sharing videos is not available yet"],
      [{ asset_id: ids.clip, cutout: true, quality: 5 }, "invalid edit: only a photo can be cut out"],
    ];
    for (const [args, text] of refusals) {
      const result = await save(args);
      assert.equal(result.isError, true, JSON.stringify(args));
      assert.equal(result.content[0].text, text);
    }
  } finally {
    await library.close();
  }
});
