// The library tools and get_publish_specs end to end: the 1.x SDK client against the real
// server over a library of camera and screenshot JPEGs (EXIF by exiftool), two small lavfi
// clips, a trashed photo, old filler rows and an album.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";

import { post } from "../../test/harness.mjs";
import { clip, openLibrary, run, work } from "./library.mjs";

function jpeg(name, tags) {
  const path = join(work, name);
  run("convert", ["-size", "64x48", "gradient:red-blue", path]);
  run("exiftool", ["-q", "-overwrite_original", ...tags, path]);
  return path;
}

// The shooting facts as exiftool reads them back, in the library's stored form.
function shootingFacts(path) {
  const [tags] = JSON.parse(
    run("exiftool", ["-j", "-Model", "-LensModel", "-FocalLength#", "-FocalLengthIn35mmFormat#",
                     "-FNumber#", "-ExposureTime", "-ISO#", "-DateTimeOriginal", path]),
  );
  return {
    camera: tags.Model ?? null, lens: tags.LensModel ?? null,
    focal_length_mm: tags.FocalLength ?? null, focal_length_35mm: tags.FocalLengthIn35mmFormat ?? null,
    aperture: tags.FNumber ?? null, shutter: tags.ExposureTime ?? null, iso: tags.ISO ?? null,
    taken_at: tags.DateTimeOriginal ?? null,
  };
}

function videoClip(name, size, sound) {
  const path = clip(name, { size, seconds: 1, rate: 10, sound });
  const probed = JSON.parse(run("ffprobe", ["-v", "error", "-of", "json", "-show_entries",
                                            "format=duration:stream=width,height", path]));
  const video = probed.streams.find((s) => s.width);
  return { path, width: video.width, height: video.height,
           duration_ms: Math.round(Number(probed.format.duration) * 1000) };
}
const EXPOSED = '{"ops":[{"op":"exposure","amount":0.5}]}';
const RESET = '{"ops":[]}';
const FILLERS = 105;

let library;
let server;
let client;
let ids;
let wideSeconds;
before(async () => {
  const camera = jpeg("camera.jpg", ["-Make=FUJIFILM", "-Model=X100V", "-LensModel=23mm F2",
    "-FNumber=2.8", "-ExposureTime=1/250", "-ISO=160", "-FocalLength=23",
    "-FocalLengthIn35mmFormat=35", "-DateTimeOriginal=2024:05:03 10:00:00"]);
  const shot = jpeg("screenshot.jpg", ["-Software=Screenshot"]);
  const wide = videoClip("wide.mp4", "192x108", true);
  const tall = videoClip("tall.mp4", "108x192", false);
  wideSeconds = wide.duration_ms / 1000;
  const assets = [
    { key: "camera", path: camera, width: 64, height: 48, taken_at: "2024-05-03 10:00:00",
      exif: shootingFacts(camera), edits: [EXPOSED] },
    { key: "shot", path: shot, width: 64, height: 48, taken_at: "2024-05-02 09:00:00",
      exif: shootingFacts(shot), edits: [EXPOSED, RESET] },
    { key: "wide", kind: "video", taken_at: "2024-05-04 08:00:00", ...wide },
    { key: "tall", kind: "video", taken_at: "2024-05-01 08:00:00", ...tall },
    { key: "gone", path: camera, width: 64, height: 48, taken_at: "2024-05-05 00:00:00",
      trashed: true },
  ];
  for (let i = 0; i < FILLERS; i++) {
    assets.push({ key: `old${i}`, taken_at: `2020-01-01 00:${String(i % 60).padStart(2, "0")}:00` });
  }
  library = await openLibrary({
    fixture: { assets, albums: [{ name: "Trip", members: ["camera", "wide", "gone"] }] },
  });
  ({ server, client, ids } = library);
});
after(() => library?.close());

const LIVE = 4 + FILLERS;

async function call(name, args) {
  const result = await client.callTool({ name, arguments: args }, undefined, { timeout: 30000 });
  assert.equal(result.content.length, 1, name);
  assert.equal(result.content[0].type, "text");
  return { isError: result.isError, text: result.content[0].text };
}

async function reply(name, args) {
  const { isError, text } = await call(name, args);
  assert.equal(isError, false, text);
  return JSON.parse(text);
}

async function refusal(name, args) {
  const { isError, text } = await call(name, args);
  assert.equal(isError, true, text);
  return text;
}

const albumEvents = () => server.events.filter((e) => e.event === "albums-changed").length;
// The event line is written before the answer but read apart from it.
async function expectAlbumEvents(count) {
  await server.waitForLines((e) => e.event === "albums-changed", count);
  assert.equal(albumEvents(), count);
}

