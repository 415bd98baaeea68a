import { describe, expect, it } from 'vitest';
import { invitationText, scopeChoices, statusText } from './panel';
import {
  SharingService,
  TEXT,
  hostAction,
  validateScope,
  validateSettings,
  type HostAction,
  type HostSnapshot,
  type SharingCore,
  type SharingHost,
  type SharingSettings,
  type SharingState,
} from './service';

const SECRET = 'a'.repeat(64);
const COMMAND = 'c'.repeat(64);
const SETTINGS: SharingSettings = { bindAddress: '192.168.1.20', port: 8443, certPath: '/etc/zorvex/lan.crt', keyPath: '/etc/zorvex/lan.key', allowHttp: false };

type Handler = (args: Record<string, unknown>) => unknown;

/** A stand-in core: each command answers from its handler, "not-implemented" without one. */
function standInCore(handlers: Record<string, Handler>) {
  const calls: Array<[string, Record<string, unknown>]> = [];
  const core: SharingCore = async (command, args) => {
    calls.push([command, args as Record<string, unknown>]);
    const handler = handlers[command];
    if (!handler) throw 'not-implemented';
    return (await handler(args as Record<string, unknown>)) as never;
  };
  return { core, calls, named: (name: string) => calls.filter(([command]) => command === name).map(([, args]) => args) };
}

const sharingCore = (extra: Record<string, Handler> = {}) =>
  standInCore({
    start_server: () => ({ address: 'https://192.168.1.20:8443', pairingSecret: SECRET }),
    stop_server: () => null,
    sharing_selection_changed: (args) => ({ generation: args['generation'], publicationRevision: 0 }),
    sharing_publish: () => ({ revision: 1, mediaId: 'f'.repeat(64) }),
    next_remote_control: () => new Promise((resolve) => setTimeout(() => resolve(null), 5)),
    acknowledge_remote_control: () => null,
    ...extra,
  });

