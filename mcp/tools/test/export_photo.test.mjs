// export_photo end to end: the 1.x SDK client against the real server; the written JPEGs'
// quality and size are read back by ImageMagick. The enlarging model comes from a fake model
// hub on 127.0.0.1 and a stand-in helper compiles it and enlarges with ImageMagick.
import assert from "node:assert/strict";
import { basename, join } from "node:path";
import { test } from "node:test";

import { clip, openLibrary, run, serveModel, work } from "./library.mjs";

const manifest = '{"engine":"nearest"}';
const revision = "0123456789abcdef0123456789abcdef01234567";

const helper = `#!/bin/sh
case "$1" in
compile) mkdir -p "$3/RealESRGAN_x4.mlmodelc" && echo '{"done":true}' ;;
upscale) convert "$2" -scale "$4"00% "PNG24:$5" && echo '{"done":true}' ;;
*) echo '{"error":"usage","message":"unexpected"}'; exit 1 ;;
esac
`;

test("export_photo writes new JPEGs at the asked quality and refuses what it cannot save", async () => {
  const { hub, requests, path: modelPath, table, vision, base } = await serveModel({
    model: { name: "realesrgan-x4", label: "크게 키우기 모델", repository: "owner/esrgan", revision,
             package: "RealESRGAN_x4.mlpackage" },
    manifest, helper,
  });
  const photo = join(work, "beach.jpg");
  run("convert", ["-size", "120x80", "plasma:fractal", "-seed", "3", photo]);
  const wide = join(work, "wide.png");
  run("convert", ["-size", "3000x20", "xc:gray40", wide]);
  const video = clip("clip.mp4", { size: "160x90", seconds: 1 });
  const saved = { ...process.env };
  Object.assign(process.env, {
    LUMETTO_VISION: vision,
    LUMETTO_MODEL_STORE: join(work, "store"),
    LUMETTO_MODEL_BASE: base,
  });
  const opened = openLibrary({
    fixture: {
      assets: [
        { key: "beach", path: photo, width: 120, height: 80, file_name: "beach.jpg" },
        { key: "wide", path: wide, width: 3000, height: 20, file_name: "wide.png" },
        { key: "gone", path: photo, width: 120, height: 80, trashed: true },
        { key: "clip", path: video, kind: "video", width: 160, height: 90, duration_ms: 1000 },
      ],
    },
    args: ["--model-table", table],
  });
  const library = await opened.finally(() => { process.env = saved; });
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
    // A wrong factor is refused only once the model is ready, so it may cause the download.
    const wrong = await save({ upscale: 3 });
    assert.equal(wrong.content[0].text, "invalid edit: a photo can be saved 2 or 4 times bigger, not 3");
    assert.deepEqual(requests, [modelPath]);
    // The enlargement wins over the cut-out; a second one takes the next free name.
    const enlarged = [];
    for (const args of [{ upscale: 2, cutout: true }, { upscale: 2, quality: 0 }]) {
      const result = await save(args);
      assert.equal(result.isError, false, result.content[0].text);
      const path = JSON.parse(result.content[0].text).saved_to;
      enlarged.push([basename(path), run("identify", ["-format", "%m %wx%h %Q", path]).toString()]);
    }
    assert.deepEqual(enlarged, [["beach_lumetto_x2.jpg", "JPEG 240x160 90"],
                                ["beach_lumetto_x2_2.jpg", "JPEG 240x160 1"]]);
    const limit = await save({ asset_id: ids.wide, upscale: 4 });
    assert.equal(limit.content[0].text,
                 "invalid edit: this photo is 3000 pixels on its long side; 4 times bigger would pass 8192");
    const twice = await save({ asset_id: ids.wide, upscale: 2 });
    assert.equal(basename(JSON.parse(twice.content[0].text).saved_to), "wide_lumetto_x2.jpg");
    assert.equal(requests.length, 1);

    const refusals = [
      [{ asset_id: ids.gone }, `photo not found: ${ids.gone}`],
      [{ asset_id: ids.clip },
       "invalid edit: this is a video; saving or sharing videos is not available yet"],
      [{ asset_id: ids.clip, cutout: true, quality: 5 }, "invalid edit: only a photo can be cut out"],
      [{ asset_id: ids.clip, upscale: 2 },
       "invalid edit: this is a video; saving or sharing videos is not available yet"],
    ];
    for (const [args, text] of refusals) {
      const result = await save(args);
      assert.equal(result.isError, true, JSON.stringify(args));
      assert.equal(result.content[0].text, text);
    }
  } finally {
    await library.close();
    hub.close();
  }
});