test("list_photos pages, filters and counts the whole library", async () => {
  const newest = [ids.wide, ids.camera, ids.shot, ids.tall];
  const cases = [
    { args: {}, length: 20, first: newest },
    { args: { limit: 0 }, length: 1, first: [ids.wide] },
    { args: { limit: 500 }, length: 100, first: newest },
    { args: { limit: 3, offset: 1 }, length: 3, first: newest.slice(1), offset: 1 },
    { args: { offset: 5000 }, length: 0, first: [], offset: 5000 },
    { args: { kind: "video" }, length: 2, first: [ids.wide, ids.tall] },
    { args: { kind: "photo", limit: 2 }, length: 2, first: [ids.camera, ids.shot] },
    { args: { edited_only: true }, length: 1, first: [ids.camera] },
    { args: { camera_only: true }, length: 1, first: [ids.camera] },
    { args: { album: "Trip" }, length: 2, first: [ids.wide, ids.camera] },
    { args: { album: "  trip " }, length: 2, first: [ids.wide, ids.camera] },
    { args: { limit: 20, unknown_key: 1, kind: null }, length: 20, first: newest },
  ];
  for (const c of cases) {
    const page = await reply("list_photos", c.args);
    const what = JSON.stringify(c.args);
    assert.deepEqual(Object.keys(page), ["offset", "photos", "total_in_library"], what);
    assert.equal(page.total_in_library, LIVE, what);
    assert.equal(page.offset, c.offset ?? 0, what);
    assert.equal(page.photos.length, c.length, what);
    assert.deepEqual(page.photos.slice(0, c.first.length).map((p) => p.id), c.first, what);
    assert.ok(!page.photos.some((p) => p.id === ids.gone), what);
  }
  const byId = Object.fromEntries((await reply("list_photos", { limit: 4 })).photos
    .map((p) => [p.id, p]));
  assert.deepEqual(byId[ids.wide], {
    duration_seconds: wideSeconds, edited: false, file_name: "wide.mp4", has_camera_info: false,
    height: 108, id: ids.wide, kind: "video", original_height: 108, original_width: 192,
    source: "local", taken_at: "2024-05-04 08:00:00", width: 192,
  });
  assert.equal(byId[ids.tall].width, 108);
  assert.equal(byId[ids.camera].has_camera_info, true);
  assert.equal(byId[ids.camera].edited, true);
  assert.equal(byId[ids.camera].duration_seconds, null);
  assert.equal(byId[ids.shot].edited, false);  // its edits were reset
  assert.equal(byId[ids.shot].has_camera_info, false);
  assert.equal(await refusal("list_photos", { album: " Nowhere" }), "album not found:  Nowhere");
});

test("list_photos refuses arguments of the wrong kind as an error result", async () => {
  const faults = [
    ['{"limit":20.0}', "invalid type: floating point `20.0`, expected u32"],
    ['{"limit":-1}', "invalid value: integer `-1`, expected u32"],
    ['{"limit":4294967296}', "invalid value: integer `4294967296`, expected u32"],
    ['{"kind":"movie"}', "unknown variant `movie`, expected `photo` or `video`"],
  ];
  for (const [args, fault] of faults) {
    const body = `{"jsonrpc":"2.0","id":3,"method":"tools/call",` +
                 `"params":{"name":"list_photos","arguments":${args}}}`;
    const res = await post(server, body, { "MCP-Protocol-Version": "2025-11-25" });
    const { result } = await res.json();
    assert.equal(result.isError, true, args);
    assert.equal(result.content[0].text, `failed to deserialize parameters: ${fault}`, args);
  }
});

test("get_selection keeps gallery order, drops what cannot be read and hints when empty", async () => {
  const HINT = "Nothing is picked or open. Ask the user to pick photos in the gallery " +
               "(⌘-click, or the 고르기 button), or find them with list_photos.";
  let acks = 0;
  const select = async (picked, viewing) => {
    server.send({ select: { picked, viewing } });
    await server.waitForLines((e) => e.selected === true, ++acks);
  };
  assert.deepEqual(await reply("get_selection", {}), { hint: HINT, picked: [], viewing: null });

  await select([ids.tall, ids.gone, ids.camera, "no-such-id", ids.shot, ids.tall], ids.wide);
  const picked = await reply("get_selection", {});
  assert.deepEqual(picked.picked.map((p) => p.id), [ids.tall, ids.camera, ids.shot, ids.tall]);
  assert.equal(picked.viewing.id, ids.wide);
  assert.equal(picked.viewing.duration_seconds, wideSeconds);
  assert.equal(picked.hint, null);

  await select([ids.gone], ids.gone);
  assert.deepEqual(await reply("get_selection", {}), { hint: HINT, picked: [], viewing: null });
  await select([], ids.shot);
  const viewing = await reply("get_selection", {});
  assert.equal(viewing.hint, null);
  assert.equal(viewing.viewing.id, ids.shot);
});

