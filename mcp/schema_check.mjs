// Compiles every tool's input schema from the golden tools/list with a JSON Schema
// validator (draft 2020-12) and checks arguments against them:
// node schema_check.mjs testdata/tools_list.json. Exits 1 on any miss.
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";

const require = createRequire(import.meta.url);
const Ajv2020 = require("ajv/dist/2020").default;

const { tools } = JSON.parse(readFileSync(process.argv[2], "utf8"));
const ajv = new Ajv2020({ allErrors: false, allowUnionTypes: true, strict: true });
for (const format of ["float", "uint8", "uint32"]) {
  ajv.addFormat(format, { type: "number", validate: () => true });
}
const validators = new Map(tools.map((tool) => [tool.name, ajv.compile(tool.inputSchema)]));

// The examples the descriptions give, and arguments each schema must refuse.
const valid = [
  ["list_photos", {}],
  ["list_photos", { camera_only: true, limit: 20, kind: "video", album: null }],
  ["get_selection", {}],
  ["create_album", { name: "여행" }],
  ["add_to_album", { album: "Trip", asset_ids: ["a", "b"] }],
  ["get_photo", { asset_id: "a" }],
  ["get_photo", { asset_id: "a", grid: true, include_image: false }],
  ["erase", { asset_id: "a", note: "n", target: { kind: "subjects", items: [{ index: 2 }] } }],
  ["erase", { asset_id: "a", note: "n", target: { kind: "people" }, spread: 40 }],
  ["redraw", { asset_id: "a", prompt: "셔츠를 흰색으로", note: "n", provider: "gemini" }],
  ["redraw", { asset_id: "a", prompt: "p", note: "n", target: null }],
  ["get_video_frame", { asset_id: "v", at: 2.5 }],
  ["apply_edits", { asset_id: "a", note: "n", ops: [{ op: "exposure", ev: 0.3 }] }],
  ["apply_edits", { asset_id: "a", note: "n", preset: "soft_glow", strength: 60 }],
  ["apply_edits_batch", { note: "n", album: "Trip", preset: "film" }],
  ["set_subtitles", { asset_id: "v", note: "n", lines: [], style: "box" }],
  ["set_subtitles", { asset_id: "v", note: "n", lines: [{ start: 0, end: 1.5, text: "안녕" }] }],
  ["copy_edits", { from_asset_id: "a", to_asset_ids: ["b"], note: "n" }],
  ["draft_post", { asset_id: "a", platform: "instagram", placement: "reel", focus: [0.5, 0.5] }],
  ["draft_post", { asset_id: "a", platform: "x", aspect: "16:9", fit: "pad", pad_color: [250, 250, 250] }],
  ["draft_post", { asset_id: "a", platform: "youtube", placement: "short", clip: [1, 31], fit: "blur" }],
  ["list_post_drafts", {}],
  ["revert_to_version", { asset_id: "a", version: 0, note: "n" }],
  ["export_video", { asset_id: "v", full_size: true }],
  ["export_photo", { asset_id: "a", cutout: true }],
  ["export_photo", { asset_id: "a", upscale: 2, quality: 90 }],
];
const invalid = [
  ["create_album", {}],
  ["erase", { asset_id: "a", target: { kind: "people" } }],
  ["erase", { asset_id: "a", note: "n", target: null }],
  ["apply_edits", { asset_id: "a" }],
  ["apply_edits_batch", {}],
  ["get_video_frame", { asset_id: "v" }],
  ["set_subtitles", { asset_id: "v", note: "n" }],
  ["draft_post", { asset_id: "a" }],
  ["draft_post", { asset_id: "a", platform: "tiktok" }],
  ["draft_post", { asset_id: "a", platform: "x", pad_color: [0, 0, 256] }],
  ["draft_post", { asset_id: "a", platform: "x", focus: [0.5] }],
  ["draft_post", { asset_id: "a", platform: "x", placement: "wall" }],
  ["list_photos", { limit: -1 }],
  ["list_photos", { kind: "photos" }],
  ["revert_to_version", { asset_id: "a", note: "n" }],
  ["export_photo", { asset_id: "a", quality: 300 }],
];

let failures = 0;
for (const [expected, cases] of [[true, valid], [false, invalid]]) {
  for (const [name, args] of cases) {
    if (validators.get(name)(args) !== expected) {
      failures += 1;
      console.log(`${expected ? "refused" : "accepted"}: ${name} ${JSON.stringify(args)}`);
    }
  }
}
console.log(`${validators.size} schemas compiled; ${valid.length + invalid.length - failures} of ${
  valid.length + invalid.length} cases as expected`);
process.exit(failures === 0 && validators.size === tools.length ? 0 : 1);
