import { describe, expect, it } from 'vitest';
import { SportsSelectorState } from './sports_filters';
import { sportsScope, type Facet } from './sports_vocabulary';

type Step = ['sport' | 'league', string] | ['facet', Facet];

const run = (steps: Step[]): SportsSelectorState => {
  const state = new SportsSelectorState();
  for (const step of steps) {
    if (step[0] === 'facet') state.setFacet(step[1]);
    else if (step[0] === 'sport') state.chooseSport(step[1]);
    else state.chooseLeague(step[1]);
  }
  return state;
};

describe('sport and league selectors', () => {
  it.each<[string, Step[], Facet, string[]]>([
    ['nothing chosen', [], {}, ['All Leagues']],
    ['a sport offers its leagues', [['sport', 'basketball']], { sport: 'basketball' },
      ['All Leagues', 'NBA', 'WNBA', 'College Basketball']],
    ['a league of the sport', [['sport', 'soccer'], ['league', 'premier-league']], { sport: 'soccer', league: 'premier-league' },
      ['All Leagues', 'MLS', 'English Premier League', 'UEFA Champions League']],
    ['a new sport drops the league', [['sport', 'soccer'], ['league', 'mls'], ['sport', 'hockey']], { sport: 'hockey' },
      ['All Leagues', 'NHL']],
    ['a league of another sport is refused', [['sport', 'baseball'], ['league', 'nba']], { sport: 'baseball' },
      ['All Leagues', 'MLB']],
    ['back to all sports', [['sport', 'baseball'], ['league', 'mlb'], ['sport', '']], {}, ['All Leagues']],
    ['an unknown sport chooses nothing', [['sport', 'curling']], {}, ['All Leagues']],
    ['a league alone brings its sport', [['facet', { league: 'nfl' }]], { sport: 'american-football', league: 'nfl' },
      ['All Leagues', 'NFL', 'College Football']],
    ['a league that does not fit the sport given is dropped', [['facet', { sport: 'hockey', league: 'nfl' }]], { sport: 'hockey' },
      ['All Leagues', 'NHL']],
    ['an empty facet clears', [['facet', { league: 'nfl' }], ['facet', {}]], {}, ['All Leagues']],
  ])('%s', (_name, steps, facet, leagues) => {
    const state = run(steps);
    expect(state.facet).toEqual(facet);
    const view = state.view();
    expect(view.leagues.map((o) => o.label)).toEqual(leagues);
    expect(view.leagueHidden).toBe(leagues.length === 1);
    expect([view.sport, view.league]).toEqual([facet.sport ?? '', facet.league ?? '']);
  });

  it('offers every sport after "All Sports"', () => {
    expect(new SportsSelectorState().view().sports.map((o) => o.label))
      .toEqual(['All Sports', 'American Football', 'Baseball', 'Basketball', 'Soccer', 'Hockey']);
  });

  // The status line follows the scope shown; the selectors follow the sports filter.
  it.each<[string, boolean, string, Facet, { selectorsShown: boolean; statusShown: boolean; containerHidden: boolean }]>([
    ['another filter, no search', false, '', {}, { selectorsShown: false, statusShown: false, containerHidden: true }],
    ['another filter, a plain search', false, 'news', {}, { selectorsShown: false, statusShown: false, containerHidden: true }],
    ['another filter, a league search', false, 'nba', {}, { selectorsShown: false, statusShown: true, containerHidden: false }],
    ['the sports filter, nothing chosen', true, '', {}, { selectorsShown: true, statusShown: false, containerHidden: false }],
    ['the sports filter with a sport', true, '', { sport: 'hockey' }, { selectorsShown: true, statusShown: true, containerHidden: false }],
  ])('shows its parts: %s', (_name, active, query, facet, shown) => {
    const state = new SportsSelectorState();
    state.setActive(active);
    state.setFacet(facet);
    state.presentScope(sportsScope(query, facet, 0));
    const { selectorsShown, statusShown, containerHidden } = state.view();
    expect({ selectorsShown, statusShown, containerHidden }).toEqual(shown);
  });
});
