import { describe, expect, it } from 'vitest';
import type { NativeBridge } from '../native/bridge';
import type { VODRelease } from '../player/engine';
import type { PlayerState, Selection } from '../player/snapshot';
import {
  ArchivePlayer, RESET_FAILED, SAVE_FAILED, WAITING_FOR_STORAGE, startFailureValues, type ArchiveDecoder, type ArchivePlayerHost, type ArchiveSelection,
  type ResumeChoice,
} from './archive_player';
import { fakeArchiveCore, type FakeArchiveCore } from './fake_archive_core';
import { ArchivePlaybackClient, ArchivePlaybackError, BookmarkClient, BookmarkError, PLAYBACK_INVALID, PLAYBACK_NOT_INSTALLED, PLAYBACK_TEXTS, playbackError } from './playback_client';

/** The page's player as the archive player sees it: selections, positions and release events. */
function fakeDecoder() {
  const releases = new Set<(event: VODRelease) => void>();
  const watchers = new Set<(snapshot: { state: PlayerState; selection: Selection | null }) => void>();
  const decoder = {
    selected: [] as Selection[],
    seeks: [] as number[],
    seekOk: true,
    position: 0 as number | null,
    duration: 600 as number | null,
    stops: 0,
    state: 'idle' as PlayerState,
    async select(selection: Selection) {
      decoder.selected.push(selection);
      decoder.state = 'playing';
    },
    async stop() {
      decoder.stops += 1;
      decoder.state = 'idle';
    },
    async seekWhenReady(seconds: number) {
      decoder.seeks.push(seconds);
      return { ok: decoder.seekOk };
    },
    subscribeVODRelease(listener: (event: VODRelease) => void) {
      releases.add(listener);
      return () => void releases.delete(listener);
    },
    checkpointVODposition: () => decoder.position,
    currentVODduration: () => decoder.duration,
    snapshot: () => ({ state: decoder.state, selection: decoder.selected.at(-1) ?? null }),
    subscribe(listener: (snapshot: { state: PlayerState; selection: Selection | null }) => void) {
      watchers.add(listener);
      return () => void watchers.delete(listener);
    },
    release(event: VODRelease) {
      for (const listener of [...releases]) listener(event);
    },
  };
  return decoder satisfies ArchiveDecoder;
}

function fakeTimers() {
  const due: Array<{ at: number; run: () => void; live: boolean }> = [];
  let now = 0;
  return {
    timer(run: () => void, ms: number) {
      const entry = { at: now + ms, run, live: true };
      due.push(entry);
      return () => void (entry.live = false);
    },
    async advance(ms: number) {
      now += ms;
      for (const entry of due.filter((item) => item.live && item.at <= now)) {
        entry.live = false;
        entry.run();
      }
      for (let i = 0; i < 10; i += 1) await Promise.resolve();
    },
  };
}

const settle = async () => {
  for (let i = 0; i < 20; i += 1) await new Promise((resolve) => setTimeout(resolve, 0));
};

function setUp(options: { choice?: ResumeChoice; core?: FakeArchiveCore; host?: Partial<ArchivePlayerHost> } = {}) {
  const core = options.core ?? fakeArchiveCore({ titles: 4 });
  const bridge: NativeBridge = { invoke: (command, args) => core.invoke(command, args) };
  const decoder = fakeDecoder();
  const timers = fakeTimers();
  const told = { failed: [] as string[], bookmark: [] as string[], startFailed: [] as string[], chosen: 0, beforeStart: 0 };
  const player = new ArchivePlayer({
    decoder,
    playback: new ArchivePlaybackClient(bridge),
    bookmarks: new BookmarkClient(bridge),
    readyScope: () => 'archive-storage-1',
    catalogRevision: () => core.revision,
    beforeStart: async () => void (told.beforeStart += 1),
    chooseResume: async () => {
      told.chosen += 1;
      return options.choice ?? 'resume';
    },
    confirmedDead: () => undefined,
    startFailed: (phase) => void told.startFailed.push(phase),
    bookmarkFailed: (text) => void told.bookmark.push(text),
    failed: (text) => void told.failed.push(text),
    timer: timers.timer,
    ...options.host,
  });
  const title = core.titles[0]!;
  const file = core.files.get(title.titleRef)![0]!;
  const selection: ArchiveSelection = { titleRef: title.titleRef, fileRef: file.fileRef, expectedRevision: core.revision, title: title.title, fileTitle: file.title };
  return { core, decoder, timers, told, player, selection, file };
}

