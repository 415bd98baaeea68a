import { describe, expect, it } from 'vitest';
import type { AccountChannel, AccountChannelPage, AccountChannelQuery } from '../native/account_channel_replies';
import type { AccountMetadata } from '../native/account_replies';
import {
  AccountBrowser,
  BROWSING_CANCELED,
  CHANNELS_CHANGED,
  COUNTRY_ONLY,
  countryText,
  CURSOR_REFUSED,
  parseViewRevision,
  READ_FAILED,
  REQUEST_INVALID,
  type AccountPages,
} from './account_browser';
import { ChannelWindow } from './channel_window';
import { CatalogQueryError, type PageRequest } from './catalog_query';
import { AccountQueryError } from './account_channels_client';

const ID = '0123456789abcdef0123456789abcdef';
const OTHER = 'fedcba9876543210fedcba9876543210';
const account = (id = ID, revision = '3'): AccountMetadata => ({
  schemaVersion: 1, id, name: 'Panel', kind: 'xtream', serverOrigin: 'http://provider.example', allowHttp: true, revision, requiresSignIn: false,
});
const channelId = (n: number, of = ID) => `account-${of}-${n.toString(16).padStart(64, '0')}`;
const item = (n: number, of = ID): AccountChannel => ({
  id: channelId(n, of), name: `Channel ${n}`, category: 'News', providerId: n % 2 ? `p${n}` : null, epgId: null,
  streamReference: n.toString(16).padStart(32, '0'), favorite: false, originalCategory: 'News',
});

/** The core's side: 230 channels, the revisions it holds, every query it was sent. */
class FakePages implements AccountPages {
  readonly sent: AccountChannelQuery[] = [];
  total = 230;
  media = '7';
  preferences = '2';
  fail: unknown;
  hold: Promise<void> | undefined;

  async query(request: AccountChannelQuery): Promise<AccountChannelPage> {
    this.sent.push(structuredClone(request));
    await this.hold;
    if (this.fail !== undefined) throw this.fail;
    const items = Array.from({ length: Math.max(0, Math.min(request.pageSize, this.total - request.startIndex)) },
      (_, i) => item(request.startIndex + i + 1, request.accountId));
    return {
      schemaVersion: 1, accountId: request.accountId, accountRevision: request.expectedAccountRevision, mediaRevision: this.media,
      preferencesRevision: this.preferences, queryVersion: 'account-sqlite-ascii-v4-sports', startIndex: request.startIndex,
      anchorIndex: null, total: this.total, items,
    };
  }

  countries() {
    return Promise.resolve({ schemaVersion: 1 as const, accountId: ID, accountRevision: '3', total: 0, countries: [] });
  }
}

const request = (extra: Partial<PageRequest> = {}): Omit<PageRequest, 'requestId'> =>
  ({ schemaVersion: 1, query: '', filter: 'all', sort: 'source', pageSize: 50, favoritesFirst: false, ...extra });
const signal = () => new AbortController().signal;

async function selected(pages = new FakePages()) {
  const browser = new AccountBrowser(pages);
  await browser.select(account());
  return { browser, pages };
}

