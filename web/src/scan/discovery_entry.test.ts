import { describe, expect, it } from 'vitest';
import {
  CONFIGURATION_CHANGED, discoverBeforeScan, DISCOVERY_FAILED, DISCOVERY_STOPPED, discoveryQuery, NOTHING_NEW, SAVE_FAILED,
  type DiscoveryEntryHost,
} from './discovery_entry';
import { defaultProviderRegistry, type ProviderRegistry } from '../sources/provider_registry';
import type { DiscoveryProgress, DiscoveryResult, DiscoveredSource, OnlineSourceDiscovery } from '../sources/online_discovery';

const channel = (location: string): DiscoveredSource => ({
  label: 'a.m3u', provenance: 'https://host.test/o/r/blob/main/README.md', location, format: 'm3u', reason: 'Published.',
  rights: 'unknown', directoryIds: [1], provenances: ['https://host.test/o/r/blob/main/README.md'], allowHttp: false,
});
const result = (changes: Partial<DiscoveryResult> = {}): DiscoveryResult =>
  ({ query: '', startedAtMs: 1, channels: [], guides: [], outcomes: [], documentOutcomes: [], ...changes });

interface Trace {
  statuses: Array<[string, boolean]>;
  notices: string[];
  saved: ProviderRegistry[];
  scopes: unknown[];
}

function host(options: {
  start?: (scope: unknown, signal?: AbortSignal, progress?: (progress: DiscoveryProgress) => void) => Promise<DiscoveryResult>;
  configured?: boolean;
  scanSources?: boolean;
  save?: () => Promise<void>;
  configuration?: () => string;
  region?: unknown;
} = {}): { host: DiscoveryEntryHost; trace: Trace } {
  const trace: Trace = { statuses: [], notices: [], saved: [], scopes: [] };
  let registry = defaultProviderRegistry();
  return {
    trace,
    host: {
      discovery(onProgress) {
        if (options.configured === false) return undefined;
        const discovery: OnlineSourceDiscovery = {
          start: (scope, signal) => {
            trace.scopes.push(scope);
            return (options.start ?? (async () => result()))(scope, signal, onProgress);
          },
          cancel: () => undefined,
          dispose: () => undefined,
        };
        return discovery;
      },
      configuration: options.configuration ?? (() => 'same'),
      region: () => options.region,
      registry: () => registry,
      savedLocations: () => new Set(),
      readUnavailable: async () => new Set(),
      async save(next, allowed) {
        if (!allowed()) throw new Error('not allowed');
        await (options.save ?? (async () => undefined))();
        registry = next;
        trace.saved.push(next);
      },
      scanSourcesConfigured: () => options.scanSources ?? true,
      status: (text, running) => void trace.statuses.push([text, running]),
      notice: (text) => void trace.notices.push(text),
      now: () => 1,
    },
  };
}

const always = () => true;

