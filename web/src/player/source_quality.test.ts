import { describe, expect, it } from 'vitest';
import { SourceQuality, sourceKey } from './source_quality';

function clockAt(start = 1_000_000) {
  const clock = { now: start };
  return { clock, quality: new SourceQuality(() => clock.now) };
}

/** Plays a source for `seconds` of verified decoding at the given picture size. */
function decode(quality: SourceQuality, clock: { now: number }, key: string, seconds: number, width: number, audio: boolean) {
  const attempt = quality.open(key);
  attempt.progress();
  for (let i = 0; i < seconds; i += 1) {
    clock.now += 1000;
    attempt.decoded(1000, width, width / 2, 25, audio);
  }
  attempt.stop();
}

describe('source quality', () => {
  it('ranks a source with two stalls or a failure last', () => {
    const { clock, quality } = clockAt();
    const stalled = quality.open('a');
    stalled.progress();
    stalled.buffering();
    clock.now += 500;
    stalled.progress();
    stalled.buffering();
    const failed = quality.open('b');
    failed.failure();
    failed.failure();
    expect(quality.factsOf('a')).toMatchObject({ stalls: 2, stalledMs: 500 });
    expect(quality.factsOf('b')?.failures).toBe(1);
    expect(quality.rank(['a', 'b', 'c'])).toEqual(['c', 'a', 'b']);
  });

  it('prefers audio, then the larger picture, between sources that decoded for over a minute', () => {
    const { clock, quality } = clockAt();
    decode(quality, clock, 'small-audio', 70, 640, true);
    decode(quality, clock, 'large', 70, 1920, false);
    decode(quality, clock, 'small', 70, 640, false);
    expect(quality.rank(['small', 'large', 'small-audio', 'new'])).toEqual(['small-audio', 'large', 'small', 'new']);
  });

  it('forgets facts after 15 minutes and refuses bad key sets', () => {
    const { clock, quality } = clockAt();
    quality.open('a').failure();
    clock.now += 900_001;
    expect(quality.factsOf('a')).toBeUndefined();
    expect(() => quality.rank(['a', 'a'])).toThrow('Invalid equivalent source set.');
    expect(() => quality.rank(Array.from({ length: 17 }, (_, i) => `k${i}`))).toThrow();
  });

  it('ignores a replaced attempt', () => {
    const { quality } = clockAt();
    const old = quality.open('a');
    quality.open('a');
    old.failure();
    expect(quality.factsOf('a')?.failures).toBe(0);
    expect(sourceKey('https://x/1')).toBe('["public","https://x/1"]');
  });
});
