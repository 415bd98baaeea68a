import { describe, expect, it } from 'vitest';
import type { NativeBridge } from '../native/bridge';
import { ArchivePlayer, CONFIRMED_DEAD, type ArchiveSelection } from './archive_player';
import { fakeArchiveCore, idleDecoder } from './fake_archive_core';
import { ArchiveLibraryState } from './library_state';
import { ArchivePlaybackClient } from './playback_client';

/** An archive player over the fake core whose fence is the state's index revision. */
function playing() {
  const core = fakeArchiveCore({ titles: 2 });
  const bridge: NativeBridge = { invoke: (command, args) => core.invoke(command, args) };
  const state = new ArchiveLibraryState();
  const failedPhases: string[] = [];
  const player = new ArchivePlayer({
    decoder: idleDecoder(), playback: new ArchivePlaybackClient(bridge), readyScope: () => 'archive-storage-1',
    catalogRevision: () => state.revision, beforeStart: async () => undefined,
    confirmedDead: (reply) => state.recordRevision(reply.revision),
    startFailed: (phase) => void failedPhases.push(phase), bookmarkFailed: () => undefined, failed: () => undefined, timer: () => () => undefined,
  });
  const title = core.titles[0]!;
  const file = core.files.get(title.titleRef)![0]!;
  const selection: ArchiveSelection = { titleRef: title.titleRef, fileRef: file.fileRef, expectedRevision: core.revision, title: title.title, fileTitle: file.title };
  return { core, state, player, selection, failedPhases };
}

describe('the archive library state', () => {
  it('keeps the newest index revision it was told, compared as numbers, and forgets it when the storage opens again', () => {
    const state = new ArchiveLibraryState();
    const held = ['7', '9', '8', '9', '10', 'x', '011', '', '9223372036854775808', '9223372036854775807', '12'].map((revision) => {
      state.recordRevision(revision);
      return state.revision;
    });
    expect(held).toEqual(['7', '9', '9', '9', '10', '10', '10', '10', '10', '9223372036854775807', '9223372036854775807']);
    state.storageChanged();
    expect(state.revision).toBeNull();
    state.recordRevision('3');
    expect(state.revision).toBe('3');
  });

  it('fences a start to the index revision: a selection read before a later commit is stale', async () => {
    const { core, state, player, selection } = playing();
    state.recordRevision(core.revision);
    await player.select(selection);
    expect(player.selection).toMatchObject({ fileRef: selection.fileRef });
    state.recordRevision(String(Number(core.revision) + 1));
    await expect(player.select(selection)).rejects.toThrow('Your Zorvtra library or selected file changed.');
    await player.stop();
  });

  it('takes a confirmed-dead receipt\'s revision and still fails that start with its own text', async () => {
    const { core, state, player, selection, failedPhases } = playing();
    state.recordRevision(core.revision);
    core.replies.set('start_archive_playback', { kind: 'confirmedDead', schemaVersion: 1, committed: true, revision: '8', confirmedDead: 1, titleCount: 1 });
    await expect(player.select(selection)).rejects.toThrow(CONFIRMED_DEAD);
    expect([state.revision, failedPhases]).toEqual(['8', ['allocate']]);
  });

  it('remembers the playing title in the background, but not one a channel start is taking over from', async () => {
    const { core, state, player, selection } = playing();
    state.recordRevision(core.revision);
    const told: string[] = [];
    state.subscribe(() => void told.push(state.resumeChoice?.fileTitle ?? 'none'));
    await player.select(selection);
    state.background(player);
    expect(state.resumeChoice).toEqual(selection);

    // The channel waits while the core stops the archive session; the page goes to the background meanwhile.
    core.held.add('stop_archive_playback');
    const channel = player.handoff(async () => 'channel').catch((error: unknown) => error);
    expect(player.handingOver).toBe(true);
    expect(player.selection).toEqual(selection);
    state.background(player);
    expect(state.resumeChoice).toBeUndefined();

    const stopped = player.stop();
    expect(player.handingOver).toBe(false);
    core.held.delete('stop_archive_playback');
    core.release('stop_archive_playback');
    await stopped;
    expect(await channel).toMatchObject({ name: 'AbortError' });
    expect(told).toEqual([selection.fileTitle, 'none']);
  });

  it('forgets the resume choice when the storage opens again (a start-up retry)', async () => {
    const { core, state, player, selection } = playing();
    state.recordRevision(core.revision);
    await player.select(selection);
    state.background(player);
    await player.stop();
    expect(state.resumeChoice).toEqual(selection);
    state.storageChanged();
    expect([state.resumeChoice, state.revision]).toEqual([undefined, null]);
  });
});
