// apply_edits_batch and copy_edits end to end: the 1.x SDK client against the real server over
// small JPEGs, a short lavfi clip and albums; and the depth check of apply_edits.
import assert from "node:assert/strict";
import { join } from "node:path";
import { after, before, test } from "node:test";

import { clip, openLibrary, run, work } from "./library.mjs";

let library;
let server;
let client;
let ids;
const many = Array.from({ length: 51 }, (_, i) => `many${i}`);
const photos = ["p1", "p2", "p3", "p4", "p5", "solo", "crowd", "target", "untouched"];
before(async () => {
  const photo = join(work, "grey.jpg");
  run("convert", ["-size", "64x48", "xc:gray50", photo]);
  const movie = clip("short.mp4", { size: "64x48", seconds: 2, rate: 5 });
  const row = (key, edits) => ({ key, path: photo, width: 64, height: 48, edits });
  const video = (key, ops) => ({ key, path: movie, kind: "video", width: 64, height: 48,
                                 duration_ms: 2000, edits: [JSON.stringify({ ops })] });
  library = await openLibrary({
    fixture: {
      assets: [
        ...photos.map((key) => row(key)),
        ...many.map((key) => row(key)),
        { key: "lost", path: join(work, "lost.jpg"), width: 64, height: 48 },
        row("framed", [JSON.stringify({ ops: [
          { op: "crop", x: 0, y: 0, width: 0.5, height: 1 },
          { op: "text", items: [{ text: "안녕" }] },
          { op: "grain", amount: 30 }] })]),
        video("look", [{ op: "exposure", ev: 0.5 }, { op: "trim", start: 0.5 },
                       { op: "speed", factor: 2 }]),
        video("timing", [{ op: "crop", x: 0, y: 0, width: 0.5, height: 1 },
                         { op: "trim", start: 0.5 }]),
      ],
      albums: [{ name: "Many", members: many }, { name: "Empty", members: [] }],
    },
  });
  ({ server, client, ids } = library);
});
after(() => library?.close());

const call = (name, args) =>
  client.callTool({ name, arguments: args }, undefined, { timeout: 120000 });
const batch = (args) => call("apply_edits_batch", { note: "밝게", ...args });
const copy = (args) => call("copy_edits", { note: "같은 느낌으로", ...args });
const texts = (result) => result.content.filter((c) => c.type === "text").map((c) => c.text);
const images = (result) => result.content.filter((c) => c.type === "image");
const changes = () => server.events.filter((e) => e.event === "asset-changed")
  .map((e) => [e.payload.asset_id, e.payload.version]);
const edits = async (id) => {
  const history = JSON.parse((await call("get_edit_history", { asset_id: id })).content[0].text);
  return history.versions;
};

// Size and the RGB of a few pixels of a JPEG, decoded by ImageMagick.
function pixels(base64, name, points) {
  const file = join(work, name);
  run("tee", [file], Buffer.from(base64, "base64"));
  const [width, height] = run("identify", ["-format", "%w %h", file]).toString().split(" ").map(Number);
  const rgb = run("convert", [file, "-depth", "8", "rgb:-"]);
  const at = ([x, y]) => [...rgb.subarray(3 * (y * width + x), 3 * (y * width + x) + 3)];
  return { width, height, colours: points.map(at) };
}
const near = (colour, value) => colour.every((c) => Math.abs(c - value) <= 6);