describe('account browser requests', () => {
  it.each([
    ['a cursor', { after: {} as never }, CURSOR_REFUSED],
    ['a region', { geography: { country: 'US', region: 'CA' } }, COUNTRY_ONLY],
    ['a state alone', { geography: { state: 'TX' } }, COUNTRY_ONLY],
    ['the "not responding" filter', { filter: 'unresponsive' as const }, REQUEST_INVALID],
    ['more than 50 rows', { pageSize: 51 }, REQUEST_INVALID],
    ['an offset with an anchor', { startIndex: 50, anchorId: channelId(1) }, REQUEST_INVALID],
    ['"watched" without history', { filter: 'watched' as const }, REQUEST_INVALID],
    ['history without "watched"', { historyIds: [channelId(1)] }, REQUEST_INVALID],
    ['a view revision of the catalog form', { expectedViewRevision: '12' }, REQUEST_INVALID],
    ['a guide revision without sports', { expectedGuideRevision: '4' }, REQUEST_INVALID],
    ['another catalog revision', { expectedCatalogRevision: '2' }, CHANNELS_CHANGED],
  ])('refuses %s', async (_name, extra, text) => {
    const { browser, pages } = await selected();
    await expect(browser.query(request(extra), signal())).rejects.toThrow(text);
    expect(pages.sent).toEqual([]);
  });

  it.each([
    [{ country: 'US' }, 'US'],
    [{ countries: ['US', 'CA'] }, 'US,CA'],
    [{ country: null }, ''],
    [{}, undefined],
  ])('sends the country text of %j as %j', (geography, text) => {
    expect(countryText(geography as PageRequest['geography'])).toBe(text);
  });

  it('maps the sort, sends no category and passes favourites first as given', async () => {
    const { browser, pages } = await selected();
    await browser.query(request({ sort: 'geography', geography: { country: 'DE' }, hideAdult: true }), signal());
    expect(pages.sent[0]).toMatchObject({ sort: 'country', category: null, favoritesFirst: false, country: 'DE', hideAdult: true, startIndex: 0 });
  });

  it('is refused before an account is selected and after disposal', async () => {
    const browser = new AccountBrowser(new FakePages());
    await expect(browser.query(request(), signal())).rejects.toThrow('Select a saved account before browsing its channels.');
    browser.dispose();
    await expect(browser.select(account())).rejects.toThrow('Account browsing is closed.');
  });
});

