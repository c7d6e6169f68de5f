// One wrapper per application command. Each sends exactly its keys, in this order; an unset
// argument is left out of the JSON text (JSON.stringify drops undefined).
import { invoke, invokeDone, invokeUntilEvent, assetUrl, pictureCallUrl, type Args } from './transport';
import type { Capabilities } from './capabilities';
import type { Album, Asset, GoogleStatus, ImportSummary, Json, PostDraft, UpdateOffer } from './types';

const call = <T = Json>(name: string, args: Args = {}) => invoke<T>(name, args);
const run = (name: string, args: Args = {}) => invoke(name, args).then(() => undefined);

function blobUrl(bytes: ArrayBuffer, type: string): string {
  return URL.createObjectURL(new Blob([bytes], { type }));
}

// Library, trash and selection
export const capabilities = () => call<Capabilities>('capabilities');
export const listAssets = () => call<Asset[]>('list_assets');
export const getAsset = (id: string) => call<Asset>('get_asset', { id });
export const deleteAsset = (id: string) => run('delete_asset', { id });
export const deleteAssets = (ids: string[]) => call<number>('delete_assets', { ids });
export const deletedAssets = () => call<Asset[]>('deleted_assets');
export const restoreAsset = (id: string) => call<Asset>('restore_asset', { id });
export const purgeAsset = (id: string) => run('purge_asset', { id });
export const emptyTrash = () => call<number>('empty_trash');
export const storageReport = () => call('storage_report');
export const clearCaches = () => call<number>('clear_caches');
export const removeModels = () => call<number>('remove_models');
export const libraryFolder = () => call<string>('library_folder');
export const setSelection = (ids: string[], viewing: string | null) =>
  run('set_selection', { ids, viewing });
export const getSelection = () => call('get_selection');

// Albums
export const listAlbums = () => call<Album[]>('list_albums');
export const createAlbum = (name: string) => call<Album>('create_album', { name });
export const renameAlbum = (id: string, name: string) => call<Album>('rename_album', { id, name });
export const deleteAlbum = (id: string) => run('delete_album', { id });
export const albumAssetIds = (id: string) => call<string[]>('album_asset_ids', { id });
export const albumsOfAsset = (id: string) => call<string[]>('albums_of_asset', { id });
export const setAlbumMembership = (albumId: string, assetId: string, member: boolean) =>
  call<Album>('set_album_membership', { albumId, assetId, member });
export const addAssetsToAlbum = (albumId: string, ids: string[]) =>
  call('add_assets_to_album', { albumId, ids });

// Import, Google and camera
export const importFolder = (path: string) => call<ImportSummary>('import_folder', { path });
export const importFromApplePhotos = () => call<ImportSummary>('import_from_apple_photos');
export const importFromGooglePhotos = () => run('import_from_google_photos');
export const cancelGoogleImport = () => run('cancel_google_import');
export const googleStatus = () => call<GoogleStatus>('google_status');
export const connectGoogle = (clientId?: string | null, clientSecret?: string | null) =>
  invokeUntilEvent<null>('google-connected', () =>
    invoke('connect_google', { clientId: clientId ?? null, clientSecret: clientSecret ?? null }),
  );
export const disconnectGoogle = () => run('disconnect_google');
export const uploadToGooglePhotos = (id: string) =>
  invokeUntilEvent<string>('google-upload-finished', () =>
    invoke('upload_to_google_photos', { id }),
  );
// The photo is stored once the reply says so; the stored asset comes with the list's reload.
export const saveCapture = (jpeg: ArrayBuffer | Uint8Array | Blob, look: string, camera: Json[]) =>
  invokeDone('save_capture', jpeg, { look, camera: JSON.stringify(camera) });
export const manualCameraAvailable = () =>
  call<boolean>('manual_camera_available').catch(() => false);
