// Casting from the page: the receiver confirmation (pick and confirm one receiver on one network
// before any video is sent, re-validated on every step), the cast adapter (a channel to what the
// core needs, and the cast commands), and the cast controller (up to 4 casts, one per receiver,
// work serialised per receiver, a status every 2 s, and an end to a cast that does not play
// within 45 s). Texts are what the page shows in the casting dialog's status line.
import type { CastReceiver, CastStatusReply, NetworkScope, ReceiverValidation } from '../native/cast_replies';

/** The cast commands this file speaks (the page's `invoke` in the installed application). */
export interface CastCore {
  discover(requestId: string): Promise<CastReceiver[]>;
  cancelDiscovery(requestId: string): Promise<void>;
  networkScope(): Promise<NetworkScope>;
  validate(deviceId: string, expectedNetwork: NetworkScope, allowUnverifiedIdentity: boolean): Promise<ReceiverValidation>;
  start(args: {
    deviceId: string;
    sessionId: string;
    selection: { id: string; name: string; url: string; contentType: string };
    allowHttp: boolean;
  }): Promise<CastStatusReply>;
  status(sessionId: string): Promise<CastStatusReply>;
  stop(sessionId: string): Promise<boolean>;
  errorCode(error: unknown): string | undefined;
}

export interface CastSelection {
  id: string;
  name: string;
  url: string;
  mediaKind?: 'hls' | 'media';
  mediaMime?: string;
}

export type CastState = 'connecting' | 'buffering' | 'playing' | 'paused' | 'stopping';

export interface CastEntry {
  device: CastReceiver;
  selection: CastSelection;
  sessionId: string;
  state: CastState;
  onScreen: boolean;
}

export interface CastSnapshot {
  casts: CastEntry[];
  recent: { device: CastReceiver; selection: CastSelection }[];
  message: string | null;
  disposed: boolean;
}

export const MAX_CASTS = 4;
export const START_DEADLINE_MS = 45_000;
export const POLL_MS = 2_000;
const RELEASE_MS = 5_000;
const DISCOVERY_MS = 10_000;

export const TEXT = {
  closed: 'Casting controller is closed.',
  discoveryTimeout: 'Discovery timed out.',
  discoveryCancelled: 'Discovery was cancelled.',
  tooMany: 'Too many cast devices were discovered.',
  invalidDevices: 'Cast discovery returned invalid devices.',
  notPlaying: 'did not start playing within 45 seconds. Retry or choose another TV.',
  couldNotStart: 'could not start casting. Check the receiver and channel access.',
  couldNotPlay: 'could not play this channel. Check its format and network access.',
  stillShows: ' If the TV still shows the channel, stop it with the TV\u2019s remote.',
  unsupported: 'The selected source is not a supported media stream.',
  released: 'The casting session was released.',
  confirmAgain: 'Confirm your TV again before starting casting.',
  badHandle: 'Receiver authorization was invalid. Confirm your TV again.',
  stopUnconfirmed: 'The receiver has not confirmed that casting stopped.',
  selectionChanged: 'Receiver selection changed. Select and confirm your TV again.',
  acknowledge: 'This TV identity could not be rechecked. Explicitly acknowledge the uncertainty before casting.',
  identityUnavailable: 'The TV identity is unavailable. Confirm the uncertainty again before casting.',
  validationFailed: 'Receiver validation could not finish. Check your network and confirm your TV again.',
  validationInvalid: 'Receiver validation was invalid. Refresh the receiver list and confirm your TV again.',
} as const;

/** "<protocol>:<protocolReceiverId>" when the receiver reports its own id, else "id:<id>". */
export function receiverKey(device: CastReceiver): string {
  return device.protocolReceiverId ? `${device.protocol}:${device.protocolReceiverId}` : `id:${device.id}`;
}

const sameScope = (a: NetworkScope, b: NetworkScope) =>
  a.generation === b.generation && a.scopeId === b.scopeId && a.observation === b.observation;

