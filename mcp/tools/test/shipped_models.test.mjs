// The tools that need a model, on a fresh data folder with the build's own model table: the
// models come from the hub the build ships beside the server (no table or hub is named), and
// the real lumetto-vision compiles and runs them. Each result is measured on the saved JPEG,
// read back by ImageMagick.
import assert from "node:assert/strict";
import { join } from "node:path";
import { test } from "node:test";

import { openLibrary, run, work } from "./library.mjs";

const testdata = join(import.meta.dirname, "../../../helpers/vision/testdata");

// 8-bit gray pixels of a picture brought to the size, with ImageMagick's own options between.
const gray = (path, size, ...options) =>
  run("convert", [path, ...options, "-resize", `${size}!`, "-colorspace", "gray", "-depth", "8", "gray:-"]);

// The variance of the 4-neighbour Laplacian over the pixels where the mask is set.
function laplacianVariance(pixels, mask, width, height) {
  let sum = 0, squares = 0, count = 0;
  for (let y = 1; y < height - 1; y++) {
    for (let x = 1; x < width - 1; x++) {
      const i = y * width + x;
      if (mask[i] < 128) continue;
      const value = 4 * pixels[i] - pixels[i - 1] - pixels[i + 1] - pixels[i - width] - pixels[i + width];
      sum += value;
      squares += value * value;
      count++;
    }
  }
  assert.ok(count > 100, "a region of some size");
  return squares / count - (sum / count) ** 2;
}

const tool = (client, name, args) =>
  client.callTool({ name, arguments: args }, undefined, { timeout: 170000 });
const savedTo = (result) => {
  assert.equal(result.isError, false, result.content[0].text);
  return JSON.parse(result.content[0].text).saved_to;
};

test("depth blur, erase and enlarging work with the shipped models and do what they say", async () => {
  const size = "320x320";
  const portrait = join(work, "portrait.png");
  run("convert", [join(testdata, "astronaut.jpg"), "-resize", size, portrait]);
  const mask = join(testdata, "subjects/astronaut_mask.png");
  // The person's inside and the background, each a band of 8 pixels away from the edge.
  const inside = gray(mask, size, "-threshold", "50%", "-morphology", "Erode", "Disk:8");
  const outside = gray(mask, size, "-threshold", "50%", "-morphology", "Dilate", "Disk:8", "-negate");
  // An object pasted on a textured wall.
  const clean = join(work, "wall.png"), pasted = join(work, "pasted.png");
  run("convert", ["-size", "160x120", "-seed", "5", "plasma:gray60-gray70", "-blur", "0x1", clean]);
  run("convert", [clean, "-fill", "red", "-draw", "rectangle 72,52 87,67", pasted]);

  const library = await openLibrary({
    fixture: {
      assets: [
        { key: "portrait", path: portrait, width: 320, height: 320 },
        { key: "pasted", path: pasted, width: 160, height: 120 },
      ],
    },
  });
  try {
    const { client, ids } = library;

    // A depth blur on a portrait without depth of its own.
    const plain = savedTo(await tool(client, "export_photo", { asset_id: ids.portrait }));
    const blurred = await tool(client, "apply_edits", {
      asset_id: ids.portrait, note: "배경을 흐리게", ops: [{ op: "depth_blur", amount: 50 }],
    });
    assert.equal(blurred.isError, false, blurred.content[0].text);
    const after = savedTo(await tool(client, "export_photo", { asset_id: ids.portrait }));
    const before = gray(plain, size), now = gray(after, size);
    const kept = laplacianVariance(now, inside, 320, 320) / laplacianVariance(before, inside, 320, 320);
    const left = laplacianVariance(now, outside, 320, 320) / laplacianVariance(before, outside, 320, 320);
    assert.ok(kept >= 0.85, `the person keeps ${kept} of its sharpness`);
    assert.ok(left <= 0.5, `the background keeps ${left} of its sharpness`);

    // Erase: the object's square comes close to the wall without it.
    const erased = await tool(client, "erase", {
      asset_id: ids.pasted, note: "빨간 상자를 지웠어요",
      target: { kind: "brush", strokes: [[[0.5, 0.5]]], radius: 0.12 },
    });
    assert.equal(erased.isError, false, erased.content[0].text);
    const result = gray(savedTo(await tool(client, "export_photo", { asset_id: ids.pasted })), "160x120");
    const wall = gray(clean, "160x120"), object = gray(pasted, "160x120");
    const distance = (pixels) => {
      let total = 0;
      for (let y = 52; y <= 67; y++) {
        for (let x = 72; x <= 87; x++) total += Math.abs(pixels[y * 160 + x] - wall[y * 160 + x]);
      }
      return total / 256;
    };
    assert.ok(distance(result) < distance(object) / 4, `${distance(result)} against ${distance(object)}`);

    // Enlarging (the erased photo): 2 and 4 times the size, and the same picture when brought
    // back down.
    const small = result;
    for (const scale of [2, 4]) {
      const path = savedTo(await tool(client, "export_photo", { asset_id: ids.pasted, upscale: scale }));
      assert.equal(run("identify", ["-format", "%wx%h", path]).toString(), `${160 * scale}x${120 * scale}`);
      const back = gray(path, "160x120", "-filter", "Box");
      let total = 0;
      for (let i = 0; i < back.length; i++) total += Math.abs(back[i] - small[i]);
      assert.ok(total / back.length < 4, `x${scale} differs by ${total / back.length} on average`);
    }
  } finally {
    await library.close();
  }
});
