// The LAN sharing service: starts and stops the core's encrypted share server, keeps the published
// stream in step with the player, hands out invitations and carries out the remote-control
// commands paired phones send. Start and stop run one after another; a generation counter, moved
// by both, makes the work of an older session give up. It works on a playback host that the
// application supplies; the host re-checks every remote command's authorization before it acts.
import type { CommandArgs, CommandReply } from '../native/commands';
import { safeAtLeast, type QueuedRemoteCommand } from '../native/sharing_replies';

export const TEXT = {
  badAddress: 'Choose a private IPv4 interface address.',
  badPort: 'Choose a port from 1 to 65535.',
  badPaths: 'Choose absolute certificate and key file paths.',
  closed: 'Sharing settings have closed.',
  notStopped: 'Stop the current sharing session before starting another.',
  startFailed: 'Sharing could not start. Check the selected interface, port, certificate and client trust.',
  settingsUnsaved: 'Sharing is active, but its settings could not be saved.',
  badGeneration: 'Playback generation is invalid.',
  transitionUnconfirmed: 'The sharing transition could not be confirmed.',
  publishFailed: 'The current channel could not be shared. Choose an admitted HLS stream or review source permissions.',
  notSharing: 'Start sharing first.',
  badScope: 'Choose a unique, nonempty channel scope.',
  scopeGone: 'Some channels are no longer available.',
  scopeTooLarge: 'This channel scope exceeds the supported limits.',
  phoneUnavailable: 'Phone control is unavailable. Stop and restart sharing to reconnect.',
  shutdownUnconfirmed: 'Sharing has not confirmed shutdown. Retry Stop before starting again.',
  shutdownFailed: 'Sharing has not confirmed shutdown.',
} as const;

export type SharingPlatform = 'windows' | 'linux';

export interface SharingSettings {
  bindAddress: string;
  port: number;
  certPath: string;
  keyPath: string;
  allowHttp: boolean;
}

export type SharingStateName = 'stopped' | 'starting' | 'sharing' | 'stopping' | 'failed';
export type InvitationRole = 'viewer' | 'controller';

export interface SharingState {
  state: SharingStateName;
  address: string | null;
  invitation: { secret: string; role: InvitationRole } | null;
  viewers: string[];
  error: string | null;
  publishedGeneration: number | null;
}

export interface HostChannel {
  id: string;
  name: string;
}

export interface HostSnapshot {
  /** Moves on every change of the playback selection. */
  generation: number;
  muted: boolean;
  volume: number;
  playback: { state: string; selection: { id: string; url: string; mediaKind: string } | null };
}

export type HostAction =
  | { kind: 'select'; channelId: string }
  | { kind: 'mute'; muted: boolean }
  | { kind: 'volume'; volume: number }
  | { kind: 'pause' }
  | { kind: 'resume' };

export interface RemoteContext {
  signal: AbortSignal;
  commandId: string;
  /** Asked again by the host before it acts. */
  authorized(): Promise<boolean>;
}

/** The playback the service shares and controls, as the application's sharing bridge supplies it. */
export interface SharingHost {
  snapshot(): HostSnapshot;
  subscribe(listener: () => void): () => void;
  /** The channels that may be shared: saved and not removed, in the host's order. */
  channels(): readonly HostChannel[];
  apply(action: HostAction, context: RemoteContext): Promise<{ generation: number }>;
  saveSettings?(settings: SharingSettings): Promise<void>;
  loadSettings?(): Promise<SharingSettings | null>;
}

export type SharingCommand =
  | 'start_server' | 'stop_server' | 'sharing_invite' | 'sharing_publish' | 'sharing_selection_changed'
  | 'sharing_viewers' | 'sharing_revoke' | 'next_remote_control' | 'remote_control_active'
  | 'remote_control_allows' | 'acknowledge_remote_control';

/** How the service reaches the core: the command map's `invoke`, or a stand-in in tests. */
export type SharingCore = <K extends SharingCommand>(command: K, args: CommandArgs<K>) => Promise<CommandReply<K>>;