const sameDevice = (a: CastReceiver, b: CastReceiver) =>
  a.id === b.id && a.name === b.name && a.protocol === b.protocol && a.protocolReceiverId === b.protocolReceiverId &&
  a.model === b.model;

/** The validation client: a reply that breaks the rules is refused with its own text. */
export class ValidationClient {
  constructor(private readonly core: CastCore) {}

  async readNetworkScope(): Promise<NetworkScope> {
    try {
      return await this.core.networkScope();
    } catch {
      throw new Error(TEXT.validationFailed);
    }
  }

  async validateReceiver(device: CastReceiver, scope: NetworkScope, allowUnverifiedIdentity: boolean): Promise<ReceiverValidation> {
    if ('address' in device) throw new Error(TEXT.validationInvalid);
    let reply: ReceiverValidation;
    try {
      reply = await this.core.validate(device.id, scope, allowUnverifiedIdentity);
    } catch {
      throw new Error(TEXT.validationFailed);
    }
    const handleOk = reply.issuedHandle !== null;
    const valid =
      sameScope(reply.network, scope) &&
      sameDevice(reply.device, device) &&
      (reply.identityRecheck === 'matched'
        ? reply.device.protocolReceiverId !== undefined && handleOk
        : handleOk === allowUnverifiedIdentity);
    if (!valid) throw new Error(TEXT.validationInvalid);
    return reply;
  }
}

interface ReceiverSelection {
  revision: number;
  receiver: CastReceiver;
  network: NetworkScope;
  requiresUnverifiedAcknowledgment: boolean;
  acknowledged: boolean;
  confirmed: boolean;
}

/** Pick, confirm and authorise one receiver; a later operation makes earlier ones fail. */
export class ReceiverConfirmation {
  private operation = 0;
  private revision = 0;
  private latest: NetworkScope | null = null;
  private selection: ReceiverSelection | null = null;

  constructor(private readonly client: ValidationClient) {}

  snapshot(): Readonly<ReceiverSelection> | null {
    return this.selection ? { ...this.selection } : null;
  }

  clear(): void {
    this.begin();
    this.selection = null;
  }

  private begin(): number {
    if (this.operation >= Number.MAX_SAFE_INTEGER) throw new Error('Receiver operation limit reached.');
    return ++this.operation;
  }

  private current(operation: number): void {
    if (operation !== this.operation) throw new Error(TEXT.selectionChanged);
  }

  private observe(scope: NetworkScope): void {
    const latest = this.latest;
    if (latest && scope.generation < latest.generation) throw new Error('An obsolete network generation cannot select a receiver.');
    if (latest && scope.generation === latest.generation && scope.scopeId !== latest.scopeId) {
      throw new Error('A changed network scope requires a fresh network generation.');
    }
    this.latest = scope;
  }

  async select(device: CastReceiver): Promise<Readonly<ReceiverSelection>> {
    const operation = this.begin();
    this.selection = null;
    const scope = await this.client.readNetworkScope();
    this.current(operation);
    this.observe(scope);
    const validation = await this.client.validateReceiver(device, scope, false);
    this.current(operation);
    if (this.revision >= Number.MAX_SAFE_INTEGER) throw new Error('Receiver revision limit reached.');
    this.selection = {
      revision: ++this.revision,
      receiver: validation.device,
      network: scope,
      requiresUnverifiedAcknowledgment: validation.identityRecheck === 'unavailable' || !validation.device.protocolReceiverId,
      acknowledged: false,
      confirmed: false,
    };
    return { ...this.selection };
  }

