// Mounts the saved channel checks on the installed application: the background checker over
// the core's check marks, and the start times of played channels, which the core turns into
// "slow" marks. Both hand their marks to the channel list through `onMarks`. The browser
// preview keeps no marks, so nothing runs there.
import type { AppContext } from '../app/types';
import { installed, type NativeBridge } from '../native/bridge';
import type { MountedPlayer } from '../player';
import type { PlayerSnapshot } from '../player/controller';
import { channelChecksClient, type CheckMarks } from './channel_checks';
import type { Evidence } from '../records/health_record';
import { createSavedChannelCheck, type SavedChannel } from './saved_channel_check';

export interface SavedCheckMountOptions {
  context: AppContext;
  player: MountedPlayer | undefined;
  bridge: NativeBridge;
  probe: (address: string, allowHttp: boolean, signal: AbortSignal, budgetMs: number) => Promise<Evidence>;
  /** The platform the core named, once known. */
  platform: () => string | undefined;
  /** True while a scan or refresh does its own work. */
  scanBusy: () => boolean;
  onMarks: (marks: CheckMarks) => void;
}

export interface MountedSavedChecks {
  /** Starts the background checker once the application is ready (later calls do nothing). */
  start(): void;
  poke(): void;
  dispose(): Promise<void>;
}

const IDLE_PLAYER = new Set(['idle', 'paused', 'failed']);
const MAX_START_MS = 120_000;

/** The saved channels the background checker looks after: kept by the user, with an address. */
export function savedChannels(context: Pick<AppContext, 'catalog' | 'preferences'>): SavedChannel[] {
  const removed = new Set(context.preferences.snapshot().removedChannels);
  const allowHttp = new Map(context.catalog.sources.map((source) => [source.id, source.allowHttp === true]));
  return context.catalog.channels
    .filter((channel) => !removed.has(channel.id) && channel.urls.length > 0)
    .map((channel) => ({ id: channel.id, urls: channel.urls, allowHttp: allowHttp.get(channel.sourceId) ?? false }));
}

/**
 * Follows playback attempts and reports, once per attempt, how long a catalog channel took
 * from connecting to playing (when at most two minutes).
 */
export function startTimeTracker(report: (channelId: string, startMs: number) => void, now: () => number = Date.now) {
  let connecting: { id: string; at: number } | undefined;
  return (snapshot: Pick<PlayerSnapshot, 'state' | 'selection'>) => {
    const id = snapshot.selection?.id;
    if (snapshot.state === 'connecting') {
      if (connecting?.id !== id && id !== undefined) connecting = { id, at: now() };
      return;
    }
    if (snapshot.state === 'playing' && connecting && connecting.id === id) {
      const elapsed = now() - connecting.at;
      if (elapsed >= 0 && elapsed <= MAX_START_MS) report(connecting.id, elapsed);
    }
    // Anything but connecting ends the attempt: a later reconnection is not a new start.
    if (snapshot.state !== 'buffering' && snapshot.state !== 'reconnecting') connecting = undefined;
  };
}

export function mountSavedChannelChecks(options: SavedCheckMountOptions): MountedSavedChecks {
  const { context, player } = options;
  if (!installed()) return { start: () => undefined, poke: () => undefined, dispose: async () => undefined };
  const client = channelChecksClient(options.bridge);
  let marks: CheckMarks | undefined;
  let shown = '';
  // The list redraws only when what it shows changed: the not-responding and slow channels.
  const publish = (next: CheckMarks) => {
    marks = next;
    const key = JSON.stringify([next.checks.filter((mark) => mark.notResponding).map((mark) => mark.channelId), next.slowChannels]);
    if (key === shown) return;
    shown = key;
    options.onMarks(next);
  };
  const idle = () =>
    !context.applicationClosing && context.ready && document.visibilityState === 'visible' && context.nativeViewingForeground &&
    options.platform() !== undefined && (!player || IDLE_PLAYER.has(player.snapshot().state)) && !options.scanBusy();
  const checker = createSavedChannelCheck({
    client,
    channels: () => savedChannels(context),
    idle,
    probe: options.probe,
    onMarks: publish,
  });
  const isCatalogChannel = (id: string) => context.catalog.channels.some((channel) => channel.id === id);
  const track = startTimeTracker((channelId, startMs) => {
    if (!isCatalogChannel(channelId)) return;
    checker.played(channelId);
    void client.recordStart(channelId, startMs).then((slow) => {
      if (slow === null || !marks) return;
      const others = marks.slowChannels.filter((id) => id !== channelId);
      publish({ ...marks, slowChannels: slow ? [...others, channelId] : others });
    }, () => undefined).finally(() => checker.poke());
  });
  let playerIdle = true;
  const unsubscribe = player?.subscribe((snapshot) => {
    track(snapshot);
    // Playback starting abandons a running batch; stopping lets the checker go on.
    const nowIdle = IDLE_PLAYER.has(snapshot.state);
    if (nowIdle !== playerIdle) checker.poke();
    playerIdle = nowIdle;
  });
  return {
    start: () => {
      if (context.ready) checker.start();
    },
    poke: () => checker.poke(),
    async dispose() {
      unsubscribe?.();
      await checker.dispose();
    },
  };
}
