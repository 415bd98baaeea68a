import { describe, expect, it } from 'vitest';
import type { CatalogChannel, CatalogSource } from './catalog_document';
import { targetFingerprint, type HealthRecord } from './health_record';
import { decodeHealthPayload, encodeHealthPayload, healthFreshness, mergeHealth, type HealthTarget } from './health_payload';

const target = (channelId: string, fingerprint = 'a'): HealthTarget => ({
  channelId, sourceId: 's', checkedUrlOrdinal: 0, targetFingerprint: fingerprint.repeat(64),
});

function record(channelId: string, change: Partial<HealthRecord> = {}): HealthRecord {
  return {
    ...target(channelId), schemaVersion: 1, platform: 'linux', observerProfile: 'probe', observedAt: 1000,
    verdict: 'Reachable', evidence: { kind: 'recognized-media-response' }, origin: 'local', ...change,
  };
}

describe('health merge', () => {
  const kept = record('c1', { observedAt: 2000 });

  it.each<[string, HealthRecord, number]>([
    ['a newer local observation', record('c1', { observedAt: 3000, verdict: 'TimedOut', evidence: { kind: 'timeout' } }), 3000],
    ['an older observation', record('c1', { observedAt: 1500 }), 2000],
    ['an observation of the same moment', record('c1', { observedAt: 2000, verdict: 'TimedOut', evidence: { kind: 'timeout' } }), 2000],
    ['a canceled check', record('c1', { observedAt: 9000, verdict: 'Canceled', evidence: { kind: 'canceled' } }), 2000],
    ['a check without a local network', record('c1', { observedAt: 9000, verdict: 'NotChecked', evidence: { kind: 'local-network-unavailable' } }), 2000],
    ['a newer imported record over a local one', record('c1', { observedAt: 9000, origin: 'imported' }), 2000],
    ['a record of a changed address', record('c1', { observedAt: 9000, targetFingerprint: 'b'.repeat(64) }), 2000],
  ])('keeps the right record against %s', (_, incoming, observedAt) => {
    const merged = mergeHealth([kept], [incoming], [target('c1')]);
    expect(merged.map((r) => r.observedAt)).toEqual([observedAt]);
  });

  it('drops saved records whose channel or address is gone and orders the rest', () => {
    const merged = mergeHealth(
      [record('c2'), record('gone'), record('c1', { targetFingerprint: 'b'.repeat(64) }), record('c1', { platform: 'android' })],
      [record('c0')],
      [target('c0'), target('c1'), target('c2')],
    );
    expect(merged.map((r) => [r.channelId, r.platform])).toEqual([['c0', 'linux'], ['c1', 'android'], ['c2', 'linux']]);
  });

  it.each([
    ['duplicate targets', [target('c1'), target('c1')], 'Duplicate current health target.'],
  ])('refuses %s', (_, targets, message) => {
    expect(() => mergeHealth([], [], targets)).toThrow(message);
  });
});

describe('health payload', () => {
  it('reads back what it writes', () => {
    const records = [record('c0'), record('c1')];
    expect(decodeHealthPayload(encodeHealthPayload(records))).toEqual(records);
    expect(decodeHealthPayload(null)).toEqual([]);
  });

  it.each([
    ['not JSON', '{', 'Health payload is invalid JSON.'],
    ['another schema', '{"schemaVersion":2,"records":[]}', 'Unsupported health payload schema.'],
    ['an extra member', '{"schemaVersion":1,"records":[],"x":1}', 'Unsupported health payload schema.'],
    ['a repeated identity', JSON.stringify({ schemaVersion: 1, records: [record('c0'), record('c0', { observedAt: 5 })] }),
      'Duplicate contextual health identity.'],
    ['a verdict its evidence does not give', JSON.stringify({ schemaVersion: 1, records: [record('c0', { verdict: 'PlayedHere' })] }),
      'Health verdict does not match its evidence.'],
  ])('refuses %s', (_, text, message) => {
    expect(() => decodeHealthPayload(text)).toThrow(message);
  });
});

describe('health freshness', () => {
  const minute = 60_000;
  it.each<[string, Partial<HealthRecord>, number, string]>([
    ['a response 59 minutes old', {}, 59 * minute, 'current'],
    ['a response 60 minutes old', {}, 60 * minute, 'stale'],
    ['playback 23 hours old', { verdict: 'PlayedHere', evidence: { kind: 'decoded', before: { mediaTime: 0, decodedFrames: 0, width: 2, height: 2 }, after: { mediaTime: 1, decodedFrames: 9, width: 2, height: 2 }, elapsedMilliseconds: 900 } }, 23 * 60 * minute, 'current'],
    ['an imported response', { origin: 'imported' }, minute, 'stale'],
    ['a failure 9 minutes old', { verdict: 'TimedOut', evidence: { kind: 'timeout' } }, 9 * minute, 'current'],
    ['a record of another platform', { platform: 'android' }, minute, 'different-platform'],
    ['a record of other check settings', { observerProfile: 'other' }, minute, 'different-profile'],
    ['a record from the future', {}, -1, 'stale'],
  ])('%s is %s', (_, change, age, freshness) => {
    const observed = record('c', { ...change, observedAt: 1_000_000 });
    expect(healthFreshness(observed, 'linux', 'probe', 1_000_000 + age)).toBe(freshness);
  });
});

describe('target fingerprints', () => {
  const source: CatalogSource = { id: 's', name: 'S', location: 'https://example.test/list.m3u', kind: 'url' };
  const channel: CatalogChannel = { id: 'c1', sourceId: 's', name: 'C', category: '', urls: ['https://example.test/1.m3u8'] };

  it('hashes the documented target array', async () => {
    const text = JSON.stringify(['health-target-v1', 's', 'url', source.location, false, 'c1', 0, channel.urls[0]]);
    const digest = new Uint8Array(await crypto.subtle.digest('SHA-256', new TextEncoder().encode(text)));
    const expected = [...digest].map((byte) => byte.toString(16).padStart(2, '0')).join('');
    expect(await targetFingerprint(source, channel, 0)).toBe(expected);
  });

  it.each([
    ['an ordinal past the addresses', source, channel, 1, 'The checked health target is invalid.'],
    ['a channel of another source', { ...source, id: 't' }, channel, 0, 'The checked health target is invalid.'],
    ['a plain HTTP address without permission', source, { ...channel, urls: ['http://example.test/1.m3u8'] }, 0, 'The checked health URL is not admitted.'],
  ])('refuses %s', async (_, owner, checked, ordinal, message) => {
    await expect(targetFingerprint(owner, checked, ordinal)).rejects.toThrow(message);
  });
});
