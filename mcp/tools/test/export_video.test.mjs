// export_video end to end: the 1.x SDK client against the real server over small lavfi clips
// (UHD, HD, with and without sound, muted, HDR with its SDR copy), checked with ffprobe.
import assert from "node:assert/strict";
import { mkdirSync, readdirSync, readFileSync, statSync } from "node:fs";
import { basename, dirname, join } from "node:path";
import { after, before, test } from "node:test";

import { post } from "../../test/harness.mjs";
import { clip, openLibrary, run, work } from "./library.mjs";

const uhd = clip("uhd.mp4", { size: "3840x2160", seconds: 1, rate: 2 });
const hd = clip("hd.mp4", { size: "1280x720", seconds: 1, sound: true });
const small = clip("small.mp4", { size: "160x90", seconds: 1, sound: true });
const mute = clip("mute.mp4", { size: "160x90", seconds: 1 });

// A 10-bit HEVC clip tagged BT.2020 PQ, and the SDR copy the import would keep beside it.
function hdrClip() {
  const path = join(work, "hdr.mp4");
  run("ffmpeg", ["-v", "error", "-f", "lavfi", "-i", "testsrc=size=160x90:rate=5:duration=1",
                 "-c:v", "libx265", "-preset", "ultrafast", "-x265-params", "log-level=error",
                 "-pix_fmt", "yuv420p10le", "-color_primaries", "bt2020", "-color_trc",
                 "smpte2084", "-colorspace", "bt2020nc", path]);
  return path;
}
const hdr = hdrClip();

function probe(path) {
  const out = run("ffprobe", ["-v", "error", "-show_streams", "-of", "json", path]);
  const streams = JSON.parse(out.toString()).streams;
  const picture = streams.find((s) => s.codec_type === "video");
  return { width: picture.width, height: picture.height, codec: picture.codec_name,
           transfer: picture.color_transfer, sound: streams.some((s) => s.codec_type === "audio") };
}

let library;
let server;
let client;
let ids;
before(async () => {
  const row = (key, path, extra = {}) =>
    ({ key, kind: "video", path, file_name: basename(path), duration_ms: 1000, ...extra });
  library = await openLibrary({
    fixture: {
      assets: [
        row("uhd", uhd, { width: 3840, height: 2160 }),
        row("hd", hd, { width: 1280, height: 720, file_name: "IMG_0042.MOV" }),
        row("small", small, { width: 160, height: 90, file_name: "clip.final.mov" }),
        row("silent", mute, { width: 160, height: 90, file_name: ".hidden" }),
        row("muted", small, { width: 160, height: 90, file_name: "muted.mp4",
                              edits: ['{"ops":[{"op":"mute","on":true}]}'] }),
        row("empty", small, { width: 160, height: 90, file_name: "empty.mp4",
                              edits: ['{"ops":[{"op":"trim","start":5}]}'] }),
        row("hdr", hdr, { width: 160, height: 90 }),
        { key: "photo", width: 64, height: 48 },
        row("gone", small, { width: 160, height: 90, trashed: true }),
      ],
    },
  });
  ({ server, client, ids } = library);
  const copy = join(server.dataDir, "renders", ids.hdr, "sdr_hd.mp4");
  mkdirSync(dirname(copy), { recursive: true });
  run("ffmpeg", ["-v", "error", "-i", hdr, "-vf", "zscale=t=linear,format=gbrpf32le,zscale=p=bt709,"
                 + "tonemap=hable,zscale=t=bt709:m=bt709:r=tv,format=yuv420p", "-c:v", "libx264",
                 "-preset", "ultrafast", copy]);
});
after(() => library?.close());

async function exportVideo(asset_id, full_size) {
  const result = await client.callTool({ name: "export_video", arguments: { asset_id, full_size } },
                                       undefined, { timeout: 120000 });
  return result;
}
async function exported(asset_id, full_size) {
  const result = await exportVideo(asset_id, full_size);
  assert.equal(result.isError, false, result.content[0].text);
  assert.equal(result.content.length, 1);
  return JSON.parse(result.content[0].text);
}

