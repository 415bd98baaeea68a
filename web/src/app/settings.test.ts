import { describe, expect, it } from 'vitest';
import type { ProviderRegistry } from '../scan/provider_registry';
import { providerRemovalRefused, withoutProvider } from './settings';

const channel = (id: string) => ({ id, name: `Channels ${id}`, location: `https://${id}.example/list.m3u`, provenance: 'reviewed', allowHttp: true });
const guide = (id: string) => ({ id, name: `Guide ${id}`, location: `https://${id}.example/guide.xml`, provenance: 'reviewed', limitations: '' });
const registry: ProviderRegistry = {
  schemaVersion: 1,
  reviewedChannelProviders: [channel('a'), channel('shared'), channel('b')],
  reviewedGuideProviders: [guide('shared'), guide('c')],
};

describe('discovery provider removal', () => {
  it.each([
    // kind, id, channel ids left, guide ids left
    ['channel', 'a', ['shared', 'b'], ['shared', 'c']],
    ['channel', 'b', ['a', 'shared'], ['shared', 'c']],
    // The same id in the other list is not touched.
    ['channel', 'shared', ['a', 'b'], ['shared', 'c']],
    ['guide', 'shared', ['a', 'shared', 'b'], ['c']],
    ['guide', 'missing', ['a', 'shared', 'b'], ['shared', 'c']],
  ] as const)('removes the %s provider %s and keeps the rest in order', (kind, id, channels, guides) => {
    const left = withoutProvider(registry, kind, id);
    expect(left.reviewedChannelProviders.map((provider) => provider.id)).toEqual(channels);
    expect(left.reviewedGuideProviders.map((provider) => provider.id)).toEqual(guides);
    expect(registry.reviewedChannelProviders).toHaveLength(3);
  });

  it.each([
    [{ importRunning: false, transferBusy: false, addingChannels: false }, false],
    [{ importRunning: true, transferBusy: false, addingChannels: false }, true],
    [{ importRunning: false, transferBusy: true, addingChannels: false }, true],
    [{ importRunning: false, transferBusy: false, addingChannels: true }, true],
  ])('refuses removal while busy: %o', (state, refused) => {
    expect(providerRemovalRefused(state)).toBe(refused);
  });
});