  async confirm(acknowledgeUnverified: boolean): Promise<void> {
    const operation = this.begin();
    const selection = this.selection;
    if (!selection) throw new Error(TEXT.selectionChanged);
    try {
      const scope = await this.client.readNetworkScope();
      this.current(operation);
      if (!sameScope(scope, selection.network)) throw new Error(TEXT.selectionChanged);
      const validation = await this.client.validateReceiver(selection.receiver, scope, acknowledgeUnverified);
      this.current(operation);
      const unverified = validation.identityRecheck === 'unavailable' || !validation.device.protocolReceiverId;
      if (unverified && !acknowledgeUnverified) {
        selection.requiresUnverifiedAcknowledgment = true;
        throw new Error(TEXT.acknowledge);
      }
      selection.acknowledged = acknowledgeUnverified;
      selection.confirmed = true;
    } catch (error) {
      selection.confirmed = false;
      throw error;
    }
  }

  /** The handle for a start on `device`, re-validated now. */
  async authorize(device: CastReceiver): Promise<string> {
    const operation = this.begin();
    const selection = this.selection;
    if (!selection || !selection.confirmed || selection.receiver.id !== device.id) throw new Error(TEXT.selectionChanged);
    try {
      const scope = await this.client.readNetworkScope();
      this.current(operation);
      this.observe(scope);
      if (!sameScope(scope, selection.network)) throw new Error(TEXT.selectionChanged);
      const validation = await this.client.validateReceiver(selection.receiver, scope, selection.acknowledged);
      this.current(operation);
      if (validation.identityRecheck === 'unavailable' && !selection.acknowledged) throw new Error(TEXT.identityUnavailable);
      if (!validation.issuedHandle) throw new Error(TEXT.identityUnavailable);
      return validation.issuedHandle;
    } catch (error) {
      selection.confirmed = false;
      throw error;
    }
  }
}

/** The content type the core accepts for a selection, or the unsupported text. */
export function castContentType(selection: CastSelection): string {
  let type: string;
  if (selection.mediaKind === 'hls' || (!selection.mediaKind && /\.m3u8($|\?)/i.test(selection.url))) {
    type = 'application/x-mpegURL';
  } else if (selection.mediaMime) {
    type = selection.mediaMime.split(';')[0]!.trim().toLowerCase();
  } else if (/\.ts($|\?)/i.test(selection.url)) {
    type = 'video/mp2t';
  } else if (/\.mp4($|\?)/i.test(selection.url)) {
    type = 'video/mp4';
  } else if (/\.mp3($|\?)/i.test(selection.url)) {
    type = 'audio/mpeg';
  } else {
    throw new Error(TEXT.unsupported);
  }
  if (type === 'application/x-mpegurl' || type === 'application/vnd.apple.mpegurl') type = type === 'application/x-mpegurl' ? 'application/x-mpegURL' : type;
  if (!type.startsWith('audio/') && !type.startsWith('video/') && type !== 'application/x-mpegURL' && type !== 'application/vnd.apple.mpegurl') {
    throw new Error(TEXT.unsupported);
  }
  return type;
}

type StatusListener = (status: { state: CastStatusReply['state'] | 'failed'; remoteSessionId?: string; onScreen?: boolean; reason?: string }) => void;

/** One cast on one receiver: start, poll, stop. */
export class CastEngine {
  private released = false;
  private stopped = false;
  private confirmed = false;
  private timer: ReturnType<typeof setTimeout> | undefined;

  constructor(
    private readonly core: CastCore,
    private readonly device: CastReceiver,
    private readonly sessionId: string,
    private readonly onStatus: StatusListener,
    private readonly authorize: (device: CastReceiver) => Promise<string>,
  ) {}

  async start(selection: CastSelection, allowHttp: boolean, signal: AbortSignal): Promise<void> {
    const contentType = castContentType(selection);
    if (this.released) throw new Error(TEXT.released);
    let handle: string;
    try {
      handle = await this.authorize(this.device);
    } catch {
      throw new Error(TEXT.confirmAgain);
    }
    if (!handle || handle.length > 128 || handle.trim() !== handle || handle === this.device.id || /[\u0000-\u001f\u007f]/.test(handle)) {
      throw new Error(TEXT.badHandle);
    }
    const reply = await this.core.start({
      deviceId: handle,
      sessionId: this.sessionId,
      selection: { id: selection.id, name: selection.name, url: selection.url, contentType },
      allowHttp,
    });
    this.report(reply);
    this.poll(signal);
  }

