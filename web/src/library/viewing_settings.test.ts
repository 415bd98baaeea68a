import { describe, expect, it } from 'vitest';
import {
  NOT_INSTALLED, READ_FAILED, WRITE_FAILED, ViewingSettingsClient, readViewingSettings,
} from './viewing_settings';

const account = '0123456789abcdef0123456789abcdef';
const stored = (hideAdult: boolean, accountBuffers: Record<string, string> = {}) =>
  ({ schemaVersion: 1, hideAdult, accountBuffers });

// A core whose replies are released by hand, recording what was sent.
function fakeCore() {
  const sent: { command: string; args: Record<string, unknown> }[] = [];
  const pending: { resolve: (value: unknown) => void; reject: (error: unknown) => void }[] = [];
  const bridge = {
    invoke(command: string, args: Record<string, unknown>) {
      sent.push({ command, args });
      return new Promise((resolve, reject) => pending.push({ resolve, reject }));
    },
    idFactory: () => 'id',
  };
  const settle = async () => {
    for (let i = 0; i < 5; i += 1) await Promise.resolve();
  };
  return { bridge, sent, pending, settle };
}

describe('viewing settings replies', () => {
  it.each([
    ['not an object', 'x'],
    ['an extra key', { ...stored(true), extra: 1 }],
    ['a wrong schema version', { ...stored(true), schemaVersion: 2 }],
    ['a non-boolean flag', { ...stored(true), hideAdult: 'yes' }],
    ['buffers as an array', { ...stored(true), accountBuffers: [] }],
    ['an account id in capitals', stored(true, { [account.toUpperCase()]: 'fast' })],
    ['an unknown buffer', stored(true, { [account]: 'huge' })],
  ])('refuses %s', (_case, reply) => {
    expect(() => readViewingSettings(reply)).toThrow(READ_FAILED);
  });

  it('reads a stored record', () => {
    expect(readViewingSettings(stored(false, { [account]: 'smooth' }))).toEqual(stored(false, { [account]: 'smooth' }));
  });
});

describe('viewing settings client', () => {
  it('hides adult channels before the first read and uses the balanced buffer for an unknown account', () => {
    const client = new ViewingSettingsClient(fakeCore().bridge);
    expect(client.current().hideAdult).toBe(true);
    expect(client.bufferFor(account)).toBe('balanced');
  });

  it('runs calls one after another, so a read sent before a write cannot overwrite it', async () => {
    const core = fakeCore();
    const client = new ViewingSettingsClient(core.bridge);
    const seen: boolean[] = [];
    client.subscribe((settings) => seen.push(settings.hideAdult));
    const read = client.load();
    const write = client.setHideAdult(false);
    await core.settle();
    expect(core.sent.map((s) => s.command)).toEqual(['read_viewing_settings']);
    core.pending[0].resolve(stored(true));
    await read;
    await core.settle();
    expect(core.sent[1]).toEqual({
      command: 'write_viewing_settings', args: { request: { schemaVersion: 1, hideAdult: false }, requestId: 'id' },
    });
    core.pending[1].resolve(stored(false));
    await write;
    expect(seen).toEqual([true, false]);
    expect(client.current().hideAdult).toBe(false);
  });

  it('says which call failed and keeps the settings it had', async () => {
    const core = fakeCore();
    const client = new ViewingSettingsClient(core.bridge);
    const write = client.setHideAdult(false);
    await core.settle();
    core.pending[0].reject(new Error('viewing-settings-storage'));
    await expect(write).rejects.toThrow(WRITE_FAILED);
    expect(client.current().hideAdult).toBe(true);
    const read = client.load();
    await core.settle();
    core.pending[1].resolve({ schemaVersion: 1 });
    await expect(read).rejects.toThrow(READ_FAILED);
  });

  it('refuses a bad account or buffer before sending, and everything outside the application', async () => {
    const core = fakeCore();
    const client = new ViewingSettingsClient(core.bridge);
    await expect(client.setBuffer('abc', 'fast')).rejects.toThrow(WRITE_FAILED);
    await expect(client.setBuffer(account, 'huge' as 'fast')).rejects.toThrow(WRITE_FAILED);
    expect(core.sent).toEqual([]);
    await expect(new ViewingSettingsClient(undefined).load()).rejects.toThrow(NOT_INSTALLED);
  });
});