/** A playback host whose snapshot the test moves, and which records the actions it applies. */
function fakeHost(channels = [{ id: 'a', name: 'Alpha' }, { id: 'b', name: 'Beta' }, { id: 'c', name: 'Gamma' }]) {
  const listeners = new Set<() => void>();
  const applied: HostAction[] = [];
  let snapshot: HostSnapshot = { generation: 1, muted: false, volume: 1, playback: { state: 'playing', selection: { id: 'b', url: 'https://upstream.test/b.m3u8', mediaKind: 'hls' } } };
  let react: (action: HostAction, current: HostSnapshot) => HostSnapshot = (action, current) => {
    if (action.kind === 'select') {
      return { ...current, generation: current.generation + 1, playback: { state: 'playing', selection: { id: action.channelId, url: `https://upstream.test/${action.channelId}.m3u8`, mediaKind: 'hls' } } };
    }
    if (action.kind === 'volume') return { ...current, volume: action.volume };
    return current;
  };
  const host: SharingHost = {
    snapshot: () => snapshot,
    subscribe: (listener) => {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
    channels: () => channels,
    apply: async (action, context) => {
      if (!(await context.authorized())) throw new DOMException('Playback action was canceled or superseded.', 'AbortError');
      applied.push(action);
      snapshot = react(action, snapshot);
      for (const listener of listeners) listener();
      return { generation: snapshot.generation };
    },
  };
  return {
    host,
    applied,
    set(next: Partial<HostSnapshot>) {
      snapshot = { ...snapshot, ...next };
      for (const listener of listeners) listener();
    },
    reactWith(next: typeof react) {
      react = next;
    },
  };
}

const settle = (ms = 20) => new Promise((resolve) => setTimeout(resolve, ms));

async function until(check: () => boolean, ms = 3_000): Promise<void> {
  const end = Date.now() + ms;
  while (!check()) {
    if (Date.now() > end) throw new Error('The condition did not hold in time.');
    await settle(5);
  }
}

describe('the sharing settings', () => {
  const cases: Array<[Partial<SharingSettings>, 'linux' | 'windows', string | null]> = [
    [{}, 'linux', null],
    [{ bindAddress: '127.0.0.1' }, 'linux', null],
    [{ bindAddress: '10.1.2.3' }, 'linux', null],
    [{ bindAddress: '172.31.255.255' }, 'linux', null],
    [{ bindAddress: '192.169.1.2' }, 'linux', TEXT.badAddress],
    [{ bindAddress: '172.32.0.1' }, 'linux', TEXT.badAddress],
    [{ bindAddress: '0.0.0.0' }, 'linux', TEXT.badAddress],
    [{ bindAddress: '8.8.8.8' }, 'linux', TEXT.badAddress],
    [{ bindAddress: '192.168.01.2' }, 'linux', TEXT.badAddress],
    [{ bindAddress: '192.168.1.256' }, 'linux', TEXT.badAddress],
    [{ bindAddress: 'fd00::1' }, 'linux', TEXT.badAddress],
    [{ port: 0 }, 'linux', TEXT.badPort],
    [{ port: 65_536 }, 'linux', TEXT.badPort],
    [{ port: 80.5 }, 'linux', TEXT.badPort],
    [{ certPath: 'lan.crt' }, 'linux', TEXT.badPaths],
    [{ keyPath: `/${'k'.repeat(4_096)}` }, 'linux', TEXT.badPaths],
    [{ certPath: 'C:\\certs\\lan.crt', keyPath: '\\\\server\\share\\lan.key' }, 'windows', null],
    [{ certPath: 'C:lan.crt' }, 'windows', TEXT.badPaths],
    [{}, 'windows', TEXT.badPaths],
  ];
  it.each(cases)('%j on %s', (change, platform, failure) => {
    const run = () => validateSettings({ ...SETTINGS, ...change }, platform);
    if (failure) expect(run).toThrow(failure);
    else expect(run()).toEqual({ ...SETTINGS, ...change });
  });
});

describe('a controller scope', () => {
  const channels = [{ id: 'a', name: 'Alpha' }, { id: 'b', name: 'Beta' }, { id: 'blank', name: '  ' }];
  it('is unique, non-empty, of host channels and within its limits', () => {
    expect(validateScope(['b', 'a'], channels)).toEqual([{ id: 'b', name: 'Beta' }, { id: 'a', name: 'Alpha' }]);
    expect(() => validateScope([], channels)).toThrow(TEXT.badScope);
    expect(() => validateScope(['a', 'a'], channels)).toThrow(TEXT.badScope);
    expect(() => validateScope(['a', 'gone'], channels)).toThrow(TEXT.scopeGone);
    expect(() => validateScope(['blank'], channels)).toThrow(TEXT.scopeTooLarge);
  });
});

describe('the remote command mapping', () => {
  const channels = [{ id: 'a', name: 'A' }, { id: 'b', name: 'B' }, { id: 'c', name: 'C' }];
  const step = (action: 'next' | 'previous', allowed: string[], current: string | null) =>
    hostAction({ commandId: COMMAND, sequence: 1, revision: 0, action, allowedChannelIds: allowed }, channels, current);
  it('steps through the allowed host channels in host order, wrapping around', () => {
    expect(step('next', ['a', 'c'], 'b')).toEqual({ kind: 'select', channelId: 'a' });
    expect(step('next', ['c', 'a'], 'a')).toEqual({ kind: 'select', channelId: 'c' });
    expect(step('next', ['a', 'c'], 'c')).toEqual({ kind: 'select', channelId: 'a' });
    expect(step('previous', ['a', 'c'], 'a')).toEqual({ kind: 'select', channelId: 'c' });
    expect(step('next', ['gone'], 'a')).toBeNull();
    expect(hostAction({ commandId: COMMAND, sequence: 1, revision: 0, action: 'select', channelId: 'gone' }, channels, 'a')).toBeNull();
  });
});

describe('the panel texts', () => {
  it('say the state, the invitation and the scope choices', () => {
    expect([statusText('sharing'), statusText('stopped'), statusText('stopping')]).toEqual(['Sharing is on', 'Sharing is off', 'Sharing: stopping']);
    expect(invitationText({ secret: SECRET, role: 'viewer' })).toBe(`View-only invitation: ${SECRET} (single use; expires in two minutes)`);
    expect(invitationText({ secret: SECRET, role: 'controller' })).toBe(`Phone controller invitation: ${SECRET} (single use; expires in two minutes)`);
    const channels = Array.from({ length: 80 }, (_, i) => ({ id: `${i}`, name: i % 2 ? `News ${i}` : `Film ${i}` }));
    const found = scopeChoices(channels, 'NEWS');
    expect([found.matches, found.shown.length, found.shown[0]!.id]).toEqual([40, 40, '1']);
    expect(scopeChoices(channels, '').shown).toHaveLength(50);
  });
});

describe('the sharing service', () => {
  it('fails a start the core does not answer, with the start text, and can start again', async () => {
    const { core, named } = standInCore({});
    const service = new SharingService(core, fakeHost().host, 'linux');
    const states: SharingState['state'][] = [];
    service.subscribe((state) => states.push(state.state));
    await expect(service.start(SETTINGS)).rejects.toThrow(TEXT.startFailed);
    expect(service.snapshot()).toMatchObject({ state: 'failed', error: TEXT.startFailed, address: null, invitation: null });
    expect(states).toEqual(['stopped', 'starting', 'failed']);
    expect(named('start_server')).toEqual([SETTINGS]);
    await expect(service.start({ ...SETTINGS, bindAddress: '192.169.1.2' })).rejects.toThrow(TEXT.badAddress);
    await expect(service.start(SETTINGS)).rejects.toThrow(TEXT.startFailed);
    expect(named('start_server')).toHaveLength(2);
  });

  it('starts, announces the playing generation, publishes the HLS channel and refuses a second start', async () => {
    const { core, named } = sharingCore();
    const fake = fakeHost();
    const service = new SharingService(core, fake.host, 'linux');
    await service.start(SETTINGS);
    expect(service.snapshot()).toMatchObject({ state: 'sharing', address: 'https://192.168.1.20:8443', invitation: { secret: SECRET, role: 'viewer' } });
    await expect(service.start(SETTINGS)).rejects.toThrow(TEXT.notStopped);
    await until(() => service.snapshot().publishedGeneration === 1);
    expect(named('sharing_selection_changed')[0]).toEqual({ generation: 1 });
    expect(named('sharing_publish')).toEqual([{ url: 'https://upstream.test/b.m3u8', generation: 1 }]);

    // A non-HLS selection is announced but not published; the publication is gone.
    fake.set({ generation: 2, playback: { state: 'playing', selection: { id: 'c', url: 'https://upstream.test/c.ts', mediaKind: 'mpegts' } } });
    await until(() => named('sharing_selection_changed').some((args) => args['generation'] === 2));
    await settle();
    expect(service.snapshot().publishedGeneration).toBeNull();
    expect(named('sharing_publish')).toHaveLength(1);
    await service.dispose();
  });

  it('says a refused publication', async () => {
    const { core } = sharingCore({ sharing_publish: () => Promise.reject('lan-upstream-refused') });
    const service = new SharingService(core, fakeHost().host, 'linux');
    await service.start(SETTINGS);
    await until(() => service.snapshot().error === TEXT.publishFailed);
    expect(service.snapshot().publishedGeneration).toBeNull();
    await service.dispose();
  });

  it('checks an announced selection and ignores an older one', async () => {
    const { core } = sharingCore({ sharing_selection_changed: (args) => ({ generation: args['generation'], publicationRevision: 3 }) });
    const service = new SharingService(core, fakeHost().host, 'linux');
    await expect(service.beforeSelection(-1)).rejects.toThrow(TEXT.badGeneration);
    await service.start(SETTINGS);
    await service.beforeSelection(5, COMMAND);
    expect(service.snapshot().publishedGeneration).toBe(5);
    await service.beforeSelection(4);
    expect(service.snapshot().publishedGeneration).toBe(5);
    const broken = sharingCore({ sharing_selection_changed: () => Promise.reject(new Error('The sharing service answered with an unexpected reply.')) });
    const other = new SharingService(broken.core, fakeHost().host, 'linux');
    await expect(other.start(SETTINGS)).rejects.toThrow(TEXT.startFailed);
    // The server that had started is stopped again.
    expect(broken.named('stop_server')).toHaveLength(1);
    await service.dispose();
  });

  it('hands out invitations only while sharing, a controller one with its checked scope', async () => {
    const { core, named } = sharingCore({ sharing_invite: () => 'b'.repeat(64) });
    const service = new SharingService(core, fakeHost().host, 'linux');
    await expect(service.invite('viewer')).rejects.toThrow(TEXT.notSharing);
    await service.start(SETTINGS);
    await expect(service.invite('controller', ['a', 'zz'])).rejects.toThrow(TEXT.scopeGone);
    await service.invite('controller', ['c', 'a']);
    expect(named('sharing_invite')).toEqual([{ controller: true, channelIds: ['c', 'a'], channelLabels: [{ id: 'c', name: 'Gamma' }, { id: 'a', name: 'Alpha' }] }]);
    expect(service.snapshot().invitation).toEqual({ secret: 'b'.repeat(64), role: 'controller' });
    await service.dispose();
  });

  /** Starts sharing with one queued command, and answers its acknowledgement. */
  async function runCommand(command: Record<string, unknown>, fake = fakeHost(), active: boolean | (() => boolean) = true) {
    let queued: Record<string, unknown> | null = { commandId: COMMAND, sequence: 1, revision: 0, ...command };
    const acknowledged: unknown[] = [];
    const { core, named } = sharingCore({
      next_remote_control: async () => {
        await settle(5);
        const next = queued;
        queued = null;
        return next;
      },
      remote_control_active: () => (typeof active === 'function' ? active() : active),
      remote_control_allows: () => true,
      acknowledge_remote_control: (args) => {
        acknowledged.push(args);
        return null;
      },
    });
    const service = new SharingService(core, fake.host, 'linux');
    await service.start(SETTINGS);
    await until(() => acknowledged.length === 1);
    await service.dispose();
    return { acknowledged, applied: fake.applied, named };
  }

  it('carries out a "next" within the allowed channels and acknowledges it once seen', async () => {
    const run = await runCommand({ action: 'next', allowedChannelIds: ['a', 'c'] });
    expect(run.applied).toEqual([{ kind: 'select', channelId: 'a' }]);
    expect(run.acknowledged).toEqual([{ commandId: COMMAND, applied: true }]);
    expect(run.named('remote_control_allows')[0]).toEqual({ commandId: COMMAND, channelId: 'a' });
  });

  it('announces the channel change a command causes under the command\'s id, before acknowledging it', async () => {
    const run = await runCommand({ action: 'select', channelId: 'c' });
    expect(run.applied).toEqual([{ kind: 'select', channelId: 'c' }]);
    expect(run.acknowledged).toEqual([{ commandId: COMMAND, applied: true }]);
    const announced = run.named('sharing_selection_changed');
    expect(announced.at(-1)).toEqual({ generation: 2, commandId: COMMAND });
    // Only the start's own announcement goes without an id.
    expect(announced.filter((args) => args['commandId'] === undefined)).toEqual([{ generation: 1 }]);
  });

  it('acknowledges a volume as applied only within 0.001 of the asked value', async () => {
    const near = fakeHost();
    near.reactWith((_action, current) => ({ ...current, volume: 0.5004 }));
    expect((await runCommand({ action: 'volume', volume: 0.5 }, near)).acknowledged).toEqual([{ commandId: COMMAND, applied: true }]);
    const far = fakeHost();
    far.reactWith((_action, current) => ({ ...current, volume: 0.49 }));
    const started = Date.now();
    expect((await runCommand({ action: 'volume', volume: 0.5 }, far)).acknowledged).toEqual([{ commandId: COMMAND, applied: false }]);
    // Abandoned at the command's time limit, not earlier.
    expect(Date.now() - started).toBeGreaterThanOrEqual(2_300);
  });

  it('asks whether a command holds once while waiting for its outcome, and still refuses a revoked one', async () => {
    // The host starts the channel at once but shows it playing only later.
    for (const [stillActive, applied] of [[true, true], [false, false]] as const) {
      const fake = fakeHost();
      fake.reactWith((action, current) => ({ ...current, generation: current.generation + 1, playback: { state: 'loading', selection: { id: action.kind === 'select' ? action.channelId : 'b', url: 'https://upstream.test/c.m3u8', mediaKind: 'hls' } } }));
      let asked = 0;
      setTimeout(() => fake.set({ playback: { state: 'playing', selection: { id: 'c', url: 'https://upstream.test/c.m3u8', mediaKind: 'hls' } } }), 400);
      // Active for the checks before and while the host acts; then as the case says.
      const run = await runCommand({ action: 'select', channelId: 'c' }, fake, () => (asked += 1) <= 2 || stillActive);
      expect(run.acknowledged).toEqual([{ commandId: COMMAND, applied }]);
      // Before acting, inside the host's apply, and once when the outcome shows.
      expect(run.named('remote_control_active')).toHaveLength(3);
      expect(run.named('remote_control_allows')).toHaveLength(applied ? 3 : 2);
    }
  });

  it('acknowledges as not applied a command of an inactive session, or one that does not hold', async () => {
    const inactive = await runCommand({ action: 'pause' }, fakeHost(), false);
    expect(inactive.applied).toEqual([]);
    expect(inactive.acknowledged).toEqual([{ commandId: COMMAND, applied: false }]);
    for (const command of [{ action: 'volume', volume: 1.5 }, { action: 'select' }, { action: 'stop' }, { action: 'pause', sequence: 0 }]) {
      const run = await runCommand(command);
      expect(run.applied).toEqual([]);
      expect(run.acknowledged).toEqual([{ commandId: COMMAND, applied: false }]);
    }
  });

  it('says when the phone control loop fails, and stops while the loop waits', async () => {
    let asked = 0;
    const { core, named } = sharingCore({
      next_remote_control: () => {
        asked += 1;
        return asked === 1 ? Promise.reject('not-implemented') : new Promise((resolve) => setTimeout(() => resolve(null), 30));
      },
    });
    const service = new SharingService(core, fakeHost().host, 'linux');
    await service.start(SETTINGS);
    await until(() => service.snapshot().error === TEXT.phoneUnavailable);
    await service.stop();
    expect(service.snapshot()).toMatchObject({ state: 'stopped', address: null, error: null, invitation: null, publishedGeneration: null });
    const after = asked;
    await settle(1_100);
    expect(asked).toBe(after);
    expect(named('stop_server')).toHaveLength(1);
  });

  it('fails a stop the core does not confirm, and lets Stop be retried', async () => {
    let confirm = false;
    const { core } = sharingCore({ stop_server: () => (confirm ? null : Promise.reject('not-implemented')) });
    const service = new SharingService(core, fakeHost().host, 'linux');
    await service.start(SETTINGS);
    await expect(service.stop()).rejects.toThrow(TEXT.shutdownFailed);
    expect(service.snapshot()).toMatchObject({ state: 'failed', error: TEXT.shutdownUnconfirmed });
    confirm = true;
    await service.stop();
    expect(service.snapshot().state).toBe('stopped');
    await service.dispose();
    await expect(service.start(SETTINGS)).rejects.toThrow(TEXT.closed);
  });
});
