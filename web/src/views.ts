// Every view of the page, registered once. Within a region the order is the order of the
// markup in the shell, and it is the order the views mount in: the player before the list that
// plays its channels, the list before the scan that marks its rows. A view's style sheet comes
// with its module, so the imports keep the order of the style sheets (the watch view's after
// the shell's own views, the guide and the panels that cover its pane after it).
import type { AppContext } from './app/types';
import { ViewRegistry } from './app/views';
import { settingsView } from './app/settings/view';
import { aboutView } from './app/about/view';
import { sendAppView } from './app/share/send_app_view';
import { shareLinksView } from './app/share/share_links_view';
import { closeView } from './app/close/view';
import { liveListView } from './library/live_list/view';
import { scanReviewView } from './scan/review/view';
import { transferView } from './sources/transfer/view';
import { diagnosticsView } from './diagnostics/view/view';
import { watchView } from './player/watch/view';
import { guidePageView } from './guide/page/view';
import { vodView } from './library/vod/view';
import { localPanelView, localStageView } from './library/local_panel/view';
import { teamsView } from './library/teams/view';
import { archiveDetailsView, archiveLibraryView } from './archive/view/view';
import type { MountedLibrary } from './library/library';
import type { LocalPanel } from './library/local_panel';
import type { MountedPlayer } from './player';
import type { VodBrowser } from './library/vod/vod_browser';
import { sharingView } from './sharing/view';
import { castView } from './sharing/cast/view';

/** What the views' controllers are given: the application, and what the views before them mounted. */
export interface ViewContext {
  readonly app: AppContext;
  readonly mounted: { player?: MountedPlayer | undefined; library?: MountedLibrary | undefined; localPanel?: LocalPanel | undefined; vod?: VodBrowser | undefined };
}

export const views = new ViewRegistry<ViewContext>([
  settingsView,
  archiveDetailsView,
  watchView,
  sharingView,
  castView,
  diagnosticsView,
  aboutView,
  sendAppView,
  liveListView,
  vodView,
  localPanelView,
  localStageView,
  archiveLibraryView,
  scanReviewView,
  transferView,
  teamsView,
  closeView,
  guidePageView,
  shareLinksView,
]);
