import { describe, expect, it } from 'vitest';
import type { NativeBridge } from '../native/bridge';
import { CloseOwners } from '../records/close_owners';
import { ArchivePlayer, PLAYER_CLOSED } from './archive_player';
import { archiveCatalog } from './catalog_client';
import { DiscoveryRunner } from './discovery';
import { DownloadController } from './download_controller';
import { downloadsClient } from './downloads_client';
import { fakeArchiveCore, idleDecoder } from './fake_archive_core';
import { ArchivePlaybackClient, BookmarkClient } from './playback_client';

describe('the archive owners at the close', () => {
  it('stop the session, cancel the running download and close discovery, each once, in slot order', async () => {
    const core = fakeArchiveCore({ titles: 3 });
    const bridge: NativeBridge = { invoke: (command, args) => core.invoke(command, args) };
    const scope = () => 'archive-storage-1';
    const player = new ArchivePlayer({
      decoder: idleDecoder(), playback: new ArchivePlaybackClient(bridge), bookmarks: new BookmarkClient(bridge), readyScope: scope,
      catalogRevision: () => core.revision, beforeStart: async () => undefined, confirmedDead: () => undefined, startFailed: () => undefined,
      bookmarkFailed: () => undefined, failed: () => undefined, timer: () => () => undefined,
    });
    const downloads = new DownloadController(downloadsClient(bridge, (event, handler) => core.listen(event, handler)), { readyScope: scope });
    const discovery = new DiscoveryRunner({ catalog: archiveCatalog(bridge), readyScope: scope, publicStep: false });
    const title = core.titles[0]!;
    const file = core.files.get(title.titleRef)![0]!;
    await player.select({ titleRef: title.titleRef, fileRef: file.fileRef, expectedRevision: core.revision, title: title.title, fileTitle: file.title });
    await downloads.refresh();
    core.held.add('start_archive_download');
    const running = downloads.download(file.fileRef, core.revision).catch((error: unknown) => error);

    const owners = new CloseOwners();
    const order: string[] = [];
    const owner = (name: string, work: () => Promise<void>) => async () => {
      order.push(name);
      await work();
    };
    owners.register('archive-player-stop', owner('archive-player-stop', () => player.stop()));
    owners.register('archive-discovery', owner('archive-discovery', () => discovery.dispose()));
    owners.register('archive-downloads', owner('archive-downloads', () => downloads.dispose()));
    owners.register('archive-player', owner('archive-player', () => player.dispose()));
    const results = await Promise.all(owners.entries().map((entry) => owners.run(entry)));

    expect(results).toEqual([true, true, true, true]);
    expect(order).toEqual(['archive-player-stop', 'archive-discovery', 'archive-downloads', 'archive-player']);
    expect(core.sessions.size).toBe(0);
    expect(core.calls.filter((call) => call.command === 'stop_archive_downloads')).toHaveLength(1);
    expect(await running).toBeInstanceOf(DOMException);
    expect(downloads.snapshot()).toMatchObject({ state: 'disposed', entries: [] });
    expect(discovery.snapshot().state).toBe('disposed');
    expect(owners.slots()).toEqual(['done', 'done', 'done', 'done']);
    await expect(player.select({ titleRef: title.titleRef, fileRef: file.fileRef, expectedRevision: core.revision, title: title.title, fileTitle: file.title }))
      .rejects.toThrow(PLAYER_CLOSED);
  });
});