describe('the online step before a scan', () => {
  it('scans at once without configured directories', async () => {
    const { host: entry, trace } = host({ configured: false });
    await expect(discoverBeforeScan(entry, '', new AbortController().signal, always)).resolves.toBe('scan');
    expect(trace.statuses).toEqual([]);
  });

  it('saves found channel sources as providers, shows progress, and scans', async () => {
    const { host: entry, trace } = host({
      region: { country: 'DE', origin: 'manual' },
      start: async (_scope, _signal, progress) => {
        progress?.({ checkedDirectories: 1, totalDirectories: 7, channelSources: 1, guideSources: 0, elapsedMilliseconds: 2_100 });
        return result({ channels: [channel('https://cdn.test/a.m3u')] });
      },
    });
    await expect(discoverBeforeScan(entry, 'news', new AbortController().signal, always)).resolves.toBe('scan');
    expect(trace.scopes).toEqual([{ query: 'news', region: { country: 'DE', origin: 'manual' } }]);
    expect(trace.statuses).toEqual([
      ['Finding “news” online…', true],
      ['Finding sources · 1 of 7 sites checked · 1 channel sources found · 2s', true],
    ]);
    expect(trace.saved.map((registry) => registry.reviewedChannelProviders.map((provider) => provider.location))).toEqual([['https://cdn.test/a.m3u']]);
  });

  it.each<[string, Parameters<typeof host>[0], 'scan' | 'ended', Array<[string, boolean]>, string[]]>([
    ['nothing found with sources configured', { scanSources: true }, 'scan',
      [['Finding public channel sources online…', true]], [NOTHING_NEW]],
    ['nothing found and nothing configured', { scanSources: false }, 'ended', [['Finding public channel sources online…', true],
      ['No public channel sources could be found. Your saved channels are retained. Select Rescan to try again.', false]], []],
    ['a rate limit and nothing configured', { scanSources: false, start: async () => result({ rateLimited: { retryAtMs: null } }) }, 'ended',
      [['Finding public channel sources online…', true],
        ['Public source lists are temporarily rate-limited. Your saved channels are retained. Try Rescan in about an hour.', false]], []],
    ['a failing discovery', { start: () => Promise.reject(new Error('boom')) }, 'ended',
      [['Finding public channel sources online…', true], [DISCOVERY_FAILED, false]], []],
    ['a save that fails', { start: async () => result({ channels: [channel('https://cdn.test/a.m3u')] }), save: () => Promise.reject(new Error('disk')) },
      'ended', [['Finding public channel sources online…', true], [SAVE_FAILED, false]], []],
    ['an invalid result', { start: async () => result({ channels: [{ ...channel('https://cdn.test/a.m3u'), allowHttp: true as false }] }) },
      'ended', [['Finding public channel sources online…', true], [DISCOVERY_FAILED, false]], []],
  ])('after %s', async (_case, options, step, statuses, notices) => {
    const { host: entry, trace } = host(options);
    await expect(discoverBeforeScan(entry, '', new AbortController().signal, always)).resolves.toBe(step);
    expect(trace.statuses).toEqual(statuses);
    expect(trace.notices).toEqual(notices);
  });

  it('does not save when the configured sources changed meanwhile', async () => {
    let configuration = 'before';
    const { host: entry, trace } = host({
      configuration: () => configuration,
      start: async () => {
        configuration = 'after';
        return result({ channels: [channel('https://cdn.test/a.m3u')] });
      },
    });
    await expect(discoverBeforeScan(entry, '', new AbortController().signal, always)).resolves.toBe('ended');
    expect(trace.saved).toEqual([]);
    expect(trace.statuses.at(-1)).toEqual([CONFIGURATION_CHANGED, false]);
  });

  it('says it stopped when aborted, and nothing when it was left behind', async () => {
    const controller = new AbortController();
    const { host: stopped, trace } = host({
      start: (_scope, signal) => new Promise((_resolve, reject) => signal?.addEventListener('abort', () => reject(new DOMException('x', 'AbortError')))),
    });
    const pending = discoverBeforeScan(stopped, '', controller.signal, () => !controller.signal.aborted);
    controller.abort();
    await expect(pending).resolves.toBe('ended');
    expect(trace.statuses.at(-1)).toEqual([DISCOVERY_STOPPED, false]);

    let current = true;
    const { host: left, trace: leftTrace } = host({
      start: async () => {
        current = false;
        return result({ channels: [channel('https://cdn.test/a.m3u')] });
      },
    });
    await expect(discoverBeforeScan(left, '', new AbortController().signal, () => current)).resolves.toBe('ended');
    expect(leftTrace.saved).toEqual([]);
    expect(leftTrace.statuses).toEqual([['Finding public channel sources online…', true]]);
  });

  it.each<[string, string]>([
    ['  news   24 ', 'news 24'],
    ['ｎｅｗｓ', 'news'],
    ['\tsport\n', 'sport'],
    ['', ''],
  ])('reads the search %j as %j', (text, expected) => {
    expect(discoveryQuery(text)).toBe(expected);
  });
});
