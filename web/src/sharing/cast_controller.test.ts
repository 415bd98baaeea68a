import { afterEach, describe, expect, it, vi } from 'vitest';
import type { CastReceiver, CastStatusReply, NetworkScope, ReceiverValidation } from '../native/cast_replies';
import { readCastStatus, readReceiver, readValidation } from '../native/cast_replies';
import { CastController, ReceiverConfirmation, TEXT, ValidationClient, castContentType, type CastCore } from './cast_controller';
import { castPins, castStatusLine, discoveryFailureText, receiverLabel } from './cast/view';

const scope: NetworkScope = { generation: 3, scopeId: 'a'.repeat(32), observation: 'interfaces-and-routes' };
const tv = (id: string, extra: Partial<CastReceiver> = {}): CastReceiver => ({
  id,
  name: `TV ${id}`,
  protocol: 'chromecast',
  protocolReceiverId: `rid-${id}`,
  identityStatus: 'protocol-reported',
  cryptographicallyAttested: false,
  ...extra,
});
const channel = { id: 'c1', name: 'Channel One', url: 'https://media.test/live.m3u8', mediaKind: 'hls' as const };

function fakeCore(overrides: Partial<CastCore> = {}) {
  const calls: string[] = [];
  const core: CastCore = {
    discover: async () => [],
    cancelDiscovery: async () => undefined,
    networkScope: async () => scope,
    validate: async (deviceId, expected, allow): Promise<ReceiverValidation> => ({
      device: tv(deviceId.replace(/^d-/, '')),
      network: expected,
      issuedHandle: `handle-${deviceId}`,
      identityRecheck: allow ? 'unavailable' : 'matched',
    }),
    start: async (args): Promise<CastStatusReply> => {
      calls.push(`start:${args.deviceId}:${args.selection.contentType}`);
      return { sessionId: args.sessionId, selectionId: args.selection.id, state: 'playing', remoteSessionId: '7', onScreen: true };
    },
    status: async (sessionId) => ({ sessionId, selectionId: 'c1', state: 'playing', remoteSessionId: '7', onScreen: true }),
    stop: async (sessionId) => {
      calls.push(`stop:${sessionId}`);
      return true;
    },
    errorCode: (error) => (typeof error === 'string' ? error : undefined),
    ...overrides,
  };
  return { core, calls };
}

afterEach(() => vi.useRealTimers());

describe('cast replies', () => {
  it('refuse records that break the identity rules and status replies of another session', () => {
    const good = { id: 'x', name: 'TV', protocol: 'dlna', identityStatus: 'unverified', cryptographicallyAttested: false };
    expect(readReceiver(good).identityStatus).toBe('unverified');
    for (const bad of [
      { ...good, identityStatus: 'protocol-reported' },
      { ...good, cryptographicallyAttested: true },
      { ...good, protocol: 'airplay' },
      { ...good, name: ' TV' },
      { ...good, extra: 1 },
      { ...good, protocolReceiverId: 'uuid:1' },
    ]) {
      expect(() => readReceiver(bad)).toThrow();
    }
    const status = { sessionId: 's', selectionId: 'c', state: 'paused', remoteSessionId: null, onScreen: null };
    expect(readCastStatus(status, 's').state).toBe('paused');
    expect(() => readCastStatus(status, 'other')).toThrow();
    expect(() => readCastStatus({ ...status, remoteSessionId: '7' }, 's')).toThrow();  // only with playing
    expect(() => readValidation({ device: good, network: { ...scope, generation: -1 }, issuedHandle: null, identityRecheck: 'matched' })).toThrow();
  });
});

describe('receiver confirmation', () => {
  it('refuses a validation whose network differs from the one asked for', async () => {
    const { core } = fakeCore({
      validate: async (deviceId) => ({
        device: tv(deviceId),
        network: { ...scope, generation: 4 },
        issuedHandle: 'h',
        identityRecheck: 'matched',
      }),
    });
    await expect(new ValidationClient(core).validateReceiver(tv('a'), scope, false)).rejects.toThrow(TEXT.validationInvalid);
  });

  it('asks for an acknowledgement when the identity cannot be rechecked, and fails after a network change', async () => {
    let current = scope;
    const { core } = fakeCore({
      networkScope: async () => current,
      validate: async (deviceId, expected, allow) => ({
        device: tv(deviceId),
        network: expected,
        issuedHandle: allow ? 'h-1' : null,
        identityRecheck: 'unavailable',
      }),
    });
    const confirmation = new ReceiverConfirmation(new ValidationClient(core));
    const selected = await confirmation.select(tv('a'));
    expect(selected.requiresUnverifiedAcknowledgment).toBe(true);
    await expect(confirmation.confirm(false)).rejects.toThrow(TEXT.acknowledge);
    await confirmation.confirm(true);
    expect(await confirmation.authorize(tv('a'))).toBe('h-1');
    current = { ...scope, generation: 4, scopeId: 'b'.repeat(32) };
    await expect(confirmation.confirm(true)).rejects.toThrow(TEXT.selectionChanged);
  });
});