  private report(reply: CastStatusReply): void {
    const status: Parameters<StatusListener>[0] = { state: reply.state };
    if (reply.remoteSessionId !== null) status.remoteSessionId = reply.remoteSessionId;
    if (reply.onScreen !== null) status.onScreen = reply.onScreen;
    this.onStatus(status);
  }

  private poll(signal: AbortSignal): void {
    const next = () => {
      this.timer = setTimeout(async () => {
        if (this.released || this.stopped || signal.aborted) return;
        try {
          const reply = await this.core.status(this.sessionId);
          if (this.released || this.stopped || signal.aborted) return;
          this.report(reply);
          if (reply.state === 'ended') return;
        } catch {
          if (!this.released && !this.stopped) this.onStatus({ state: 'ended', reason: 'unreachable' });
          return;
        }
        next();
      }, POLL_MS);
    };
    next();
  }

  async stop(): Promise<boolean> {
    if (this.confirmed) return true;
    this.stopped = true;
    clearTimeout(this.timer);
    try {
      this.confirmed = await this.core.stop(this.sessionId);
    } catch (error) {
      if (this.core.errorCode(error) !== 'cast-session-not-owned') throw new Error(TEXT.stopUnconfirmed);
      this.confirmed = true;
    }
    if (!this.confirmed) throw new Error(TEXT.stopUnconfirmed);
    return true;
  }

  dispose(): void {
    this.released = true;
    clearTimeout(this.timer);
  }
}

interface Session extends CastEntry {
  key: string;
  engine: CastEngine;
  abort: AbortController;
  deadline: ReturnType<typeof setTimeout> | undefined;
}

const withTimeout = <T>(work: Promise<T>, ms: number): Promise<T | undefined> =>
  Promise.race([work, new Promise<undefined>((resolve) => setTimeout(() => resolve(undefined), ms))]);

/** Up to 4 casts, one per receiver; work for one receiver runs in its queue. */
export class CastController {
  private sessions = new Map<string, Session>();
  private intents = new Map<string, number>();
  private queues = new Map<string, Promise<void>>();
  private recentPairs: CastSnapshot['recent'] = [];
  private message: string | null = null;
  private listeners = new Set<(snapshot: CastSnapshot) => void>();
  private discoveryGeneration = 0;
  private discoveries = new Set<{ abort: AbortController; done: Promise<unknown> }>();
  private closing = false;
  private disposed = false;

  constructor(
    private readonly core: CastCore,
    private readonly authorize: (device: CastReceiver) => Promise<string>,
    private readonly allowHttp: (selection: CastSelection) => boolean,
  ) {}

  get snapshot(): CastSnapshot {
    return {
      casts: [...this.sessions.values()].map(({ device, selection, sessionId, state, onScreen }) => ({
        device,
        selection,
        sessionId,
        state,
        onScreen,
      })),
      recent: this.recentPairs.slice(),
      message: this.message,
      disposed: this.disposed,
    };
  }

  subscribe(listener: (snapshot: CastSnapshot) => void): () => void {
    this.listeners.add(listener);
    listener(this.snapshot);
    return () => this.listeners.delete(listener);
  }

  private publish(): void {
    const snapshot = this.snapshot;
    for (const listener of this.listeners) listener(snapshot);
  }

