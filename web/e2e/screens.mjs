// Screenshots against the pictures in screens/ (pixelmatch). A new or changed look is written
// with LUMETTO_UPDATE_SCREENS=1; look at the pictures before committing.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import pixelmatch from 'pixelmatch';
import { PNG } from 'pngjs';

const screens = join(dirname(fileURLToPath(import.meta.url)), 'screens');
const update = process.env.LUMETTO_UPDATE_SCREENS === '1';

export function compareScreen(name, shot) {
  const file = join(screens, name + '.png');
  if (update || !existsSync(file)) {
    mkdirSync(screens, { recursive: true });
    writeFileSync(file, shot);
    assert.ok(update, `${file} was missing: written now, look at it and commit it`);
    return;
  }
  const expected = PNG.sync.read(readFileSync(file));
  const actual = PNG.sync.read(shot);
  assert.deepEqual([actual.width, actual.height], [expected.width, expected.height]);
  const diff = new PNG({ width: expected.width, height: expected.height });
  const changed = pixelmatch(expected.data, actual.data, diff.data, expected.width, expected.height,
                             { threshold: 0.1 });
  if (changed > 0) writeFileSync(join(screens, name + '.diff.png'), PNG.sync.write(diff));
  assert.ok(changed <= expected.width * expected.height * 0.001, `${name}: ${changed} pixels differ`);
}
