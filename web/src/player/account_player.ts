// The account player: live channels and on-demand titles of a provider account never play from
// the provider's address. The core's account proxy starts a session and answers a loopback media
// address, which the player controller plays. Exactly one session is kept; it is stopped before
// anything else plays (free channels pass through `selectPublic` for that), a failed stop stays
// pending and is retried before the next start, and late completions of replaced operations are
// dropped by their operation token.
import { callNative, isReplyRefusal, requestNative, type NativeBridge } from '../native/bridge';
import {
  checkScope,
  isLiveStartRequest,
  isPlayableChannel,
  isSessionGeneration,
  isVodStartRequest,
  PLAYBACK_INVALID,
  type AccountScope,
  type LiveStartRequest,
  type PaidEquivalents,
  type PlayableAccountChannel,
  type PlaybackStartReply,
  type VodStartRequest,
} from '../native/account_playback_replies';
import { sha256Hex } from '../records/digest';
import type { RecoverySet } from './engine';
import type { PlayerSnapshot, Selection } from './snapshot';

export type { AccountScope, PlayableAccountChannel } from '../native/account_playback_replies';

export const PLAYBACK_NOT_INSTALLED = 'Account playback requires the installed application.';
export const CLEANUP_FAILED = 'Account playback cleanup could not finish. Retry stopping playback.';
export const PLAYBACK_CANCELED = 'Account playback was canceled.';
export const SELECTION_CANCELED = 'Channel selection was canceled.';
export const PREVIOUS_NOT_STOPPED = 'The previous player could not stop. Retry Stop before choosing another channel.';
export const PROVIDER_BUSY = 'The provider is still closing your previous channel. This can take up to 30 seconds.';
export const CHANNEL_NOT_STARTED = 'This account channel could not start. Reload its channels or sign in again.';
export const TITLE_NOT_STARTED = 'This title could not start. The provider may not allow it on this account.';
export const PUBLIC_NOT_STARTED = 'The selected channel could not start. Retry or choose another channel.';
export const PLAYER_CLOSED = 'The account player is closed.';
export const BACKGROUND_PAUSED = 'Playback is paused in the background.';

const STARTUP_MS = 35_000;
const ALTERNATE_MEMORY = 256;
const MAX_RETRY_BEST = 2;
const MIN_VALID_MS = 10_000;
const MAX_VALID_MS = 43_200_000;

const abortError = (message: string) => new DOMException(message, 'AbortError');
const isAbort = (error: unknown) => error instanceof DOMException && error.name === 'AbortError';

// ---------------------------------------------------------------------------------------------
// The client of the playback commands

export type StartRequest = LiveStartRequest | { vod: VodStartRequest };

/** Starts and stops account playback sessions; stops that failed stay pending for `retryCleanup`. */
export class AccountPlaybackClient {
  private readonly pending = new Set<string>();
  private readonly stopping = new Map<string, Promise<void>>();

  /** `bridge` is undefined outside the installed application. */
  constructor(private readonly bridge: NativeBridge | undefined) {}

  get available(): boolean {
    return this.bridge !== undefined;
  }

  /** Generations whose stop has not yet succeeded (diagnostics and tests). */
  get pendingStops(): string[] {
    return [...this.pending];
  }

