// The live channel list in the browser region: search, filters, the rows and the source actions,
// read from the saved catalog page by page once start-up is ready.
import './live_list.css';
import markup from './live_list.html?raw';
import type { AreaContext } from '../../records/area_context';
import type { View } from '../../records/view';
import type { MountedPlayer } from '../../player';
import { mountLibrary, type MountedLibrary } from '../library';

export interface LiveListViewContext {
  readonly app: AreaContext;
  readonly mounted: { readonly player?: MountedPlayer | undefined; library?: MountedLibrary | undefined };
}

export const liveListView: View<LiveListViewContext> = {
  id: 'live-list',
  region: 'browser',
  markup,
  mount({ app, mounted }) {
    const library = mountLibrary(app, mounted.player);
    if (library) app.closeOwners.register('channel-browser', () => library.dispose());
    mounted.library = library;
  },
};