  async listDevices(signal?: AbortSignal): Promise<CastReceiver[]> {
    if (this.closing || this.disposed) throw new Error(TEXT.closed);
    const generation = ++this.discoveryGeneration;
    await this.abortDiscoveries();
    const abort = new AbortController();
    const requestId = crypto.randomUUID();
    const onAbort = () => abort.abort();
    signal?.addEventListener('abort', onAbort, { once: true });
    const timer = setTimeout(() => abort.abort(new DOMException(TEXT.discoveryTimeout, 'TimeoutError')), DISCOVERY_MS);
    const cancelled = new Promise<never>((_, reject) =>
      abort.signal.addEventListener('abort', () => reject(abort.signal.reason), { once: true }),
    );
    const running = Promise.race([this.core.discover(requestId), cancelled]);
    const entry = {
      abort,
      done: running.catch(async () => {
        await this.core.cancelDiscovery(requestId).catch(() => undefined);
      }),
    };
    this.discoveries.add(entry);
    try {
      const devices = await running;
      if (generation !== this.discoveryGeneration || this.closing || this.disposed) {
        throw new DOMException(TEXT.discoveryCancelled, 'AbortError');
      }
      if (devices.length > 100) throw new Error(TEXT.tooMany);
      const ids = new Set<string>();
      for (const device of devices) {
        if (ids.has(device.id)) throw new Error(TEXT.invalidDevices);
        ids.add(device.id);
      }
      return devices;
    } catch (error) {
      if (error instanceof DOMException && error.name === 'TimeoutError') throw error;
      if (generation !== this.discoveryGeneration || this.closing || this.disposed || abort.signal.aborted) {
        throw new DOMException(TEXT.discoveryCancelled, 'AbortError');
      }
      throw error;
    } finally {
      clearTimeout(timer);
      signal?.removeEventListener('abort', onAbort);
      await entry.done;
      this.discoveries.delete(entry);
    }
  }

  private async abortDiscoveries(): Promise<void> {
    const running = [...this.discoveries];
    for (const entry of running) entry.abort.abort();
    await Promise.all(running.map((entry) => entry.done));
  }

  async cancelDiscovery(): Promise<void> {
    this.discoveryGeneration += 1;
    await this.abortDiscoveries();
  }

  private intent(key: string): number {
    const next = (this.intents.get(key) ?? 0) + 1;
    this.intents.set(key, next);
    return next;
  }

  private queue(key: string, work: () => Promise<void>): Promise<void> {
    const previous = this.queues.get(key) ?? Promise.resolve();
    const next = previous.then(work, work);
    this.queues.set(key, next.catch(() => undefined));
    return next;
  }

  async start(device: CastReceiver, selection: CastSelection): Promise<void> {
    if (this.closing || this.disposed) throw new Error(TEXT.closed);
    const key = receiverKey(device);
    const intent = this.intent(key);
    this.sessions.get(key)?.abort.abort();
    let session: Session | undefined;
    await this.queue(key, async () => {
      await this.release(key);
      if (this.intents.get(key) !== intent || this.closing) return;
      if (this.sessions.size >= MAX_CASTS) {
        this.message = `Zorv casts to ${MAX_CASTS} TVs at most. Stop one to cast to ${device.name}.`;
        this.publish();
        return;
      }
      const sessionId = crypto.randomUUID();
      let engine: CastEngine;
      try {
        engine = new CastEngine(this.core, device, sessionId, (status) => this.onStatus(key, sessionId, status), this.authorize);
      } catch {
        this.message = `${device.name} is unavailable. Refresh devices and try again.`;
        this.publish();
        return;
      }
      session = {
        device,
        selection: { ...selection },
        sessionId,
        state: 'connecting',
        onScreen: true,
        key,
        engine,
        abort: new AbortController(),
        deadline: undefined,
      };
      const current = session;
      this.sessions.set(key, current);
      this.recentPairs = this.recentPairs.filter((pair) => receiverKey(pair.device) !== key || pair.selection.id !== selection.id);
      this.recentPairs.push({ device, selection: { ...selection } });
      if (this.recentPairs.length > 16) this.recentPairs.shift();
      current.deadline = setTimeout(() => void this.fail(current, TEXT.notPlaying), START_DEADLINE_MS);
      this.message = null;
      this.publish();
    });
    if (!session) return;
    const started = session;
    const aborted = new Promise<never>((_, reject) =>
      started.abort.signal.addEventListener('abort', () => reject(new Error('aborted')), { once: true }),
    );
    try {
      await Promise.race([started.engine.start(selection, this.allowHttp(selection), started.abort.signal), aborted]);
    } catch {
      if (this.sessions.get(key) === started && !started.abort.signal.aborted) await this.fail(started, TEXT.couldNotStart);
    }
  }

