// set_subtitles end to end: the 1.x SDK client against the real server over a small lavfi
// clip (trimmed and sped up, with a title), the stored recipes read back with sqlite3.
import assert from "node:assert/strict";
import { join } from "node:path";
import { after, before, test } from "node:test";

import { post } from "../../test/harness.mjs";
import { clip, openLibrary, run } from "./library.mjs";

const title = { text: "제목", x: 0.5, y: 0.1, anchor: "top", size: 0.08, color: "#FFCC00",
                style: "plain", weight: "regular" };
const oldLine = { ...title, text: "old", start: 0.5, end: 1 };

let library;
let server;
let client;
let ids;
before(async () => {
  const path = clip("talk.mp4", { size: "160x90", seconds: 6 });
  const video = { kind: "video", path, width: 160, height: 90, duration_ms: 6000 };
  // 6 s, trimmed to 1..5 and played twice as fast: 2 s of edited video.
  const edited = JSON.stringify({ ops: [{ op: "trim", start: 1, end: 5 },
                                        { op: "speed", factor: 2 },
                                        { op: "text", items: [title, oldLine] }] });
  library = await openLibrary({
    fixture: {
      assets: [
        { key: "video", ...video, edits: [edited] },
        { key: "plain", ...video },
        { key: "photo", width: 64, height: 48 },
        { key: "gone", ...video, trashed: true },
      ],
    },
  });
  ({ server, client, ids } = library);
});
after(() => library?.close());

// The latest stored recipe's text items and its version.
function stored(id) {
  const out = run("sqlite3", ["-readonly", join(server.dataDir, "library.db"),
                              `SELECT version, recipe_json FROM edits WHERE asset_id = '${id}' ` +
                              "ORDER BY version DESC LIMIT 1"]).toString().trim();
  if (!out) return { version: 0, items: [] };
  const bar = out.indexOf("|");
  const ops = JSON.parse(out.slice(bar + 1)).ops;
  return { version: Number(out.slice(0, bar)),
           items: ops.find((op) => op.op === "text")?.items ?? [] };
}

const subtitles = (args) =>
  client.callTool({ name: "set_subtitles", arguments: { note: "자막을 넣었어요", ...args } },
                  undefined, { timeout: 60000 });

const item = (start, end, text, style = "shadow") =>
  ({ text, x: 0.5, y: 0.92, anchor: "bottom", size: 0.055, color: "#FFFFFF", style,
     weight: "bold", start, end });

test("set_subtitles replaces timed items, keeps titles and stores the fixed look", async () => {
  const cases = [
    { lines: [[0.5, 1.5, "  hello  "]], style: undefined, items: [item(0.5, 1.5, "hello")] },
    { lines: [{ start: 0.5, end: 1.5, text: "hello" }], style: null,
      items: [item(0.5, 1.5, "hello")] },
    { lines: [[0, 1, "a"], { start: 1, end: 2.04, text: "b", extra: 1 }], style: { box: null },
      items: [item(0, 1, "a", "box"), item(1, 2.04, "b", "box")] },
    { lines: [[1, 2, "c"]], style: "outline", items: [item(1, 2, "c", "outline")] },
    { lines: [], style: undefined, items: [] },
  ];
  for (const c of cases) {
    const what = JSON.stringify(c.lines);
    const before = stored(ids.video).version;
    const result = await subtitles({ asset_id: ids.video, lines: c.lines, style: c.style });
    assert.equal(result.isError, false, `${what}: ${result.content[0].text}`);
    const after = stored(ids.video);
    assert.equal(after.version, before + 1, what);
    assert.equal(after.items.length, 1 + c.items.length, what);
    assert.deepEqual(after.items[0], title, what);
    after.items.slice(1).forEach((got, i) => {
      const want = c.items[i];
      for (const key of Object.keys(want)) {
        if (typeof want[key] === "number") assert.ok(Math.abs(got[key] - want[key]) < 1e-6, what);
        else assert.equal(got[key], want[key], `${what} ${key}`);
      }
    });
    await server.waitForLines((line) => line.event === "asset-changed" &&
                                        line.payload.version === after.version);
    assert.deepEqual(server.events.at(-1).payload, { asset_id: ids.video, version: after.version });
  }
});

test("set_subtitles warns of characters it cannot draw and still stores the line", async () => {
  const result = await subtitles({ asset_id: ids.plain, lines: [[0, 1, "hi 😀🎉😀"]] });
  assert.equal(result.isError, false, result.content[0].text);
  assert.equal(result.content[0].text,
               "These characters cannot be drawn and were left out: 🎉😀. Emoji are not " +
               "supported; use words instead if they matter.");
  assert.equal(stored(ids.plain).items[0].text, "hi 😀🎉😀");
  const clean = await subtitles({ asset_id: ids.plain, lines: [[0, 1, "안녕 123"]] });
  assert.doesNotMatch(clean.content[0].text, /cannot be drawn/);
});

test("set_subtitles refuses what it must not store and stores nothing", async () => {
  const thirty = Array.from({ length: 30 }, (_, i) => [i * 0.05, i * 0.05 + 0.05, `${i}`]);
  const refusals = [
    [{ asset_id: ids.video, lines: [[0, 2.06, "late"]] },
     "invalid edit: a subtitle ends at 2.06s but the edited video is 2.0s long; times are " +
     "seconds of the edited video"],
    [{ asset_id: ids.photo, lines: [[0, 1, "x"]] },
     "invalid edit: subtitles are for videos; put text on a photo with apply_edits"],
    [{ asset_id: ids.gone, lines: [] }, `photo not found: ${ids.gone}`],
    [{ asset_id: "no-such-id", lines: [[0, 1, "x"]] }, "photo not found: no-such-id"],
    [{ asset_id: ids.video, lines: [[0, 1, "x"]], note: "  " },
     "note is required: say what the subtitles are for"],
    // Thirty lines and the kept title make thirty-one items.
    [{ asset_id: ids.video, lines: thirty }, "invalid edit: text takes at most 30 items, got 31"],
  ];
  for (const [args, text] of refusals) {
    const before = stored(args.asset_id).version;
    const result = await subtitles(args);
    assert.equal(result.isError, true, text);
    assert.deepEqual(result.content, [{ type: "text", text }]);
    assert.equal(stored(args.asset_id).version, before, text);
  }
  // A photo may have its (absent) subtitles removed: a version is stored. (The fixture photo
  // has no file, so the look that follows cannot be made.)
  const photoBefore = stored(ids.photo).version;
  const cleared = await subtitles({ asset_id: ids.photo, lines: [] });
  assert.equal(stored(ids.photo).version, photoBefore + 1, cleared.content[0].text);
  for (const lines of ['[[0,1]]', '[{"start":0,"end":1}]', '[[0,1,"x"]],"style":"neon"']) {
    const body = `{"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":` +
                 `"set_subtitles","arguments":{"asset_id":"${ids.video}","note":"n",` +
                 `"lines":${lines}}}}`;
    const res = await post(server, body, { "MCP-Protocol-Version": "2025-11-25" });
    const { result } = await res.json();
    assert.equal(result.isError, true, lines);
    assert.match(result.content[0].text, /^failed to deserialize parameters: /, lines);
  }
});
