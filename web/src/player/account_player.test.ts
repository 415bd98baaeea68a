import { describe, expect, it } from 'vitest';
import type { NativeBridge } from '../native/bridge';
import { PLAYBACK_INVALID } from '../native/account_playback_replies';
import type { PlayerSnapshot, Selection } from './snapshot';
import {
  AccountPlaybackClient,
  AccountPlayer,
  CLEANUP_FAILED,
  PROVIDER_BUSY,
  SELECTION_CANCELED,
  sessionAdmits,
  type AccountController,
} from './account_player';

const ACCOUNT = '0123456789abcdef0123456789abcdef';
const scope = { accountId: ACCOUNT, accountRevision: '3', mediaRevision: '7' };
const channel = (n: number) => ({
  id: `account-${ACCOUNT}-${n.toString(16).padStart(64, '0')}`, name: `Channel ${n}`, category: 'News', providerId: null, epgId: null,
  streamReference: n.toString(16).padStart(32, '0'),
});
const media = (generation: number, port = 4100) => `http://127.0.0.1:${port}/account/${'a'.repeat(64)}/media/${generation.toString(16).padStart(64, '0')}`;

/** The core's side of the playback commands: each start opens the next generation. */
function core(options: { reply?: (generation: number, args: Record<string, unknown>) => unknown; failStops?: number; hold?: () => Promise<void> } = {}) {
  const calls: string[] = [];
  let generation = 0;
  let failStops = options.failStops ?? 0;
  const bridge: NativeBridge = {
    async invoke(command, args) {
      if (command === 'cancel_playlist') return null;
      if (command === 'stop_iptv_playback') {
        calls.push(`stop ${String(args['sessionGeneration'])}`);
        if (failStops > 0) {
          failStops -= 1;
          throw 'account-playback-stop-unconfirmed';
        }
        return { schemaVersion: 1, stopped: true, sessionGeneration: args['sessionGeneration'] };
      }
      generation += 1;
      const own = generation;
      calls.push(`start ${own}${args['alternate'] ? ' alternate' : ''}`);
      await options.hold?.();
      return options.reply?.(own, args) ?? { schemaVersion: 1, sessionGeneration: String(own), mediaUrl: media(own), mediaHint: 'hls' };
    },
  };
  return { bridge, calls };
}

function controller(calls: string[]): AccountController & { selections: Selection[] } {
  const selections: Selection[] = [];
  const snapshot: PlayerSnapshot = { state: 'idle', selection: null, error: null, pauseReason: null };
  return {
    selections,
    select: async (selection) => {
      calls.push(`select ${selection.name}`);
      selections.push(selection);
    },
    stop: () => Promise.resolve(),
    suspend: () => Promise.resolve(),
    snapshot: () => snapshot,
  };
}

function player(options: Parameters<typeof core>[0] = {}, extra: Partial<ConstructorParameters<typeof AccountPlayer>[0]> = {}) {
  const native = core(options);
  const control = controller(native.calls);
  const client = new AccountPlaybackClient(native.bridge);
  return { ...native, control, client, player: new AccountPlayer({ controller: control, client, ...extra }) };
}