// ---------------------------------------------------------------------------------------------
// Settings and scope checks

const PRIVATE_RANGES: ReadonlyArray<readonly [number, number]> = [
  [0x0a000000, 8], [0x7f000000, 8], [0xac100000, 12], [0xc0a80000, 16],
];
const MAX_PATH = 4_096;

function ipv4(text: string): number | null {
  const parts = text.split('.');
  if (parts.length !== 4 || !parts.every((part) => /^(0|[1-9][0-9]{0,2})$/.test(part) && Number(part) <= 255)) return null;
  return parts.reduce((value, part) => value * 256 + Number(part), 0);
}

export function isPrivateAddress(text: string): boolean {
  const value = ipv4(text);
  if (value === null) return false;
  return PRIVATE_RANGES.some(([base, bits]) => Math.floor(value / 2 ** (32 - bits)) === Math.floor(base / 2 ** (32 - bits)));
}

function isAbsolutePath(path: unknown, platform: SharingPlatform): boolean {
  if (typeof path !== 'string' || path.length === 0 || path.length > MAX_PATH || path.includes('\0')) return false;
  return platform === 'windows' ? /^[A-Za-z]:[\\/]/.test(path) || path.startsWith('\\\\') : path.startsWith('/');
}

/** The settings as they are started, or the first validation message. */
export function validateSettings(settings: SharingSettings, platform: SharingPlatform): SharingSettings {
  if (typeof settings.bindAddress !== 'string' || !isPrivateAddress(settings.bindAddress)) throw new Error(TEXT.badAddress);
  if (!Number.isInteger(settings.port) || settings.port < 1 || settings.port > 65_535) throw new Error(TEXT.badPort);
  if (!isAbsolutePath(settings.certPath, platform) || !isAbsolutePath(settings.keyPath, platform)) throw new Error(TEXT.badPaths);
  return { bindAddress: settings.bindAddress, port: settings.port, certPath: settings.certPath, keyPath: settings.keyPath, allowHttp: settings.allowHttp === true };
}

const MAX_SCOPE = 100_000;
const encoder = new TextEncoder();
const bytes = (text: string) => encoder.encode(text).length;

/** A controller's scope as {id, name} labels, checked against the host's channels. */
export function validateScope(channelIds: readonly string[], channels: readonly HostChannel[]): HostChannel[] {
  if (channelIds.length === 0 || channelIds.length > MAX_SCOPE || new Set(channelIds).size !== channelIds.length ||
      channelIds.some((id) => typeof id !== 'string' || id === '')) {
    throw new Error(TEXT.badScope);
  }
  const names = new Map(channels.map((channel) => [channel.id, channel.name]));
  const labels = channelIds.map((id) => {
    const name = names.get(id);
    if (name === undefined) throw new Error(TEXT.scopeGone);
    return { id, name };
  });
  let idBytes = 0;
  let allBytes = 0;
  for (const { id, name } of labels) {
    if (id.trim() === '' || id.length > 256 || name.trim() === '' || bytes(name) > 160) throw new Error(TEXT.scopeTooLarge);
    idBytes += bytes(id);
    allBytes += bytes(id) + bytes(name);
  }
  if (idBytes > 1_048_576 || allBytes > 4_194_304) throw new Error(TEXT.scopeTooLarge);
  return labels;
}

// ---------------------------------------------------------------------------------------------
// Remote commands

export type RemoteCommand = {
  commandId: string;
  sequence: number;
  revision: number;
} & (
  | { action: 'select'; channelId: string }
  | { action: 'mute'; muted: boolean }
  | { action: 'volume'; volume: number }
  | { action: 'next' | 'previous'; allowedChannelIds: string[] }
  | { action: 'pause' | 'resume' }
);