test("albums: list, create, add all or none, remove, and the albums-changed event", async () => {
  const [trip] = (await reply("list_albums", {})).albums;
  assert.deepEqual(Object.keys(trip), ["count", "cover_asset_id", "created_at", "id", "name"]);
  assert.equal(trip.name, "Trip");
  assert.equal(trip.count, 2);  // the trashed member is not counted
  assert.equal(trip.cover_asset_id, ids.wide);
  assert.match(trip.created_at, /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$/);

  let events = albumEvents();
  const summer = await reply("create_album", { name: "  Summer  " });
  assert.equal(summer.name, "Summer");
  assert.equal(summer.count, 0);
  assert.equal(summer.cover_asset_id, null);
  await expectAlbumEvents(++events);

  const refused = [
    ["create_album", { name: "summer" }, "invalid album: there is already an album named summer"],
    ["create_album", { name: "가".repeat(61) },
     "invalid album: an album name can be at most 60 characters"],
    ["create_album", { name: "   " }, "invalid album: an album needs a name"],
    ["add_to_album", { album: "Summer", asset_ids: [ids.camera, ids.gone, ids.shot] },
     `photo not found: ${ids.gone}`],
    ["add_to_album", { album: "Summer", asset_ids: [] },
     "asset_ids is empty: give at least one photo id"],
    ["remove_from_album", { album: "Nowhere", asset_ids: [] },
     "asset_ids is empty: give at least one photo id"],
    ["add_to_album", { album: "Nowhere", asset_ids: [ids.camera] }, "album not found: Nowhere"],
    ["remove_from_album", { album: " nowhere", asset_ids: [ids.camera] },
     "album not found:  nowhere"],
  ];
  for (const [tool, args, text] of refused) {
    assert.equal(await refusal(tool, args), text, `${tool} ${JSON.stringify(args)}`);
  }
  // None of the refused ids went in.
  assert.equal((await reply("list_photos", { album: "Summer" })).photos.length, 0);

  const korean = await reply("create_album", { name: "가".repeat(60) });
  assert.equal(korean.name, "가".repeat(60));
  await expectAlbumEvents(++events);

  const added = await reply("add_to_album", { album: summer.id, asset_ids: [ids.camera, ids.shot] });
  assert.equal(added.count, 2);
  assert.equal(added.cover_asset_id, ids.camera);
  await expectAlbumEvents(++events);
  const again = await reply("add_to_album", { album: "SUMMER", asset_ids: [ids.camera] });
  assert.deepEqual(again, added);
  await expectAlbumEvents(++events);

  const untouched = await reply("remove_from_album",
                                { album: "summer", asset_ids: [ids.wide, "no-such-id"] });
  assert.deepEqual(untouched, added);
  await expectAlbumEvents(++events);
  const removed = await reply("remove_from_album", { album: "Summer", asset_ids: [ids.camera] });
  assert.equal(removed.count, 1);
  assert.equal(removed.cover_asset_id, ids.shot);
  await expectAlbumEvents(++events);
  assert.equal((await reply("list_photos", {})).photos.length, 20);  // still in the library

  // Oldest first, by name within a second: the fixture's album may share its second with these.
  const albums = (await reply("list_albums", {})).albums;
  const byAge = (a, b) =>
    a.created_at < b.created_at ? -1 : a.created_at > b.created_at ? 1 : a.name < b.name ? -1 : 1;
  assert.deepEqual(albums, [...albums].sort(byAge));
  assert.deepEqual(new Set(albums.map((a) => a.name)), new Set(["Trip", "Summer", "가".repeat(60)]));
});

test("get_publish_specs answers the whole table whatever the arguments", async () => {
  const golden = readFileSync(new URL("../testdata/publish_specs.json", import.meta.url), "utf8")
    .trimEnd();
  for (const args of [{}, { platform: "x", placement: 7 }]) {
    const { isError, text } = await call("get_publish_specs", args);
    assert.equal(isError, false);
    assert.equal(text, golden);
  }
  const body = '{"jsonrpc":"2.0","id":4,"method":"tools/call",' +
               '"params":{"name":"get_publish_specs","arguments":"not an object"}}';
  const res = await post(server, body, { "MCP-Protocol-Version": "2025-11-25" });
  const { result } = await res.json();
  assert.equal(result.isError, false);
  assert.equal(result.content[0].text, golden);
});