test("the call's own checks and the merge check come before any asset is touched", async () => {
  const cases = [
    [{ note: " \t", ops: [{ op: "exposure", ev: 1 }], asset_ids: [ids.p1] },
     "note is required: explain what you changed and why for a beginner"],
    [{ asset_ids: [ids.p1] }, "nothing to apply: give ops, a preset, or both"],
    [{ ops: [{ op: "exposure", ev: 1 }] }, "give either asset_ids or album, not both and not neither"],
    [{ ops: [{ op: "exposure", ev: 1 }], asset_ids: [ids.p1], album: "Many" },
     "give either asset_ids or album, not both and not neither"],
    [{ ops: [{ op: "exposure", ev: 1 }], asset_ids: [], album: "Many" },
     "invalid edit: 51 photos is too many for one call; the limit is 50, so split them up"],
    [{ ops: [{ op: "exposure", ev: 1 }], album: "Nowhere" }, "album not found: Nowhere"],
    [{ ops: [{ op: "exposure", ev: 99 }], asset_ids: [ids.p1] },
     "invalid edit: exposure must be between -3 and 3, got 99"],
    [{ preset: "film", strength: 150, asset_ids: [ids.p1] },
     "invalid edit: strength must be between 0 and 100, got 150"],
  ];
  for (const [args, text] of cases) {
    const result = await batch(args);
    assert.equal(result.isError, true, JSON.stringify(args));
    assert.deepEqual(texts(result), [text]);
  }
  // Nothing applied: an empty album, and a preset at strength 0 (the limit still holds then).
  assert.equal(texts(await batch({ album: "Many", preset: "film", strength: 0 }))[0],
               "invalid edit: 51 photos is too many for one call; the limit is 50, so split them up");
  for (const args of [{ album: "Empty", ops: [{ op: "exposure", ev: 1 }] },
                      { asset_ids: [ids.p1], preset: "film", strength: 0 }]) {
    const result = await batch(args);
    assert.equal(result.isError, false, texts(result).join("\n"));
    assert.equal(result.content.length, 1);
    assert.deepEqual(JSON.parse(texts(result)[0]),
                     { applied: 0, failed: 0, photos: [], preview_shows: [] });
  }
  assert.deepEqual(changes(), []);
});

test("a batch goes on past a dead id, edits a repeated id twice and shows the first four", async () => {
  const list = [ids.p1, "no-such-photo", ids.p2, ids.p1, ids.p3, ids.p4, ids.p5];
  const before = changes().length;
  const result = await batch({ asset_ids: list, ops: [{ op: "exposure", ev: 0.5 }] });
  assert.equal(result.isError, false, texts(result).join("\n"));
  const reply = JSON.parse(texts(result)[0]);
  assert.equal(texts(result)[0], JSON.stringify(reply));
  assert.deepEqual(reply, {
    applied: 6, failed: 1,
    photos: [{ asset_id: ids.p1, version: 1 }, { asset_id: "no-such-photo", error: "photo not found: no-such-photo" },
             { asset_id: ids.p2, version: 1 }, { asset_id: ids.p1, version: 2 },
             { asset_id: ids.p3, version: 1 }, { asset_id: ids.p4, version: 1 },
             { asset_id: ids.p5, version: 1 }],
    preview_shows: [ids.p1, ids.p2, ids.p1, ids.p3],
  });
  assert.deepEqual(changes().slice(before), [[ids.p1, 1], [ids.p2, 1], [ids.p1, 2], [ids.p3, 1],
                                             [ids.p4, 1], [ids.p5, 1]]);
  // Four 508 cells, 8 apart; a 64x48 photo fills 508x381 of its cell, centred.
  const [image] = images(result);
  assert.equal(images(result).length, 1);
  assert.equal(image.mimeType, "image/jpeg");
  const sheet = pixels(image.data, "four.jpg", [[254, 20], [254, 254], [512, 254], [770, 770], [770, 1010]]);
  assert.deepEqual([sheet.width, sheet.height], [1024, 1024]);
  assert.ok(near(sheet.colours[0], 24) && near(sheet.colours[2], 24) && near(sheet.colours[4], 24),
            JSON.stringify(sheet.colours));
  assert.ok(sheet.colours[1][0] > 120 && sheet.colours[3][0] > 120, JSON.stringify(sheet.colours));
});