describe('account playback starts', () => {
  it('plays the proxy address with the hint\'s media fields and the account buffer key', async () => {
    const { player: account, control, calls } = player();
    await account.selectAccount(channel(1), scope);
    expect(calls).toEqual(['start 1', 'select Channel 1']);
    expect(control.selections[0]).toMatchObject({ id: channel(1).id, url: media(1), mediaKind: 'hls', startupMs: 35000 });
    expect(control.selections[0]!.liveBufferKey).toMatch(/^[0-9a-f]{64}$/);
    expect(JSON.parse(control.selections[0]!.performanceKey!)).toEqual(['paid', ACCOUNT, '3', '7', channel(1).streamReference, false]);
  });

  it.each([
    ['alternateAvailable false', (g: number) => ({ schemaVersion: 1, sessionGeneration: String(g), mediaUrl: media(g), alternateAvailable: false })],
    ['a host name', (g: number) => ({ schemaVersion: 1, sessionGeneration: String(g), mediaUrl: media(g).replace('127.0.0.1', 'localhost') })],
    ['a query', (g: number) => ({ schemaVersion: 1, sessionGeneration: String(g), mediaUrl: `${media(g)}?x=1` })],
  ])('refuses a reply with %s and stops the session it named', async (_name, reply) => {
    const { client, calls } = player({ reply });
    const start = { schemaVersion: 1 as const, accountId: ACCOUNT, expectedAccountRevision: '3', expectedMediaRevision: '7', streamReference: channel(1).streamReference };
    await expect(client.start(start, new AbortController().signal)).rejects.toThrow(PLAYBACK_INVALID);
    expect(calls).toEqual(['start 1', 'stop 1']);
  });

  it('cancels a start that a second selection replaced and stops its session before the second starts', async () => {
    let release!: () => void;
    let holding = true;
    const { player: account, calls } = player({ hold: () => (holding ? new Promise<void>((resolve) => (release = resolve)) : Promise.resolve()) });
    const first = account.selectAccount(channel(1), scope);
    await Promise.resolve();
    await new Promise((resolve) => setTimeout(resolve, 0));
    holding = false;
    const second = account.selectAccount(channel(2), scope);
    release();
    await expect(first).rejects.toThrow(SELECTION_CANCELED);
    await second;
    expect(calls).toEqual(['start 1', 'stop 1', 'start 2', 'select Channel 2']);
  });

  it('keeps a failed stop pending and retries it before the next start', async () => {
    const { player: account, client, calls } = player({ failStops: 1 });
    await account.selectAccount(channel(1), scope);
    await expect(account.stop()).rejects.toThrow('The previous player could not stop. Retry Stop before choosing another channel.');
    expect(client.pendingStops).toEqual(['1']);
    await account.selectAccount(channel(2), scope);
    expect(calls).toEqual(['start 1', 'select Channel 1', 'stop 1', 'stop 1', 'start 2', 'select Channel 2']);
    expect(client.pendingStops).toEqual([]);
  });

  it('answers the cleanup text for a stop the core did not confirm', async () => {
    const { client } = player({ failStops: 1 });
    await expect(client.stop('5')).rejects.toThrow(CLEANUP_FAILED);
    await expect(client.stop('05')).rejects.toThrow(PLAYBACK_INVALID);
  });

  it('starts once more on the alternate stream, after which none is offered', async () => {
    const { player: account, calls } = player({
      reply: (g, args) => ({ schemaVersion: 1, sessionGeneration: String(g), mediaUrl: media(g), ...(args['alternate'] ? {} : { alternateAvailable: true }) }),
    });
    await account.selectAccount(channel(1), scope);
    expect(account.alternateAvailable).toBe(true);
    await expect(account.retryAlternate()).resolves.toBe(true);
    expect(account.alternateAvailable).toBe(false);
    await expect(account.retryAlternate()).resolves.toBe(false);
    expect(calls).toEqual(['start 1', 'select Channel 1', 'stop 1', 'start 2 alternate', 'select Channel 1']);
  });

  it('moves a failed channel once to its alternate stream', async () => {
    const { player: account, control, calls } = player({
      reply: (g, args) => ({ schemaVersion: 1, sessionGeneration: String(g), mediaUrl: media(g), ...(args['alternate'] ? {} : { alternateAvailable: true }) }),
    });
    await account.selectAccount(channel(1), scope);
    const failed = (url: string): PlayerSnapshot => ({ state: 'failed', selection: { id: channel(1).id, name: 'Channel 1', url }, error: 'x', pauseReason: null });
    await expect(account.recover({ ...failed(media(1)), state: 'playing' })).resolves.toBe(false);
    await expect(account.recover(failed(media(1)))).resolves.toBe(true);
    expect(control.selections[1]!.url).toBe(media(2));
    await expect(account.recover(failed(media(2)))).resolves.toBe(false);
    expect(calls).toEqual(['start 1', 'select Channel 1', 'stop 1', 'start 2 alternate', 'select Channel 1']);
  });

  it('plays a film with the on-demand fields, and a free channel only after the account session stopped', async () => {
    const { player: account, control, calls } = player();
    await account.selectVod({ kind: 'movie', itemId: '42', extension: 'mp4', name: 'A film' }, { ...scope });
    expect(control.selections[0]).toMatchObject({ id: 'vod:movie:42', playMode: 'on-demand', crossOrigin: 'anonymous', url: media(1) });
    await account.selectPublic({ id: 'free', name: 'Free', url: 'https://tv.example/live.m3u8' }, undefined);
    expect(calls).toEqual(['start 1', 'select A film', 'stop 1', 'select Free']);
    expect(account.accountSession).toBe(false);
    expect(account.allowsRequest('https://tv.example/seg1.ts')).toBe(true);
  });
});

describe('account session admission and notes', () => {
  it('shows the busy note only for the current live session', async () => {
    let handler!: (generation: string) => void;
    const notes: string[] = [];
    const { player: account } = player({}, {
      note: (text) => notes.push(text),
      listenBusy: async (listener) => {
        handler = listener;
        return () => undefined;
      },
    });
    await account.selectAccount(channel(1), scope);
    await account.selectAccount(channel(2), scope);
    handler('1');
    expect(notes).toEqual([]);
    handler('2');
    expect(notes).toEqual([PROVIDER_BUSY]);
  });

  const address = media(3);
  const prefix = address.slice(0, address.lastIndexOf('/') + 1);
  it.each([
    ['a segment of the session', `${prefix}${'b'.repeat(64)}`, true],
    ['a 63-digit segment', `${prefix}${'b'.repeat(63)}`, false],
    ['another session\'s prefix', `http://127.0.0.1:4100/account/${'c'.repeat(64)}/media/${'b'.repeat(64)}`, false],
    ['another port', `${prefix.replace('4100', '4101')}${'b'.repeat(64)}`, false],
    ['a query', `${prefix}${'b'.repeat(64)}?a=1`, false],
    ['credentials', `${prefix.replace('http://', 'http://u:p@')}${'b'.repeat(64)}`, false],
  ])('admits %s: %s', (_name, url, admitted) => {
    expect(sessionAdmits(address, url)).toBe(admitted);
  });

  it('lets only the exact media address be read over plain HTTP while an account session plays', async () => {
    const { player: account } = player();
    await account.selectAccount(channel(1), scope);
    expect(account.allowsHttp(media(1))).toBe(true);
    expect(account.allowsHttp(`${media(1).slice(0, -1)}0`)).toBe(false);
    expect(account.allowsRequest('https://tv.example/seg1.ts')).toBe(false);
  });
});
