// The teams dialog (My Teams and Favorite Teams), the "My Teams" button beside the sports
// selectors, which shows whenever they do, and the search box's game search.
import './teams.css';
import markup from './teams.html?raw';
import { installed, requestNative, shellBridge } from '../../native/bridge';
import { showDialog } from '../../native/page';
import {
  COLLEGE_FOOTBALL_ARTICLE_SETTING, configuredAddress, SCHOOL_DIRECTORY_SETTING, WEB_SEARCH_SETTING,
} from '../../sources/service_addresses';
import type { AreaContext } from '../../records/area_context';
import type { View } from '../../records/view';
import type { LocalPanel } from '../local_panel';
import { checkTeams, illinoisDirectory } from '../followed_teams';
import { findGames, listingReader } from '../game_finder';
import { mountGameSearch } from '../game_search';
import { mountTeamsDialog, readableTeams } from '../teams_dialog';

export interface TeamsViewContext {
  readonly app: AreaContext;
  readonly mounted: { readonly localPanel?: LocalPanel | undefined };
}

const readListing = listingReader((url, requestId, signal) =>
  requestNative({ invoke: shellBridge.invoke, idFactory: () => requestId }, 'inspect_discovery_page', { url, allowHttp: false, publicListing: true }, {
    signal,
    failure: (failure) => {
      throw new Error(typeof failure === 'string' ? failure : 'The listing could not be read.');
    },
  }));

export const teamsView: View<TeamsViewContext> = {
  id: 'teams-dialog',
  region: 'dialogs',
  markup,
  mount({ app, mounted }) {
    const local = mounted.localPanel;
    const finder = {
      installed, now: () => Date.now(), readPage: readListing,
      webSearchPage: () => configuredAddress(WEB_SEARCH_SETTING)?.href,
      collegeFootballArticle: () => configuredAddress(COLLEGE_FOOTBALL_ARTICLE_SETTING)?.href,
    };
    const schoolDirectory = configuredAddress(SCHOOL_DIRECTORY_SETTING)?.href;
    // The search box also reads the local stations' websites as official sources.
    const boxFinder = { ...finder, extraSources: () => local?.stationSites() ?? [] };
    const followed = () => readableTeams(app.preferences.snapshot().favoriteTeams);
    const dialog = mountTeamsDialog({
      element: (id) => app.element(id),
      read: followed,
      update: async (change) => {
        let applied = false;
        await app.preferences.update((draft) => {
          // A saved list that breaks the rules is refused rather than rewritten without its unreadable teams.
          draft.favoriteTeams = change(checkTeams(draft.favoriteTeams));
          applied = true;
        });
        return applied;
      },
      location: () => {
        const region = app.preferences.snapshot().preferredRegion;
        return region?.state ?? region?.country ?? '';
      },
      ...(installed() && schoolDirectory ? { lookupIllinois: illinoisDirectory(schoolDirectory, readListing) } : {}),
      discover: (team, signal, wide) => findGames(team, signal, wide, finder),
      watch: (url, title) => void local?.openGamePage(url, title),
      showDialog,
      now: () => Date.now(),
    });
    app.closeOwners.register('live-browse', () => dialog.dispose());
    const gameSearch = mountGameSearch({
      element: (id) => app.element(id),
      followed,
      find: (team, signal) => findGames(team, signal, false, boxFinder),
      open: (url, title) => void local?.openGamePage(url, title),
      now: () => Date.now(),
    });
    app.closeOwners.register('live-browse', () => gameSearch.dispose());

    // The button beside the sports selectors, shown and hidden with them.
    const selectors = document.getElementById('sports-filters');
    if (selectors) {
      const open = document.createElement('button');
      open.id = 'teams-open';
      open.type = 'button';
      open.textContent = 'My Teams';
      open.hidden = selectors.hidden;
      selectors.after(open);
      open.addEventListener('click', () => dialog.open());
      const follow = new MutationObserver(() => {
        open.hidden = selectors.hidden;
      });
      follow.observe(selectors, { attributes: true, attributeFilter: ['hidden'] });
      app.closeOwners.register('live-browse', () => follow.disconnect());
    }
  },
};
