// The teams dialog (My Teams and Favorite Teams), the "My Teams" button beside the sports
// selectors, which shows whenever they do, and the search box's game search.
import './teams.css';
import markup from './teams.html?raw';
import { callNative, installed, shellBridge } from '../../native/bridge';
import { showDialog } from '../../native/page';
import {
  COLLEGE_FOOTBALL_ARTICLE_SETTING, configuredAddress, SCHOOL_DIRECTORY_SETTING, WEB_SEARCH_SETTING,
} from '../../sources/service_addresses';
import type { AreaContext } from '../../records/area_context';
import type { View } from '../../records/view';
import type { LocalPanel } from '../local_panel';
import { checkTeams, illinoisDirectory, teamsOfFacet } from '../followed_teams';
import { findGames, savedGuideProgrammes } from '../game_finder';
import { readPublicListing as readListing } from '../public_listing';
import { browseArea, button, make } from '../elements';
import { mountGameSearch } from '../game_search';
import { mountTeamsDialog, readableTeams } from '../teams_dialog';

export interface TeamsViewContext {
  readonly app: AreaContext;
  readonly mounted: { readonly localPanel?: LocalPanel | undefined };
}

/** The chosen option's label of a sports selector; none while it reads "All …". */
function chosen(id: string): string | undefined {
  const select = document.getElementById(id) as HTMLSelectElement | null;
  const label = select?.selectedOptions[0]?.textContent ?? '';
  return label === '' || label.startsWith('All ') ? undefined : label;
}

export const teamsView: View<TeamsViewContext> = {
  id: 'teams-dialog',
  region: 'dialogs',
  markup,
  mount({ app, mounted }) {
    const local = mounted.localPanel;
    // The saved guide's programmes, of the channels still saved and shown.
    const savedChannel = (sourceId: string, channelId: string) => {
      const removed = app.preferences.snapshot().removedChannels;
      const channel = app.catalog.document.channels.find((c) => c.sourceId === sourceId && c.id === channelId);
      return channel === undefined || removed.includes(channel.id) ? undefined : { category: channel.category ?? '' };
    };
    const finder = {
      installed, now: () => Date.now(), readPage: readListing,
      searchGuide: async (query: Record<string, unknown>, signal: AbortSignal) => {
        signal.throwIfAborted();
        return savedGuideProgrammes(await callNative(shellBridge, 'guide_programs', { query }), savedChannel);
      },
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

    // The button beside the sports selectors, shown and hidden with them: it looks for the games
    // of the followed teams of the chosen sport and league, in the browse area above the list.
    const selectors = document.getElementById('sports-filters');
    if (selectors) {
      const open = button('My Teams');
      open.id = 'teams-open';
      open.hidden = selectors.hidden;
      selectors.after(open);
      const { area, head, status, list: games } = browseArea('my-teams-results', 'My Teams results', app.element('search-controls'));
      const back = button('Back to channels');
      const manage = button('My Teams', 'Open My Teams');
      head.append(make('h3', 'My Teams results', 'game-search-heading'), manage, back);
      const closeArea = () => {
        dialog.stop();
        area.hidden = true;
      };
      back.addEventListener('click', () => {
        closeArea();
        open.focus();
      });
      // The page's Back (and Escape) closes the area as its own button does.
      area.addEventListener('team-browse-back', (event) => {
        event.preventDefault();
        back.click();
      });
      manage.addEventListener('click', () => dialog.open());
      open.addEventListener('click', () => {
        area.hidden = false;
        void dialog.find(teamsOfFacet(dialog.teams(), chosen('sports-filter-sport'), chosen('sports-filter-league')), open, { status, games });
      });
      // Changing the library or the sports selectors closes the browse area.
      selectors.addEventListener('change', closeArea);
      for (const id of ['live-tv-button', 'paid-tv-button', 'zorvtra-button', 'local-button']) document.getElementById(id)?.addEventListener('click', closeArea);
      const follow = new MutationObserver(() => {
        open.hidden = selectors.hidden;
        if (selectors.hidden) closeArea();
      });
      follow.observe(selectors, { attributes: true, attributeFilter: ['hidden'] });
      app.closeOwners.register('live-browse', () => follow.disconnect());
    }
  },
};
