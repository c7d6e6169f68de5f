import type { Asset } from '../api';

/**
 * Collects asset-changed ids; 200 ms after the last one it fetches each distinct id once and
 * hands the fresh copies on (a failed fetch counts as nothing).
 */
export function assetChangeBatch(
  fetchAsset: (id: string) => Promise<Asset>,
  apply: (fresh: Asset[]) => void,
  delay = 200,
) {
  const pending = new Set<string>();
  let timer: ReturnType<typeof setTimeout> | undefined;
  let stopped = false;
  const flush = async () => {
    timer = undefined;
    const ids = [...pending];
    pending.clear();
    const fresh = await Promise.all(ids.map((id) => fetchAsset(id).catch(() => null)));
    if (!stopped) apply(fresh.filter((asset): asset is Asset => asset !== null));
  };
  return {
    add(id: string) {
      pending.add(id);
      clearTimeout(timer);
      timer = setTimeout(flush, delay);
    },
    stop() {
      stopped = true;
      clearTimeout(timer);
      pending.clear();
    },
  };
}

/** The list with each fresh copy in its entry's place; other entries stay as they are. */
export function replaceInPlace(list: Asset[], fresh: Asset[]): Asset[] {
  if (fresh.length === 0) return list;
  const byId = new Map(fresh.map((asset) => [asset.id, asset]));
  return list.map((asset) => byId.get(asset.id) ?? asset);
}
