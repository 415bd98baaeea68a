import { afterEach, describe, expect, it, vi } from 'vitest';
import {
  BLOCKLIST_DOCUMENT_BYTES, channelDatabaseOrigin, CHANNELS_DOCUMENT_BYTES, INFORMATION_TOO_LARGE, INFORMATION_UNAVAILABLE,
  nativeFetchText, readDiscoveryDocuments, type DiscoveryDocuments, type FetchText,
} from './discovery_documents';
import { buildDiscoveryMetadata } from './discovery_metadata';
import { createScanDiscovery, databaseScanDiscovery } from './scan_discovery';

const CHANNELS = JSON.stringify([
  { id: 'sport.uk', name: 'Sport One', alt_names: ['S1'] },
  { id: 'old.uk', name: 'Old Sport', alt_names: [], closed: '2020-01-01' },
]);
const go = () => new AbortController().signal;

/** Discovery over fixed documents, counting how often they were read. */
function discoveryOver(read: (signal: AbortSignal) => Promise<DiscoveryDocuments | undefined>) {
  const counts = { reads: 0 };
  const discovery = createScanDiscovery({
    readDocuments: (signal) => {
      counts.reads += 1;
      return read(signal);
    },
    prepare: async ({ channels, blocklist }) => buildDiscoveryMetadata(channels, blocklist),
  });
  return { counts, discovery };
}

describe('scan discovery', () => {
  it('reads the metadata once, for concurrent callers too, once a channel named a provider', async () => {
    const { counts, discovery } = discoveryOver(async () => ({ channels: CHANNELS }));
    discovery.noteChannels([{}, {}]);
    expect(await discovery.discoveryHints('sport', go())).toEqual({});
    expect(counts.reads).toBe(0);
    discovery.noteChannels([{}, { providerId: 'sport.uk@HD' }]);
    const [first, second] = await Promise.all([discovery.discoveryHints('s1', go()), discovery.discoveryHints('sport', go())]);
    expect(first).toEqual({ aliasProviderIds: ['sport.uk'], demotedProviderIds: ['old.uk'] });
    expect(second).toEqual({ aliasProviderIds: ['sport.uk', 'old.uk'], demotedProviderIds: ['old.uk'] });
    expect(counts.reads).toBe(1);
  });

  it('names a provider\'s aliases only once its metadata loaded, and forgets them on reset', async () => {
    const { counts, discovery } = discoveryOver(async () => ({ channels: CHANNELS }));
    await discovery.ready(go());
    expect([counts.reads, discovery.aliases('sport.uk')]).toEqual([0, []]);
    discovery.noteChannels([{ providerId: 'sport.uk' }]);
    expect(discovery.aliases('sport.uk')).toEqual([]);
    await discovery.ready(go());
    // A feed shares its channel's names.
    expect([discovery.aliases('sport.uk'), discovery.aliases('sport.uk@HD'), discovery.aliases('none.uk')]).toEqual([['Sport One', 'S1'], ['Sport One', 'S1'], []]);
    discovery.reset();
    expect(discovery.aliases('sport.uk')).toEqual([]);
  });

  it.each<[string, () => Promise<DiscoveryDocuments | undefined>]>([
    ['no configured database', async () => undefined],
    ['a document that cannot be read', async () => {
      throw new Error(INFORMATION_UNAVAILABLE);
    }],
    ['a malformed document', async () => ({ channels: '[{"id":"a"}]' })],
  ])('leaves the metadata empty for %s, and is not read again', async (_case, read) => {
    const { counts, discovery } = discoveryOver(read);
    discovery.noteChannels([{ providerId: 'sport.uk' }]);
    expect(await discovery.discoveryHints('sport', go())).toEqual({});
    expect(await discovery.discoveryHints('sport', go())).toEqual({});
    expect(counts.reads).toBe(1);
  });

  it('reads again after a reset, and only once a provider is named again', async () => {
    const { counts, discovery } = discoveryOver(async () => ({ channels: CHANNELS }));
    discovery.noteChannels([{ providerId: 'x' }]);
    await discovery.discoveryHints('', go());
    discovery.reset();
    expect(await discovery.discoveryHints('sport', go())).toEqual({});
    discovery.noteChannels([{ providerId: 'x' }]);
    expect(await discovery.discoveryHints('', go())).toEqual({ demotedProviderIds: ['old.uk'] });
    expect(counts.reads).toBe(2);
  });

  it('tries an aborted read again for the next caller', async () => {
    const { counts, discovery } = discoveryOver((signal) => new Promise((resolve, reject) => {
      if (counts.reads > 1) resolve({ channels: CHANNELS });
      signal.addEventListener('abort', () => reject(signal.reason));
    }));
    discovery.noteChannels([{ providerId: 'x' }]);
    const controller = new AbortController();
    const first = discovery.discoveryHints('sport', controller.signal);
    controller.abort();
    await expect(first).rejects.toThrow();
    expect(await discovery.discoveryHints('', go())).toEqual({ demotedProviderIds: ['old.uk'] });
    expect(counts.reads).toBe(2);
  });

  it('orders a review with the provider names it read', async () => {
    const { discovery } = discoveryOver(async () => ({ channels: CHANNELS }));
    const candidates = [
      { key: 'demoted', channel: { name: 'Sport', providerId: 'old.uk' } },
      { key: 'other', channel: { name: 'News' } },
      { key: 'alias', channel: { name: 'Channel 5', providerId: 'sport.uk' } },
    ];
    discovery.noteChannels(candidates.map((c) => c.channel));
    const ordered = await discovery.prioritize(candidates, 's1', undefined, go());
    expect(ordered.map((c) => c.key)).toEqual(['alias', 'other', 'demoted']);
  });
});