/** The command as the service acts on it, or null when it does not hold (acknowledged as not applied). */
export function readRemoteCommand(raw: QueuedRemoteCommand): RemoteCommand | null {
  const { commandId, sequence, revision, action } = raw;
  if (typeof commandId !== 'string' || commandId === '' || !safeAtLeast(sequence, 1) || !safeAtLeast(revision, 0)) return null;
  const base = { commandId, sequence, revision };
  switch (action) {
    case 'select': {
      const channelId = raw['channelId'];
      return typeof channelId === 'string' && channelId !== '' && channelId.length <= 256 ? { ...base, action, channelId } : null;
    }
    case 'mute':
      return typeof raw['muted'] === 'boolean' ? { ...base, action, muted: raw['muted'] } : null;
    case 'volume': {
      const volume = raw['volume'];
      return typeof volume === 'number' && Number.isFinite(volume) && volume >= 0 && volume <= 1 ? { ...base, action, volume } : null;
    }
    case 'next':
    case 'previous': {
      const allowed = raw['allowedChannelIds'];
      if (!Array.isArray(allowed) || allowed.length < 1 || allowed.length > MAX_SCOPE || !allowed.every((id) => typeof id === 'string')) return null;
      return { ...base, action, allowedChannelIds: [...(allowed as string[])] };
    }
    case 'pause':
    case 'resume':
      return { ...base, action };
    default:
      return null;
  }
}

/**
 * The host action a command asks for, or null when there is nothing to do: a selection only of a
 * host channel; next and previous step through the allowed host channels in host order, wrapping
 * around, from the first one when the current selection is not among them.
 */
export function hostAction(command: RemoteCommand, channels: readonly HostChannel[], current: string | null): HostAction | null {
  switch (command.action) {
    case 'select':
      return channels.some((channel) => channel.id === command.channelId) ? { kind: 'select', channelId: command.channelId } : null;
    case 'next':
    case 'previous': {
      const allowed = new Set(command.allowedChannelIds);
      const steps = channels.filter((channel) => allowed.has(channel.id));
      if (steps.length === 0) return null;
      const at = steps.findIndex((channel) => channel.id === current);
      const step = command.action === 'next' ? 1 : -1;
      const next = at < 0 ? steps[0]! : steps[(at + step + steps.length) % steps.length]!;
      return { kind: 'select', channelId: next.id };
    }
    case 'mute':
      return { kind: 'mute', muted: command.muted };
    case 'volume':
      return { kind: 'volume', volume: command.volume };
    default:
      return { kind: command.action };
  }
}

/** Whether the host's snapshot shows what the action asked for. */
export function actionSeen(action: HostAction, snapshot: HostSnapshot): boolean {
  switch (action.kind) {
    case 'select':
      return snapshot.playback.state === 'playing' && snapshot.playback.selection?.id === action.channelId;
    case 'pause':
      return snapshot.playback.state === 'paused';
    case 'resume':
      return snapshot.playback.state === 'playing';
    case 'mute':
      return snapshot.muted === action.muted;
    case 'volume':
      return Math.abs(snapshot.volume - action.volume) <= 0.001;
  }
}

// ---------------------------------------------------------------------------------------------
// The service

const COMMAND_LIMIT_MS = 2_400;
const IDLE_MS = 50;
const RETRY_MS = 1_000;

/** Waits `ms`, or less once `signal` aborts; never rejects. */
function pause(ms: number, signal: AbortSignal): Promise<void> {
  return new Promise((resolve) => {
    if (signal.aborted) return resolve();
    const done = () => {
      clearTimeout(timer);
      signal.removeEventListener('abort', done);
      resolve();
    };
    const timer = setTimeout(done, ms);
    signal.addEventListener('abort', done, { once: true });
  });
}

const message = (error: unknown, fallback: string) => (error instanceof Error && error.message ? error.message : fallback);