  async start(request: StartRequest, signal: AbortSignal, options: { alternate?: boolean } = {}): Promise<PlaybackStartReply> {
    const base = this.bridge;
    if (!base) throw new Error(PLAYBACK_NOT_INSTALLED);
    const vod = 'vod' in request;
    if (vod ? !isVodStartRequest(request.vod) : !isLiveStartRequest(request)) throw new Error(PLAYBACK_INVALID);
    if (signal.aborted) throw abortError(PLAYBACK_CANCELED);
    await this.retryCleanup();
    // The generation a reply names is known before the reply is judged, so that a refused or
    // cancelled start still stops the session the core opened.
    let named: string | undefined;
    const bridge: NativeBridge = {
      ...base,
      invoke: (command, args) => base.invoke(command, args).then((raw) => {
        const generation = (raw as { sessionGeneration?: unknown } | null)?.sessionGeneration;
        if (isSessionGeneration(generation)) named = generation;
        return raw;
      }),
    };
    try {
      const options_ = { signal, durable: true, failure: (): never => { throw new Error(vod ? TITLE_NOT_STARTED : CHANNEL_NOT_STARTED); } };
      const reply = vod
        ? await requestNative(bridge, 'start_iptv_vod_playback', { request: request.vod }, options_)
        : await requestNative(bridge, 'start_iptv_playback', { request, ...(options.alternate ? { alternate: true as const } : {}) }, options_);
      if (signal.aborted) throw abortError(PLAYBACK_CANCELED);
      return reply;
    } catch (error) {
      if (named !== undefined) await this.stop(named).catch(() => undefined);
      if (signal.aborted || isAbort(error)) throw abortError(PLAYBACK_CANCELED);
      if (isReplyRefusal(error)) throw new Error(PLAYBACK_INVALID);
      throw error;
    }
  }

  /** Stops one session; concurrent stops of a generation share one command. */
  stop(generation: string): Promise<void> {
    if (!isSessionGeneration(generation)) return Promise.reject(new Error(PLAYBACK_INVALID));
    const running = this.stopping.get(generation);
    if (running) return running;
    const bridge = this.bridge;
    this.pending.add(generation);
    const done = (async () => {
      if (!bridge) throw new Error(CLEANUP_FAILED);
      try {
        await callNative(bridge, 'stop_iptv_playback', { sessionGeneration: generation });
      } catch {
        throw new Error(CLEANUP_FAILED);
      }
      this.pending.delete(generation);
    })().finally(() => this.stopping.delete(generation));
    this.stopping.set(generation, done);
    return done;
  }

  /** Stops every generation whose earlier stop failed. */
  async retryCleanup(): Promise<void> {
    for (const generation of [...this.pending]) await this.stop(generation);
  }
}

// ---------------------------------------------------------------------------------------------
// Keys

/** The source key of an account channel's stream, primary or alternate. */
export function accountSourceKey(scope: AccountScope, streamReference: string, alternate: boolean): string {
  return JSON.stringify(['paid', scope.accountId, scope.accountRevision, scope.mediaRevision, streamReference, alternate]);
}

/** The live buffer key of an account channel. */
export function accountBufferKey(accountId: string, channelId: string, alternate: boolean): Promise<string> {
  return sha256Hex(JSON.stringify(['stream-buffer-v1', 'paid', accountId, channelId, alternate ? 'alternate' : 'primary']));
}

/** The buffer key of an on-demand title. */
export function titleBufferKey(accountId: string, request: Pick<VodStartRequest, 'kind' | 'itemId' | 'extension'>): Promise<string> {
  return sha256Hex(JSON.stringify(['stream-buffer-v1', 'paid-vod', accountId, request.kind, request.itemId, request.extension]));
}

/** Remembers, oldest dropped first, the primary keys of channels whose start offered an alternate. */
export class AlternateMemory {
  private readonly keys = new Set<string>();
  add(key: string): void {
    this.keys.delete(key);
    this.keys.add(key);
    while (this.keys.size > ALTERNATE_MEMORY) this.keys.delete(this.keys.values().next().value as string);
  }
  has(key: string): boolean {
    return this.keys.has(key);
  }
  get size(): number {
    return this.keys.size;
  }
}

// ---------------------------------------------------------------------------------------------
// Address admission

/** The media address's origin and its path up to and including the last "/". */
export function sessionPrefix(mediaUrl: string): string {
  const url = new URL(mediaUrl);
  return url.origin + url.pathname.slice(0, url.pathname.lastIndexOf('/') + 1);
}

