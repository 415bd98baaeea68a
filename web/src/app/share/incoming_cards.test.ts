import { describe, expect, it } from 'vitest';
import { CONFIRMED_DEAD } from '../../archive/archive_player';
import { ARCHIVE_NOT_INSTALLED } from '../../archive/catalog_client';
import type { Selection } from '../../player/snapshot';
import type { ArchiveFileChoice, ArchiveLibraryControl, ChannelFavorites, PlayingArchiveTitle } from '../../records/area_context';
import { CHANNEL_GONE, addSavedChannelFavorite, shareButtonHidden, sharePayloadFor, sharedTitleAction } from './incoming_cards';

const FILE = 'f'.repeat(64);
const TITLE = 'a'.repeat(64);
const ARCHIVE_ID = `archive-${FILE}`;
const ACCOUNT_ID = `account-${'1'.repeat(32)}-${'2'.repeat(64)}`;
const saved = [{ id: 'c-0', name: 'Alpha', urls: ['https://tv.example.net/a.m3u8', 'https://tv.example.net/a2.m3u8'] }];
const archiveTitle: PlayingArchiveTitle = { name: 'Harbor Lights', titleRef: TITLE, selectionId: ARCHIVE_ID };
const live = (id: string, url = 'https://tv.example.net/a2.m3u8'): Selection => ({ id, name: 'x', url });
const onDemand = (id: string): Selection => ({ id, name: 'x', url: 'http://127.0.0.1:1/archive/x.mp4', playMode: 'on-demand' });

describe('the share button', () => {
  it.each<[string, Selection | null, PlayingArchiveTitle | undefined, boolean, unknown]>([
    ['nothing selected', null, undefined, false, undefined],
    ['a saved channel at one of its addresses', live('c-0'), undefined, false, { kind: 'channel', name: 'Alpha', stream: 'https://tv.example.net/a2.m3u8' }],
    ['a saved channel at an address of its own no longer', live('c-0', 'https://other.example.net/x.m3u8'), undefined, false,
      { kind: 'channel', name: 'Alpha', stream: 'https://tv.example.net/a.m3u8' }],
    ['a channel not saved (removed, or its source gone)', live('c-9'), undefined, false, undefined],
    ['an archive file the archive player holds', onDemand(ARCHIVE_ID), archiveTitle, false, { kind: 'title', name: 'Harbor Lights', titleRef: TITLE }],
    ['an archive file after the archive player let it go', onDemand(ARCHIVE_ID), undefined, false, undefined],
    ['another archive file than the player holds', onDemand(`archive-${'e'.repeat(64)}`), archiveTitle, false, undefined],
    ['an account channel', live(ACCOUNT_ID), archiveTitle, true, undefined],
    ['an account on-demand title', onDemand('vod:movie:17'), archiveTitle, true, undefined],
    ['a live selection whose id looks like an archive file', live(ARCHIVE_ID), archiveTitle, false, undefined],
  ])('%s', (_case, selection, archive, hidden, payload) => {
    expect(shareButtonHidden(selection)).toBe(hidden);
    expect(sharePayloadFor(selection, saved, archive)).toEqual(payload);
  });
});

interface Run {
  said: string[];
  notices: string[];
  closed: number;
  searched: string[];
  played: ArchiveFileChoice[];
  favored: string[];
  calls: string[];
}

const choice: ArchiveFileChoice = { titleRef: TITLE, fileRef: FILE, expectedRevision: '4', title: 'Harbor Lights', fileTitle: 'Reel one' };

function setup(over: {
  file?: () => Promise<ArchiveFileChoice | undefined>;
  play?: () => Promise<void>;
  favorite?: () => Promise<void>;
  open?: () => Promise<boolean>;
  mounted?: boolean;
  current?: () => boolean;
} = {}) {
  const run: Run = { said: [], notices: [], closed: 0, searched: [], played: [], favored: [], calls: [] };
  const archive = {
    playableFile: async (titleRef: string, name: string) => {
      run.calls.push(`file ${titleRef === TITLE} ${name}`);
      return (over.file ?? (async () => choice))();
    },
    play: async (file: ArchiveFileChoice) => {
      run.played.push(file);
      return over.play?.();
    },
    addFavorite: async (titleRef: string) => {
      run.favored.push(titleRef);
      return over.favorite?.();
    },
    search: (text: string) => void run.searched.push(text),
  } as unknown as ArchiveLibraryControl;
  const card = {
    current: over.current ?? (() => true),
    say: (text: string) => void run.said.push(text),
    close: () => void (run.closed += 1),
  };
  const host = {
    archive: () => (over.mounted === false ? undefined : archive),
    openLibrary: async () => {
      run.calls.push('open');
      return over.open ? over.open() : true;
    },
    notice: (text: string) => void run.notices.push(text),
    friendly: (failure: unknown) => `friendly: ${failure instanceof Error ? failure.message : String(failure)}`,
  };
  return { run, act: (action: 'play' | 'favorite') => sharedTitleAction(action, { name: 'Harbor Lights', titleRef: TITLE }, card, host) };
}

const NOT_SAVED = 'Harbor Lights is not in your Zorvtra library yet. Showing what a search finds; search online to look further.';

