import { describe, expect, it } from 'vitest';
import { LOCAL_FAVORITES_INVALID, readLocalFavorites, readLocalScan } from '../native/local_replies';
import {
  FavoritesOwner,
  LOCAL_TEXTS,
  LocalScanner,
  checkArea,
  emptyFavorites,
  favoritesStatus,
  radioRow,
  readFavorites,
  readRememberedScan,
  rememberScan,
  scanStatus,
  toggleArea,
  toggleSite,
  toggleStation,
  tvRow,
  websiteTarget,
  type LocalFavorites,
} from './local_streams';

const tv = (n: number) => ({ name: `Station ${n}`, callSign: null, website: `https://www.station${n}.example/`, place: 'Peoria', distanceKm: n });
const radio = { id: 'r1', name: 'WCBU', stream: 'http://stream.example/wcbu', codec: 'MP3', bitrate: 128, homepage: null, area: '309' };
const scanReply = (extra: Record<string, unknown> = {}) => ({
  schemaVersion: 1, areaCode: '309', places: [{ name: 'Peoria', state: 'IL', lat: 40.7, lon: -89.6, population: null }, { name: 'Pekin', state: null, lat: 40.5, lon: -89.6, population: 1 }],
  tv: [tv(3)], radio: [radio], ...extra,
});

/** A core answering each command from its list in turn; a text is the core's refusal code, a promise an answer still to come. */
function fakeCore(answers: Record<string, Array<unknown>>, installed = true) {
  const calls: Array<[string, unknown]> = [];
  return {
    calls,
    installed: () => installed,
    bridge: {
      invoke: async (command: string, args: Record<string, unknown>) => {
        calls.push([command, args]);
        const answer = answers[command]?.shift();
        if (answer instanceof Promise) return answer;
        if (typeof answer === 'string') throw answer;
        return answer;
      },
    },
  };
}

describe('local areas and scans', () => {
  it.each([['212', true], ['10001', true], ['309', true], ['1234', false], ['123', false], ['012', false], ['2a2', false], ['', false]])(
    'reads %s as an area: %s', (text, ok) => {
      if (ok) expect(checkArea(` ${text} `)).toBe(text);
      else expect(() => checkArea(text)).toThrow(LOCAL_TEXTS.area);
    },
  );

  it('reads a scan without the members written as null, and refuses one over its limits as a whole', () => {
    const scan = readLocalScan(scanReply({ radioUnavailable: true }));
    expect(scan.tv[0]).toEqual({ name: 'Station 3', website: 'https://www.station3.example/', place: 'Peoria', distanceKm: 3 });
    expect(scan.radio[0]).toEqual({ id: 'r1', name: 'WCBU', stream: 'http://stream.example/wcbu', codec: 'MP3', bitrate: 128, area: '309' });
    expect(tvRow(scan.tv[0]!)).toEqual({ title: 'Station 3', detail: 'Peoria · 3 km · station3.example' });
    expect(radioRow(scan.radio[0]!)).toEqual({ title: 'WCBU', detail: '309 · MP3 · 128 kbps' });
    expect(scanStatus(scan)).toEqual({ text: "2 found near Peoria, Pekin. The radio lookup didn't answer; Scan again later.", error: true });
    for (const broken of [
      scanReply({ tv: Array.from({ length: 61 }, (_, i) => tv(i)) }),
      scanReply({ tv: [{ ...tv(1), website: 'http://plain.example/' }] }),
      scanReply({ radio: [{ ...radio, stream: 'https://me:pw@stream.example/' }] }),
      scanReply({ places: [1, 2, 3, 4, 5].map((n) => ({ name: `P${n}` })) }),
      scanReply({ extra: true }),
    ]) {
      expect(() => readLocalScan(broken)).toThrow(LOCAL_TEXTS.unreadable);
    }
  });

  it('names the failures, needs the installed application and drops the answer of a replaced scan', async () => {
    let release: (value: unknown) => void = () => undefined;
    const slow = new Promise((resolve) => { release = resolve; });
    const core = fakeCore({ local_streams_scan: [slow, scanReply(), 'local-streams-area-code-unknown', 'local-streams-unavailable', scanReply({ tv: 'x' })] });
    const scanner = new LocalScanner(core);
    const older = scanner.scan('309');
    const newer = await scanner.scan('309');
    release(scanReply());
    expect(await older).toBeUndefined();
    expect(newer?.places.map((p) => p.name)).toEqual(['Peoria', 'Pekin']);
    await expect(scanner.scan('309')).rejects.toThrow(LOCAL_TEXTS.unknownArea);
    await expect(scanner.scan('309')).rejects.toThrow(LOCAL_TEXTS.failed);
    await expect(scanner.scan('309')).rejects.toThrow(LOCAL_TEXTS.unreadable);
    expect(core.calls[0]).toEqual(['local_streams_scan', { areaCode: '309' }]);
    await expect(new LocalScanner(fakeCore({}, false)).scan('309')).rejects.toThrow(LOCAL_TEXTS.needsApp);
  });

  it('remembers the last area and scan, and forgets a stored text it cannot read', () => {
    const values = new Map<string, string>();
    const storage = { getItem: (key: string) => values.get(key) ?? null, setItem: (key: string, value: string) => void values.set(key, value) };
    rememberScan(storage, { area: '309', found: readLocalScan(scanReply()) });
    expect(readRememberedScan(storage)?.found?.tv).toHaveLength(1);
    values.set('zorv-local-streams-v1', '{"area":"309","found":{"schemaVersion":2}}');
    expect(readRememberedScan(storage)).toBeUndefined();
  });
});