/** Whether `url` is an address of the session whose media address is `mediaUrl`. */
export function sessionAdmits(mediaUrl: string, url: string): boolean {
  if (typeof url !== 'string' || url.length > 1024 || /[\u0000-\u0020\u007f?#]/.test(url)) return false;
  let parsed: URL;
  try {
    parsed = new URL(url);
  } catch {
    return false;
  }
  const prefix = sessionPrefix(mediaUrl);
  const origin = new URL(mediaUrl).origin;
  return parsed.protocol === 'http:' && parsed.hostname === '127.0.0.1' && parsed.origin === origin &&
    parsed.username === '' && parsed.password === '' && parsed.search === '' && parsed.hash === '' && parsed.href === url &&
    url.startsWith(prefix) && /^[0-9a-f]{64}$/.test(url.slice(prefix.length));
}

// ---------------------------------------------------------------------------------------------
// The player

/** The part of the player controller the account player drives. */
export interface AccountController {
  select(selection: Selection, recovery?: RecoverySet): Promise<void>;
  stop(): Promise<void>;
  suspend(): Promise<void>;
  snapshot(): PlayerSnapshot;
  canRecoverSource?(): boolean;
}

export interface AccountPlayerOptions {
  controller: AccountController;
  client: AccountPlaybackClient;
  /** `equivalent_paid_channels`; without it (outside the installed application) only the asked channel plays. */
  equivalents?(query: AccountScope & { channelId: string }): Promise<PaidEquivalents>;
  /** Orders source keys best first by what they showed recently. */
  rank?(keys: string[]): string[];
  /** Forgets what a source showed (an exact selection starts from nothing). */
  forget?(key: string): void;
  /** The account's buffer profile. */
  bufferFor?(accountId: string): 'fast' | 'balanced' | 'smooth';
  /** Shows a line on the connecting screen. */
  note?(text: string): void;
  /** Registers for "account-playback-busy"; answers the removal. */
  listenBusy?(handler: (generation: string) => void): Promise<() => void>;
  /** A "source-choice" trace record. */
  sourceChoice?(selection: Selection, count: number, changed: boolean): void;
  /** Start timeline marks of the current "account" record. */
  timeline?: { begin(kind: 'account'): void; mark(stage: string): void };
  now?(): number;
}

interface LiveChoice {
  kind: 'live';
  channel: PlayableAccountChannel;
  scope: AccountScope;
  exact: boolean;
}
interface VodChoice {
  kind: 'vod';
  item: AccountTitle;
  scope: AccountScope;
}
interface PublicChoice {
  kind: 'public';
  selection: Selection;
  recovery?: RecoverySet;
}
type Choice = LiveChoice | VodChoice | PublicChoice;

/** An on-demand title to play: a film or an episode of the account. */
export interface AccountTitle {
  kind: 'movie' | 'episode';
  itemId: string;
  extension: string;
  name: string;
}

interface Session {
  reply: PlaybackStartReply;
  choice: Choice;
  alternate: boolean;
  prefix: string;
}

/** What the account player shows of itself. */
export interface AccountPlayerSelection {
  kind: Choice['kind'];
  id: string;
  accountId?: string;
  alternate?: boolean;
}

export class AccountPlayer {
  private token = 0;
  private operation = new AbortController();
  private queue: Promise<unknown> = Promise.resolve();
  private session: Session | undefined;
  private pendingChoice: Choice | undefined;
  private background: Choice | undefined;
  private suspending = false;
  private closed = false;
  private retriesBest = 0;
  private retryingBest = false;
  private readonly alternates = new AlternateMemory();
  private busyRemoval: Promise<(() => void) | undefined> | undefined;

  constructor(private readonly options: AccountPlayerOptions) {}

  /** The current (or remembered background) choice, as a copy. */
  get selection(): AccountPlayerSelection | null {
    const choice = this.session?.choice ?? this.background ?? this.pendingChoice;
    if (!choice) return null;
    if (choice.kind === 'live') return { kind: 'live', id: choice.channel.id, accountId: choice.scope.accountId, alternate: this.session?.alternate === true };
    if (choice.kind === 'vod') return { kind: 'vod', id: `vod:${choice.item.kind}:${choice.item.itemId}`, accountId: choice.scope.accountId };
    return { kind: 'public', id: choice.selection.id };
  }

  get backgroundPaused(): boolean {
    return this.background !== undefined;
  }

  /** The exact media address of the current session may be read over plain HTTP. */
  allowsHttp(url: string): boolean {
    return this.session?.choice.kind !== 'public' && this.session?.reply.mediaUrl === url;
  }

  /** While an account session is current, only its own addresses may be asked for. */
  allowsRequest(url: string): boolean {
    const session = this.session;
    if (!session || session.choice.kind === 'public') return true;
    return url === session.reply.mediaUrl || sessionAdmits(session.reply.mediaUrl, url);
  }

  /** Whether the account session's addresses rule the element player now. */
  get accountSession(): boolean {
    return this.session !== undefined && this.session.choice.kind !== 'public';
  }

  get alternateAvailable(): boolean {
    const session = this.session;
    return session !== undefined && session.choice.kind === 'live' && !session.choice.exact &&
      session.reply.alternateAvailable === true && !session.alternate;
  }

  /** Select an account channel (the account views' entry). */
  selectAccount(channel: PlayableAccountChannel, scope: AccountScope, signal?: AbortSignal, options: { exact?: boolean } = {}): Promise<void> {
    this.retriesBest = 0;
    checkScope(scope);
    if (!isPlayableChannel(channel, scope.accountId)) return Promise.reject(new Error(PLAYBACK_INVALID));
    if (signal?.aborted) return Promise.reject(abortError(SELECTION_CANCELED));
    const exact = options.exact === true;
    if (exact) {
      this.options.forget?.(accountSourceKey(scope, channel.streamReference, false));
      this.options.forget?.(accountSourceKey(scope, channel.streamReference, true));
    }
    return this.startLive({ kind: 'live', channel: { ...channel }, scope: { ...scope }, exact }, signal, { alternate: false, chooseBest: !exact });
  }

  /** Starts the current live choice once more on the provider's alternate stream. */
  async retryAlternate(signal?: AbortSignal): Promise<boolean> {
    if (!this.alternateAvailable) return false;
    const choice = this.session!.choice as LiveChoice;
    await this.startLive(choice, signal, { alternate: true, chooseBest: false });
    return true;
  }

  /** Moves a failing non-exact live choice to a better equivalent feed, at most twice per selection. */
  async retryBest(): Promise<boolean> {
    const session = this.session;
    if (this.retryingBest || this.retriesBest >= MAX_RETRY_BEST || this.closed || this.suspending) return false;
    if (!session || session.choice.kind !== 'live' || session.choice.exact || !this.options.equivalents) return false;
    const recoverable = this.options.controller.canRecoverSource?.() ?? this.options.controller.snapshot().state === 'failed';
    if (!recoverable) return false;
    this.retryingBest = true;
    try {
      const choice = session.choice;
      const best = await this.bestEquivalent(choice, session.alternate);
      if (this.session !== session) return false;
      if (best.channel.id === choice.channel.id && best.alternate === session.alternate) return false;
      this.retriesBest += 1;
      await this.startLive({ ...choice, channel: best.channel }, undefined, { alternate: best.alternate, chooseBest: false });
      return true;
    } catch {
      return false;
    } finally {
      this.retryingBest = false;
    }
  }

  /** A failed live channel moves to a better equivalent feed, else once to the provider's alternate stream. */
  async recover(snapshot: PlayerSnapshot): Promise<boolean> {
    const session = this.session;
    if (snapshot.state !== 'failed' || session?.choice.kind !== 'live' || snapshot.selection?.url !== session.reply.mediaUrl) return false;
    if (this.closed || this.suspending) return false;
    if (await this.retryBest().catch(() => false)) return true;
    return this.retryAlternate().catch(() => false);
  }

  /** Plays an on-demand title of the account. */
  selectVod(item: AccountTitle, scope: AccountScope, signal?: AbortSignal): Promise<void> {
    checkScope(scope);
    const request: VodStartRequest = {
      schemaVersion: 1, accountId: scope.accountId, expectedRevision: scope.accountRevision,
      kind: item.kind, itemId: item.itemId, extension: item.extension,
    };
    if (!isVodStartRequest(request) || typeof item.name !== 'string') return Promise.reject(new Error(PLAYBACK_INVALID));
    if (signal?.aborted) return Promise.reject(abortError(SELECTION_CANCELED));
    const choice: VodChoice = { kind: 'vod', item: { ...item }, scope: { ...scope } };
    return this.run(choice, signal, async (current, linked) => {
      const reply = await this.options.client.start({ vod: request }, linked);
      if (!current()) {
        await this.options.client.stop(reply.sessionGeneration).catch(() => undefined);
        throw abortError(SELECTION_CANCELED);
      }
      this.record(reply, choice, false);
      const selection: Selection = {
        id: `vod:${item.kind}:${item.itemId}`,
        name: [...item.name].slice(0, 300).join(''),
        url: reply.mediaUrl,
        liveBufferKey: await titleBufferKey(scope.accountId, request),
        playMode: 'on-demand',
        crossOrigin: 'anonymous',
        ...mediaFields(reply),
      };
      await this.options.controller.select(selection);
    }, TITLE_NOT_STARTED);
  }

  /** A free channel: any account session is stopped before it starts. */
  selectPublic(selection: Selection, recovery: RecoverySet | undefined, signal?: AbortSignal): Promise<void> {
    const choice: PublicChoice = { kind: 'public', selection: { ...selection }, ...(recovery ? { recovery } : {}) };
    return this.run(choice, signal, async () => {
      this.session = { reply: { schemaVersion: 1, sessionGeneration: '0', mediaUrl: selection.url }, choice, alternate: false, prefix: '' };
      await this.options.controller.select(selection, recovery);
    }, PUBLIC_NOT_STARTED);
  }

  /** Stops whatever plays and its session. */
  stop(): Promise<void> {
    if (this.closed) return Promise.reject(new Error(PLAYER_CLOSED));
    this.token += 1;
    this.operation.abort(abortError(SELECTION_CANCELED));
    this.operation = new AbortController();
    this.pendingChoice = undefined;
    const stopping = this.options.controller.stop();
    return this.enqueue(() => this.release(stopping));
  }

  /** The application went to the background: the choice is remembered and the session released. */
  suspend(): Promise<void> {
    if (this.closed) return Promise.resolve();
    const choice = this.pendingChoice ?? this.session?.choice;
    this.background = choice && choice.kind !== 'public' ? choice : undefined;
    this.suspending = true;
    this.token += 1;
    this.operation.abort(abortError(SELECTION_CANCELED));
    this.operation = new AbortController();
    this.pendingChoice = undefined;
    const suspended = this.options.controller.suspend();
    return this.enqueue(() => this.release(suspended)).finally(() => {
      this.suspending = false;
    });
  }

  /** Plays the remembered background choice again (Resume). */
  resumeBackground(): Promise<void> {
    const choice = this.background;
    this.background = undefined;
    if (!choice) return Promise.resolve();
    if (choice.kind === 'live') return this.selectAccount(choice.channel, choice.scope, undefined, { exact: choice.exact });
    if (choice.kind === 'vod') return this.selectVod(choice.item, choice.scope);
    return Promise.resolve();
  }

  async dispose(): Promise<void> {
    if (this.closed) return;
    const stopped = this.stop().catch(() => undefined);
    this.closed = true;
    await stopped;
    const removal = await this.busyRemoval?.catch(() => undefined);
    removal?.();
  }

  // -------------------------------------------------------------------------------------------

  private startLive(choice: LiveChoice, signal: AbortSignal | undefined, options: { alternate: boolean; chooseBest: boolean }): Promise<void> {
    this.options.timeline?.begin('account');
    return this.run(choice, signal, async (current, linked) => {
      this.options.timeline?.mark('previous-released');
      let { channel } = choice;
      let alternate = options.alternate;
      if (options.chooseBest && !alternate && this.options.equivalents) {
        const best = await this.bestEquivalent(choice, false);
        if (!current()) throw abortError(SELECTION_CANCELED);
        channel = best.channel;
        alternate = best.alternate;
      }
      const request: LiveStartRequest = {
        schemaVersion: 1, accountId: choice.scope.accountId, expectedAccountRevision: choice.scope.accountRevision,
        expectedMediaRevision: choice.scope.mediaRevision, streamReference: channel.streamReference,
      };
      const reply = await this.options.client.start(request, linked, { alternate });
      if (!current()) {
        await this.options.client.stop(reply.sessionGeneration).catch(() => undefined);
        throw abortError(SELECTION_CANCELED);
      }
      if (reply.alternateAvailable) this.alternates.add(accountSourceKey(choice.scope, channel.streamReference, false));
      this.options.timeline?.mark('session-ready');
      const played: LiveChoice = { ...choice, channel };
      this.record(reply, played, alternate);
      const profile = this.options.bufferFor?.(choice.scope.accountId) ?? 'balanced';
      const selection: Selection = {
        id: channel.id,
        name: channel.name,
        url: reply.mediaUrl,
        liveBufferKey: await accountBufferKey(choice.scope.accountId, channel.id, alternate),
        startupMs: STARTUP_MS,
        performanceKey: accountSourceKey(choice.scope, channel.streamReference, alternate),
        ...(profile !== 'balanced' ? { buffer: profile } : {}),
        ...mediaFields(reply),
      };
      await this.options.controller.select(selection);
    }, CHANNEL_NOT_STARTED);
  }

  /** The best of the channel's equivalent feeds by what their sources showed; the asked channel on any failure. */
  private async bestEquivalent(choice: LiveChoice, playingAlternate: boolean): Promise<{ channel: PlayableAccountChannel; alternate: boolean }> {
    const asked = { channel: choice.channel, alternate: playingAlternate };
    const lookup = this.options.equivalents;
    if (!lookup) return asked;
    let found: PaidEquivalents;
    try {
      found = await lookup({ ...choice.scope, channelId: choice.channel.id });
    } catch {
      return asked;
    }
    const now = (this.options.now ?? Date.now)();
    const until = found.validUntilMs;
    if (until !== null && (until <= now + MIN_VALID_MS || until > now + MAX_VALID_MS)) return asked;
    const rank = this.options.rank ?? ((keys: string[]) => keys);
    const best = new Map<string, { channel: PlayableAccountChannel; alternate: boolean }>();
    for (const channel of found.candidates.slice(0, 16)) {
      const primary = accountSourceKey(choice.scope, channel.streamReference, false);
      let key = primary;
      let alternate = false;
      if (this.alternates.has(primary)) {
        const other = accountSourceKey(choice.scope, channel.streamReference, true);
        key = rank([primary, other])[0] ?? primary;
        alternate = key === other;
      }
      best.set(key, { channel, alternate });
    }
    const winner = best.get(rank([...best.keys()])[0] ?? '') ?? asked;
    const changed = winner.channel.id !== choice.channel.id || winner.alternate !== playingAlternate;
    this.options.sourceChoice?.({ id: choice.channel.id, name: choice.channel.name, url: '', performanceKey: accountSourceKey(choice.scope, winner.channel.streamReference, winner.alternate) },
      found.candidates.length, changed);
    return winner;
  }

  private record(reply: PlaybackStartReply, choice: Choice, alternate: boolean): void {
    this.session = { reply, choice, alternate, prefix: sessionPrefix(reply.mediaUrl) };
  }

  /**
   * One operation: a new token aborts the previous one and stops the controller; in the queue
   * the previous session is released, then `start` runs while the token is current. A failure
   * releases what the operation recorded and becomes the caller's text.
   */
  private run(choice: Choice, signal: AbortSignal | undefined, start: (current: () => boolean, signal: AbortSignal) => Promise<void>, failureText: string): Promise<void> {
    if (this.closed) return Promise.reject(new Error(PLAYER_CLOSED));
    if (this.suspending) return Promise.reject(abortError(SELECTION_CANCELED));
    this.background = undefined;
    const token = ++this.token;
    this.operation.abort(abortError(SELECTION_CANCELED));
    const operation = new AbortController();
    this.operation = operation;
    this.pendingChoice = choice;
    const onAbort = () => {
      if (token === this.token) void this.options.controller.stop().catch(() => undefined);
      operation.abort(abortError(SELECTION_CANCELED));
    };
    signal?.addEventListener('abort', onAbort, { once: true });
    const current = () => token === this.token && !operation.signal.aborted && !signal?.aborted && !this.closed;
    if (choice.kind === 'live') this.armBusy();
    const stopping = this.options.controller.stop();
    return this.enqueue(async () => {
      try {
        await this.releaseBeforeStart(stopping, current);
        if (!current()) throw abortError(SELECTION_CANCELED);
        await start(current, operation.signal);
        if (token === this.token) this.pendingChoice = undefined;
      } catch (error) {
        if (token === this.token) this.pendingChoice = undefined;
        throw await this.startFailed(error, current, failureText);
      } finally {
        signal?.removeEventListener('abort', onAbort);
      }
    });
  }

  private async startFailed(error: unknown, current: () => boolean, failureText: string): Promise<Error> {
    if (error instanceof Error && error.message === PREVIOUS_NOT_STOPPED) return error;
    if (this.session && this.session.choice.kind !== 'public' && current()) {
      try {
        await this.release(Promise.resolve());
      } catch {
        return new Error(PREVIOUS_NOT_STOPPED);
      }
    }
    if (!current()) return abortError(SELECTION_CANCELED);
    if (error instanceof Error && error.message === PLAYBACK_NOT_INSTALLED) return error;
    return new Error(failureText);
  }

  /** The release before a start, tried once more after another controller stop. */
  private async releaseBeforeStart(stopping: Promise<void>, current: () => boolean): Promise<void> {
    try {
      await this.release(stopping);
    } catch {
      if (!current()) throw abortError(SELECTION_CANCELED);
      try {
        await this.release(this.options.controller.stop());
      } catch {
        if (!current()) throw abortError(SELECTION_CANCELED);
        throw new Error(PREVIOUS_NOT_STOPPED);
      }
    }
  }

  /** Waits for the controller, stops the recorded session, then every pending stop. */
  private async release(stopping: Promise<void>): Promise<void> {
    try {
      await stopping;
      const session = this.session;
      if (session && session.choice.kind !== 'public') {
        await this.options.client.stop(session.reply.sessionGeneration);
      }
      if (this.session === session) this.session = undefined;
      if (this.options.client.available) await this.options.client.retryCleanup();
    } catch {
      throw new Error(PREVIOUS_NOT_STOPPED);
    }
  }

  private enqueue<T>(task: () => Promise<T>): Promise<T> {
    const run = this.queue.then(task, task);
    this.queue = run.catch(() => undefined);
    return run;
  }

  private armBusy(): void {
    if (this.busyRemoval || !this.options.listenBusy) return;
    this.busyRemoval = this.options.listenBusy((generation) => this.busy(generation)).catch(() => undefined);
  }

  private busy(generation: string): void {
    const session = this.session;
    if (session?.choice.kind === 'live' && session.reply.sessionGeneration === generation) this.options.note?.(PROVIDER_BUSY);
  }
}

/** The controller's media fields for the proxy's hint. */
function mediaFields(reply: PlaybackStartReply): Pick<Selection, 'mediaKind' | 'mediaMime'> {
  if (reply.mediaHint === 'hls') return { mediaKind: 'hls' };
  if (reply.mediaHint === 'mpegts') return { mediaKind: 'media', mediaMime: 'video/mp2t' };
  if (reply.mediaHint === 'file') return { mediaKind: 'media' };
  return {};
}
