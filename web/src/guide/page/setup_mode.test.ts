import { describe, expect, it } from 'vitest';
import type { GuideSource } from '../../native/guide_replies';
import {
  findRunsBuild, mappingSourceChosenForUser, offeredViews, setupAfter, SourceManager, sourceMatches, type SetupEvent,
  looserSearchOf, mappingSearchOf,
} from './setup_mode';

const source = (id: string, name = id): GuideSource => ({
  id, name, location: `https://guides.example/${id}.xml`, kind: 'url', allowHttp: false, revision: 1, updatedMs: null,
});

describe('the guide page\'s setup mode', () => {
  it.each([
    // event, setup after it, the views the list offers then
    ['open', false, ['channel', 'choose', 'search']],
    ['open-mapping', false, ['channel', 'choose', 'search']],
    ['back', false, ['channel', 'choose', 'search']],
    ['open-advanced', true, ['channel', 'choose', 'search', 'sources', 'mapping']],
    ['http-link-chosen', true, ['channel', 'choose', 'search', 'sources', 'mapping']],
  ] as const)('after "%s" setup is %s and the list offers %j', (event: SetupEvent, setup, views) => {
    expect(setupAfter(event)).toBe(setup);
    expect(offeredViews(setupAfter(event))).toEqual(views);
  });

  it.each([
    // setup, a build available, Find runs the build (else it lists the found links)
    [false, true, true],
    [false, false, false],
    [true, true, false],
    [true, false, false],
  ])('Find in setup %s with a build %s runs the build: %s', (setup, build, runs) => {
    expect(findRunsBuild(setup, build)).toBe(runs);
  });

  it.each([
    // setup, saved guide sources, the mapping's source chosen for the user
    [false, 1, true],
    [false, 0, false],
    [false, 2, false],
    [true, 1, false],
  ])('the mapping in setup %s with %i sources chooses the source itself: %s', (setup, count, chosen) => {
    expect(mappingSourceChosenForUser(setup, count)).toBe(chosen);
  });
});

describe('the guide source list', () => {
  const many = Array.from({ length: 60 }, (_, i) => source(`g${i}`, i % 2 === 0 ? `Even guide ${i}` : `Odd guide ${i}`));

  it('lists every source up to 50 under the count of all matches', () => {
    const all = sourceMatches(many, '');
    expect(all.shown.map((s) => s.id)).toEqual(many.slice(0, 50).map((s) => s.id));
    expect(all.line).toBe('60 source matches; showing up to 50.');
  });

  it.each([
    ['  EVEN ', 30, 30],
    ['odd guide 5', 6, 6], // 5, 51, 53, 55, 57, 59
    ['nothing', 0, 0],
  ])('filters by name, case-insensitive and trimmed: "%s"', (filter, shown, matches) => {
    const found = sourceMatches(many, filter);
    expect(found.shown).toHaveLength(shown);
    expect(found.shown.every((s) => s.name.toLowerCase().includes(filter.trim().toLowerCase()))).toBe(true);
    expect(found.line).toBe(`${matches} source matches; showing up to 50.`);
  });
});

describe('managing the saved guide sources', () => {
  const manager = (sources: GuideSource[]) => {
    const managed = new SourceManager();
    managed.setSources(sources);
    return managed;
  };

  it('runs the chosen action on the chosen source, and nothing without a source', () => {
    const managed = manager([source('a', 'Alpha'), source('b', 'Bravo')]);
    expect(managed.run('refresh')).toEqual({ kind: 'missing' });
    managed.choose('b');
    expect(managed.run('refresh')).toEqual({ kind: 'refresh', sourceId: 'b' });
    expect(managed.run('remove')).toEqual({ kind: 'remove', sourceId: 'b' });
    // Once removed, the sources read again no longer hold it: the next run has no source.
    managed.setSources([source('a', 'Alpha')]);
    expect(managed.chosen).toBeNull();
    expect(managed.run('remove')).toEqual({ kind: 'missing' });
  });

  it('keeps a source chosen only while it is listed', () => {
    const managed = manager([source('a', 'Alpha'), source('b', 'Bravo')]);
    managed.choose('missing');
    expect(managed.chosen).toBeNull();
    managed.choose('a');
    managed.setFilter('alp');
    expect(managed.chosen).toBe('a');
    // A source hidden by the filter is not the one an action would touch.
    managed.setFilter('bra');
    expect(managed.chosen).toBeNull();
    expect(managed.run('remove')).toEqual({ kind: 'missing' });
    managed.choose('a');
    expect(managed.chosen).toBeNull();
  });

  it('keeps the choice across a read of the sources that still lists it', () => {
    const managed = manager([source('a', 'Alpha'), source('b', 'Bravo')]);
    managed.choose('b');
    managed.setSources([source('b', 'Bravo'), source('c', 'Charlie')]);
    expect(managed.run('refresh')).toEqual({ kind: 'refresh', sourceId: 'b' });
  });

  it('cannot choose a source past the 50 listed', () => {
    const managed = manager(Array.from({ length: 51 }, (_, i) => source(`g${i}`)));
    managed.choose('g50');
    expect(managed.chosen).toBeNull();
    managed.setFilter('g50');
    managed.choose('g50');
    expect(managed.chosen).toBe('g50');
  });
});

describe('the mapping\'s guide channel search', () => {
  it.each([
    ['GB News (1080p)', 'GB News'],
    ['Sky Sports Main Event HD', 'Sky Sports Main Event'],
    ['BBC One [Geo-blocked] 720p', 'BBC One'],
    ['Now 70s', 'Now 70s'],
    ['(HD)', '(HD)'],
  ])('starts from "%s" as "%s"', (name, search) => {
    expect(mappingSearchOf(name)).toBe(search);
  });

  it.each([
    ['Now 70s', 'Now 70'],
    ['Arte 4K', 'Arte'],
    ['GB News', undefined],
    ['HD', undefined],
  ])('loosens "%s" to %s', (search, looser) => {
    expect(looserSearchOf(search)).toBe(looser);
  });
});
