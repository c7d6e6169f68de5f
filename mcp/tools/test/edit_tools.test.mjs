// apply_edits and list_presets end to end: the 1.x SDK client against the real server over
// small JPEGs, one with a blurred region stored, one trashed.
import assert from "node:assert/strict";
import { join } from "node:path";
import { after, before, test } from "node:test";

import { openLibrary, run, work } from "./library.mjs";

const blur = { op: "blur", regions: [{ x: 0.1, y: 0.1, width: 0.2, height: 0.2 }] };
const crop = { op: "crop", x: 0, y: 0, width: 0.5, height: 1 };
const text = (words) => ({ op: "text", items: [{ text: words }] });
const kReframed = "Check the blurred regions and text: they stay at the same place in the " +
  "reframed picture, so what they cover may have moved. Set blur or text again if a face or " +
  "plate is no longer hidden or words are badly placed.";

let library;
let server;
let client;
let ids;
before(async () => {
  const photo = join(work, "grey.jpg");
  run("convert", ["-size", "64x48", "xc:gray50", photo]);
  const blurred = { path: photo, width: 64, height: 48, edits: [JSON.stringify({ ops: [blur] })] };
  library = await openLibrary({
    fixture: {
      assets: [
        { key: "preset", path: photo, width: 64, height: 48 },
        { key: "plain", path: photo, width: 64, height: 48 },
        { key: "busy", path: photo, width: 64, height: 48 },
        { key: "crop", ...blurred },
        { key: "crop_text", ...blurred },
        { key: "flip", ...blurred },
        { key: "gone", path: photo, width: 64, height: 48, trashed: true },
      ],
    },
  });
  ({ server, client, ids } = library);
});
after(() => library?.close());

const apply = (args) =>
  client.callTool({ name: "apply_edits", arguments: { note: "밝게", ...args } }, undefined,
                  { timeout: 60000 });
const changes = (id) => server.events
  .filter((e) => e.event === "asset-changed" && e.payload.asset_id === id)
  .map((e) => e.payload.version);
const texts = (result) => result.content.filter((c) => c.type === "text").map((c) => c.text);
// The look is the last text block; warnings come before it.
const look = (result) => JSON.parse(texts(result).at(-1));

test("list_presets gives the 27 looks in a fixed order with sorted keys", async () => {
  const first = await client.callTool({ name: "list_presets", arguments: { anything: 1 } });
  const second = await client.callTool({ name: "list_presets" });
  assert.equal(first.isError, false);
  assert.equal(first.content.length, 1);
  assert.equal(first.content[0].text, second.content[0].text);
  const { presets } = JSON.parse(first.content[0].text);
  assert.equal(presets.length, 27);
  for (const preset of presets) {
    assert.deepEqual(Object.keys(preset), ["best_for", "description", "id", "name", "ops"]);
    assert.ok(preset.ops.length > 0, preset.id);
  }
  assert.equal(new Set(presets.map((p) => p.id)).size, 27);
});

test("a preset and ops: the preset's ops first, an op given replaces the preset's of its slot", async () => {
  const { presets } = JSON.parse((await client.callTool({ name: "list_presets" })).content[0].text);
  const preset = presets.find((p) => p.ops.some((op) => op.op === "exposure"));
  assert.ok(preset, "a preset with an exposure op");
  const result = await apply({ asset_id: ids.preset, preset: preset.id, strength: null,
                               ops: [{ op: "exposure", ev: 1.25 }], note: "\u3000 노출을 올렸어요 \n" });
  assert.equal(result.isError, false, texts(result).join("\n"));
  const facts = look(result);
  assert.equal(facts.version, 1);
  const exposures = facts.current_edits.filter((op) => op.op === "exposure");
  assert.deepEqual(exposures, [{ op: "exposure", ev: 1.25 }]);
  const others = preset.ops.filter((op) => op.op !== "exposure").map((op) => op.op).sort();
  assert.deepEqual(facts.current_edits.filter((op) => op.op !== "exposure").map((op) => op.op).sort(),
                   others);
  assert.deepEqual(texts(result).length, 1);
  await server.waitForLines((e) => e.event === "asset-changed" && e.payload.asset_id === ids.preset);
  assert.deepEqual(changes(ids.preset), [1]);
  const stored = await client.callTool({ name: "get_edit_history", arguments: { asset_id: ids.preset } });
  assert.equal(JSON.parse(stored.content[0].text).versions[0].note, "노출을 올렸어요");
});