test("one success is one centred 1024 picture; failures only give no picture", async () => {
  const one = await batch({ asset_ids: [ids.solo, "dead"], preset: "film", strength: 40 });
  assert.equal(one.isError, false, texts(one).join("\n"));
  assert.deepEqual(JSON.parse(texts(one)[0]).preview_shows, [ids.solo]);
  const sheet = pixels(images(one)[0].data, "one.jpg", [[512, 60], [512, 512], [512, 960]]);
  assert.deepEqual([sheet.width, sheet.height], [1024, 1024]);
  assert.ok(near(sheet.colours[0], 24) && near(sheet.colours[2], 24), JSON.stringify(sheet.colours));
  assert.ok(!near(sheet.colours[1], 24), JSON.stringify(sheet.colours));

  // The version is stored and told even when its picture cannot be made.
  const lost = await batch({ asset_ids: [ids.lost], ops: [{ op: "contrast", amount: 10 }] });
  assert.equal(lost.isError, false);
  assert.equal(images(lost).length, 0);
  assert.deepEqual(JSON.parse(texts(lost)[0]).photos, [{ asset_id: ids.lost, version: 1 }]);
  assert.match(texts(lost)[1], /^The picture of the results could not be made: ./);
  assert.deepEqual(changes().at(-1), [ids.lost, 1]);

  const none = await batch({ asset_ids: ["dead", "dead2"], ops: [{ op: "contrast", amount: 10 }] });
  assert.equal(none.isError, false);
  assert.equal(none.content.length, 1);
  assert.deepEqual(JSON.parse(texts(none)[0]).applied, 0);
  assert.deepEqual(JSON.parse(texts(none)[0]).failed, 2);
});

test("copy_edits carries the look over and keeps each target's framing and timing", async () => {
  const result = await copy({ from_asset_id: ids.look, to_asset_ids: [ids.framed, ids.look],
                              note: "  같은 느낌으로 " });
  assert.equal(result.isError, false, texts(result).join("\n"));
  assert.deepEqual(JSON.parse(texts(result)[0]), {
    applied: 2, failed: 0,
    photos: [{ asset_id: ids.framed, version: 2 }, { asset_id: ids.look, version: 2 }],
    preview_shows: [ids.framed, ids.look],
  });
  assert.equal(images(result).length, 1);
  // Kept kinds first, in the target's order, then the source's look; its grain is gone.
  const framed = (await edits(ids.framed)).at(-1);
  assert.equal(framed.note, "같은 느낌으로");
  assert.deepEqual(framed.removed.map((op) => op.op), ["grain"]);
  const photo = await call("get_photo", { asset_id: ids.framed, include_image: false });
  assert.deepEqual(JSON.parse(texts(photo)[0]).current_edits.map((op) => op.op),
                   ["crop", "text", "exposure"]);
  // The source among the targets: the same ops again, so nothing set or removed.
  const source = (await edits(ids.look)).at(-1);
  assert.deepEqual(source.set, []);
  assert.deepEqual(source.removed, []);
});

test("copy_edits refusals touch nothing", async () => {
  const before = changes().length;
  const cases = [
    [{ from_asset_id: ids.timing, to_asset_ids: [ids.target] },
     "invalid edit: the source has no tone, color or detail adjustments, so there is no look to " +
     "copy (copying would only remove the targets' own adjustments); to make them look like that " +
     "unedited original, adjust them directly with apply_edits"],
    [{ from_asset_id: ids.look, to_asset_ids: [] }, "to_asset_ids needs 1 to 50 photo ids"],
    [{ from_asset_id: ids.look, to_asset_ids: many.map(() => ids.target) },
     "to_asset_ids needs 1 to 50 photo ids"],
    [{ from_asset_id: ids.look, to_asset_ids: [ids.target], note: " " },
     "note is required: say why these photos get the same look"],
    [{ from_asset_id: "ghost", to_asset_ids: [ids.target] }, "photo not found: ghost"],
  ];
  for (const [args, text] of cases) {
    const result = await copy(args);
    assert.equal(result.isError, true, JSON.stringify(args));
    assert.deepEqual(texts(result), [text]);
  }
  assert.equal(changes().length, before);
  assert.deepEqual(await edits(ids.target), []);
});

test("a depth blur needs a photo", async () => {
  const blur = { op: "depth_blur", amount: 50 };
  const cases = [
    [ids.timing, "invalid edit: only a photo has depth here"],
    ["ghost", "photo not found: ghost"],
  ];
  const before = changes().length;
  for (const [asset_id, text] of cases) {
    const result = await call("apply_edits", { asset_id, note: "배경 흐리게", ops: [blur] });
    assert.equal(result.isError, true);
    assert.deepEqual(texts(result), [text]);
  }
  assert.equal(changes().length, before);
  assert.equal((await edits(ids.timing)).length, 1);
});
