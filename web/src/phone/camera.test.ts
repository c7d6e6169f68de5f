import { describe, expect, it } from 'vitest';
import {
  activePreset, captureOps, fourcutLayout, fourcutWaits, grabRect, lookPreset, previewFilter, proPreviewFilter,
  shutterLabel, stampPlacement, stampText, zoomPresets, zoomRange,
} from './camera';

describe('preview filters', () => {
  it.each([
    [{ ev: 0, wb: 'auto' }, ''],
    [{ ev: 1, wb: 'auto' }, 'brightness(1.52)'],
    [{ ev: -2, wb: 'auto' }, 'brightness(0.44)'],
    [{ ev: 0, wb: 'tungsten' }, 'hue-rotate(-8.75deg) saturate(1.12)'],
    [{ ev: 0, wb: 'shade' }, 'sepia(0.21)'],
    [{ ev: 0.5, wb: 'fluorescent' }, 'brightness(1.23) hue-rotate(-3.75deg) saturate(1.05)'],
    [{ ev: 0, wb: 'no-such' }, ''],
  ])('pro %j gives "%s"', (pro, filter) => {
    expect(proPreviewFilter(pro)).toBe(filter);
  });

  it.each([
    ['none', 0, { ev: 0, wb: 'auto' }, 'none'],
    ['unknown', 0, { ev: 0, wb: 'auto' }, 'none'],
    ['clean_bw', 2, { ev: 1, wb: 'auto' }, 'grayscale(1) contrast(1.15) contrast(0.96) blur(0.5px) brightness(1.52)'],
    ['none', 1, { ev: 0, wb: 'auto' }, 'contrast(0.98) blur(0.3px)'],
  ])('look %s, skin %i, pro %j', (look, skin, pro, filter) => {
    expect(previewFilter(look, skin, pro)).toBe(filter);
  });
});

describe('capture ops', () => {
  const blur = { op: 'background', style: 'blur', color: '#FFFFFF', amount: 60, edge: 15 };
  it.each([
    ['defaults', { ev: 0, wb: 'auto' }, 0, false, false, []],
    ['tungsten', { ev: 0, wb: 'tungsten' }, 0, false, false, [{ op: 'temperature', amount: -35 }]],
    ['everything, in order', { ev: -0.5, wb: 'cloudy' }, 1, true, false, [
      { op: 'skin_soften', amount: 35 }, { op: 'exposure', ev: -0.5 }, { op: 'temperature', amount: 15 },
      { op: 'tint', amount: 2 }, blur]],
    ['a four-cut never blurs', { ev: 0, wb: 'auto' }, 0, true, true, []],
  ])('%s', (_name, pro, skin, withBlur, fourcut, ops) => {
    expect(captureOps(pro, skin, withBlur, fourcut)).toEqual(ops);
  });

  it('"none" sends no preset, so the look header is empty', () => {
    expect(lookPreset('none')).toBeNull();
    expect(lookPreset('gone')).toBeNull();
    expect(lookPreset('pastel')).toBe('pastel');
  });
});

describe('zoom', () => {
  it.each([
    ['0.5 to 6', { min: 0.5, max: 6 }, [0.5, 1, 2, 3]],
    ['no zoom of its own', null, [1, 2, 3]],
    ['0.7 to 10', { min: 0.7, max: 10 }, [0.7, 1, 2, 3]],
    ['1 to 2', { min: 1, max: 2 }, [1, 2]],
    ['2 to 30 is held to 1..10', { min: 2, max: 30 }, [1, 2, 3, 5]],
  ])('presets for %s', (_name, capability, presets) => {
    expect(zoomPresets(zoomRange(capability))).toEqual(presets);
  });

  it.each([
    [1.5, 1], [2, 2], [1.995, 2], [0.3, 0.5], [9, 3],
  ])('zoom %f lights the preset %f', (zoom, preset) => {
    expect(activePreset([0.5, 1, 2, 3], zoom)).toBe(preset);
  });
});

describe('frame grab', () => {
  const video = { width: 1920, height: 1080 };
  it.each([
    ['the whole stage, cover', { width: 390, height: 844 }, { left: 0, top: 0, width: 390, height: 844 }, 1, false,
      { left: 710, top: 0, width: 499, height: 1080 }],
    ['a 3:4 frame below the bar', { width: 390, height: 844 }, { left: 0, top: 52, width: 390, height: 520 }, 1, false,
      { left: 710, top: 67, width: 499, height: 665 }],
    ['digital zoom 2', { width: 390, height: 844 }, { left: 0, top: 52, width: 390, height: 520 }, 2, false,
      { left: 835, top: 303, width: 250, height: 333 }],
    ['a frame left of centre, front camera', { width: 390, height: 844 }, { left: 0, top: 0, width: 195, height: 422 }, 1, true,
      { left: 960, top: 0, width: 250, height: 540 }],
  ])('%s', (_name, stage, frame, scale, mirrored, crop) => {
    expect(grabRect(video, stage, frame, scale, mirrored)).toEqual(crop);
  });
});

describe('four-cut', () => {
  it.each([
    [0.75, 2544, 3344, { left: 1296, top: 1696 }],
    [1, 2544, 2544, { left: 1296, top: 1296 }],
    [0.5625, 2544, 4410, { left: 1296, top: 2229 }],
  ])('aspect %f gives a %ix%i sheet', (aspect, width, height, last) => {
    const layout = fourcutLayout(aspect);
    expect([layout.width, layout.height]).toEqual([width, height]);
    expect(layout.cells[0]).toMatchObject({ left: 48, top: 48, width: 1200 });
    expect(layout.cells[3]).toMatchObject(last);
  });

  it.each([[0, [3, 3, 3, 3]], [3, [3, 3, 3, 3]], [10, [10, 3, 3, 3]]])('timer %i waits %j', (timer, waits) => {
    expect(fourcutWaits(timer)).toEqual(waits);
  });
});

describe('date stamp', () => {
  it('reads an apostrophe, year, month and day', () => {
    expect(stampText(new Date(2026, 2, 5))).toBe("'26 03 05");
    expect(stampText(new Date(2009, 11, 31))).toBe("'09 12 31");
  });
  it('sits at the bottom right, sized by the shorter side', () => {
    expect(stampPlacement(2544, 3344)).toEqual({ size: 127, x: 2417, y: 3344 - 101.6, blur: 38.1 });
  });
});

it.each([[1 / 4000, '1/4000'], [1 / 60, '1/60'], [1 / 2, '1/2'], [1, '1"'], [0.96, '1"']])(
  'shutter %f reads %s', (s, text) => expect(shutterLabel(s)).toBe(text));
