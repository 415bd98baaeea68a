// The player's entry: mounts the watch card on the page's video element and hands selections to
// the player controller. The channel list calls `play`; nothing else starts playback.
import { callNative, installed, invoke, listen, shellBridge } from '../native/bridge';
import { AccountPlaybackClient, AccountPlayer, type AccountScope, type AccountTitle, type PlayableAccountChannel } from './account_player';
import { pageSettings } from '../records/settings_store';
import { StreamBufferPreferences, streamKeyOf } from './buffer';
import { StreamBufferControls } from './buffer_controls';
import { ChannelSteps, type ChannelStepper } from './channel_steps';
import { PlayerController, type PlayerSnapshot, type Selection } from './controller';
import type { DecodedSample, RecoverySet, SeekResult, VODRelease } from './engine';
import { ElementPlayer } from './element_player';
import { PlaybackSharingHost, type SharingHostOptions } from './sharing_host';
import { ChannelHost, CHANNEL_UNAVAILABLE, STREAM_NOT_ADMITTED, TOO_MANY_SOURCES, type AdmittedChannel } from './host';
import { createEquivalentResolver, type EquivalentCatalog } from './equivalent';
import { LayoutSampler, playbackTrace, playerSink, videoSample } from './trace';
import { readQuality } from './quality';
import { startTimeline } from './start_timeline';
import { playbackLedger } from './ledger';
import { captionTracks, findWatchElements, PlayerView, type ArchiveBackground } from './view';
import type { PlayerTraceSink } from './trace_sink';
import { ActivityWake, WakeOwner } from './wake';
import { VodTransport } from './vod_transport';

export type { PlayerSnapshot, Selection } from './controller';
export type { DecodedSample } from './engine';
export type { ChannelStep, ChannelStepper } from './channel_steps';
export type { AccountScope, AccountTitle, PlayableAccountChannel } from './account_player';

/** Decoded progress of one playback attempt: the playing address and two decoder samples. */
export interface DecodedProgress {
  attempt: number;
  selection: Selection;
  before: DecodedSample;
  after: DecodedSample;
  elapsedMs: number;
}

export interface PlayOptions {
  /** The channel's source allows plain HTTP for its addresses. */
  allowHttp?: boolean;
  /** The channel's other addresses, tried in order when the first one fails. */
  alternates?: string[];
}

export interface PlayerOptions {
  /** The saved catalog, for equivalent channels (installed application only). */
  equivalents?: EquivalentCatalog;
  /** Where the player's trace records go; the page's playback trace recorder by default. */
  trace?: PlayerTraceSink;
  /** The saved catalog's channels that may still play (removed ones are not); see ChannelHost. */
  admitted?: AdmittedChannel;
  /** An account's buffer profile (the viewing settings); "balanced" without it. */
  accountBuffer?(accountId: string): 'fast' | 'balanced' | 'smooth';
}

// A selection the catalog no longer admits is said on the card: the list that asked plays nothing.
const ADMISSION_TEXTS: ReadonlySet<string> = new Set([CHANNEL_UNAVAILABLE, STREAM_NOT_ADMITTED, TOO_MANY_SOURCES]);

const SAMPLE_MS = 5_000;
const BUFFER_MS = 1_000;

/** The archive player as the page's player sees it, once the archive library mounted. */
export interface ArchivePlaybackOwner {
  /** A session plays, starts or is being let go of. */
  readonly engaged: boolean;
  /** Lets go of the archive session, then runs `action`; a newer start or stop cancels it. */
  handoff<T>(action: (signal: AbortSignal) => Promise<T>, signal?: AbortSignal): Promise<T>;
  allowsHttp(url: string): boolean;
  allowsRequest(url: string): boolean;
  /** Starts the last archive title again (Retry); false when there is none to start. */
  restart(): Promise<boolean>;
  /** The title remembered when the page went to the background. */
  readonly background?: ArchiveBackground;
  /** Stop: the archive title (playing or remembered) is forgotten and stops; `returnFocus` gives the focus to its file's button. */
  stop?(returnFocus: boolean): Promise<void>;
}