describe('local favourites', () => {
  const station = { area: '309', tv: tv(1), radio: null };
  const document = (extra: Record<string, unknown> = {}) => ({ schemaVersion: 1, stations: [station], areas: [{ area: '309', label: 'Home' }], ...extra });

  it('reads the document (sites may be absent) and refuses a station that is both kinds, or repeated', () => {
    expect(readLocalFavorites(document()).sites).toEqual([]);
    for (const broken of [
      document({ stations: [{ area: '309', tv: tv(1), radio }] }),
      document({ stations: [{ area: '309' }] }),
      document({ stations: [station, station] }),
      document({ sites: [{ url: 'http://a.example/', title: 'A' }] }),
      document({ areas: [{ area: '1234', label: 'x' }] }),
    ]) {
      expect(() => readLocalFavorites(broken)).toThrow(LOCAL_FAVORITES_INVALID);
    }
  });

  it('replaces a stored file the core cannot read with an empty document and says so', async () => {
    expect(await readFavorites(fakeCore({ local_favorites_read: ['local-favorites-file-invalid'] })))
      .toEqual({ favorites: emptyFavorites(), message: LOCAL_TEXTS.favoritesReplaced });
    await expect(readFavorites(fakeCore({ local_favorites_read: ['local-favorites-read-failed'] }))).rejects.toThrow(LOCAL_TEXTS.favoritesUnreadable);
    await expect(readFavorites(fakeCore({}, false))).rejects.toThrow(LOCAL_TEXTS.favoritesNeedApp);
  });

  it('toggles stations, areas and sites newest first, saving only https pages', () => {
    let favorites: LocalFavorites = emptyFavorites();
    favorites = toggleStation(favorites, { area: '309', tv: readLocalScan(scanReply()).tv[0]! });
    favorites = toggleStation(favorites, { area: '309', radio: readLocalScan(scanReply()).radio[0]! });
    expect(favorites.stations.map((s) => (s.tv ? 'tv' : 'radio'))).toEqual(['radio', 'tv']);
    expect(favoritesStatus(favorites)).toBe('2 favorite stations · 0 saved areas');
    favorites = toggleArea(favorites, '309', 'Peoria');
    expect(favoritesStatus(favorites)).toBe('2 favorite stations · 1 saved area');
    expect(toggleSite(favorites, 'http://plain.example/', 'Plain')).toBe(favorites);
    favorites = toggleSite(favorites, 'https://news.example/', 'x'.repeat(200));
    expect(favorites.sites[0]?.title).toHaveLength(160);
    expect(toggleSite(favorites, 'https://news.example/', '').sites).toEqual([]);
    expect(favoritesStatus(emptyFavorites())).toBe(LOCAL_TEXTS.favoritesEmpty);
  });

  it('saves changes in order, and a failed save restores the document from before it', async () => {
    const saved = readLocalFavorites(document());
    const core = fakeCore({ local_favorites_save: ['local-favorites-write-failed', saved] });
    const seen: Array<[number, string | undefined]> = [];
    const owner = new FavoritesOwner(core, emptyFavorites(), (favorites, failure) => seen.push([favorites.areas.length, failure]));
    void owner.apply((f) => toggleArea(f, '309', 'Home'));
    const second = owner.apply((f) => toggleArea(f, '212', 'Away'));
    expect(owner.current.areas).toHaveLength(2);
    await second;
    // The second change was made on top of the one that failed: it is dropped with it.
    expect(owner.current).toEqual(emptyFavorites());
    expect(seen).toEqual([[1, undefined], [2, undefined], [0, LOCAL_TEXTS.favoritesNotSaved]]);
    expect(core.calls.map(([command]) => command)).toEqual(['local_favorites_save']);
    await owner.apply((f) => toggleArea(f, '309', 'Home'));
    expect(owner.current).toEqual(saved);
  });
});

describe('typed websites', () => {
  it.each<[string, string, string]>([
    ['station.example/news/today', 'page', 'https://station.example/news/today'],
    ['http://station.example', 'page', 'https://station.example/'],
    ['HTTPS://Station.example:8443/a', 'page', 'https://station.example:8443/a'],
    ['peoria weather', 'search', 'https://html.web-search.example/html/?q=peoria+weather'],
    ['localhost', 'search', 'https://html.web-search.example/html/?q=localhost'],
    ['https://user:pw@station.example/', 'search', 'https://html.web-search.example/html/?q=https%3A%2F%2Fuser%3Apw%40station.example%2F'],
  ])('%s', (input, kind, url) => {
    expect(websiteTarget(input, 'https://html.web-search.example/html/')).toEqual({ kind, url });
  });

  it('opens addresses but searches nothing without a search page', () => {
    expect(websiteTarget('station.example', undefined)).toEqual({ kind: 'page', url: 'https://station.example/' });
    expect(websiteTarget('peoria weather', undefined)).toBeUndefined();
  });
});
