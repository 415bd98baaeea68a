import { describe, expect, it } from 'vitest';
import { PlaybackSharingHost, SHARING_ACTION_CANCELED, VOLUME_OUT_OF_RANGE, type SharingHostPlayer } from './sharing_host';
import type { PlayerSnapshot, Selection } from './snapshot';

function fakePlayer() {
  const listeners = new Set<(snapshot: PlayerSnapshot) => void>();
  let current: PlayerSnapshot = { state: 'idle', selection: null, error: null, pauseReason: null };
  const calls: string[] = [];
  const set = (next: Partial<PlayerSnapshot>) => {
    current = { ...current, ...next };
    for (const listener of listeners) listener(current);
  };
  const player: SharingHostPlayer = {
    snapshot: () => current,
    subscribe: (listener) => {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
    pause: () => {
      calls.push('pause');
      set({ state: 'paused' });
    },
    resume: async () => {
      calls.push('resume');
      set({ state: 'playing' });
    },
    setMuted: (muted) => void calls.push(`muted ${muted}`),
    setVolume: (volume) => void calls.push(`volume ${volume}`),
  };
  return { player, set, calls };
}

const channel = (id: string, url = `https://upstream.test/${id}.m3u8`): Selection => ({ id, name: id, url });
const allowed = { signal: new AbortController().signal, commandId: 'c', authorized: async () => true };

function makeHost() {
  const fake = fakePlayer();
  const host = new PlaybackSharingHost({
    player: fake.player,
    channels: () => [{ id: 'a', name: 'A' }, { id: 'b', name: 'B' }],
    play: async (id) => fake.set({ state: 'playing', selection: channel(id) }),
    isPrivate: (selection) => selection.id.startsWith('account-'),
  });
  return { host, ...fake };
}

describe('the playback sharing host', () => {
  it('moves its generation on every selection change and hides private playback', () => {
    const { host, set } = makeHost();
    expect(host.snapshot()).toEqual({ generation: 0, muted: false, volume: 1, playback: { state: 'idle', selection: null } });
    set({ state: 'connecting', selection: channel('a') });
    set({ state: 'playing' });
    expect(host.snapshot()).toMatchObject({ generation: 1, playback: { state: 'playing', selection: { id: 'a', mediaKind: 'hls' } } });
    set({ selection: channel('a', 'https://upstream.test/a-backup.ts') });
    expect(host.snapshot()).toMatchObject({ generation: 2, playback: { selection: { mediaKind: 'media' } } });
    set({ selection: channel('account-1') });
    expect(host.snapshot()).toMatchObject({ generation: 3, playback: { state: 'playing', selection: null } });
  });

  it('plays a remote selection and answers the generation it moved to', async () => {
    const { host } = makeHost();
    expect(await host.apply({ kind: 'select', channelId: 'b' }, allowed)).toEqual({ generation: 1 });
    expect(host.snapshot().playback.selection?.id).toBe('b');
    await expect(host.apply({ kind: 'select', channelId: 'gone' }, allowed)).rejects.toThrow('The channel is no longer available in this catalog.');
  });

  it('refuses an action that is no longer authorized, and a volume out of range', async () => {
    const { host, calls } = makeHost();
    await expect(host.apply({ kind: 'pause' }, { ...allowed, authorized: async () => false })).rejects.toThrow(SHARING_ACTION_CANCELED);
    await expect(host.apply({ kind: 'volume', volume: 1.5 }, allowed)).rejects.toThrow(VOLUME_OUT_OF_RANGE);
    expect(calls).toEqual([]);
    await host.apply({ kind: 'volume', volume: 0.5 }, allowed);
    await host.apply({ kind: 'mute', muted: true }, allowed);
    await host.apply({ kind: 'pause' }, allowed);
    expect(calls).toEqual(['volume 0.5', 'muted true', 'pause']);
    expect(host.snapshot()).toMatchObject({ muted: true, volume: 0.5, playback: { state: 'paused' } });
    host.dispose();
    expect(() => host.subscribe(() => undefined)).toThrow('The sharing host has closed.');
  });
});