export const manualCameraOpen = (frame: Json) => call('manual_camera_open', { frame });
export const manualCameraPlace = (frame: Json) => call('manual_camera_place', { frame });
export const manualCameraSet = (wanted: Json) => call('manual_camera_set', { wanted });
export const manualCameraCapture = (look: string | null, camera: Json) =>
  call<Asset>('manual_camera_capture', { look, camera });
export const manualCameraClose = () => run('manual_camera_close');

// Editing, history and text
export const currentRecipe = (id: string) => call('current_recipe', { id });
export const renderDraft = (id: string, recipe: Json, size: number) =>
  invoke<ArrayBuffer>('render_draft', { id, recipe, size }).then((b) => blobUrl(b, 'image/jpeg'));
export const renderDraftFrame = (id: string, recipe: Json, at: number, size: number) =>
  invoke<ArrayBuffer>('render_draft_frame', { id, recipe, at, size }).then((b) =>
    blobUrl(b, 'image/jpeg'),
  );
// The live preview's renders as URLs an image loads itself; none when the recipe is too long.
export const renderDraftUrl = (id: string, recipe: Json, size: number) =>
  pictureCallUrl('render_draft', { id, recipe, size });
export const renderDraftFrameUrl = (id: string, recipe: Json, at: number, size: number) =>
  pictureCallUrl('render_draft_frame', { id, recipe, at, size });
export const videoStrip = (id: string, count: number, height: number) =>
  invoke<ArrayBuffer>('video_strip', { id, count, height }).then((b) => blobUrl(b, 'image/jpeg'));
export const targetOverlay = (id: string, recipe: Json, target: Json, size: number) =>
  invoke<ArrayBuffer>('target_overlay', { id, recipe, target, size }).then((b) =>
    b.byteLength === 0 ? null : blobUrl(b, 'image/png'),
  );
export const saveDraft = (id: string, recipe: Json, note: string | null) =>
  call('save_draft', { id, recipe, note });
export const autoAdjustments = (id: string) => call('auto_adjustments', { id });
export const listPresets = () => call<Json[]>('list_presets');
export const presetOps = (id: string, strength: number) => call<Json[]>('preset_ops', { id, strength });
export const suggestStraighten = (id: string, recipe: Json) =>
  call('suggest_straighten', { id, recipe });
export const suggestCrop = (id: string, recipe: Json, aspect: Json) =>
  call('suggest_crop', { id, recipe, aspect });
export const faces = (id: string) => call('faces', { id });
export const subjects = (id: string) => call('subjects', { id });
export const areaTarget = (id: string, recipe: Json, points: Json, lasso: Json | null) =>
  call('area_target', { id, recipe, points, lasso });
export const brushTarget = (id: string, recipe: Json, strokes: Json, radius: number) =>
  call('brush_target', { id, recipe, strokes, radius });
export const erasePatch = (id: string, recipe: Json, target: Json, spread: number) =>
  call('erase_patch', { id, recipe, target, spread });
export const depthSource = (id: string) => call('depth_source', { id });
export const redrawPlan = (id: string, recipe: Json) => call('redraw_plan', { id, recipe });
export const redrawPatch = (id: string, recipe: Json, prompt: string, target: Json, provider: string) =>
  call('redraw_patch', { id, recipe, prompt, target, provider });
export const answerRedraw = (requestId: string, yes: boolean) =>
  call('answer_redraw', { requestId, yes });
export const imageServices = () => call<Json[]>('image_services');
export const chooseImageModel = (provider: string, model: string) =>
  call('choose_image_model', { provider, model });
export const models = () => call<{ name: string; label: string; bytes: number; ready: boolean }[]>('models');
export const fetchModel = (name: string) => run('fetch_model', { name });
export const editHistory = (id: string) => call('edit_history', { id });
export const revertToVersion = (id: string, version: number) =>
  call('revert_to_version', { id, version });
export const textItems = (id: string) => call<Json[]>('text_items', { id });
export const updateText = (id: string, index: number, text: string) =>
  call('update_text', { id, index, text });