test("refusals and a preset at strength 0 store nothing and tell nobody", async () => {
  const cases = [
    [{ asset_id: ids.plain, note: " \t ", ops: [{ op: "contrast", amount: 10 }] },
     "note is required: explain what you changed and why for a beginner"],
    [{ asset_id: ids.plain, preset: null }, "nothing to apply: give ops, a preset, or both"],
    [{ asset_id: ids.plain, preset: "vivid_nope" }, /^invalid edit: there is no preset named vivid_nope; available: [a-z_]+(, [a-z_]+){26}$/],
    [{ asset_id: ids.plain, preset: "" }, /^invalid edit: there is no preset named ; available: /],
    [{ asset_id: ids.plain, preset: "PLACEHOLDER", strength: 150 },
     "invalid edit: strength must be between 0 and 100, got 150"],
    [{ asset_id: ids.gone, ops: [{ op: "contrast", amount: 10 }] }, `photo not found: ${ids.gone}`],
    [{ asset_id: ids.gone, preset: "PLACEHOLDER", strength: 0 }, `photo not found: ${ids.gone}`],
  ];
  const { presets } = JSON.parse((await client.callTool({ name: "list_presets" })).content[0].text);
  for (const [args, expected] of cases) {
    if (args.preset === "PLACEHOLDER") args.preset = presets[0].id;
    const result = await apply(args);
    assert.equal(result.isError, true, JSON.stringify(args));
    assert.equal(result.content.length, 1);
    if (typeof expected === "string") assert.equal(result.content[0].text, expected);
    else assert.match(result.content[0].text, expected);
  }
  const zero = await apply({ asset_id: ids.plain, preset: presets[0].id, strength: 0 });
  assert.equal(zero.isError, false, texts(zero).join("\n"));
  assert.equal(look(zero).version, 0);
  // Strength is not read without a preset.
  const ignored = await apply({ asset_id: ids.plain, strength: 150, ops: [{ op: "contrast", amount: 10 }] });
  assert.equal(ignored.isError, false, texts(ignored).join("\n"));
  assert.equal(look(ignored).version, 1);
  await server.waitForLines((e) => e.event === "asset-changed" && e.payload.asset_id === ids.plain);
  assert.deepEqual(changes(ids.plain), [1]);
  assert.deepEqual(changes(ids.gone), []);
});

test("warnings head the look: reframing, then the glyph warning; a version is stored all the same", async () => {
  const glyphs = "These characters cannot be drawn and were left out: 🎉😀. Emoji are not " +
    "supported; use words instead if they matter.";
  const cases = [
    // A crop over a stored blur warns; a crop with text or a flip does not.
    [ids.crop, [crop], [kReframed]],
    [ids.crop, [{ op: "straighten", degrees: 2 }, text("여행 🎉😀🎉")], [glyphs]],
    [ids.crop_text, [crop, text("여행")], []],
    [ids.flip, [{ op: "flip", horizontal: true }], []],
  ];
  for (const [id, ops, warnings] of cases) {
    const before = changes(id).length;
    const result = await apply({ asset_id: id, ops });
    assert.equal(result.isError, false, texts(result).join("\n"));
    assert.deepEqual(texts(result).slice(0, -1), warnings, JSON.stringify(ops));
    assert.equal(look(result).version, before + 2);  // the fixture's version, then each call
    await server.waitForLines((e) => e.event === "asset-changed" && e.payload.asset_id === id,
                              before + 1);
  }
});

test("two edits of one asset at once both end in the latest version", async () => {
  const [a, b] = await Promise.all([
    apply({ asset_id: ids.busy, ops: [{ op: "contrast", amount: 10 }] }),
    apply({ asset_id: ids.busy, ops: [{ op: "saturation", amount: 20 }] }),
  ]);
  assert.equal(a.isError || b.isError, false);
  await server.waitForLines((e) => e.event === "asset-changed" && e.payload.asset_id === ids.busy, 2);
  assert.deepEqual(changes(ids.busy).sort(), [1, 2]);
  const latest = await client.callTool({ name: "get_photo", arguments: { asset_id: ids.busy, include_image: false } });
  const kinds = JSON.parse(latest.content[0].text).current_edits.map((op) => op.op).sort();
  assert.deepEqual(kinds, ["contrast", "saturation"]);
});