describe('a shared archive title\'s card', () => {
  it('plays the title\'s file: the library opens before it looks, and the card closes before the player starts', async () => {
    const { run, act } = setup();
    await act('play');
    expect(run.said).toEqual(['Looking for Harbor Lights in Zorvtra…']);
    expect(run.calls).toEqual(['open', 'file true Harbor Lights']);
    expect(run.closed).toBe(1);
    expect(run.played).toEqual([choice]);
    expect(run.notices).toEqual([]);
  });

  it('adds the title to the favorites and says so on the card, which stays open', async () => {
    const { run, act } = setup();
    await act('favorite');
    expect(run.favored).toEqual([TITLE]);
    expect(run.said).toEqual(['Looking for Harbor Lights in Zorvtra…', 'Harbor Lights is in your Zorvtra favorites.']);
    expect([run.closed, run.played.length]).toEqual([0, 0]);
  });

  it('says a failed favourite on the card', async () => {
    const { run, act } = setup({ favorite: () => Promise.reject(new Error('archive-stale')) });
    await act('favorite');
    expect(run.said.at(-1)).toBe('Harbor Lights could not be added to favorites. Try again.');
  });

  it.each<[string, () => Promise<ArchiveFileChoice | undefined>]>([
    ['no playable file (none saved, all dead or details only, or no revision yet)', async () => undefined],
    ['a title the library cannot read', () => Promise.reject(new Error('archive-title-unknown'))],
  ])('searches for the name with %s, for either action', async (_case, file) => {
    for (const action of ['play', 'favorite'] as const) {
      const { run, act } = setup({ file });
      await act(action);
      expect(run.searched).toEqual(['Harbor Lights']);
      expect(run.closed).toBe(1);
      expect(run.notices).toEqual([NOT_SAVED]);
      expect([run.played.length, run.favored.length]).toEqual([0, 0]);
    }
  });

  it('shows the player\'s sentence when the start fails, but not a cancellation or a file found gone (the player says that)', async () => {
    const cases: Array<[Error | DOMException, string[]]> = [
      [new Error('This file uses a video or audio format this player does not support. Choose another file.'),
        ['This file uses a video or audio format this player does not support. Choose another file.']],
      [new DOMException('Archive selection was canceled.', 'AbortError'), []],
      [new Error(CONFIRMED_DEAD), []],
    ];
    for (const [failure, notices] of cases) {
      const { run, act } = setup({ play: () => Promise.reject(failure) });
      await act('play');
      expect(run.notices).toEqual(notices);
    }
  });

  it('stops where a newer link took the card over: nothing is searched, played or said', async () => {
    let newest = true;
    const { run, act } = setup({
      open: async () => {
        newest = false;
        return true;
      },
      current: () => newest,
    });
    await act('play');
    expect(run.said).toEqual(['Looking for Harbor Lights in Zorvtra…']);
    expect(run.calls).toEqual(['open']);
    expect([run.closed, run.played.length, run.searched.length, run.notices.length]).toEqual([0, 0, 0, 0]);
  });

  it('says why when the library cannot open, stops when it was not shown, and without the archive says it needs the installed application', async () => {
    const failed = setup({ open: () => Promise.reject(new Error('The library switch could not finish.')) });
    await failed.act('play');
    expect(failed.run.said.at(-1)).toBe('friendly: The library switch could not finish.');
    expect(failed.run.played).toEqual([]);
    // Another switch took over: the live library stays, and nothing is searched in its box.
    const refused = setup({ open: async () => false });
    await refused.act('play');
    expect([refused.run.calls, refused.run.searched, refused.run.closed]).toEqual([['open'], [], 0]);
    const preview = setup({ mounted: false });
    await preview.act('favorite');
    expect(preview.run.said).toEqual([ARCHIVE_NOT_INSTALLED]);
    expect(preview.run.calls).toEqual([]);
  });
});

describe('a saved channel\'s "Add to favorites"', () => {
  it.each<[string, boolean, { favorite: boolean; pending: boolean }, number, string[]]>([
    ['adds a channel that is no favourite', true, { favorite: false, pending: false }, 1, []],
    ['leaves a favourite as it is', true, { favorite: true, pending: false }, 0, []],
    ['leaves a channel whose toggle is being saved', true, { favorite: false, pending: true }, 0, []],
    ['says a channel gone since the card opened', false, { favorite: false, pending: false }, 0, [CHANNEL_GONE]],
  ])('%s', (_case, stillSaved, state, toggles, said) => {
    const toggled: string[] = [];
    const favorites: ChannelFavorites = {
      favorite: () => state.favorite, pending: () => state.pending, toggle: async (id) => void toggled.push(id),
    };
    const card = { said: [] as string[], closed: 0 };
    addSavedChannelFavorite('c-0', stillSaved, favorites, {
      current: () => true, say: (text) => void card.said.push(text), close: () => void (card.closed += 1),
    });
    expect(toggled).toEqual(Array(toggles).fill('c-0'));
    expect(card.said).toEqual(said);
    expect(card.closed).toBe(stillSaved ? 1 : 0);
  });
});
