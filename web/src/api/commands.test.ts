// Every wrapper on a recording transport: the command's name and the exact JSON text sent.
// With LUMETTO_URL and LUMETTO_TOKEN set (web/e2e/wrappers.test.mjs does so), the same
// calls also go to a running `lumetto --http`, whose dispatcher must know and decode each.
import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import * as api from './index';

const realFetch = globalThis.fetch;
const live = process.env.LUMETTO_URL;

let sent: { name: string; body: unknown; headers: Record<string, string> }[];
let answer: () => Response;

beforeEach(() => {
  sent = [];
  answer = () => new Response('null', { headers: { 'Content-Type': 'application/json' } });
  vi.stubGlobal('fetch', async (url: string, init: RequestInit) => {
    sent.push({
      name: decodeURIComponent(url.replace('/ipc/', '')),
      body: init.body,
      headers: init.headers as Record<string, string>,
    });
    return answer();
  });
});
afterEach(() => vi.unstubAllGlobals());

const r = { ops: [] };
const t = { kind: 'people' };
const calls: [string, () => Promise<unknown>, string][] = [
  ['capabilities', () => api.capabilities(), '{}'],
  ['list_assets', () => api.listAssets(), '{}'],
  ['get_asset', () => api.getAsset('a'), '{"id":"a"}'],
  ['delete_asset', () => api.deleteAsset('a'), '{"id":"a"}'],
  ['delete_assets', () => api.deleteAssets(['a', 'b']), '{"ids":["a","b"]}'],
  ['deleted_assets', () => api.deletedAssets(), '{}'],
  ['restore_asset', () => api.restoreAsset('a'), '{"id":"a"}'],
  ['purge_asset', () => api.purgeAsset('a'), '{"id":"a"}'],
  ['empty_trash', () => api.emptyTrash(), '{}'],
  ['storage_report', () => api.storageReport(), '{}'],
  ['clear_caches', () => api.clearCaches(), '{}'],
  ['remove_models', () => api.removeModels(), '{}'],
  ['library_folder', () => api.libraryFolder(), '{}'],
  ['set_selection', () => api.setSelection(['a'], null), '{"ids":["a"],"viewing":null}'],
  ['get_selection', () => api.getSelection(), '{}'],
  ['list_albums', () => api.listAlbums(), '{}'],
  ['create_album', () => api.createAlbum('여행'), '{"name":"여행"}'],
  ['rename_album', () => api.renameAlbum('l', 'n'), '{"id":"l","name":"n"}'],
  ['delete_album', () => api.deleteAlbum('l'), '{"id":"l"}'],
  ['album_asset_ids', () => api.albumAssetIds('l'), '{"id":"l"}'],
  ['albums_of_asset', () => api.albumsOfAsset('a'), '{"id":"a"}'],
  ['set_album_membership', () => api.setAlbumMembership('l', 'a', true), '{"albumId":"l","assetId":"a","member":true}'],
  ['add_assets_to_album', () => api.addAssetsToAlbum('l', ['a']), '{"albumId":"l","ids":["a"]}'],
  ['import_folder', () => api.importFolder('/p'), '{"path":"/p"}'],
  ['import_from_apple_photos', () => api.importFromApplePhotos(), '{}'],
  ['import_from_google_photos', () => api.importFromGooglePhotos(), '{}'],
  ['cancel_google_import', () => api.cancelGoogleImport(), '{}'],
  ['google_status', () => api.googleStatus(), '{}'],
  ['disconnect_google', () => api.disconnectGoogle(), '{}'],
  ['manual_camera_available', () => api.manualCameraAvailable(), '{}'],
  ['manual_camera_open', () => api.manualCameraOpen({ x: 0, y: 0, width: 1, height: 1 }),
    '{"frame":{"x":0,"y":0,"width":1,"height":1}}'],
  ['manual_camera_place', () => api.manualCameraPlace({ x: 0, y: 0, width: 1, height: 1 }),
    '{"frame":{"x":0,"y":0,"width":1,"height":1}}'],
  ['manual_camera_set', () => api.manualCameraSet({ iso: 100 }), '{"wanted":{"iso":100}}'],
  ['manual_camera_capture', () => api.manualCameraCapture('film', []), '{"look":"film","camera":[]}'],
  ['manual_camera_close', () => api.manualCameraClose(), '{}'],
  ['current_recipe', () => api.currentRecipe('a'), '{"id":"a"}'],
  ['save_draft', () => api.saveDraft('a', r, '메모'), '{"id":"a","recipe":{"ops":[]},"note":"메모"}'],
  ['auto_adjustments', () => api.autoAdjustments('a'), '{"id":"a"}'],
  ['list_presets', () => api.listPresets(), '{}'],
  ['preset_ops', () => api.presetOps('film', 0.5), '{"id":"film","strength":0.5}'],
  ['suggest_straighten', () => api.suggestStraighten('a', r), '{"id":"a","recipe":{"ops":[]}}'],
  ['suggest_crop', () => api.suggestCrop('a', r, '4:5'), '{"id":"a","recipe":{"ops":[]},"aspect":"4:5"}'],
  ['faces', () => api.faces('a'), '{"id":"a"}'],
  ['subjects', () => api.subjects('a'), '{"id":"a"}'],
  ['area_target', () => api.areaTarget('a', r, [[0.5, 0.5, 1]], null), '{"id":"a","recipe":{"ops":[]},"points":[[0.5,0.5,1]],"lasso":null}'],
  ['brush_target', () => api.brushTarget('a', r, [], 0.1), '{"id":"a","recipe":{"ops":[]},"strokes":[],"radius":0.1}'],
  ['erase_patch', () => api.erasePatch('a', r, t, 2), '{"id":"a","recipe":{"ops":[]},"target":{"kind":"people"},"spread":2}'],
  ['depth_source', () => api.depthSource('a'), '{"id":"a"}'],
  ['redraw_plan', () => api.redrawPlan('a', r), '{"id":"a","recipe":{"ops":[]}}'],
  ['redraw_patch', () => api.redrawPatch('a', r, 'sky', t, 'openai'), '{"id":"a","recipe":{"ops":[]},"prompt":"sky","target":{"kind":"people"},"provider":"openai"}'],
  ['answer_redraw', () => api.answerRedraw('q', false), '{"requestId":"q","yes":false}'],
  ['image_services', () => api.imageServices(), '{}'],
  ['choose_image_model', () => api.chooseImageModel('openai', 'm'), '{"provider":"openai","model":"m"}'],
  ['models', () => api.models(), '{}'],
  ['fetch_model', () => api.fetchModel('depth'), '{"name":"depth"}'],
  ['edit_history', () => api.editHistory('a'), '{"id":"a"}'],
  ['revert_to_version', () => api.revertToVersion('a', 2), '{"id":"a","version":2}'],
  ['text_items', () => api.textItems('a'), '{"id":"a"}'],
  ['update_text', () => api.updateText('a', 0, '안녕'), '{"id":"a","index":0,"text":"안녕"}'],
  ['export_video_file', () => api.exportVideoFile('a', true), '{"id":"a","fullSize":true}'],
  ['save_video_to_apple_photos', () => api.saveVideoToApplePhotos('a'), '{"id":"a"}'],
  ['export_asset', () => api.exportAsset('a'), '{"id":"a"}'],
  ['export_cutout', () => api.exportCutout('a'), '{"id":"a"}'],
  ['upscale_choices', () => api.upscaleChoices('a'), '{"id":"a"}'],
  ['export_upscaled', () => api.exportUpscaled('a', 2), '{"id":"a","scale":2}'],
  ['save_to_apple_photos', () => api.saveToApplePhotos('a'), '{"id":"a"}'],
  ['edited_length', () => api.editedLength('a'), '{"id":"a"}'],
  ['publish_specs', () => api.publishSpecs(), '{}'],
  ['list_posts', () => api.listPosts(), '{}'],
  ['list_posts', () => api.listPosts('a'), '{"assetId":"a"}'],
  ['save_post', () => api.savePost('a', 'instagram', 'feed'), '{"assetId":"a","platform":"instagram","placement":"feed","words":{}}'],
  ['delete_post', () => api.deletePost('p'), '{"id":"p"}'],
  ['post_warnings', () => api.postWarnings('p'), '{"id":"p"}'],
  ['take_post_video', () => api.takePostVideo('p', 'file'), '{"id":"p","destination":"file"}'],
  ['save_post_image', () => api.savePostImage('p'), '{"id":"p"}'],
  ['open_post_destination', () => api.openPostDestination('p'), '{"id":"p"}'],
  ['share_post', () => api.sharePost('p'), '{"id":"p"}'],
  ['share_posts', () => api.sharePosts(['p']), '{"ids":["p"]}'],
  ['chat_settings', () => api.chatSettings(), '{"recheck":false}'],
  ['connect_chat_service', () => api.connectChatService('anthropic', 'k'), '{"provider":"anthropic","key":"k"}'],
  ['disconnect_chat_service', () => api.disconnectChatService('anthropic'), '{"provider":"anthropic"}'],
  ['chat_models', () => api.chatModels('anthropic'), '{"provider":"anthropic"}'],
  ['choose_chat_model', () => api.chooseChatModel('anthropic', 'm'), '{"provider":"anthropic","model":"m"}'],
  ['choose_chat_service', () => api.chooseChatService('anthropic'), '{"provider":"anthropic"}'],
  ['set_chat_consent', () => api.setChatConsent('anthropic', true), '{"provider":"anthropic","agreed":true}'],
  ['chat_send', () => api.chatSend('hi'), '{"text":"hi"}'],
  ['engine_call', () => api.engineCall('agent.status'), '{"method":"agent.status","params":null}'],
  ['engine_call', () => api.agentCancel('r1'), '{"method":"agent.cancel","params":{"run_id":"r1"}}'],
  ['engine_call', () => api.agentNew(), '{"method":"agent.new","params":null}'],
  ['mcp_connection_info', () => api.mcpConnectionInfo(), '{}'],
  ['check_update', () => api.checkUpdate(), '{}'],
  ['install_update', () => api.installUpdate(), '{}'],
  ['plugin:dialog|open', () => api.openDialog({ directory: true, title: '사진 폴더 고르기' }), '{"options":{"directory":true,"title":"사진 폴더 고르기"}}'],
  ['plugin:opener|open_url', () => api.openUrl('https://example.com/'), '{"url":"https://example.com/"}'],
  ['plugin:opener|reveal_item_in_dir', () => api.revealItemInDir('/p/a.jpg'), '{"paths":["/p/a.jpg"]}'],
  ['plugin:app|version', () => api.appVersion(), '{}'],
];

