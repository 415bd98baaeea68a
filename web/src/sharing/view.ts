// The LAN sharing view: no markup of its own (the settings dialog holds "sharing-settings"); once
// start-up learned that the platform carries the share server, it builds the sharing service on
// the page's player and the panel into that element, and installs the sharing bridge.
import { invoke } from '../native/bridge';
import type { MountedPlayer } from '../player';
import type { AreaContext } from '../records/area_context';
import type { View } from '../records/view';
import { SharingPanel } from './panel';
import { SharingService, type SharingCore } from './service';

export interface SharingViewContext {
  readonly app: AreaContext;
  readonly mounted: { readonly player?: MountedPlayer | undefined };
}

const core: SharingCore = (command, args) => (invoke as (name: typeof command, value: typeof args) => ReturnType<SharingCore>)(command, args);

/** The saved channels that are not removed, as the catalog holds them now. */
function keptChannels(app: AreaContext) {
  const removed = new Set(app.preferences.snapshot().removedChannels);
  return app.catalog.document.channels.filter((channel) => !removed.has(channel.id));
}

export const sharingView: View<SharingViewContext> = {
  id: 'lan-sharing',
  region: 'dialogs',
  markup: '',
  mount({ app, mounted }) {
    app.installSharing = (platform) => {
      const player = mounted.player;
      const container = document.getElementById('sharing-settings');
      if (!player || !container || app.sharingBridge) return;
      const host = player.sharingHost({
        channels: () => keptChannels(app).map((channel) => ({ id: channel.id, name: channel.name })),
        play: async (id) => {
          const channel = keptChannels(app).find((candidate) => candidate.id === id);
          const url = channel?.urls[0];
          if (!channel || !url) throw new Error('The channel is no longer available in this catalog.');
          const allowHttp = app.catalog.document.sources.find((source) => source.id === channel.sourceId)?.allowHttp === true;
          await player.play({ id, name: channel.name, url }, { alternates: channel.urls.slice(1), allowHttp });
        },
        isPrivate: (selection) => app.privatePlayback(selection),
      });
      let panel: SharingPanel;
      try {
        panel = new SharingPanel(new SharingService(core, host, platform), container);
      } catch {
        // The placeholder stays; start-up goes on without sharing.
        host.dispose();
        return;
      }
      app.sharingBridge = { stop: () => panel.service.stop() };
      app.closeOwners.register('lan-sharing', () => panel.dispose());
      app.closeOwners.register('sharing-bridge', () => host.dispose());
    };
  },
};
