// get_edit_history, reset_edits and revert_to_version end to end: the 1.x SDK client against
// the real server over small JPEGs with stored versions, one of them trashed.
import assert from "node:assert/strict";
import { join } from "node:path";
import { after, before, test } from "node:test";

import { post } from "../../test/harness.mjs";
import { openLibrary, run, work } from "./library.mjs";

const exposure = (ev) => ({ op: "exposure", ev });
const contrast = { op: "contrast", amount: 20 };
const recipe = (...ops) => JSON.stringify({ ops });

let library;
let server;
let client;
let ids;
before(async () => {
  const photo = join(work, "grey.jpg");
  run("convert", ["-size", "64x48", "xc:gray50", photo]);
  library = await openLibrary({
    fixture: {
      assets: [
        { key: "plain", path: photo, width: 64, height: 48 },
        { key: "reset", path: photo, width: 64, height: 48,
          edits: [recipe(exposure(0.5), contrast), recipe(exposure(1), contrast)] },
        { key: "five", path: photo, width: 64, height: 48,
          edits: [recipe(exposure(0.5)), recipe(exposure(0.5), contrast), recipe(exposure(1)),
                  recipe(exposure(1), { op: "saturation", amount: 10 }), recipe()] },
        { key: "zero", path: photo, width: 64, height: 48, edits: [recipe(contrast)] },
        { key: "gone", path: photo, width: 64, height: 48, edits: [recipe(contrast)],
          trashed: true },
      ],
    },
  });
  ({ server, client, ids } = library);
});
after(() => library?.close());

const call = (name, args) =>
  client.callTool({ name, arguments: args }, undefined, { timeout: 60000 });
const history = async (id) => {
  const result = await call("get_edit_history", { asset_id: id });
  assert.equal(result.isError, false, result.content[0].text);
  return JSON.parse(result.content[0].text).versions;
};
// The asset-changed events of one asset, by version, as the window received them.
const changes = (id) => server.events
  .filter((e) => e.event === "asset-changed" && e.payload.asset_id === id)
  .map((e) => e.payload.version);
// The event goes out before the reply, so it is among the lines soon after the reply.
async function expectChanges(id, versions) {
  await server.waitForLines((e) => e.event === "asset-changed" && e.payload.asset_id === id,
                            versions.length);
  assert.deepEqual(changes(id), versions);
}

test("an asset never edited has no versions", async () => {
  assert.deepEqual(await history(ids.plain), []);
});

test("reset stores the empty recipe on every call, and the history shows what each version did", async () => {
  for (const expected of [3, 4]) {
    const result = await call("reset_edits", { asset_id: ids.reset });
    assert.equal(result.isError, false, result.content[0].text);
    const look = JSON.parse(result.content[0].text);
    assert.equal(look.version, expected);
    assert.equal(look.edited, false);
  }
  await expectChanges(ids.reset, [3, 4]);
  const versions = await history(ids.reset);
  assert.deepEqual(versions.map((v) => [v.version, v.current]),
                   [[1, false], [2, false], [3, false], [4, true]]);
  assert.deepEqual(Object.keys(versions[0]),
                   ["created_at", "current", "note", "removed", "set", "version"]);
  const changed = versions.map(({ set, removed }) => ({ set, removed }));
  assert.deepEqual(changed, [
    { set: [exposure(0.5), contrast], removed: [] },
    { set: [exposure(1)], removed: [] },
    { set: [], removed: [exposure(1), contrast] },
    { set: [], removed: [] },
  ]);
  assert.deepEqual(versions.slice(2).map((v) => v.note), ["원본으로 되돌림", "원본으로 되돌림"]);
  assert.match(versions[3].created_at, /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$/);
});

test("revert stores the earlier recipe as a new version with the note as written", async () => {
  const note = "  두 번째 모습이 더 자연스러워서 되돌렸어요 ";
  const result = await call("revert_to_version", { asset_id: ids.five, version: 2, note });
  assert.equal(result.isError, false, result.content[0].text);
  const look = JSON.parse(result.content[0].text);
  assert.equal(look.version, 6);
  assert.deepEqual(look.current_edits, [exposure(0.5), contrast]);
  await expectChanges(ids.five, [6]);
  const sixth = (await history(ids.five)).at(-1);
  assert.deepEqual([sixth.version, sixth.note, sixth.current], [6, note, true]);
  assert.deepEqual(sixth.set, [exposure(0.5), contrast]);
  assert.deepEqual(sixth.removed, []);

  // Back from 6 to 4: the saturation returns, the contrast's slot empties.
  const again = await call("revert_to_version", { asset_id: ids.five, version: 4, note: "채도" });
  assert.equal(again.isError, false, again.content[0].text);
  const seventh = (await history(ids.five)).at(-1);
  assert.deepEqual(seventh.set, [exposure(1), { op: "saturation", amount: 10 }]);
  assert.deepEqual(seventh.removed, [contrast]);

  const zero = await call("revert_to_version", { asset_id: ids.zero, version: 0, note: "원본" });
  assert.equal(zero.isError, false, zero.content[0].text);
  const untouched = JSON.parse(zero.content[0].text);
  assert.deepEqual([untouched.version, untouched.edited, untouched.current_edits], [2, false, []]);
  await expectChanges(ids.zero, [2]);
});

test("refusals store nothing and tell nobody", async () => {
  const refusals = [
    ["revert_to_version", { asset_id: ids.five, version: 9, note: "x" },
     "invalid edit: this photo has no version 9; see its edit history"],
    ["revert_to_version", { asset_id: ids.five, version: 1, note: " \u3000\n" },
     "note is required: say why you are going back to that version"],
    ["revert_to_version", { asset_id: ids.gone, version: 0, note: "x" },
     `photo not found: ${ids.gone}`],
    ["reset_edits", { asset_id: ids.gone }, `photo not found: ${ids.gone}`],
    ["reset_edits", { asset_id: "no-such-id" }, "photo not found: no-such-id"],
    ["get_edit_history", { asset_id: ids.gone }, `photo not found: ${ids.gone}`],
  ];
  const before = (await history(ids.five)).length;
  for (const [name, args, text] of refusals) {
    const result = await call(name, args);
    assert.equal(result.isError, true, text);
    assert.deepEqual(result.content, [{ type: "text", text }], text);
  }
  assert.equal((await history(ids.five)).length, before);
  assert.deepEqual(changes(ids.gone), []);

  for (const version of ["2.0", "-1", "null"]) {
    const body = `{"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":` +
                 `"revert_to_version","arguments":{"asset_id":"${ids.five}","version":${version},` +
                 `"note":"x"}}}`;
    const res = await post(server, body, { "MCP-Protocol-Version": "2025-11-25" });
    const { result } = await res.json();
    assert.equal(result.isError, true, version);
    assert.match(result.content[0].text, /^failed to deserialize parameters: /, version);
  }
  assert.equal((await history(ids.five)).length, before);
});