export interface MountedPlayer {
  /** Hands the archive player the page's player: other kinds start only after it let go. Answers the removal. */
  attachArchive(owner: ArchivePlaybackOwner): () => void;
  play(selection: Selection, options?: PlayOptions): Promise<void>;
  /** Plays an account channel through the core's account proxy (`exact`: this feed, no equivalent). */
  playAccountChannel(channel: PlayableAccountChannel, scope: AccountScope, options?: { exact?: boolean; signal?: AbortSignal }): Promise<void>;
  /** Plays a film or an episode of an account through the core's account proxy. */
  playAccountTitle(item: AccountTitle, scope: AccountScope, signal?: AbortSignal): Promise<void>;
  stop(): Promise<void>;
  snapshot(): PlayerSnapshot;
  /** Every change of the player's state, for owners outside the player (watch history). */
  subscribe(listener: (snapshot: PlayerSnapshot) => void): () => void;
  /**
   * Lets channel up and down (remote and media keys) step through the caller's list; returns the
   * removal. The player keeps no list of its own.
   */
  setChannelStepper(stepper: ChannelStepper): () => void;
  /** Every decoded progress report while playing (for the saved played-here checks). */
  observeDecoded(listener: (progress: DecodedProgress) => void): () => void;
  /** A channel scan runs (true) or ended (false): a television keeps its screen on meanwhile. */
  scanning(running: boolean): void;
  /** Lets the screen sleep again and waits until the core confirmed it; rejects when it could not. */
  closeWake(): Promise<void>;
  dispose(): Promise<void>;
  /** The playback host that LAN sharing publishes and remote-controls. */
  sharingHost(options: Omit<SharingHostOptions, 'player'>): PlaybackSharingHost;
  /** An on-demand title of a player outside the catalog (the archive player), and its position. */
  readonly onDemand: OnDemandPlayer;
}

/** What an on-demand title's owner drives: its selection, seeking and where it was left. */
export interface OnDemandPlayer {
  select(selection: Selection): Promise<void>;
  stop(): Promise<void>;
  /** Stops any other kind of playback before an on-demand title takes the picture. */
  stopOthers(): Promise<void>;
  seek(seconds: number): Promise<SeekResult>;
  seekWhenReady(seconds: number, signal?: AbortSignal): Promise<SeekResult>;
  subscribeVODRelease(listener: (event: VODRelease) => void): () => void;
  checkpointVODposition(): number | null;
  currentVODduration(): number | null;
  snapshot(): PlayerSnapshot;
  subscribe(listener: (snapshot: PlayerSnapshot) => void): () => void;
}

let mounted: MountedPlayer | undefined;

/**
 * The screen wake owner, in the installed application only, and only when the core offers the
 * command: a core without it keeps the screen as the system decides, and says nothing.
 */
async function startWake(notice: (text: string) => void): Promise<WakeOwner | undefined> {
  if (!installed()) return undefined;
  const send = (active: boolean) => invoke('set_viewing_active', { active });
  try {
    await send(false);
  } catch (error) {
    if (error === 'not-implemented') return undefined;
  }
  return new WakeOwner(send, notice);
}

const storage = () => pageSettings.ifAvailable();

function defineGetter(name: string, read: () => unknown): void {
  Object.defineProperty(window, name, { configurable: true, enumerable: false, get: () => Object.freeze(read()) });
}