describe('account browser pages', () => {
  it('opens a selection without revisions, then fences every later page with the first page\'s', async () => {
    const { browser, pages } = await selected();
    const first = await browser.query(request(), signal());
    expect(pages.sent[0]).toMatchObject({ expectedAccountRevision: '3', expectedMediaRevision: null });
    expect(pages.sent[0]).not.toHaveProperty('expectedPreferencesRevision');
    expect(first).toMatchObject({ catalogRevision: '3', viewRevision: 'm:7;p:2', totalCount: 230, startIndex: 0, after: null });
    expect(first.rows[0]).toEqual({ id: channelId(1), sourceId: `account-${ID}`, name: 'Channel 1', category: 'News', originalCategory: 'News', favorite: false, providerId: 'p1' });
    expect(first.rows[1]).not.toHaveProperty('providerId');

    await browser.query(request({ startIndex: 50, expectedViewRevision: first.viewRevision }), signal());
    expect(pages.sent[1]).toMatchObject({ startIndex: 50, expectedMediaRevision: '7', expectedPreferencesRevision: '2' });
  });

  it('refuses a later page whose revisions are unknown or differ', async () => {
    const { browser } = await selected();
    await expect(browser.query(request({ startIndex: 50 }), signal())).rejects.toThrow(CHANNELS_CHANGED);
    await browser.query(request(), signal());
    await expect(browser.query(request({ startIndex: 50, expectedViewRevision: 'm:8;p:2' }), signal())).rejects.toThrow(CHANNELS_CHANGED);
  });

  it('keeps at most three recent pages for playback, and none across a new query', async () => {
    const { browser } = await selected();
    for (const start of [0, 50, 100]) await browser.query(request({ startIndex: start, ...(start ? { expectedViewRevision: 'm:7;p:2' } : {}) }), signal());
    expect(browser.selectionFor(channelId(1))).toMatchObject({
      channel: { id: channelId(1), streamReference: '1'.padStart(32, '0') }, fence: { accountId: ID, accountRevision: '3', mediaRevision: '7' },
      preferencesRevision: '2',
    });
    await browser.query(request({ startIndex: 150, expectedViewRevision: 'm:7;p:2' }), signal());
    expect(browser.selectionFor(channelId(1))).toBeNull();
    expect(browser.selectionFor(channelId(151))).not.toBeNull();

    await browser.query(request({ query: 'news' }), signal());
    expect(browser.selectionFor(channelId(151))).toBeNull();
  });

  it('drops the answer of a selection that moved on', async () => {
    const pages = new FakePages();
    const { browser } = await selected(pages);
    let release!: () => void;
    pages.hold = new Promise((resolve) => (release = resolve));
    const late = browser.query(request(), signal());
    const reselect = browser.select(account(OTHER, '1'));
    release();
    await expect(late).rejects.toThrow(BROWSING_CANCELED);
    await reselect;
    pages.hold = undefined;
    const page = await browser.query(request(), signal());
    expect(page.rows[0]!.id).toBe(channelId(1, OTHER));
    expect(browser.identity()).toMatch(new RegExp(`^account/${OTHER}/1/\\d+$`));
  });

  it.each([
    ['a core failure', 'provider-down', READ_FAILED],
    ['an account without channels', new AccountQueryError('account-not-imported', 'This account has no channels yet. Choose Refresh channels in Settings.'),
      'This account has no channels yet. Choose Refresh channels in Settings.'],
    ['a stale view', new CatalogQueryError('view-stale'), 'Saved channels changed. Refresh the channel list.'],
  ])('turns %s into its sentence and forgets the pages', async (_name, failure, text) => {
    const { browser, pages } = await selected();
    await browser.query(request(), signal());
    pages.fail = failure;
    await expect(browser.query(request({ startIndex: 50, expectedViewRevision: 'm:7;p:2' }), signal())).rejects.toThrow(text);
    if (!(failure instanceof CatalogQueryError)) expect(browser.selectionFor(channelId(1))).toBeNull();
  });

  it('serves the channel window\'s pages with the window\'s own bound of three pages', async () => {
    const { browser } = await selected();
    const window_ = new ChannelWindow({ query: (req, sig) => browser.query(req, sig), revision: () => browser.revision(), changed: () => undefined });
    window_.reset({ query: '', filter: 'all', sort: 'source' }, browser.identity());
    await window_.settled();
    for (const index of [60, 120, 180]) {
      window_.ensure(index);
      await window_.settled();
    }
    expect(window_.state).toBe('ready');
    expect(window_.total).toBe(230);
    expect(window_.loadedRows).toBe(150);
    expect(window_.row(180)!.id).toBe(channelId(181));
    expect(window_.row(0)).toBeUndefined();
  });
});

describe('favourite acknowledgement', () => {
  const receipt = (preferencesRevision: string, extra = {}) => ({
    schemaVersion: 1 as const, committed: true as const, accountId: ID, accountRevision: '3', mediaRevision: '7', preferencesRevision,
    changed: true, cleanupPending: false, ...extra,
  });

  it.each([
    ['an older preferences revision', receipt('1'), false, 0, true],
    ['the confirmed revision', receipt('2'), true, 0, true],
    ['a newer revision', receipt('3'), true, 1, false],
    ['another media revision', receipt('3', { mediaRevision: '8' }), false, 0, true],
  ])('takes %s', async (_name, given, accepted, epochs, pagesKept) => {
    const { browser } = await selected();
    await browser.query(request(), signal());
    expect(browser.acknowledgeFavorite(given)).toBe(accepted);
    expect(browser.preferenceEpoch).toBe(epochs);
    expect(browser.selectionFor(channelId(1)) !== null).toBe(pagesKept);
  });
});

describe('view revisions', () => {
  it.each([
    ['m:7;p:0', { media: '7', preferences: '0' }],
    ['m:7;p:2;g:9', { media: '7', preferences: '2', guide: '9' }],
    ['m:07;p:2', undefined],
    ['7', undefined],
  ])('reads %s', (text, revisions) => {
    expect(parseViewRevision(text)).toEqual(revisions);
  });
});