// Video, export and posts
export const videoFile = (id: string) => invoke<string>('video_file', { id }).then(assetUrl);
export const cachedVideoPreview = (id: string, version: number) =>
  invoke<string | null>('cached_video_preview', { id, version }).then((path) =>
    path === null ? null : assetUrl(path),
  );
export const makeVideoPreview = (id: string, version: number) =>
  invoke<string>('make_video_preview', { id, version }).then(assetUrl);
export const exportVideoFile = (id: string, fullSize: boolean) =>
  call<string>('export_video_file', { id, fullSize });
export const saveVideoToApplePhotos = (id: string) => run('save_video_to_apple_photos', { id });
export const exportAsset = (id: string) => call<string>('export_asset', { id });
export const exportCutout = (id: string) => call<string>('export_cutout', { id });
export const upscaleChoices = (id: string) => call<number[]>('upscale_choices', { id });
export const exportUpscaled = (id: string, scale: number) =>
  call<string>('export_upscaled', { id, scale });
export const saveToApplePhotos = (id: string) => run('save_to_apple_photos', { id });
export const editedLength = (id: string) => call<number>('edited_length', { id });
export const publishSpecs = () => call('publish_specs');
export const listPosts = (assetId?: string) => call<PostDraft[]>('list_posts', { assetId });
export const savePost = (assetId: string, platform: string, placement: string, words?: Json) =>
  call('save_post', { assetId, platform, placement, words: words ?? {} });
export const deletePost = (id: string) => run('delete_post', { id });
export const postWarnings = (id: string) => call('post_warnings', { id });
export const takePostVideo = (id: string, destination: string) =>
  call('take_post_video', { id, destination });
export const savePostImage = (id: string) => call<string>('save_post_image', { id });
export const openPostDestination = (id: string) => run('open_post_destination', { id });
export const sharePost = (id: string) => run('share_post', { id });
export const sharePosts = (ids: string[]) => run('share_posts', { ids });

// AI services, chat and updates
export const chatSettings = (recheck?: boolean) =>
  call('chat_settings', { recheck: recheck ?? false });
export const connectChatService = (provider: string, key: string) =>
  call('connect_chat_service', { provider, key });
export const disconnectChatService = (provider: string) =>
  call('disconnect_chat_service', { provider });
export const chatModels = (provider: string) => call('chat_models', { provider });
export const chooseChatModel = (provider: string, model: string) =>
  call('choose_chat_model', { provider, model });
export const chooseChatService = (provider: string) => call('choose_chat_service', { provider });
export const setChatConsent = (provider: string, agreed: boolean) =>
  call('set_chat_consent', { provider, agreed });
export const chatSend = (text: string) => call('chat_send', { text });
export const engineCall = (method: string, params?: Json) =>
  call('engine_call', { method, params: params ?? null });
export const mcpConnectionInfo = () => call('mcp_connection_info');
export const checkUpdate = () => call<UpdateOffer | null>('check_update');
export const installUpdate = () => run('install_update');

// The chat dock's calls into the engine
export const agentCancel = (run_id: string) => engineCall('agent.cancel', { run_id });
export const agentHistory = () =>
  engineCall('agent.history').then((reply) => (reply as { entries: Json[] }).entries);
export const agentStatus = () => engineCall('agent.status');
export const agentNew = () => engineCall('agent.new');

// The shell's own commands
export interface OpenDialogOptions {
  directory?: boolean;
  multiple?: boolean;
  title?: string;
  [key: string]: unknown;
}
export const openDialog = (options: OpenDialogOptions) =>
  invoke<string | string[] | null>('plugin:dialog|open', { options: Object.freeze({ ...options }) });
export const openUrl = (url: string, withProgram?: string) =>
  run('plugin:opener|open_url', { url, with: withProgram });
export const revealItemInDir = (paths: string | string[]) =>
  run('plugin:opener|reveal_item_in_dir', { paths: Array.isArray(paths) ? paths : [paths] });
export const appVersion = () => invoke<string>('plugin:app|version');
