import { describe, expect, it } from 'vitest';
import {
  placeholderHost, readDiscoveryUnavailable, recordDiscoveryUnavailable, unavailableEntries, unavailableReason,
} from './discovery_unavailable';
import { InspectionFailure } from './probe_reply';

describe('the discovery-unavailable rule', () => {
  it.each<[string, boolean]>([
    ['example.com', true], ['cdn.example.org', true], ['EXAMPLE.NET', true], ['localhost', true], ['a.localhost', true],
    ['tv.example', true], ['x.invalid', true], ['lists.test', true], ['example.com.', true],
    ['myexample.com', false], ['example.co', false], ['cdn.tv', false], ['testing.org', false], ['examples.net', false],
  ])('%s is a placeholder host: %s', (host, expected) => {
    expect(placeholderHost(host)).toBe(expected);
  });

  const nested = (failure: unknown, depth: number): unknown =>
    depth === 0 ? failure : new Error('wrapped', { cause: nested(failure, depth - 1) });
  it.each<[string, string, unknown, string | undefined]>([
    ['a placeholder host whatever the failure', 'https://cdn.example.com/a.m3u', new Error('x'), 'placeholder-host'],
    ['a 404', 'https://cdn.tv/a.m3u', new InspectionFailure('http', 404), 'http-404'],
    ['a 410', 'https://cdn.tv/a.m3u', new InspectionFailure('http', 410), 'http-410'],
    ['a 500', 'https://cdn.tv/a.m3u', new InspectionFailure('http', 500), undefined],
    ['a 403', 'https://cdn.tv/a.m3u', new InspectionFailure('http', 403), undefined],
    ['a DNS failure', 'https://cdn.tv/a.m3u', new InspectionFailure('dns-failure'), 'dns-failure'],
    ['a time-out', 'https://cdn.tv/a.m3u', new InspectionFailure('timeout'), undefined],
    ['a 404 three causes deep', 'https://cdn.tv/a.m3u', nested(new InspectionFailure('http', 404), 3), 'http-404'],
    ['a 404 four causes deep', 'https://cdn.tv/a.m3u', nested(new InspectionFailure('http', 404), 4), undefined],
    ['a DNS failure one cause deep', 'https://cdn.tv/a.m3u', nested({ code: 'dns-failure' }, 1), 'dns-failure'],
    ['an unparsable location', 'not an address', new InspectionFailure('http', 404), undefined],
    ['no failure', 'https://cdn.tv/a.m3u', undefined, undefined],
  ])('classifies %s', (_case, location, failure, expected) => {
    expect(unavailableReason(location, failure)).toBe(expected);
  });

  it('leaves DNS failures out when no source could be read', () => {
    const failures = [
      { location: 'https://a.tv/x.m3u', failure: new InspectionFailure('dns-failure') },
      { location: 'https://b.tv/x.m3u', failure: new InspectionFailure('http', 404) },
      { location: 'https://c.tv/x.m3u', failure: new InspectionFailure('timeout') },
    ];
    expect(unavailableEntries(failures, false)).toEqual([{ location: 'https://b.tv/x.m3u', reason: 'http-404' }]);
    expect(unavailableEntries(failures, true).map((entry) => entry.reason)).toEqual(['dns-failure', 'http-404']);
  });
});

describe('the discovery-unavailable list', () => {
  it.each<[string, () => Promise<unknown>, string[]]>([
    ['the listed locations', async () => [{ location: 'https://a.tv/x.m3u', reason: 'http-404', atMs: 5 }, { location: 'https://b.tv/' }], ['https://a.tv/x.m3u', 'https://b.tv/']],
    ['a failure as empty', () => Promise.reject(new Error('no')), []],
    ['a malformed reply as empty', async () => ({ entries: [] }), []],
    ['malformed entries left out', async () => [null, { location: 5 }, { location: 'https://a.tv/' }], ['https://a.tv/']],
  ])('reads %s', async (_case, reply, expected) => {
    const set = await readDiscoveryUnavailable({ invoke: (command) => (command === 'read_discovery_unavailable' ? reply() : Promise.reject(new Error(command))) });
    expect([...set]).toEqual(expected);
  });

  it('reads nothing and records nothing in the browser preview', async () => {
    expect((await readDiscoveryUnavailable(undefined)).size).toBe(0);
    await expect(recordDiscoveryUnavailable(undefined, [{ location: 'https://a.tv/', reason: 'http-404' }])).resolves.toBeUndefined();
  });

  it('records the first 500 entries once, sends nothing for none and ignores a failure', async () => {
    const calls: Array<[string, Record<string, unknown>]> = [];
    const bridge = { invoke: async (command: string, args: Record<string, unknown>) => (calls.push([command, args]), Promise.reject(new Error('full'))) };
    await recordDiscoveryUnavailable(bridge, []);
    expect(calls).toEqual([]);
    const entries = Array.from({ length: 501 }, (_, i) => ({ location: `https://a.tv/${i}.m3u`, reason: 'http-410' as const }));
    await expect(recordDiscoveryUnavailable(bridge, entries)).resolves.toBeUndefined();
    expect(calls).toHaveLength(1);
    expect(calls[0]![0]).toBe('record_discovery_unavailable');
    expect(calls[0]![1]['entries']).toEqual(entries.slice(0, 500));
  });
});
