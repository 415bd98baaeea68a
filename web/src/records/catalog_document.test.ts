import { describe, expect, it } from 'vitest';
import {
  canonicalCatalogText,
  CATALOG_TEXT_LIMIT,
  MAX_CATALOG_CHANNELS,
  MAX_CATALOG_SOURCES,
  parseCatalog,
  validateCatalog,
} from './catalog_document';

const source = { id: 's', name: 'Source', location: 'https://example.test/list.m3u', kind: 'url' };
const httpSource = { ...source, id: 'h', location: 'http://example.test/list.m3u', allowHttp: true };
const channel = { id: 'c', sourceId: 's', name: 'News', category: 'News', urls: ['https://example.test/c.m3u8'] };

function doc(sources: unknown[], channels: unknown[] = []) {
  return { schemaVersion: 1, sources, channels };
}

function channels(count: number) {
  return Array.from({ length: count }, (_, i) => ({ ...channel, id: `c${i}` }));
}

// Limits are measured at full size; a loaded machine needs more than the default five seconds.
describe('catalog document limits', { timeout: 120_000 }, () => {
  it.each<[string, number, number, string | undefined]>([
    ['100 sources', MAX_CATALOG_SOURCES, 0, undefined],
    ['101 sources', MAX_CATALOG_SOURCES + 1, 0, 'Catalog exceeds source or channel limits.'],
    ['100,000 channels', 1, MAX_CATALOG_CHANNELS, undefined],
    ['100,001 channels', 1, MAX_CATALOG_CHANNELS + 1, 'Catalog exceeds source or channel limits.'],
  ])('%s', (_, sourceCount, channelCount, error) => {
    const sources = Array.from({ length: sourceCount }, (__, i) => ({ ...source, id: i === 0 ? 's' : `s${i}` }));
    const run = () => validateCatalog(doc(sources, channels(channelCount)));
    if (error) expect(run).toThrow(error);
    else expect(run().channels).toHaveLength(channelCount);
  });

  it.each<[string, number, string | undefined]>([
    ['at 256 bytes', 256, undefined],
    ['at 257 bytes', 257, 'Invalid playlist source.'],
  ])('a source id %s', (_, bytes, error) => {
    const run = () => validateCatalog(doc([{ ...source, id: 'é'.repeat(bytes / 2) + (bytes % 2 ? 'x' : '') }]));
    if (error) expect(run).toThrow(error);
    else expect(run).not.toThrow();
  });

  it.each<[number, string | undefined]>([
    [16, undefined],
    [17, 'Invalid catalog channel.'],
    [0, 'Invalid catalog channel.'],
  ])('a channel with %i addresses', (count, error) => {
    const urls = Array.from({ length: count }, (_, i) => `https://example.test/${i}.m3u8`);
    const run = () => validateCatalog(doc([source], [{ ...channel, urls }]));
    if (error) expect(run).toThrow(error);
    else expect(run().channels[0]!.urls).toHaveLength(count);
  });

  // Long channel names fill the text to exactly the limit, then one byte past it.
  function filledTo(target: number) {
    const list = channels(Math.floor(CATALOG_TEXT_LIMIT / 16_100)).map((c) => ({ ...c, name: 'x'.repeat(16_000) }));
    let missing = target - canonicalCatalogText(doc([source], list)).length;
    for (const entry of list) {
      const grow = Math.min(384, missing);
      entry.name += 'x'.repeat(grow);
      missing -= grow;
    }
    return doc([source], list);
  }

  it.each<[string, number, boolean]>([
    ['exactly 20 MiB', CATALOG_TEXT_LIMIT, true],
    ['one byte past 20 MiB', CATALOG_TEXT_LIMIT + 1, false],
  ])('canonical text of %s', (_, size, fits) => {
    const run = () => canonicalCatalogText(filledTo(size));
    if (fits) expect(run()).toHaveLength(CATALOG_TEXT_LIMIT);
    else expect(run).toThrow('Catalog exceeds the 20 MiB storage limit.');
  });

  it('refuses text past 20 MiB before parsing it', () => {
    expect(() => parseCatalog(' '.repeat(CATALOG_TEXT_LIMIT + 1))).toThrow('Catalog exceeds the 20 MiB storage limit.');
    expect(() => parseCatalog('{')).toThrow('Catalog is not valid JSON.');
  });
});

