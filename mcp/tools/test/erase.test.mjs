// erase end to end: the 1.x SDK client against the real server, the erasing model fetched from
// a fake model hub on 127.0.0.1, and a stand-in helper that compiles and fills at once.
import assert from "node:assert/strict";
import { readdirSync } from "node:fs";
import { join } from "node:path";
import { test } from "node:test";

import { openLibrary, run, serveModel, work } from "./library.mjs";

const manifest = '{"engine":"telea"}';
const revision = "89abcdef0123456789abcdef0123456789abcdef";

// compile makes the compiled folder; inpaint fills the whole region with one gray.
const helper = `#!/bin/sh
case "$1" in
compile) mkdir -p "$3/LaMa.mlmodelc" && echo '{"done":true}' ;;
inpaint) convert "$2" -fill gray70 -colorize 100 "PNG24:$5" && echo '{"done":true}' ;;
*) echo '{"error":"usage","message":"unexpected"}'; exit 1 ;;
esac
`;

test("erase adds a spot per call, keeps the earlier ones and fetches the model once", async () => {
  const { hub, requests, path: modelPath, table, vision, base } = await serveModel({
    model: { name: "lama", label: "지우기 모델", repository: "owner/telea", revision,
             package: "LaMa.mlpackage" },
    manifest, helper,
  });
  const photo = join(work, "dots.png");
  run("convert", ["-size", "200x150", "xc:gray50", "-fill", "black",
                  "-draw", "rectangle 88,73 92,77", "-draw", "rectangle 108,73 112,77", photo]);

  const saved = { ...process.env };
  Object.assign(process.env, {
    LUMETTO_VISION: vision,
    LUMETTO_MODEL_STORE: join(work, "store"),
    LUMETTO_MODEL_BASE: base,
  });
  const opened = openLibrary({
    fixture: {
      assets: [
        { key: "dots", path: photo, width: 200, height: 150 },
        // Refused before its file is read, so the photo's file does.
        { key: "clip", path: photo, kind: "video", width: 200, height: 150, duration_ms: 1000 },
      ],
    },
    args: ["--model-table", table],
  });
  const library = await opened.finally(() => { process.env = saved; });
  try {
    const { client, server, ids } = library;
    const erase = (args) => client.callTool(
      { name: "erase", arguments: { note: "점을 지웠어요", ...args } }, undefined, { timeout: 60000 });
    const dab = (x) => ({ kind: "brush", strokes: [[[x, 0.5]]], radius: 0.03 });

    const blank = await erase({ asset_id: ids.dots, target: dab(0.45), note: " \u3000 " });
    assert.equal(blank.isError, true);
    assert.equal(blank.content[0].text, "note is required: say what was removed and why for a beginner");
    assert.equal(requests.length, 0);

    // Two at once: the model is fetched once and both spots stay, spreads held to 0..100.
    const both = await Promise.all([
      erase({ asset_id: ids.dots, target: dab(0.45), spread: -5 }),
      erase({ asset_id: ids.dots, target: dab(0.55), spread: 150 }),
    ]);
    for (const result of both) assert.equal(result.isError, false, result.content[0].text);
    assert.deepEqual(requests, [modelPath]);
    const looks = both.map((r) => JSON.parse(r.content.filter((c) => c.type === "text").at(-1).text));
    // A look shows the live version: when both saves land before either look, both show 2.
    assert.equal(Math.max(...looks.map((l) => l.version)), 2);
    const last = looks.find((l) => l.version === 2).current_edits.find((op) => op.op === "erase");
    assert.equal(last.patches.length, 2);
    const stored = readdirSync(join(server.dataDir, "patches", ids.dots)).sort();
    assert.deepEqual(last.patches.map((p) => p.file).sort(), stored);
    for (const patch of last.patches) assert.ok(!patch.redrawn);
    await server.waitForLines((e) => e.event === "asset-changed", 2);
    assert.deepEqual(server.events.filter((e) => e.event === "asset-changed")
      .map((e) => e.payload.version).sort(), [1, 2]);

    const refusals = [
      [{ asset_id: ids.clip, target: dab(0.5) }, "invalid edit: only a photo can have things erased"],
      [{ asset_id: "no-such-photo", target: dab(0.5) }, "photo not found: no-such-photo"],
    ];
    for (const [args, text] of refusals) {
      const refused = await erase(args);
      assert.equal(refused.isError, true);
      assert.equal(refused.content[0].text, text);
    }
    assert.equal(requests.length, 1);
  } finally {
    await library.close();
    hub.close();
  }
});
