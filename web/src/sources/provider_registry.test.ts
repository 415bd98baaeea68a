import { describe, expect, it } from 'vitest';
import { providerRegistryText, readProviderRegistry } from './provider_registry';

const channel = (extra: Record<string, unknown> = {}) => ({
  id: 'c1', name: 'City lists', location: 'https://lists.example/city.m3u', provenance: 'https://lists.example/', allowHttp: true, ...extra,
});
const guide = (extra: Record<string, unknown> = {}) => ({
  id: 'g1', name: 'City guide', location: 'https://guide.example/city.xml', provenance: 'https://guide.example/', limitations: 'Evenings only', ...extra,
});
const doc = (channels: unknown[] = [], guides: unknown[] = [], extra: Record<string, unknown> = {}) =>
  JSON.stringify({ schemaVersion: 1, reviewedChannelProviders: channels, reviewedGuideProviders: guides, ...extra });

describe('provider registry document', () => {
  it.each<[string, string, string]>([
    ['not JSON', '{', 'Provider registry is invalid JSON.'],
    ['an array', '[]', 'Provider registry is invalid JSON.'],
    ['another schema', doc([], [], { schemaVersion: 2 }), 'Unsupported provider registry schema.'],
    ['a document over 1 MiB', doc([channel({ name: 'x'.repeat(1_048_576) })]), 'Provider registry exceeds 1 MiB.'],
    ['101 channel providers', doc(Array.from({ length: 101 }, (_, i) => channel({ id: `c${i}`, location: `https://lists.example/${i}.m3u` }))),
      'Provider registry supports at most 100 providers of this type.'],
    ['a channel provider that is no record', doc(['x']), 'Provider descriptor is invalid.'],
    ['a channel provider with an unknown key', doc([channel({ region: 'US' })]), 'Provider descriptor is invalid.'],
    ['a guide provider that is no record', doc([], [null]), 'Guide provider descriptor is invalid.'],
    ['a guide provider granting HTTP', doc([], [guide({ allowHttp: false })]), 'Guide discovery cannot grant HTTP source permission.'],
    ['a non-boolean HTTP permission', doc([channel({ allowHttp: 'yes' })]), 'Provider HTTP permission is invalid.'],
    ['a name with a control character', doc([channel({ name: 'a\u0007' })]), 'Provider metadata is invalid or exceeds its limit.'],
    ['an identity over 256 bytes', doc([channel({ id: 'é'.repeat(129) })]), 'Provider metadata is invalid or exceeds its limit.'],
    ['a guide provider without limitations', doc([], [guide({ limitations: undefined })]), 'Provider metadata is invalid or exceeds its limit.'],
    ['a repeated identity', doc([channel(), channel({ location: 'https://lists.example/other.m3u' })]), 'Provider registry contains duplicate identities or URLs.'],
    ['a repeated address', doc([channel(), channel({ id: 'c2', location: 'HTTPS://lists.example/city.m3u' })]), 'Provider registry contains duplicate identities or URLs.'],
    ['an address of another scheme', doc([channel({ location: 'ftp://lists.example/a' })]), 'Provider URL is invalid.'],
    ['an address with a space', doc([channel({ location: 'https://lists.example/a b' })]), 'Provider URL is invalid.'],
    ['a stray percent sign', doc([channel({ location: 'https://lists.example/100%' })]), 'Provider URL is invalid.'],
    ['a fragment', doc([channel({ location: 'https://lists.example/a#b' })]), 'Provider URLs cannot contain credentials or fragments.'],
    ['credentials', doc([channel({ location: 'https://me:pw@lists.example/a' })]), 'Provider URLs cannot contain credentials or fragments.'],
    ['a plain HTTP provenance', doc([channel({ provenance: 'http://lists.example/' })]), 'Provider URL is invalid.'],
    ['a plain HTTP guide', doc([], [guide({ location: 'http://guide.example/a.xml' })]), 'Provider URL is invalid.'],
  ])('refuses %s', (_name, text, message) => {
    expect(() => readProviderRegistry(text)).toThrow(message);
  });

  it.each<[string, string, boolean]>([
    ['the empty registry', doc(), false],
    ['absent lists', JSON.stringify({ schemaVersion: 1 }), false],
    ['providers already in their stored form', doc([channel()], [guide()]), false],
    ['a channel provider without HTTP permission', doc([channel({ allowHttp: undefined })]), true],
    ['a channel provider over plain HTTP', doc([channel({ location: 'http://lists.example/a.m3u', allowHttp: false })]), true],
    ['an address not in its stored form', doc([], [guide({ location: 'HTTPS://Guide.Example/city.xml' })]), true],
  ])('reads %s', (_name, text, changed) => {
    const read = readProviderRegistry(text);
    expect(read.changed).toBe(changed);
    expect(read.registry.reviewedChannelProviders.every((p) => p.allowHttp)).toBe(true);
    // What was saved reads back unchanged.
    expect(readProviderRegistry(providerRegistryText(read.registry))).toEqual({ registry: read.registry, changed: false });
  });
});