  private onStatus(key: string, sessionId: string, status: Parameters<StatusListener>[0]): void {
    const session = this.sessions.get(key);
    if (!session || session.sessionId !== sessionId || session.abort.signal.aborted) return;
    if (status.state === 'failed') {
      void this.fail(session, TEXT.couldNotPlay);
      return;
    }
    if (status.state === 'ended') {
      const text = status.reason === 'unreachable' ? `${session.device.name} stopped answering, so its cast ended.` : `${session.device.name} stopped casting.`;
      void this.end(session, text);
      return;
    }
    let state: CastState = status.state;
    if (status.state === 'playing') {
      if (!status.remoteSessionId) state = session.state === 'connecting' ? 'connecting' : session.state;
      else clearTimeout(session.deadline);
    }
    const onScreen = status.onScreen ?? session.onScreen;
    if (state !== session.state || onScreen !== session.onScreen) {
      session.state = state;
      session.onScreen = onScreen;
      this.publish();
    }
  }

  private async fail(session: Session, text: string): Promise<void> {
    await this.finish(session, `${session.device.name} ${text}`, true);
  }

  private async end(session: Session, message: string): Promise<void> {
    await this.finish(session, message, false);
  }

  private async finish(session: Session, message: string, suffix: boolean): Promise<void> {
    const intent = this.intents.get(session.key);
    session.abort.abort();
    clearTimeout(session.deadline);
    session.state = 'stopping';
    this.publish();
    let confirmed = false;
    await this.queue(session.key, async () => {
      confirmed = await this.release(session.key);
    });
    if (this.intents.get(session.key) !== intent) return;
    this.message = suffix && !confirmed ? message + TEXT.stillShows : message;
    this.publish();
  }

  /** Stops and forgets the key's session; whether the receiver confirmed the stop. */
  private async release(key: string): Promise<boolean> {
    const session = this.sessions.get(key);
    if (!session) return true;
    session.abort.abort();
    clearTimeout(session.deadline);
    const confirmed = (await withTimeout(session.engine.stop().catch(() => false), RELEASE_MS)) === true;
    await withTimeout(Promise.resolve().then(() => session.engine.dispose()), RELEASE_MS).catch(() => undefined);
    if (this.sessions.get(key) === session) this.sessions.delete(key);
    return confirmed;
  }

  async stop(device: CastReceiver): Promise<void> {
    const key = receiverKey(device);
    const intent = this.intent(key);
    const session = this.sessions.get(key);
    if (session) {
      session.abort.abort();
      session.state = 'stopping';
      this.publish();
    }
    let confirmed = true;
    await this.queue(key, async () => {
      confirmed = await this.release(key);
    });
    if (this.intents.get(key) !== intent) return;
    this.message = confirmed ? null : `${device.name} did not answer. If it still shows the channel, stop it with the TV\u2019s remote.`;
    this.publish();
    if (!confirmed) throw new Error(this.message ?? '');
  }

  async stopAll(): Promise<void> {
    const devices = [...this.sessions.values()].map((session) => session.device);
    const results = await Promise.allSettled(devices.map((device) => this.stop(device)));
    await Promise.all([...this.queues.values()]);
    if (results.some((result) => result.status === 'rejected')) throw new Error('A TV has not confirmed Stop.');
  }

  async dispose(): Promise<void> {
    this.closing = true;
    await this.cancelDiscovery();
    await this.stopAll().catch(() => undefined);
    if (this.sessions.size > 0) {
      this.closing = false;
      throw new Error('Receiver cleanup is incomplete; casting ownership was retained.');
    }
    this.disposed = true;
    this.publish();
    this.listeners.clear();
  }
}