// Wrappers whose answers are bytes or file paths: the same key check on a fitting answer.
const bytesReply = () =>
  new Response(new Uint8Array([1, 2, 3]), { headers: { 'Content-Type': 'application/octet-stream' } });
const pathReply = () => new Response('"/v/a.mp4"', { headers: { 'Content-Type': 'application/json' } });
const shaped: [string, () => Promise<unknown>, string, () => Response][] = [
  ['render_draft', () => api.renderDraft('a', r, 512), '{"id":"a","recipe":{"ops":[]},"size":512}', bytesReply],
  ['render_draft_frame', () => api.renderDraftFrame('a', r, 1.5, 512), '{"id":"a","recipe":{"ops":[]},"at":1.5,"size":512}', bytesReply],
  ['video_strip', () => api.videoStrip('a', 8, 48), '{"id":"a","count":8,"height":48}', bytesReply],
  ['target_overlay', () => api.targetOverlay('a', r, t, 512), '{"id":"a","recipe":{"ops":[]},"target":{"kind":"people"},"size":512}', bytesReply],
  ['video_file', () => api.videoFile('a'), '{"id":"a"}', pathReply],
  ['cached_video_preview', () => api.cachedVideoPreview('a', 2), '{"id":"a","version":2}', pathReply],
  ['make_video_preview', () => api.makeVideoPreview('a', 2), '{"id":"a","version":2}', pathReply],
];