describe('discovery documents', () => {
  function fetcher(answers: Record<string, string | Error>) {
    const asked: Array<[string, number | undefined]> = [];
    const fetchText: FetchText = async (address, _signal, limit) => {
      asked.push([address, limit]);
      const answer = answers[address];
      if (answer === undefined || answer instanceof Error) throw answer ?? new Error(INFORMATION_UNAVAILABLE);
      return answer;
    };
    return { asked, fetchText };
  }
  const origin = 'https://db.test';

  it('reads the channels document and the blocklist within their limits', async () => {
    const { asked, fetchText } = fetcher({ [`${origin}/api/channels.json`]: '[]', [`${origin}/api/blocklist.json`]: '[1]' });
    expect(await readDiscoveryDocuments(fetchText, origin)).toEqual({ channels: '[]', blocklist: '[1]' });
    expect(asked).toEqual([[`${origin}/api/channels.json`, CHANNELS_DOCUMENT_BYTES], [`${origin}/api/blocklist.json`, BLOCKLIST_DOCUMENT_BYTES]]);
  });

  it('takes a channels document already read, and leaves out a blocklist that failed', async () => {
    const { asked, fetchText } = fetcher({});
    expect(await readDiscoveryDocuments(fetchText, origin, undefined, '[2]')).toEqual({ channels: '[2]' });
    expect(asked.map(([address]) => address)).toEqual([`${origin}/api/blocklist.json`]);
  });

  it('asks only for the blocklist when the geography documents already hold the channels', async () => {
    const { asked, fetchText } = fetcher({ [`${origin}/api/blocklist.json`]: '[]' });
    const discovery = databaseScanDiscovery(fetchText, () => origin, () => CHANNELS);
    discovery.noteChannels([{ providerId: 'sport.uk' }]);
    await discovery.discoveryHints('sport', go());
    expect(asked.map(([address]) => address)).toEqual([`${origin}/api/blocklist.json`]);
  });

  describe('the page\'s database setting', () => {
    afterEach(() => vi.unstubAllGlobals());

    // The fake fetch stands in for the network: the built-in database is named, never asked.
    it.each<[string, string | null, string | undefined]>([
      ['the built-in database when nothing is set', null, 'https://iptv-org.github.io'],
      ['the stored origin over the built-in one', 'https://db.test:8443', 'https://db.test:8443'],
      ['nothing when it is set empty', '', undefined],
    ])('reads from %s', async (_name, stored, database) => {
      vi.stubGlobal('localStorage', { getItem: (key: string) => (key === 'zorvex.channelDatabaseOrigin' ? stored : null) });
      const { asked, fetchText } = fetcher({});
      const discovery = databaseScanDiscovery(fetchText);
      discovery.noteChannels([{ providerId: 'sport.uk' }]);
      await discovery.discoveryHints('sport', go());
      expect(asked.map(([address]) => address)).toEqual(database === undefined ? [] : [`${database}/api/channels.json`]);
    });
  });

  it('fails without the channels document', async () => {
    const { fetchText } = fetcher({ [`${origin}/api/blocklist.json`]: '[]' });
    await expect(readDiscoveryDocuments(fetchText, origin)).rejects.toThrow(INFORMATION_UNAVAILABLE);
  });

  it('downloads through the core over HTTPS only, under a metadata request id, within the limit', async () => {
    const calls: Array<[string, Record<string, unknown>]> = [];
    const bridge = {
      invoke: async (command: string, args: Record<string, unknown>) => {
        calls.push([command, args]);
        return String(args['url']).endsWith('big') ? 'é'.repeat(6) : 'text';
      },
    };
    const fetchText = nativeFetchText(bridge);
    expect(await fetchText('https://db.test/small', undefined, 11)).toBe('text');
    await expect(fetchText('https://db.test/big', undefined, 11)).rejects.toThrow(INFORMATION_TOO_LARGE);
    expect(calls[0]![0]).toBe('fetch_playlist');
    expect(calls[0]![1]).toMatchObject({ url: 'https://db.test/small', allowHttp: false });
    expect(String(calls[0]![1]['requestId'])).toMatch(/^metadata-[0-9a-f-]{36}$/);
  });

  it.each<[string | null, string | undefined]>([
    [null, 'https://iptv-org.github.io'],
    ['', undefined],
    ['https://db.test/api/', 'https://db.test'],
    ['https://db.test:8443', 'https://db.test:8443'],
    ['http://db.test', undefined],
    ['https://user:pw@db.test', undefined],
    ['not an address', undefined],
  ])('the configured origin %j reads as %j', (stored, expected) => {
    expect(channelDatabaseOrigin({ getItem: () => stored })).toBe(expected);
  });
});