const count = (core: FakeArchiveCore, command: string) => core.calls.filter((call) => call.command === command).length;

describe('archive playback', () => {
  it('plays a file through the proxy and renews its lease every 20 seconds', async () => {
    const { core, decoder, timers, player, selection, file, told } = setUp();
    await player.select(selection);
    expect(told.beforeStart).toBe(1);
    expect(decoder.selected).toEqual([expect.objectContaining({
      id: `archive-${file.fileRef}`, name: file.title, playMode: 'on-demand', mediaKind: 'media', mediaMime: 'video/mp4', crossOrigin: 'anonymous',
      liveBufferKey: 'archive:remote',
    })]);
    const url = decoder.selected[0]!.url;
    expect(player.allowsHttp(url)).toBe(true);
    expect(player.allowsHttp(url.replace('.mp4', '.webm'))).toBe(false);
    await timers.advance(19_999);
    expect(count(core, 'renew_archive_playback')).toBe(0);
    await timers.advance(1);
    await timers.advance(20_000);
    expect(count(core, 'renew_archive_playback')).toBe(2);
    await player.stop();
    expect(count(core, 'stop_archive_playback')).toBe(1);
    expect(player.allowsHttp(url)).toBe(false);
  });

  it('starts at the beginning without asking for a bookmark at 0 that is not completed', async () => {
    const { core, decoder, player, selection, file, told } = setUp();
    core.bookmarks.set(file.fileRef, { positionMs: 0, durationMs: 600_000, completed: false, observedMs: 1 });
    await player.select(selection);
    expect(told.chosen).toBe(0);
    expect(decoder.seeks).toEqual([]);
  });

  it('resumes a saved position when chosen', async () => {
    const { core, decoder, player, selection, file, told } = setUp({ choice: 'resume' });
    core.bookmarks.set(file.fileRef, { positionMs: 95_500, durationMs: 600_000, completed: false, observedMs: 1 });
    await player.select(selection);
    expect(told.chosen).toBe(1);
    expect(decoder.seeks).toEqual([95.5]);
  });

  it('saves 0 before playing when starting over, and fails the start when that save is refused', async () => {
    const started = setUp({ choice: 'restart' });
    started.core.bookmarks.set(started.file.fileRef, { positionMs: 95_000, durationMs: null, completed: false, observedMs: 1 });
    await started.player.select(started.selection);
    const saveAt = started.core.calls.findIndex((call) => call.command === 'save_archive_bookmark');
    expect(saveAt).toBeGreaterThan(-1);
    expect(started.core.bookmarks.get(started.file.fileRef)).toMatchObject({ positionMs: 0, completed: false });
    expect(started.decoder.selected).toHaveLength(1);

    const blocked = setUp({ choice: 'restart' });
    blocked.core.bookmarks.set(blocked.file.fileRef, { positionMs: 95_000, durationMs: null, completed: false, observedMs: 1 });
    blocked.core.failures.set('save_archive_bookmark', ['archive-bookmark-revision-stale']);
    await expect(blocked.player.select(blocked.selection)).rejects.toThrow(RESET_FAILED);
    expect(blocked.decoder.selected).toEqual([]);
    expect(blocked.told.startFailed).toEqual(['bookmark-reset']);
    expect(count(blocked.core, 'stop_archive_playback')).toBe(1);
  });

  it('saves one position for two quick pauses and skips a repeat of it', async () => {
    const { core, decoder, player, selection, file } = setUp();
    await player.select(selection);
    core.held.add('save_archive_bookmark');
    const id = `archive-${file.fileRef}`;
    decoder.release({ selectionId: id, positionSeconds: 10, durationSeconds: 600, reason: 'paused' });
    await settle();
    decoder.release({ selectionId: id, positionSeconds: 20, durationSeconds: 600, reason: 'paused' });
    decoder.release({ selectionId: id, positionSeconds: 30, durationSeconds: 600, reason: 'paused' });
    core.held.delete('save_archive_bookmark');
    core.release('save_archive_bookmark');
    await settle();
    const saves = () => core.calls.filter((call) => call.command === 'save_archive_bookmark').map((call) => (call.args['request'] as { positionMs: number }).positionMs);
    expect(saves()).toEqual([10_000, 30_000]);
    decoder.release({ selectionId: id, positionSeconds: 30, durationSeconds: 600, reason: 'paused' });
    await settle();
    expect(saves()).toEqual([10_000, 30_000]);
    expect(core.bookmarks.get(file.fileRef)).toMatchObject({ positionMs: 30_000, durationMs: 600_000 });
  });

  it('blocks further saves after a failed one and says so', async () => {
    const { core, decoder, player, selection, file, told } = setUp();
    await player.select(selection);
    core.failures.set('save_archive_bookmark', ['archive-bookmark-position-invalid']);
    const id = `archive-${file.fileRef}`;
    decoder.release({ selectionId: id, positionSeconds: 10, durationSeconds: 600, reason: 'paused' });
    await settle();
    decoder.release({ selectionId: id, positionSeconds: 40, durationSeconds: 600, reason: 'paused' });
    await settle();
    expect(told.bookmark).toEqual([SAVE_FAILED]);
    expect(count(core, 'save_archive_bookmark')).toBe(1);
  });

  it('stops playback after a failed renewal and shows the failure category text', async () => {
    const { core, timers, player, selection, told, decoder } = setUp();
    await player.select(selection);
    core.sessions.clear();
    await timers.advance(20_000);
    await settle();
    expect(told.failed).toEqual([PLAYBACK_TEXTS.stale]);
    expect(decoder.stops).toBe(1);
    expect(player.selection).toBeUndefined();
  });

  it.each<[string, Record<string, unknown>]>([
    ['a lease of 30 seconds', { leaseMs: 30_000 }],
    ['cleanup pending', { cleanupPending: true }],
    ['a webm address typed as mp4', { mediaUrl: `http://127.0.0.1:47001/archive/${'a'.repeat(64)}/${'b'.repeat(64)}.webm`, mimeType: 'video/mp4' }],
    ['an address off loopback', { mediaUrl: `http://localhost:47001/archive/${'a'.repeat(64)}/${'b'.repeat(64)}.mp4` }],
  ])('refuses a started reply with %s and stops its session', async (_, change) => {
    const { core, player, selection, decoder } = setUp();
    core.replies.set('start_archive_playback', {
      kind: 'started', schemaVersion: 1, sessionGeneration: '41', mediaUrl: `http://127.0.0.1:47001/archive/${'a'.repeat(64)}/${'b'.repeat(64)}.mp4`,
      leaseMs: 60_000, cleanupPending: false, ...change,
    });
    await expect(player.select(selection)).rejects.toThrow(PLAYBACK_INVALID);
    const stops = core.calls.filter((call) => call.command === 'stop_archive_playback');
    expect(stops.map((call) => (call.args['request'] as { sessionGeneration: string }).sessionGeneration)).toEqual(['41']);
    expect(decoder.selected).toEqual([]);
  });

  it('refuses a remote file of another library revision before any command', async () => {
    const { core, player, selection } = setUp();
    await expect(player.select({ ...selection, expectedRevision: '6' })).rejects.toThrow(PLAYBACK_TEXTS.stale);
    expect(core.calls).toEqual([]);
  });

  it.each<[string, string, string]>([
    ['archive-proxy-dns-private', 'dns', 'dns'],
    ['archive-rate-limited', 'rate-limit', 'archive-rate-limited'],
    ['sqlite-busy', 'unknown', 'storage-busy'],
    ['archive-download-file-missing', 'local-copy', 'local-copy'],
    ['something-else', 'unknown', 'unknown'],
  ])('the code %s is a %s failure with diagnostic %s', (code, category, diagnostic) => {
    expect(playbackError(code)).toMatchObject({ category, diagnosticCode: diagnostic });
  });
});