// Wrappers whose outcome is an event: the window's shell answers with it once the command is sent.
const byEvent: [string, string, () => Promise<unknown>, string][] = [
  ['connect_google', 'google-connected', () => api.connectGoogle(), '{"clientId":null,"clientSecret":null}'],
  ['connect_google', 'google-connected', () => api.connectGoogle('id', ' s '), '{"clientId":"id","clientSecret":" s "}'],
  ['upload_to_google_photos', 'google-upload-finished', () => api.uploadToGooglePhotos('a'), '{"id":"a"}'],
];

test.each(calls)('%s sends %s', async (name, call, body) => {
  await call();
  expect(sent).toEqual([{ name, body, headers: { 'Content-Type': 'application/json' } }]);
});

test.each(shaped)('%s sends %s', async (name, call, body, reply) => {
  vi.stubGlobal('URL', Object.assign(URL, { createObjectURL: () => 'blob:x' }));
  answer = reply;
  await call();
  expect(sent).toEqual([{ name, body, headers: { 'Content-Type': 'application/json' } }]);
});

test.each(byEvent)('%s sends %s, then waits for %s', async (name, event, call, body) => {
  const hooks = new Map<number, { name: string; callback: (payload: unknown) => void }>();
  let next = 0;
  vi.stubGlobal('__LUMETTO__', {
    key: 'k',
    listen: (on: string, callback: (payload: unknown) => void) => (hooks.set(++next, { name: on, callback }), next),
    unlisten: (id: number) => hooks.delete(id),
  });
  answer = () => {
    setTimeout(() => [...hooks.values()].filter((h) => h.name === event).forEach((h) => h.callback({ ok: 'done', error: null })));
    return new Response('null', { headers: { 'Content-Type': 'application/json' } });
  };
  expect(await call()).toBe('done');
  expect(sent).toEqual([{ name, body, headers: { 'Content-Type': 'application/json', 'X-Lumetto-Key': 'k' } }]);
  expect(hooks.size).toBe(0);
});