/** Builds the player on the watch card inside `root`; a second call returns the same player. */
export function mountPlayer(root: HTMLElement, options: PlayerOptions = {}): MountedPlayer {
  if (mounted) return mounted;
  const elements = findWatchElements(root);
  const httpAllowed = new Set<string>();
  const preferences = new StreamBufferPreferences(storage);
  const trace = options.trace ?? playerSink(playbackTrace());
  const decodedListeners = new Set<(progress: DecodedProgress) => void>();
  // Set once the account player exists: while an account session is current only its
  // addresses may be read, and its media address over plain HTTP.
  let accounts: AccountPlayer | undefined;
  let archive: ArchivePlaybackOwner | undefined;
  const archiveShown = (): boolean => archive !== undefined && controller.snapshot().selection?.id.startsWith('archive-') === true;
  const controller = new PlayerController(
    (report) =>
      new ElementPlayer(
        {
          video: elements.video,
          allowHttp: (url) => (archiveShown() ? archive!.allowsHttp(url) : accounts?.accountSession ? accounts.allowsHttp(url) : httpAllowed.has(url)),
          requestAllowed: (url) => (archiveShown() ? archive!.allowsRequest(url) : accounts?.allowsRequest(url) ?? true),
        },
        report,
      ),
    undefined,
    playbackLedger,
    {
      liveBufferPreference: async (selection) => {
        const key = await streamKeyOf(selection);
        return key ? preferences.get(key) : { mode: 'auto' };
      },
      trace,
      decoded(selection, attempt, { before, after, elapsedMs }) {
        if (!before || !after) return;
        for (const listener of decodedListeners) listener({ attempt, selection, before, after, elapsedMs });
      },
    },
  );
  const equivalents = options.equivalents;
  const resolve =
    equivalents && installed()
      ? createEquivalentResolver({
          send: shellBridge.invoke,
          catalog: {
            revision: () => equivalents.revision(),
            // An equivalent channel may come from another source than the chosen one: its
            // addresses carry their own source's plain-HTTP grant.
            channel(id) {
              const channel = equivalents.channel(id);
              if (channel?.allowHttp) for (const url of channel.urls) httpAllowed.add(url);
              return channel;
            },
          },
          rank: (urls, selection) => controller.rankSources(urls, selection.performanceKey, selection.url),
          report: (selection, count, changed, detail) => trace.sourceChoice(selection, count, changed, detail),
        })
      : undefined;
  const accountPlayer = new AccountPlayer({
    controller,
    client: new AccountPlaybackClient(installed() ? shellBridge : undefined),
    ...(installed() ? { equivalents: (query: AccountScope & { channelId: string }) => callNative(shellBridge, 'equivalent_paid_channels', { query }) } : {}),
    rank: (keys) => controller.rankKeys(keys),
    forget: (key) => controller.forgetSource(key),
    bufferFor: (accountId) => options.accountBuffer?.(accountId) ?? 'balanced',
    note: (text) => view.notice(text),
    ...(installed() ? { listenBusy: (handler: (generation: string) => void) => listen<string>('account-playback-busy', (event) => handler(event.payload)) } : {}),
    sourceChoice: (selection, count, changed) => trace.sourceChoice(selection, count, changed, 'source-selected'),
    timeline: startTimeline,
  });
  accounts = accountPlayer;
  const unsubscribeRecovery = controller.subscribe((snapshot) => void accountPlayer.recover(snapshot));
  // Free channels go through the account player, so that an account session stops first.
  const hostController = {
    select: (selection: Selection, recovery?: RecoverySet) => accountPlayer.selectPublic(selection, recovery),
    snapshot: () => controller.snapshot(),
    subscribe: (listener: (snapshot: PlayerSnapshot) => void) => controller.subscribe(listener),
    suspend: () => controller.suspend(),
    canRecoverSource: () => controller.canRecoverSource(),
    rankSources: (urls: string[], key?: string, primary?: string) => controller.rankSources(urls, key, primary),
    sourceObservationAllowed: () => controller.sourceObservationAllowed(),
  };
  const host = new ChannelHost(hostController, undefined, undefined, resolve, options.admitted);
  const unsubscribeTrace = controller.subscribe((snapshot) => trace.state(snapshot));
  const app = document.getElementById('app');
  const layout = new LayoutSampler(
    () => {
      if (!trace.recording()) return undefined;
      const { state } = controller.snapshot();
      return videoSample({
        state,
        screen: elements.video.parentElement?.getBoundingClientRect() ?? null,
        video: elements.video,
        expanded: app?.classList.contains('expanded') ?? false,
        fullscreen: document.fullscreenElement !== null,
        quality: readQuality(elements.video),
      });
    },
    (values) => {
      reportBuffer();
      trace.sample(controller.snapshot().selection, values);
    },
  );
  const sampleTimer = window.setInterval(() => layout.sample(), SAMPLE_MS);
  // The buffer readout refreshes every second; a capture sees its policy change at once.
  const reportBuffer = () => {
    if (trace.recording()) trace.buffer(controller.snapshot().selection, controller.liveBuffer());
  };
  const bufferTimer = window.setInterval(reportBuffer, BUFFER_MS);
  const unsubscribeBuffer = controller.subscribe(reportBuffer);
  const onLayout = () => layout.changed();
  const layoutObserver = new MutationObserver(onLayout);
  if (app) {
    layoutObserver.observe(app, {
      attributes: true,
      attributeFilter: ['class', 'data-content-library', 'data-guide-panel', 'data-vod', 'data-play-mode'],
    });
  }
  window.addEventListener('resize', onLayout);
  document.addEventListener('fullscreenchange', onLayout);
  let last: { selection: Selection; urls: string[]; listed: boolean } | { account: () => Promise<void> } | undefined;
  // The addresses a play names, each allowed plain HTTP when its channel's source allows it.
  const grant = (selection: Selection, options: PlayOptions): string[] => {
    const urls = [selection.url, ...(options.alternates ?? [])];
    httpAllowed.clear();
    if (options.allowHttp) for (const url of urls) httpAllowed.add(url);
    return urls;
  };
  // Free and account playback start only once an archive session has been let go of.
  // Another start also forgets an archive title remembered in the background.
  const handedOver = <T>(action: (signal?: AbortSignal) => Promise<T>, signal?: AbortSignal): Promise<T> => {
    archive?.background?.forget();
    return archive?.engaged ? archive.handoff((linked) => action(linked), signal) : action(signal);
  };
  const start = (selection: Selection, urls: string[]) => {
    last = { selection, urls, listed: true };
    return handedOver(() => host.select(selection, urls)).catch((error: unknown) => {
      if (error instanceof Error && ADMISSION_TEXTS.has(error.message)) view.notice(error.message);
      throw error;
    });
  };
  const channelSteps = new ChannelSteps((text) => view.notice(text));
  const view = new PlayerView(elements, controller, async () => {
    if (last && 'account' in last) await handedOver(last.account);
    else if (last?.selection.id.startsWith('archive-') && archive) await archive.restart();
    else if (last?.listed === false) await host.selectUnlisted(last.selection, last.urls);
    else if (last) await start(last.selection, last.urls);
  }, channelSteps, () => (accountPlayer.backgroundPaused ? accountPlayer.resumeBackground() : undefined));
  const transportHost = root.querySelector<HTMLElement>('#vod-transport');
  const transport = transportHost
    ? new VodTransport({
        transport: transportHost,
        rewind: root.querySelector<HTMLButtonElement>('#vod-rewind')!,
        position: root.querySelector<HTMLElement>('#vod-position')!,
        forward: root.querySelector<HTMLButtonElement>('#vod-forward')!,
        fallback: () => (elements.pause.disabled ? elements.mute : elements.pause),
      }, controller, elements.video, () => document.visibilityState !== 'hidden', (text) => view.notice(text))
    : undefined;
  const footer = root.querySelector<HTMLElement>('#stream-buffer-footer');
  const bufferControls = footer
    ? new StreamBufferControls(footer, controller, preferences, (text) => view.notice(text))
    : undefined;
  let wakeOwner: WakeOwner | undefined;
  const activity = new ActivityWake(undefined);
  const wakeReady = startWake((text) => view.notice(text)).then((owner) => {
    wakeOwner = owner;
    activity.owner = owner;
    return owner;
  });
  const closeWake = async () => {
    activity.close();
    await (await wakeReady)?.close();
  };
  const applyWake = () => {
    const visible = document.visibilityState !== 'hidden';
    const { state } = controller.snapshot();
    wakeOwner?.setForeground(visible).catch(() => undefined);
    activity.setPlayback(visible && (state === 'playing' || state === 'buffering'));
  };
  const unsubscribeWake = controller.subscribe(applyWake);
  // A television keeps its screen on while a scan runs; start-up names the device's kind.
  const syncTelevision = () => activity.setTelevision(app?.dataset['deviceKind'] === 'tv');
  const deviceKind = new MutationObserver(syncTelevision);
  if (app) deviceKind.observe(app, { attributes: true, attributeFilter: ['data-device-kind'] });
  syncTelevision();
  document.addEventListener('visibilitychange', applyWake);
  // In the background (a hidden page, or the host's notice) the player lets go of the stream;
  // the card then offers Resume, which reconnects.
  const suspend = () =>
    void (accountPlayer.accountSession || accountPlayer.selection?.kind !== 'public' && accountPlayer.selection !== null
      ? accountPlayer.suspend() : host.suspend()).catch(() => view.notice('Background activity cleanup could not be confirmed. Retry when ready.'));
  const onHidden = () => {
    if (document.visibilityState === 'hidden') suspend();
  };
  const onBackground = (event: Event) => {
    const detail: unknown = (event as CustomEvent<unknown>).detail;
    if (detail === undefined || detail === null || (detail as { foreground?: unknown }).foreground === false) suspend();
  };
  document.addEventListener('visibilitychange', onHidden);
  window.addEventListener('native-app-background', onBackground);
  void wakeReady.then(applyWake);
  defineGetter('__ZORV_START_TIMING__', () => startTimeline.snapshot());
  defineGetter('__ZORV_VIDEO_QUALITY__', () => readQuality(elements.video));
  defineGetter('__ZORV_WAKE__', () => wakeOwner?.snapshot() ?? null);
  defineGetter('__ZORV_PLAYBACK_OWNERS__', () => playbackLedger.snapshot());
  defineGetter('__ZORV_PLAYER__', () => ({
    ...controller.snapshot(),
    liveBuffer: controller.liveBuffer(),
    currentTime: elements.video.currentTime,
    subtitles: captionTracks(elements.video).map((track) => ({
      label: track.label,
      language: track.language,
      kind: track.kind,
      mode: track.mode,
    })),
  }));
  mounted = {
    attachArchive(owner) {
      archive = owner;
      view.setArchiveBackground(owner.background, owner.stop?.bind(owner));
      return () => {
        if (archive !== owner) return;
        archive = undefined;
        view.setArchiveBackground(undefined);
      };
    },
    play: (selection, options = {}) => start(selection, grant(selection, options)),
    playAccountChannel(channel, scope, choice = {}) {
      const play = (signal?: AbortSignal) => accountPlayer.selectAccount(channel, scope, signal, choice.exact ? { exact: true } : {});
      last = { account: () => accountPlayer.selectAccount(channel, scope, undefined, choice.exact ? { exact: true } : {}) };
      return handedOver(play, choice.signal);
    },
    playAccountTitle(item, scope, signal) {
      last = { account: () => accountPlayer.selectVod(item, scope) };
      return handedOver((linked) => accountPlayer.selectVod(item, scope, linked), signal);
    },
    stop: () => (accountPlayer.accountSession ? accountPlayer.stop() : controller.stop()),
    snapshot: () => controller.snapshot(),
    subscribe: (listener) => controller.subscribe(listener),
    setChannelStepper: (stepper) => channelSteps.set(stepper),
    observeDecoded(listener) {
      decodedListeners.add(listener);
      return () => decodedListeners.delete(listener);
    },
    scanning: (running) => activity.setScan(running),
    closeWake,
    sharingHost: (options) =>
      new PlaybackSharingHost({
        ...options,
        player: {
          snapshot: () => controller.snapshot(),
          subscribe: (listener) => controller.subscribe(listener),
          pause: () => controller.pause(),
          resume: () => controller.resume(),
          setMuted: (muted) => controller.setMuted(muted),
          setVolume: (volume) => controller.setVolume(volume),
        },
      }),
    onDemand: {
      select(selection) {
        // The title's loopback address is its owner's; no catalog lists it.
        const urls = grant(selection, { allowHttp: selection.url.startsWith('http://127.0.0.1:') });
        last = { selection, urls, listed: false };
        return host.selectUnlisted(selection, urls);
      },
      stop: () => controller.stop(),
      // Before an archive title starts, whatever else plays (an account session, a channel) stops.
      async stopOthers() {
        const shown = controller.snapshot().selection;
        if (accountPlayer.accountSession) await accountPlayer.stop();
        else if (shown && !shown.id.startsWith('archive-')) await controller.stop();
      },
      seek: (seconds) => controller.seek(seconds),
      seekWhenReady: (seconds, signal) => controller.seekWhenReady(seconds, signal),
      subscribeVODRelease: (listener) => controller.subscribeVODRelease(listener),
      checkpointVODposition: () => controller.checkpointVODposition(),
      currentVODduration: () => controller.currentVODduration(),
      snapshot: () => controller.snapshot(),
      subscribe: (listener) => controller.subscribe(listener),
    },
    async dispose() {
      decodedListeners.clear();
      view.dispose();
      transport?.dispose();
      host.dispose();
      unsubscribeRecovery();
      await accountPlayer.dispose().catch(() => undefined);
      unsubscribeTrace();
      window.clearInterval(sampleTimer);
      window.clearInterval(bufferTimer);
      unsubscribeBuffer();
      layoutObserver.disconnect();
      window.removeEventListener('resize', onLayout);
      document.removeEventListener('fullscreenchange', onLayout);
      bufferControls?.dispose();
      unsubscribeWake();
      deviceKind.disconnect();
      document.removeEventListener('visibilitychange', applyWake);
      document.removeEventListener('visibilitychange', onHidden);
      window.removeEventListener('native-app-background', onBackground);
      await closeWake().catch(() => undefined);
      await controller.dispose();
      mounted = undefined;
    },
  };
  // Test runs of the served page start streams through this hook; the desktop window never
  // loads a page address with this parameter.
  if (new URLSearchParams(window.location.search).has('zorv-player-test')) {
    // Its streams are served by the test itself and listed in no catalog.
    const unlisted: MountedPlayer = {
      ...mounted,
      play(selection, options = {}) {
        const urls = grant(selection, options);
        last = { selection, urls, listed: false };
        return handedOver(() => host.selectUnlisted(selection, urls));
      },
    };
    Object.defineProperty(window, '__ZORV_PLAYER_TEST__', { configurable: true, enumerable: false, value: unlisted });
  }
  return mounted;
}

/** Plays an account channel on the mounted player (the account views' entry). */
export function playAccountChannel(channel: PlayableAccountChannel, scope: AccountScope, options?: { exact?: boolean; signal?: AbortSignal }): Promise<void> {
  if (!mounted) return Promise.reject(new Error('The player is not ready yet.'));
  return mounted.playAccountChannel(channel, scope, options);
}

/** Plays a film or an episode of an account on the mounted player (the on-demand views' entry). */
export function playAccountTitle(item: AccountTitle, scope: AccountScope, signal?: AbortSignal): Promise<void> {
  if (!mounted) return Promise.reject(new Error('The player is not ready yet.'));
  return mounted.playAccountTitle(item, scope, signal);
}

/** Hands a selection to the mounted player (the channel list's entry). */
export function play(selection: Selection, options?: PlayOptions): Promise<void> {
  if (!mounted) return Promise.reject(new Error('The player is not ready yet.'));
  return mounted.play(selection, options);
}
