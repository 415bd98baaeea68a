import { describe, expect, it } from 'vitest';
import { callNative } from '../../native/bridge';
import type { ProviderRegistry } from '../../sources/provider_registry';
import { checksumText, identitySummary } from '../about/about';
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

describe('this copy', () => {
  const SIGNER = 'AB'.repeat(32);
  // The reply passes the command map's check before the summary reads it, as in the About dialog.
  const identityOf = (reply: unknown) => callNative({ invoke: async () => reply }, 'app_identity');
  const identity = (change: Record<string, unknown> = {}) => ({
    version: '1.4.0', platform: 'Windows', architecture: 'x86_64', build: 'release', signers: [SIGNER], official: true, split: false, ...change,
  });

  it.each([
    [identity(), 'Zorvex 1.4.0 · Windows (x86_64) · Release build'],
    [identity({ versionCode: 140 }), 'Zorvex 1.4.0 (build 140) · Windows (x86_64) · Release build'],
    [identity({ build: 'development', official: false }), 'Zorvex 1.4.0 · Windows (x86_64) · Development build'],
    [identity({ platform: 'Linux', build: 'development', official: false }), 'Zorvex 1.4.0 · Linux (x86_64) · Development build'],
    [identity({ platform: 'Android', architecture: 'arm64-v8a', official: false }), 'Zorvex 1.4.0 · Android (arm64-v8a) · Unofficial build'],
    // Only a literal true counts as official.
    [identity({ platform: 'Android', official: 'true' }), 'Zorvex 1.4.0 · Android (x86_64) · Unofficial build'],
    [identity({ platform: 'Android' }), 'Zorvex 1.4.0 · Android (x86_64) · Release build'],
    [identity({ platform: 'Other', build: 'development', signers: [] }), 'Zorvex 1.4.0 · Other (x86_64) · Development build'],
    [identity({ version: 'v'.repeat(40), architecture: 'a'.repeat(33) }), `Zorvex ${'v'.repeat(32)} · Windows (${'a'.repeat(32)}) · Release build`],
  ])('sums up %o', async (reply, text) => {
    expect(identitySummary(await identityOf(reply))).toBe(text);
  });

  it.each([
    ['no reply', null],
    ['a numeric version', identity({ version: 1 })],
    ['a build code of 0', identity({ versionCode: 0 })],
    ['a fractional build code', identity({ versionCode: 1.5 })],
    ['another platform', identity({ platform: 'macOS' })],
    ['another build', identity({ build: 'debug' })],
    ['a short signer', identity({ signers: ['ab'] })],
    ['signers that are not a list', identity({ signers: SIGNER })],
    ['no architecture', identity({ architecture: undefined })],
  ])('refuses an identity with %s', async (_name, reply) => {
    await expect(identityOf(reply)).rejects.toThrow('identity-unavailable');
  });

  it.each([
    [{ sha256: 'AB'.repeat(32), bytes: 1024 }, `SHA-256 of this copy’s file: ${'ab'.repeat(32)}`],
    [{ sha256: 'ab'.repeat(31), bytes: 1024 }, 'The checksum could not be calculated.'],
    [{ sha256: 'zz'.repeat(32), bytes: 1024 }, 'The checksum could not be calculated.'],
    [{ sha256: 'ab'.repeat(32), bytes: 1.5 }, 'The checksum could not be calculated.'],
    [{ sha256: 'ab'.repeat(32) }, 'The checksum could not be calculated.'],
    ['not-a-reply', 'The checksum could not be calculated.'],
  ])('shows the checksum reply %o as %s', async (reply, text) => {
    expect(await callNative({ invoke: async () => reply }, 'app_checksum').then(checksumText, () => 'The checksum could not be calculated.')).toBe(text);
  });
});