// What the dispatcher says to a name it does not know or arguments it cannot decode.
const refusals = /^unknown command$|^not available yet$|^invalid args |missing required key|is not JSON/;

describe.runIf(live)('through the real dispatcher', () => {
  const everything: [string, string][] = [
    ...calls.map(([name, , body]): [string, string] => [name, body]),
    ...shaped.map(([name, , body]): [string, string] => [name, body]),
    // A sign-in with an own client would wait for a browser that never signs in.
    ...byEvent.filter(([, , , body]) => !body.includes('"clientId":"'))
      .map(([name, , , body]): [string, string] => [name, body]),
  ];
  test.each(everything)('%s: known and decoded', async (name, body) => {
    const reply = await realFetch(new URL('/ipc/' + encodeURIComponent(name), live), {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', Cookie: 'lumetto_token=' + process.env.LUMETTO_TOKEN },
      body,
    });
    const text = reply.ok ? '' : await reply.text();
    expect(text).not.toMatch(refusals);
  });
  test('save_capture: a raw body with its headers', async () => {
    const reply = await realFetch(new URL('/ipc/save_capture', live), {
      method: 'POST',
      headers: { 'Content-Type': 'application/octet-stream', look: '', camera: '[]',
                 Cookie: 'lumetto_token=' + process.env.LUMETTO_TOKEN },
      body: new Uint8Array([0xff, 0xd8, 0xff]),
    });
    const text = reply.ok ? '' : await reply.text();
    expect(text).not.toMatch(refusals);
  });
});

test('save_capture sends the photo as the raw body with the look and camera headers', async () => {
  const jpeg = new Uint8Array([0xff, 0xd8, 0xff]);
  await api.saveCapture(jpeg, '', []);
  expect(sent).toEqual([
    { name: 'save_capture', body: jpeg, headers: { look: '', camera: '[]', 'Content-Type': 'application/octet-stream' } },
  ]);
});

const bytes = (values: number[]) => () =>
  new Response(new Uint8Array(values), { headers: { 'Content-Type': 'application/octet-stream' } });

test.each([
  ['render_draft', () => api.renderDraft('a', r, 512), 'image/jpeg'],
  ['render_draft_frame', () => api.renderDraftFrame('a', r, 1.5, 512), 'image/jpeg'],
  ['video_strip', () => api.videoStrip('a', 8, 48), 'image/jpeg'],
  ['target_overlay', () => api.targetOverlay('a', r, t, 512), 'image/png'],
])('%s answers a blob URL of type %s', async (_, call, type) => {
  const made: Blob[] = [];
  vi.stubGlobal('URL', Object.assign(URL, { createObjectURL: (blob: Blob) => (made.push(blob), 'blob:x') }));
  answer = bytes([1, 2, 3]);
  expect(await call()).toBe('blob:x');
  expect(made.map((blob) => [blob.type, blob.size])).toEqual([[type, 3]]);
});

test('an empty overlay is no overlay', async () => {
  answer = bytes([]);
  expect(await api.targetOverlay('a', r, t, 512)).toBeNull();
});

test.each([
  ['video_file', () => api.videoFile('a'), '"/v/a.mp4"', window.location.origin + '/asset/%2Fv%2Fa.mp4'],
  ['make_video_preview', () => api.makeVideoPreview('a', 2), '"/v/a.mp4"', window.location.origin + '/asset/%2Fv%2Fa.mp4'],
  ['cached_video_preview', () => api.cachedVideoPreview('a', 2), '"/v/a.mp4"', window.location.origin + '/asset/%2Fv%2Fa.mp4'],
  ['cached_video_preview', () => api.cachedVideoPreview('a', 2), 'null', null],
])('%s answering %s', async (_, call, reply, url) => {
  answer = () => new Response(reply, { headers: { 'Content-Type': 'application/json' } });
  expect(await call()).toBe(url);
});

test('a failed manual-camera check reads as false', async () => {
  answer = () => new Response('boom', { status: 400 });
  expect(await api.manualCameraAvailable()).toBe(false);
});

test('a failure rejects with the command text, unchanged as a string', async () => {
  answer = () => new Response('photo not found: x', { status: 400 });
  const error = await api.getAsset('x').catch((e) => e);
  expect(String(error)).toBe('photo not found: x');
});

test('agent history answers the entries of the reply', async () => {
  answer = () => new Response('{"entries":[1,2]}', { headers: { 'Content-Type': 'application/json' } });
  expect(await api.agentHistory()).toEqual([1, 2]);
});