describe('cast controller', () => {
  const authorize = async (device: CastReceiver) => `handle-${device.id}`;

  it('casts to at most four TVs: the fifth start shows the limit and sends nothing', async () => {
    const { core, calls } = fakeCore();
    const controller = new CastController(core, authorize, () => false);
    for (const id of ['1', '2', '3', '4']) await controller.start(tv(id), channel);
    expect(calls.filter((call) => call.startsWith('start:'))).toHaveLength(4);
    await controller.start(tv('5'), channel);
    expect(calls.filter((call) => call.startsWith('start:'))).toHaveLength(4);
    expect(controller.snapshot.message).toBe('Zorv casts to 4 TVs at most. Stop one to cast to TV 5.');
    expect(calls[0]).toBe('start:handle-1:application/x-mpegURL');
    await controller.dispose();
  });

  it('counts "cast-session-not-owned" on stop as confirmed and ends a cast that never plays after 45 s', async () => {
    vi.useFakeTimers();
    const { core } = fakeCore({
      stop: async () => Promise.reject('cast-session-not-owned'),
      start: async (args) => ({ sessionId: args.sessionId, selectionId: 'c1', state: 'buffering', remoteSessionId: null, onScreen: null }),
      status: async (sessionId) => ({ sessionId, selectionId: 'c1', state: 'buffering', remoteSessionId: null, onScreen: null }),
    });
    const controller = new CastController(core, authorize, () => false);
    await controller.start(tv('1'), channel);
    expect(controller.snapshot.casts[0]?.state).toBe('buffering');
    await vi.advanceTimersByTimeAsync(45_000);
    expect(controller.snapshot.casts).toHaveLength(0);
    expect(controller.snapshot.message).toBe(`TV 1 ${TEXT.notPlaying}`);  // the stop was confirmed: no suffix
    await controller.dispose();
  });

  it('ends a cast whose status polls fail with the unreachable text', async () => {
    vi.useFakeTimers();
    const { core } = fakeCore({ status: async () => Promise.reject('cast-status-timeout') });
    const controller = new CastController(core, authorize, () => false);
    await controller.start(tv('1'), channel);
    await vi.advanceTimersByTimeAsync(2_000);
    expect(controller.snapshot.message).toBe('TV 1 stopped answering, so its cast ended.');
    expect(controller.snapshot.casts).toHaveLength(0);
  });
});

describe('casting dialog texts', () => {
  it('labels receivers, the status line and the pins', () => {
    const twinA = tv('a', { name: 'Den', model: 'Box' });
    const twinB = tv('b', { name: 'Den', model: 'Box' });
    const bare = tv('c', { identityStatus: 'unverified', protocol: 'dlna' });
    delete bare.protocolReceiverId;
    expect(receiverLabel(twinA, [twinA, twinB])).toBe('Den · Box · rid-a');
    expect(receiverLabel(twinA, [twinA])).toBe('Den · Box');
    expect(receiverLabel(bare, [bare])).toBe('TV c · DLNA · Identity unverified');
    const cast = (device: CastReceiver, state: 'playing' | 'buffering', onScreen = true) => ({
      device, selection: channel, sessionId: device.id, state, onScreen,
    });
    const base = { recent: [], message: null, disposed: false };
    expect(castStatusLine({ ...base, casts: [cast(twinA, 'playing')] }, true, true)).toBe('Casting to Den: Channel One.');
    expect(castStatusLine({ ...base, casts: [cast(twinA, 'buffering')] }, true, true)).toBe('Den · Buffering…');
    expect(castStatusLine({ ...base, casts: [cast(twinA, 'playing', false)], }, true, true)).toBe('Casting to Den: Channel One.');
    expect(castStatusLine({ ...base, casts: [] }, true, true)).toBe('Select your TV to watch on it.');
    expect(castStatusLine({ ...base, casts: [] }, true, false)).toBe('Choose a channel, then select your TV.');
    expect(castPins([cast(twinA, 'playing'), cast(bare, 'playing')])).toEqual([{ channel, tvs: ['Den', 'TV c'] }]);
  });

  it('says why a discovery failed: no local network, another failure, or no installed application', () => {
    const cases: Array<[unknown, boolean, RegExp]> = [
      [new Error('cast-network-no-lan-interface'), true, /^No TVs can be found: this computer is not connected to a local network\./],
      ['cast-network-no-lan-interface', true, /not connected to a local network/],
      [new Error('cast-network-interfaces-unavailable'), true, /^Discovery could not finish\./],
      [new DOMException(TEXT.discoveryTimeout, 'TimeoutError'), true, /^Discovery could not finish\./],
      [new Error('cast-network-no-lan-interface'), false, /^Casting requires the installed application\.$/],
    ];
    for (const [error, inApp, text] of cases) expect(discoveryFailureText(error, inApp), String(error)).toMatch(text);
  });

  it('derives the content type the core accepts', () => {
    expect(castContentType(channel)).toBe('application/x-mpegURL');
    expect(castContentType({ ...channel, mediaKind: 'media', mediaMime: 'Video/MP4; codecs=x' })).toBe('video/mp4');
    expect(() => castContentType({ ...channel, mediaKind: 'media', mediaMime: 'text/html' })).toThrow(TEXT.unsupported);
  });
});
