import { describe, expect, it } from 'vitest';
import { bitrateText, qualityMenu, qualityReading } from './quality';

describe('video quality', () => {
  it.each([
    [2_500_000, ' · 2.5 Mbps'],
    [1_234_567, ' · 1.23 Mbps'],
    [3_000_000, ' · 3 Mbps'],
    [null, ''],
  ])('bitrate %j reads %j', (bitrate, text) => {
    expect(bitrateText(bitrate)).toBe(text);
  });

  it('lists Auto and each rendition, checking the current one in manual mode', () => {
    const levels = [
      { height: 360, bitrate: 800_000, videoCodec: 'avc1.42c01e' },
      { height: 720, bitrate: 2_500_000, videoCodec: 'bad codec!' },
      {},
    ];
    const auto = qualityReading(levels, true, 1, 1280, 720);
    expect(auto.availableLevels[1]!.videoCodec).toBeNull();
    expect(qualityMenu(auto)).toMatchObject({ disabled: false, text: 'Auto · 720p ▴' });
    const manual = qualityMenu(qualityReading(levels, false, 0, 640, 360));
    expect(manual.text).toBe('Quality · 360p ▴');
    expect(manual.items.map((item) => [item.label, item.checked])).toEqual([
      ['Auto', false],
      ['360p · 0.8 Mbps', true],
      ['720p · 2.5 Mbps', false],
      ['Resolution unknown', false],
    ]);
  });

  it('shows only Auto with the truncation title for 65 renditions, and is disabled without a reading', () => {
    const many = qualityMenu(qualityReading(Array.from({ length: 65 }, () => ({ height: 360 })), true, -1, 0, 0));
    expect(many.items.map((item) => item.label)).toEqual(['Auto']);
    expect(many.title).toBe('Too many renditions to safely show. Choose Auto to let the player adapt.');
    expect(qualityMenu(null)).toMatchObject({ disabled: true, title: 'Quality selection is unavailable for this stream.' });
  });
});