describe('catalog document rules', () => {
  it.each<[string, unknown, string]>([
    ['not an object', [], 'Invalid catalog schema.'],
    ['schema 2', { ...doc([]), schemaVersion: 2 }, 'Invalid catalog schema.'],
    ['channels not a list', { schemaVersion: 1, sources: [], channels: {} }, 'Invalid catalog schema.'],
    ['duplicate source', doc([source, source]), 'Duplicate catalog source identity.'],
    ['blank source name', doc([{ ...source, name: '  ' }]), 'Invalid playlist source.'],
    ['unknown kind', doc([{ ...source, kind: 'ftp' }]), 'Invalid playlist source.'],
    ['http without permission', doc([{ ...source, location: 'http://example.test/a' }]), 'HTTP requires explicit source permission.'],
    ['permission not boolean', doc([{ ...source, allowHttp: 'yes' }]), 'Invalid HTTP permission.'],
    ['not a URL', doc([{ ...source, location: 'example' }]), 'Invalid catalog URL.'],
    ['ftp address', doc([{ ...source, location: 'ftp://example.test/a' }]), 'Unsupported catalog URL protocol.'],
    ['credentials', doc([{ ...source, location: 'https://u:p@example.test/a' }]), 'Credentials embedded in catalog URLs are not supported.'],
    ['content kind', doc([{ ...source, contentKind: 'video' }]), 'Invalid source content kind.'],
    ['media type', doc([{ ...source, mediaMime: 'video' }]), 'Invalid media MIME type.'],
    ['duplicate channel', doc([source], [channel, channel]), 'Duplicate catalog channel identity.'],
    ['missing source', doc([source], [{ ...channel, sourceId: 'x' }]), 'Channel references a missing catalog source.'],
    ['blank provider', doc([source], [{ ...channel, providerId: ' ' }]), 'Invalid provider identity.'],
    ['blank address', doc([source], [{ ...channel, urls: [' '] }]), 'Invalid channel URL.'],
    ['duplicate address', doc([source], [{ ...channel, urls: ['https://a.test/', 'https://a.test/'] }]), 'Duplicate channel stream candidates.'],
    ['http channel of an https source', doc([source], [{ ...channel, urls: ['http://a.test/'] }]), 'HTTP requires explicit source permission.'],
    ['state of another country', doc([source], [{ ...channel, geography: { country: 'US', state: 'CA-ON' } }]), 'Channel subdivision does not match its country.'],
    ['state without country', doc([source], [{ ...channel, geography: { state: 'US-CA' } }]), 'Channel subdivision does not match its country.'],
    ['lower-case country', doc([source], [{ ...channel, geography: { country: 'us' } }]), 'Channel geography contains an invalid code.'],
    ['unknown geography member', doc([source], [{ ...channel, geography: { city: 'X' } }]), 'Channel geography is invalid.'],
    [
      'provenance disagrees with the region',
      doc([source], [{
        ...channel,
        geography: { country: 'US', region: 'WEST' },
        geographyProvenance: [{ field: 'region', value: 'EAST', sourceId: 's', kind: 'm3u', scope: 'channel-origin' }],
      }]),
      'Invalid geography provenance.',
    ],
  ])('%s', (_, value, message) => {
    expect(() => validateCatalog(value)).toThrow(message);
  });

  it('accepts a file source named by a plain file name and http addresses under permission', () => {
    const file = { id: 'f', name: 'File', location: 'channels.m3u', kind: 'file' };
    const result = validateCatalog(doc([file, httpSource], [{ ...channel, sourceId: 'h', urls: ['http://a.test/x'] }]));
    expect(result.sources.map((s) => s.id)).toEqual(['f', 'h']);
  });

  it('normalises member order and drops unknown members', () => {
    const reordered = { urls: channel.urls, category: 'News', name: 'News', sourceId: 's', id: 'c', extra: 1 };
    expect(canonicalCatalogText(doc([source], [reordered]))).toBe(canonicalCatalogText(doc([source], [channel])));
  });
});
