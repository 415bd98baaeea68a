// The watch view: the title, the screen and the dock in the player region, and the player
// mounted on them. Its channels are the saved catalog's, less the ones the user removed.
import './watch.css';
import markup from './watch.html?raw';
import type { AreaContext } from '../../records/area_context';
import type { View } from '../../records/view';
import { mountPlayer, type MountedPlayer } from '..';

export interface WatchViewContext {
  readonly app: AreaContext;
  readonly mounted: { player?: MountedPlayer | undefined };
}

/** A channel the user has not removed, as the saved catalog holds it now. */
function keptChannel(app: AreaContext, id: string) {
  if (app.preferences.snapshot().removedChannels.includes(id)) return undefined;
  const channel = app.catalog.document.channels.find((candidate) => candidate.id === id);
  if (!channel) return undefined;
  const allowHttp = app.catalog.document.sources.find((source) => source.id === channel.sourceId)?.allowHttp === true;
  return { name: channel.name, urls: channel.urls, allowHttp };
}

export const watchView: View<WatchViewContext> = {
  id: 'watch',
  region: 'player',
  markup,
  mount({ app, mounted }) {
    const watch = document.getElementById('watch-page');
    if (!watch) return;
    const kept = (id: string) => keptChannel(app, id);
    const player = mountPlayer(watch, {
      equivalents: { revision: () => app.catalog.persistedRevision, channel: kept },
      admitted: kept,
    });
    app.closeOwners.register('player', () => player.dispose());
    app.closeOwners.register('viewing-wake', () => player.closeWake());
    mounted.player = player;
  },
};