describe('the hand-over between archive playback and other playback', () => {
  /** Intents that log their moves, with the core's live sessions at each. */
  const loggedIntents = (log: string[], core: () => FakeArchiveCore) => ({
    beginPlaybackIntent: () => ({
      prepare: async () => void log.push(`prepare (${core().sessions.size} sessions)`),
      release: () => void log.push('release'),
    }),
  });

  it('lets go of the archive session before the other start runs, the guide paused meanwhile', async () => {
    const log: string[] = [];
    let shared: FakeArchiveCore | undefined;
    const { core, player, selection } = setUp({ host: loggedIntents(log, () => shared!) });
    shared = core;
    await player.select(selection);
    expect(log).toEqual(['prepare (0 sessions)', 'release']);
    log.length = 0;
    expect(player.engaged).toBe(true);
    const result = await player.handoff(async (signal) => {
      log.push(`action (${core.sessions.size} sessions, aborted ${signal.aborted})`);
      return 'free channel';
    });
    expect(result).toBe('free channel');
    expect(log).toEqual(['prepare (0 sessions)', 'action (0 sessions, aborted false)', 'release']);
    expect(count(core, 'stop_archive_playback')).toBe(1);
    expect(player.engaged).toBe(false);
  });

  it('cancels the other start when an archive start supersedes the hand-over', async () => {
    const { core, player, selection } = setUp();
    await player.select(selection);
    core.held.add('stop_archive_playback');
    let ran = false;
    const handing = player.handoff(async () => void (ran = true)).catch((error: unknown) => error);
    const next = player.select(selection);
    core.held.delete('stop_archive_playback');
    core.release('stop_archive_playback');
    await next;
    expect(await handing).toMatchObject({ name: 'AbortError', message: 'Archive selection was canceled.' });
    expect(ran).toBe(false);
    expect(player.selection).toMatchObject({ fileRef: selection.fileRef });
  });

  it('refuses to hand over without local storage, and releases the intent of a failed start', async () => {
    const log: string[] = [];
    let shared: FakeArchiveCore | undefined;
    const { core, player, selection } = setUp({ host: { readyScope: () => null, ...loggedIntents(log, () => shared!) } });
    shared = core;
    await expect(player.handoff(async () => 'x')).rejects.toThrow(WAITING_FOR_STORAGE);
    await expect(player.select(selection)).rejects.toThrow(PLAYBACK_TEXTS.stale);
    expect(log).toEqual([]);
    expect(core.calls).toEqual([]);
  });

  it.each<[string, string, unknown, string, string]>([
    ['a proxy failure keeps its category', 'allocate', new ArchivePlaybackError('dns', 'dns'), 'allocate', 'dns'],
    ['a timeout keeps its own code', 'allocate', playbackError('archive-request-timeout'), 'allocate', 'archive-request-timeout'],
    ['a storage code carries its diagnostic', 'release', playbackError('sqlite-busy'), 'release', 'storage-busy'],
    ['a confirmed-dead file is unavailable', 'allocate', new ArchivePlaybackError('unavailable', 'unavailable', 'gone'), 'allocate', 'unavailable'],
    ['a cleanup failure', 'release', new ArchivePlaybackError('cleanup', 'cleanup'), 'release', 'cleanup'],
    ['a bookmark that changed', 'bookmark', new BookmarkError('stale'), 'bookmark', 'bookmark-stale'],
    ['outside the application', 'allocate', new Error(PLAYBACK_NOT_INSTALLED), 'allocate', 'unavailable'],
    ['an abort', 'decode', new DOMException('x', 'AbortError'), 'decode', 'cancelled'],
    ['anything else in an unknown phase', 'somewhere', new TypeError('boom'), 'unknown', 'unknown'],
  ])('the start-failure trace record for %s', (_, phase, error, startupPhase, startupReason) => {
    expect(startFailureValues(phase, error)).toEqual({
      initiator: 'startup', startupPhase, startupReason, code: 'unknown', phase: 'startup-progress', evidence: 'opaque',
    });
  });

  it('reports a failed start with the phase it stopped in', async () => {
    const { core, player, selection, told } = setUp();
    core.failures.set('start_archive_playback', ['archive-proxy-dns-private']);
    await expect(player.select(selection)).rejects.toThrow(PLAYBACK_TEXTS.dns);
    expect(told.startFailed).toEqual(['allocate']);
  });
});