export class SharingService {
  #state: SharingState = { state: 'stopped', address: null, invitation: null, viewers: [], error: null, publishedGeneration: null };
  #generation = 0;
  #announced: number | null = null;
  #disposed = false;
  #queue: Promise<unknown> = Promise.resolve();
  #listeners = new Set<(state: SharingState) => void>();
  #loop: { abort: AbortController; done: Promise<void> } | null = null;
  #command: AbortController | null = null;
  #commandActive = false;
  /** The remote command being applied: a selection change it causes is announced under its id. */
  #commandId: string | null = null;
  #sync: Promise<void> | null = null;
  #syncAgain = false;
  readonly #unsubscribeHost: () => void;

  constructor(
    private readonly core: SharingCore,
    readonly host: SharingHost,
    private readonly platform: SharingPlatform,
  ) {
    this.#unsubscribeHost = host.subscribe(() => {
      if (this.#state.state === 'sharing') void this.synchronize();
    });
  }

  snapshot(): SharingState {
    return { ...this.#state, invitation: this.#state.invitation && { ...this.#state.invitation }, viewers: [...this.#state.viewers] };
  }

  subscribe(listener: (state: SharingState) => void): () => void {
    this.#listeners.add(listener);
    listener(this.snapshot());
    return () => this.#listeners.delete(listener);
  }

  #set(change: Partial<SharingState>): void {
    this.#state = { ...this.#state, ...change };
    const copy = this.snapshot();
    for (const listener of this.#listeners) listener(copy);
  }

  #enqueue<T>(work: () => Promise<T>): Promise<T> {
    const run = this.#queue.then(work, work);
    this.#queue = run.catch(() => undefined);
    return run;
  }

  start(input: SharingSettings): Promise<void> {
    let settings: SharingSettings;
    try {
      if (this.#disposed) throw new Error(TEXT.closed);
      settings = validateSettings(input, this.platform);
      if (this.#state.state !== 'stopped' && this.#state.state !== 'failed') throw new Error(TEXT.notStopped);
    } catch (error) {
      return Promise.reject(error);
    }
    const generation = ++this.#generation;
    this.#set({ state: 'starting', error: null });
    return this.#enqueue(async () => {
      let started = false;
      try {
        const server = await this.core('start_server', settings);
        started = true;
        if (generation !== this.#generation || this.#disposed) {
          await this.core('stop_server', {}).catch(() => undefined);
          return;
        }
        this.#announced = null;
        this.#set({ state: 'sharing', address: server.address, invitation: { secret: server.pairingSecret, role: 'viewer' }, viewers: [], publishedGeneration: null });
        await this.beforeSelection(this.host.snapshot().generation);
        void this.synchronize();
        this.#startLoop(generation);
        if (this.host.saveSettings) {
          await this.host.saveSettings(settings).catch(() => {
            if (generation === this.#generation) this.#set({ error: TEXT.settingsUnsaved });
          });
        }
      } catch {
        if (started) await this.core('stop_server', {}).catch(() => undefined);
        if (generation === this.#generation) {
          this.#stopLoop();
          this.#set({ state: 'failed', address: null, invitation: null, publishedGeneration: null, error: TEXT.startFailed });
        }
        throw new Error(TEXT.startFailed);
      }
    });
  }

  stop(): Promise<void> {
    if (this.#state.state === 'stopped') return Promise.resolve();
    const generation = ++this.#generation;
    const loop = this.#stopLoop();
    this.#set({ state: 'stopping', invitation: null });
    return this.#enqueue(async () => {
      try {
        await this.core('stop_server', {});
        await loop;
        await this.#sync;
        if (generation === this.#generation) {
          this.#announced = null;
          this.#set({ state: 'stopped', address: null, viewers: [], publishedGeneration: null, error: null });
        }
      } catch {
        if (generation === this.#generation) this.#set({ state: 'failed', error: TEXT.shutdownUnconfirmed });
        throw new Error(TEXT.shutdownFailed);
      }
    });
  }

  /** Called by the sharing bridge before the player changes its selection. */
  async beforeSelection(generation: number, commandId?: string, preserve?: boolean): Promise<void> {
    if (!Number.isSafeInteger(generation) || generation < 0) throw new Error(TEXT.badGeneration);
    if (this.#state.state !== 'sharing') return;
    const session = this.#generation;
    const args: CommandArgs<'sharing_selection_changed'> = { generation };
    if (commandId !== undefined) args.commandId = commandId;
    if (preserve === true) args.preservePublication = true;
    let reply: CommandReply<'sharing_selection_changed'>;
    try {
      reply = await this.core('sharing_selection_changed', args);
    } catch {
      throw new Error(TEXT.transitionUnconfirmed);
    }
    if (session !== this.#generation || (this.#announced !== null && generation < this.#announced)) return;
    this.#announced = generation;
    const published = reply ? reply.publicationRevision > 0 : preserve === true && this.#state.publishedGeneration !== null;
    this.#set({ publishedGeneration: published ? generation : null });
  }

  /** Brings the publication in step with the host; one run at a time, run again while changes arrive. */
  synchronize(): Promise<void> {
    if (this.#sync) {
      this.#syncAgain = true;
      return this.#sync;
    }
    const run = (async () => {
      try {
        do {
          this.#syncAgain = false;
          await this.#synchronizeOnce();
        } while (this.#syncAgain && this.#state.state === 'sharing');
      } finally {
        this.#sync = null;
      }
    })();
    this.#sync = run;
    return run;
  }

  async #synchronizeOnce(): Promise<void> {
    if (this.#state.state !== 'sharing') return;
    const session = this.#generation;
    const seen = this.host.snapshot();
    if (seen.generation !== this.#announced) {
      try {
        await this.beforeSelection(seen.generation, this.#commandId ?? undefined);
      } catch (error) {
        if (session === this.#generation) this.#set({ error: message(error, TEXT.transitionUnconfirmed) });
        return;
      }
    }
    if (this.#commandActive || session !== this.#generation || this.#state.state !== 'sharing') return;
    const now = this.host.snapshot();
    const selection = now.playback.selection;
    if (now.generation !== seen.generation) {
      this.#syncAgain = true;
      return;
    }
    if (now.playback.state !== 'playing' || selection?.mediaKind !== 'hls' || this.#state.publishedGeneration === now.generation) return;
    try {
      await this.core('sharing_publish', { url: selection.url, generation: now.generation });
      if (session === this.#generation && this.host.snapshot().generation === now.generation) {
        this.#set({ publishedGeneration: now.generation, error: null });
      }
    } catch {
      if (session === this.#generation) this.#set({ error: TEXT.publishFailed });
    }
  }

  async invite(role: InvitationRole, channelIds: readonly string[] = []): Promise<void> {
    if (this.#state.state !== 'sharing') throw new Error(TEXT.notSharing);
    const labels = role === 'controller' ? validateScope(channelIds, this.host.channels()) : [];
    const session = this.#generation;
    const secret = await this.core('sharing_invite', { controller: role === 'controller', channelIds: labels.map((label) => label.id), channelLabels: labels });
    if (session === this.#generation && this.#state.state === 'sharing') this.#set({ invitation: { secret, role } });
  }

  async refreshViewers(): Promise<void> {
    if (this.#state.state !== 'sharing') throw new Error(TEXT.notSharing);
    const session = this.#generation;
    const viewers = await this.core('sharing_viewers', {});
    if (session === this.#generation) this.#set({ viewers });
  }

  async revoke(viewerId: string): Promise<void> {
    if (this.#state.state !== 'sharing') throw new Error(TEXT.notSharing);
    await this.core('sharing_revoke', { viewerId });
    await this.refreshViewers();
  }

  async dispose(): Promise<void> {
    if (this.#disposed) return;
    this.#disposed = true;
    this.#unsubscribeHost();
    await this.stop();
    this.#listeners.clear();
  }

  #startLoop(generation: number): void {
    const abort = new AbortController();
    this.#loop = { abort, done: this.#runLoop(generation, abort.signal) };
  }

  /** Aborts the command loop and a running command; answers the loop's end. */
  #stopLoop(): Promise<void> {
    const loop = this.#loop;
    this.#loop = null;
    this.#command?.abort();
    loop?.abort.abort();
    return loop?.done ?? Promise.resolve();
  }

  async #runLoop(generation: number, signal: AbortSignal): Promise<void> {
    while (generation === this.#generation && !signal.aborted) {
      try {
        const raw = await this.core('next_remote_control', {});
        if (generation !== this.#generation || signal.aborted) {
          if (raw) await this.core('acknowledge_remote_control', { commandId: raw.commandId, applied: false }).catch(() => undefined);
          break;
        }
        if (raw) await this.#dispatch(raw, generation, signal);
        else await pause(IDLE_MS, signal);
      } catch {
        if (generation !== this.#generation || signal.aborted) break;
        this.#set({ error: TEXT.phoneUnavailable });
        await pause(RETRY_MS, signal);
      }
    }
  }

  async #dispatch(raw: QueuedRemoteCommand, generation: number, loopSignal: AbortSignal): Promise<void> {
    const abort = new AbortController();
    const stopWithLoop = () => abort.abort();
    loopSignal.addEventListener('abort', stopWithLoop, { once: true });
    const limit = setTimeout(() => abort.abort(), COMMAND_LIMIT_MS);
    this.#command = abort;
    this.#commandActive = true;
    const commandId = raw.commandId;
    this.#commandId = commandId;
    let applied = false;
    try {
      const command = readRemoteCommand(raw);
      const action = command && hostAction(command, this.host.channels(), this.host.snapshot().playback.selection?.id ?? null);
      if (action) {
        const authorized = async (): Promise<boolean> => {
          if (abort.signal.aborted || generation !== this.#generation) return false;
          if (!(await this.core('remote_control_active', { commandId }))) return false;
          if (action.kind === 'select' && !(await this.core('remote_control_allows', { commandId, channelId: action.channelId }))) return false;
          return !abort.signal.aborted && generation === this.#generation;
        };
        if (await authorized()) {
          const { generation: hostGeneration } = await this.host.apply(action, { signal: abort.signal, commandId, authorized });
          applied = await this.#awaitOutcome(action, hostGeneration, authorized, abort.signal);
        }
      }
    } catch {
      applied = false;
    } finally {
      clearTimeout(limit);
      loopSignal.removeEventListener('abort', stopWithLoop);
      if (this.#command === abort) this.#command = null;
    }
    // The selection change the command caused is announced (under its id) before the answer.
    if (applied && this.#sync) await this.#sync.catch(() => undefined);
    try {
      await this.core('acknowledge_remote_control', { commandId, applied: applied && generation === this.#generation });
    } catch {
      // The controller's request times out on the server's side.
    } finally {
      this.#commandActive = false;
      this.#commandId = null;
    }
    if (generation === this.#generation) void this.synchronize();
  }

  /**
   * Waits for the host to show the action's outcome. The host announces every change of its
   * snapshot, so it is looked at again only then; whether the command still holds is asked of the
   * core once, when the outcome is there (a revoked command is answered as not applied either way).
   */
  async #awaitOutcome(action: HostAction, hostGeneration: number, authorized: () => Promise<boolean>, signal: AbortSignal): Promise<boolean> {
    while (!signal.aborted) {
      const snapshot = this.host.snapshot();
      if (snapshot.generation !== hostGeneration) return false;
      if (actionSeen(action, snapshot)) return authorized();
      await this.#hostChange(signal);
    }
    return false;
  }

  /** Resolves at the host's next change, or once `signal` aborts; never rejects. */
  #hostChange(signal: AbortSignal): Promise<void> {
    return new Promise((resolve) => {
      if (signal.aborted) return resolve();
      const done = () => {
        unsubscribe();
        signal.removeEventListener('abort', done);
        resolve();
      };
      const unsubscribe = this.host.subscribe(done);
      signal.addEventListener('abort', done, { once: true });
    });
  }
}
