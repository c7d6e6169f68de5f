// analyze_photo end to end: the 1.x SDK client against the real server and the real
// lumetto-vision over small JPEGs made by ImageMagick, a lavfi clip, and a failing helper.
import assert from "node:assert/strict";
import { writeFileSync, chmodSync } from "node:fs";
import { join } from "node:path";
import { test } from "node:test";

import { clip, openLibrary, run, work } from "./library.mjs";

function jpeg(name, ...picture) {
  const path = join(work, name);
  run("convert", [...picture, path]);
  return path;
}

const analyze = (client, id) =>
  client.callTool({ name: "analyze_photo", arguments: { asset_id: id } }, undefined,
                  { timeout: 60000 });

test("analyze_photo leaves both suggestions out when the helper fails", async () => {
  const grey = jpeg("grey.jpg", "-size", "96x64", "gradient:gray20-gray80");
  const helper = join(work, "failing-vision");
  writeFileSync(helper, "#!/bin/sh\nexit 3\n");
  chmodSync(helper, 0o755);
  const saved = process.env.LUMETTO_VISION;
  process.env.LUMETTO_VISION = helper;
  let library;
  try {
    library = await openLibrary({ fixture: { assets: [{ key: "grey", path: grey, width: 96, height: 64 }] } });
  } finally {
    process.env.LUMETTO_VISION = saved;
  }
  try {
    const result = await analyze(library.client, library.ids.grey);
    assert.equal(result.isError, false, result.content[0].text);
    const measured = JSON.parse(result.content[0].text);
    assert.ok(!("suggested_crops" in measured) && !("suggested_straighten" in measured));
    assert.ok(measured.mean_brightness > 20 && measured.mean_brightness < 80);
  } finally {
    // The shared files stay for the next test.
    await library.client.close();
    assert.equal(await library.server.stop(), 0);
  }
});

test("analyze_photo measures the picture, explains the settings and suggests framing", async () => {
  const black = jpeg("black.jpg", "-size", "96x64", "xc:black");
  const white = jpeg("white.jpg", "-size", "96x64", "xc:white");
  const video = clip("clip.mp4", { size: "160x90", seconds: 1 });
  const library = await openLibrary({
    fixture: {
      assets: [
        { key: "black", path: black, width: 96, height: 64 },
        { key: "white", path: white, width: 96, height: 64,
          exif: { focal_length_mm: 6.86, aperture: 1.8, shutter: "1/0", iso: 200 } },
        { key: "gone", path: white, width: 96, height: 64, trashed: true },
        { key: "clip", path: video, kind: "video", width: 160, height: 90, duration_ms: 1000 },
      ],
    },
  });
  try {
    const { client, ids } = library;
    const dark = await analyze(client, ids.black);
    assert.equal(dark.isError, false, dark.content[0].text);
    assert.equal(dark.content.length, 1);
    const text = dark.content[0].text;
    const measured = JSON.parse(text);
    assert.deepEqual(Object.keys(measured), ["bright_point", "clipped_highlights_pct",
      "clipped_shadows_pct", "color_cast", "dark_point", "findings", "histogram", "id",
      "mean_brightness", "mean_saturation", "shooting_settings", "shooting_settings_explained",
      "suggested_crops", "suggested_straighten"]);
    assert.equal(measured.clipped_shadows_pct, 100);
    assert.equal(measured.dark_point, 0);
    assert.equal(measured.bright_point, 0);
    assert.equal(measured.color_cast, null);
    assert.equal(measured.histogram[0], 100);
    assert.deepEqual(measured.shooting_settings_explained, []);
    assert.deepEqual(Object.keys(measured.suggested_crops), ["16:9", "1:1", "4:5", "9:16"]);  // byte order
    assert.deepEqual(Object.keys(measured.suggested_crops["1:1"]), ["height", "width", "x", "y"]);
    assert.equal(measured.suggested_straighten, null);  // no horizon in a plain picture
    assert.ok(!/\s/.test(text.replace(/"[^"]*"/g, "")), "compact");

    const bright = JSON.parse((await analyze(client, ids.white)).content[0].text);
    assert.equal(bright.clipped_highlights_pct, 100);
    assert.deepEqual(bright.shooting_settings_explained, [
      "Focal length 7mm (actual lens; the 35mm equivalent was not recorded).",
      "Aperture f/1.8 is a wide-open lens: lets in a lot of light and blurs the background, " +
        "though on a phone the blur is slight unless the subject is close.",
      "ISO 200 is low: clean image with little grain."]);

    const frame = JSON.parse((await analyze(client, ids.clip)).content[0].text);
    assert.equal(frame.id, ids.clip);
    assert.ok(!("suggested_crops" in frame) && !("suggested_straighten" in frame));

    const trashed = await analyze(client, ids.gone);
    assert.equal(trashed.isError, true);
    assert.equal(trashed.content[0].text, `photo not found: ${ids.gone}`);
  } finally {
    await library.close();
  }
});