test("export_video writes the edited video at its size and tells what it wrote", async () => {
  const cases = [
    { key: "uhd", full_size: undefined, size: [1920, 1080], sound: false, fps: 2 },
    { key: "uhd", full_size: true, size: [3840, 2160], sound: false, fps: 2 },
    { key: "silent", full_size: undefined, size: [160, 90], sound: false },
    { key: "hd", full_size: undefined, size: [1280, 720], sound: true },
    { key: "muted", full_size: undefined, size: [160, 90], sound: false },
    { key: "hdr", full_size: undefined, size: [160, 90], sound: false, hdr: true },
  ];
  for (const c of cases) {
    const what = `${c.key} full_size ${c.full_size}`;
    const reply = await exported(ids[c.key], c.full_size);
    const file = probe(reply.saved_to);
    assert.deepEqual([file.width, file.height], c.size, what);
    assert.equal(file.codec, "h264", what);
    assert.equal(file.sound, c.sound, what);
    assert.deepEqual(reply, {
      converted_from_hdr: c.hdr ?? false,
      format: "MP4, H.264, standard dynamic range",
      frames_per_second: c.fps ?? 5,
      has_sound: c.sound,
      height: c.size[1],
      length_seconds: 1,
      megabytes: Math.round(statSync(reply.saved_to).size / 100000) / 10,
      saved_to: reply.saved_to,
      width: c.size[0],
    }, what);
  }
  const names = readdirSync(join(dirname(server.dataDir), "export")).sort();
  // A name that is all extension is its own stem.
  assert.deepEqual(names, [".hidden_lumetto.mp4", "IMG_0042_lumetto.mp4", "hdr_lumetto.mp4",
                           "muted_lumetto.mp4",
                           "uhd_lumetto.mp4", "uhd_lumetto_2.mp4"]);
});

test("export_video takes the next free name and never replaces a file", async () => {
  const first = await exported(ids.small);
  assert.equal(basename(first.saved_to), "clip.final_lumetto.mp4");
  const bytes = readFileSync(first.saved_to);
  const second = await exported(ids.small);
  assert.equal(basename(second.saved_to), "clip.final_lumetto_2.mp4");
  assert.deepEqual(readFileSync(first.saved_to), bytes);
  // Two at once reserve two names; both files are whole.
  const both = await Promise.all([exported(ids.small), exported(ids.small)]);
  assert.deepEqual(both.map((r) => basename(r.saved_to)).sort(),
                   ["clip.final_lumetto_3.mp4", "clip.final_lumetto_4.mp4"]);
  for (const reply of both) assert.deepEqual(probe(reply.saved_to).width, 160);
  const folder = dirname(first.saved_to);
  assert.deepEqual(readdirSync(folder).filter((n) => n.includes("partial")), []);
});

test("export_video refuses what it cannot export and leaves no file behind", async () => {
  const refusals = [
    [ids.photo, "invalid edit: this is a photo, not a video"],
    [ids.gone, `photo not found: ${ids.gone}`],
    ["no-such-id", "photo not found: no-such-id"],
    [ids.empty, "nothing is left of the video to keep"],
  ];
  for (const [id, text] of refusals) {
    const result = await exportVideo(id);
    assert.equal(result.isError, true, id);
    assert.deepEqual(result.content, [{ type: "text", text }], id);
  }
  const folder = join(dirname(server.dataDir), "export");
  assert.deepEqual(readdirSync(folder).filter((n) => n.startsWith("empty")), []);
  const body = `{"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":` +
               `"export_video","arguments":{"asset_id":"${ids.hd}","full_size":"yes"}}}`;
  const res = await post(server, body, { "MCP-Protocol-Version": "2025-11-25" });
  const { result } = await res.json();
  assert.equal(result.isError, true);
  assert.match(result.content[0].text, /^failed to deserialize parameters: /);
});
