import { existsSync, readdirSync, readFileSync } from 'node:fs';
import { describe, expect, it } from 'vitest';
import { dedupeCandidates } from './dedupe';
import { handleParseRequest } from './parser_worker';
import { isSpace, parseExtinf, parsePlaylist, PlaylistError, readPlaylist, type ChannelCandidate } from './playlist';

const M3U = (...lines: string[]) => ['#EXTM3U', ...lines].join('\n');
const failure = (text: string, sourceId = 'src') => {
  try {
    parsePlaylist(text, sourceId);
  } catch (error) {
    if (error instanceof PlaylistError) return { code: error.code, message: error.message };
    throw error;
  }
  return undefined;
};

describe('playlist refusals', () => {
  const long = 'x'.repeat(16_385);
  const cases: Array<[string, string, string, string?]> = [
    ['blank source', M3U('#EXTINF:-1,A', 'https://a.example/1'), 'source', ' '],
    ['no header', '#EXTINF:-1,A\nhttps://a.example/1', 'header'],
    ['empty text', '', 'header'],
    ['header followed by a letter', '#EXTM3Ux\n#EXTINF:-1,A\nhttps://a.example/1', 'header'],
    ['over-long header line', `#EXTM3U ${long}`, 'line'],
    ['over-long later line', M3U(`#EXTINF:-1,${long}`, 'https://a.example/1'), 'line'],
    ['multi-byte line over the byte limit', M3U(`#EXTINF:-1,${'é'.repeat(8_200)}`, 'https://a.example/1'), 'line'],
    ['lone surrogate in a line', M3U('#EXTINF:-1,A\ud800', 'https://a.example/1'), 'line'],
    ['two EXTINF lines in a row', M3U('#EXTINF:-1,A', '#EXTINF:-1,B', 'https://a.example/1'), 'entry'],
    ['address without EXTINF', M3U('https://a.example/1'), 'entry'],
    ['last entry without address', M3U('#EXTINF:-1,A', 'https://a.example/1', '#EXTINF:-1,B'), 'entry'],
    ['empty name', M3U('#EXTINF:-1 tvg-id="x",  ', 'https://a.example/1'), 'name'],
    ['unclosed quote swallows the comma', M3U('#EXTINF:-1 tvg-name="A,B', 'https://a.example/1'), 'metadata'],
    ['duration of letters', M3U('#EXTINF:abc,A', 'https://a.example/1'), 'metadata'],
    ['repeated attribute in two cases', M3U('#EXTINF:-1 tvg-id="a" TVG-ID="b",A', 'https://a.example/1'), 'metadata'],
    ['attributes without white space', M3U('#EXTINF:-1 tvg-id="a"group-title="b",A', 'https://a.example/1'), 'metadata'],
    ['attribute without value', M3U('#EXTINF:-1 tvg-id,A', 'https://a.example/1'), 'metadata'],
    ['relative address', M3U('#EXTINF:-1,A', 'streams/one.m3u8'), 'url'],
    ['UDP address', M3U('#EXTINF:-1,A', 'udp://@239.0.0.1:1234'), 'protocol'],
    ['RTMP address with a user name', M3U('#EXTINF:-1,A', 'rtmp://user@host.example/live'), 'protocol'],
    ['RTSP address with a bad port', M3U('#EXTINF:-1,A', 'rtsp://host.example:123456/x'), 'protocol'],
    ['only placeholders', M3U('#EXTINF:-1,A', '[NO PUBLIC STREAM]', '#EXTINF:-1,B', '[NO PUBLIC STREAM]'), 'empty'],
    ['only a header', '#EXTM3U\n', 'empty'],
  ];
  it.each(cases)('%s', (_label, text, code, sourceId) => {
    expect(failure(text, sourceId)?.code).toBe(code);
  });

  it('uses the sentences the user sees', () => {
    expect(failure(M3U('#EXTINF:-1,A', 'https://a.example/1', '#EXTINF:-1,B'))?.message).toBe(
      'The last channel entry has no stream URL.',
    );
    expect(failure(M3U('https://a.example/1'))?.message).toBe('A stream URL has no EXTINF metadata.');
    expect(failure(M3U('#EXTINF:-1 a=1 A=2,A', 'https://a.example/1'))?.message).toBe(
      'An EXTINF entry repeats an attribute.',
    );
    expect(failure('x'.repeat(20_971_521))).toEqual({ code: 'size', message: 'Playlist exceeds the 20 MiB limit.' });
  });

  it('counts the 20 MiB limit in UTF-8 bytes', () => {
    const body = M3U('#EXTINF:-1,A', 'https://a.example/1', '');
    // Comment lines of two-byte characters, then one ASCII line that makes up the rest.
    const line = `#${'é'.repeat(4_000)}\n`;
    const fill = (bytes: number) => {
      const lines = Math.floor((bytes - body.length - 1_000) / 8_002);
      return `${body}${line.repeat(lines)}#${'x'.repeat(bytes - body.length - lines * 8_002 - 1)}`;
    };
    expect(failure(fill(20_971_520 - 1))?.code).toBe(undefined);
    expect(failure(fill(20_971_520 + 1))?.code).toBe('size');
  });

  it('refuses the 100,001st address line even when some are placeholders', { timeout: 60_000 }, () => {
    const lines = ['#EXTM3U'];
    for (let i = 0; i < 100_001; i += 1) lines.push('#EXTINF:-1,A', i % 2 ? '[NO PUBLIC STREAM]' : `https://a.example/${i}`);
    expect(failure(lines.join('\n'))?.code).toBe('entries');
    lines.length -= 2;
    expect(parsePlaylist(lines.join('\n'), 'src').channels).toHaveLength(50_000);
  });
});

describe('playlist entries', () => {
  it('reads quoted attributes with commas, CRLF, a BOM and a header with attributes', () => {
    const text =
      '\ufeff#EXTM3U x-tvg-url="https://guide.example/a.xml"\r\n' +
      '#EXTINF:-1 tvg-id=" News.us " tvg-name="News, Weather" group-title="Local, News",  Channel Nine \r\n' +
      '  https://a.example/live.m3u8  \r\n\r\n' +
      '#EXTINF:5.5 tvg-logo=bare,Second\r\nHTTP://B.EXAMPLE:80/x\r\n';
    expect(parsePlaylist(text, 'src')).toEqual({
      channels: [
        { sourceId: 'src', providerId: 'News.us', name: 'Channel Nine', category: 'Local, News', urls: ['https://a.example/live.m3u8'] },
        { sourceId: 'src', name: 'Second', category: '', urls: ['http://b.example/x'] },
      ],
      warnings: [],
    });
  });

  it('accepts a header followed by a tab or nothing', () => {
    for (const header of ['#EXTM3U', '#EXTM3U\tx=1', '  #EXTM3U  ']) {
      expect(parsePlaylist(`${header}\n#EXTINF:-1,A\nhttps://a.example/1`, 'src').channels).toHaveLength(1);
    }
  });

  type Geo = Pick<ChannelCandidate, 'geography'> & { fields?: string[]; warnings: string[] };
  const COUNTRY_WARNING = 'Entry 1: Country declaration is ambiguous or invalid; country remains Unknown.';
  const STATE_WARNING = 'Entry 1: Subdivision declaration is inconsistent or invalid; state remains Unknown.';
  const REGION_WARNING = 'Entry 1: Region declaration is invalid; region remains Unknown.';
  const geographyCases: Array<[string, Geo]> = [
    ['tvg-country="us" tvg-state="us-ca"', { geography: { country: 'US', state: 'US-CA' }, fields: ['country', 'state'], warnings: [] }],
    ['tvg-state="DE-BY"', { geography: { state: 'DE-BY', country: 'DE' }, fields: ['country', 'state'], warnings: [] }],
    ['tvg-country="USA" tvg-state="US-CA"', { warnings: [COUNTRY_WARNING, STATE_WARNING] }],
    ['tvg-country="US" tvg-state="CA-ON"', { geography: { country: 'US' }, fields: ['country'], warnings: [STATE_WARNING] }],
    ['tvg-country="" tvg-region=" north_west-2 "', { geography: { region: 'NORTH_WEST-2' }, fields: ['region'], warnings: [] }],
    ['tvg-region="north west"', { warnings: [REGION_WARNING] }],
    ['tvg-country="US" tvg-state="US-CA" tvg-region="WEST"', {
      geography: { country: 'US', state: 'US-CA', region: 'WEST' }, fields: ['country', 'state', 'region'], warnings: [] }],
  ];
  it.each(geographyCases)('geography of %s', (attributes, expected) => {
    const result = parsePlaylist(M3U(`#EXTINF:-1 tvg-id="p" ${attributes},A`, 'https://a.example/1'), 'src');
    const [channel] = result.channels;
    expect(channel?.geography).toEqual(expected.geography);
    expect(result.warnings).toEqual(expected.warnings);
    expect(channel?.geographyProvenance?.map((p) => p.field)).toEqual(expected.fields);
    for (const entry of channel?.geographyProvenance ?? []) {
      expect(entry).toEqual({
        field: entry.field, value: channel?.geography?.[entry.field], sourceId: 'src', providerId: 'p', kind: 'm3u', scope: 'provider-declared',
      });
    }
  });

  it('drops placeholders, unsupported protocols and oversize addresses with summary warnings', () => {
    const oversize = `https://a.example/a${' '.repeat(5_500)}b`; // each space becomes %20 when normalised
    const text = M3U(
      '#EXTINF:-1 tvg-country="XYZ",A',
      'rtmp://live.example/app',
      '#EXTINF:-1 http-user-agent="ua",B',
      'https://a.example/b',
      '#EXTINF:-1,C',
      '[NO PUBLIC STREAM]',
      '#EXTINF:-1,D',
      '#EXTVLCOPT:HTTP-REFERRER=https://r.example/',
      'RTSP://[::1]:554/x',
      '#EXTINF:-1,E',
      '#EXTHTTP:{"User-Agent":"x"}',
      'https://a.example/e',
      '#EXTINF:-1,F',
      oversize,
      '#EXTINF:-1,G',
      'rtmp://other.example',
    );
    expect(parsePlaylist(text, 'src')).toEqual({
      channels: [
        { sourceId: 'src', name: 'B', category: '', urls: ['https://a.example/b'] },
        { sourceId: 'src', name: 'E', category: '', urls: ['https://a.example/e'] },
      ],
      warnings: [
        'Skipped unsupported stream protocols: rtmp 2, rtsp 1. Only HTTP and HTTPS streams were collected.',
        'Skipped unavailable stream placeholders: 1. No stream URLs were invented.',
        '2 channels declare a required User-Agent or Referrer header, which Zorv does not send. They may fail checks or playback here even when the stream works elsewhere.',
        'Skipped stream URLs exceeding the 16,384-byte limit after normalization: 1. Other supported channels were retained.',
      ],
    });
  });

  it('numbers per-entry warnings by address line, dropped entries included', () => {
    const text = M3U('#EXTINF:-1,A', '[NO PUBLIC STREAM]', '#EXTINF:-1 tvg-region="a b",B', 'https://a.example/b');
    expect(parsePlaylist(text, 'src').warnings[0]).toBe('Entry 2: Region declaration is invalid; region remains Unknown.');
  });
});

describe('EXTINF attributes', () => {
  it.each([
    ['-1 a="x y" B=bare c=""', ['a', 'x y', 'b', 'bare', 'c', '']],
    ['-1\u00a0a=1\t\tb="2,3"  ', ['a', '1', 'b', '2,3']],
    ['0.5', []],
    ['-10.25 tvg_id-2=v', ['tvg_id-2', 'v']],
  ])('reads %j', (head, attributes) => {
    expect(parseExtinf(`#EXTINF:${head},Name`).attributes).toEqual(attributes);
  });

  it.each(['-1 a=x"y"', '-1 a="x"b=1', '-1 a=', '-1 =x', '-1 a b=1', '-1 a.b=1', '-1a=1', '1. a=1', '-', '.5', '- 1', '1..2'])('refuses %j', (head) => {
    expect(() => parseExtinf(`#EXTINF:${head},Name`)).toThrow(PlaylistError);
  });
});

describe('parser worker entry', () => {
  it('replies with de-duplicated candidates', () => {
    const text = M3U('#EXTINF:-1,A', 'https://a.example/1', '#EXTINF:0,A', 'https://a.example/1', '#EXTINF:-1,B', 'https://a.example/1');
    const reply = handleParseRequest({ text, sourceId: 'src' });
    expect(reply.ok && reply.result.channels.map((c) => c.name)).toEqual(['A', 'B']);
  });

  it.each([
    [{ text: M3U('x'), sourceId: 'src' }, 'A stream URL has no EXTINF metadata.'],
    [{ text: 5, sourceId: 'src' }, 'Playlist exceeds the 20 MiB limit.'],
    [null, 'A source identity is required.'],
  ])('replies with the failure message for %j', (request, message) => {
    expect(handleParseRequest(request)).toEqual({ ok: false, message });
  });
});

describe('candidate de-duplication', () => {
  const base = { sourceId: 's', name: 'A', category: '', urls: ['https://a.example/'] };
  it('treats member order as equal and types, -0 and absent members as different', () => {
    const list = [
      base,
      { urls: ['https://a.example/'], category: '', name: 'A', sourceId: 's' },
      { ...base, extra: 0 },
      { ...base, extra: -0 },
      { ...base, extra: '0' },
      { ...base, extra: undefined },
      { ...base, extra: null },
    ];
    expect(dedupeCandidates(list)).toEqual([list[0], list[2], list[3], list[4], list[5], list[6]]);
  });

  const cyclic: Record<string, unknown> = { ...base };
  cyclic['self'] = cyclic;
  let deep: unknown = 'leaf';
  for (let i = 0; i < 33; i += 1) deep = [deep];
  it.each([
    [{ ...base, extra: Number.NaN }, 'Candidate metadata is not finite JSON data.'],
    [cyclic, 'Candidate metadata is not finite JSON data.'],
    [{ ...base, extra: () => 1 }, 'Candidate metadata is not finite JSON data.'],
    [{ ...base, extra: new Date(0) }, 'Candidate metadata must use plain records.'],
    [{ ...base, name: 'x'.repeat(16_385) }, 'A candidate metadata field exceeds the supported size limit.'],
    [{ ...base, extra: deep }, 'Candidate metadata nesting exceeds the supported limit.'],
  ])('refuses %#', (candidate, message) => {
    expect(() => dedupeCandidates([candidate])).toThrow(message);
  });

  it('refuses more than 100,000 candidates', () => {
    expect(() => dedupeCandidates(new Array(100_001).fill(base))).toThrow(
      'Collection exceeds the 100,000 candidate limit. Narrow the configured sources and retry.',
    );
  });
});

// The shared test data lies beside the repository (see its SOURCES.md), not in it.
const PLAYLISTS = decodeURIComponent(new URL('../../../../shared/data/playlists', import.meta.url).pathname);
const havePlaylists = existsSync(PLAYLISTS);
if (!havePlaylists) console.warn(`Skipping the real playlist table: ${PLAYLISTS} is absent.`);

describe.skipIf(!havePlaylists)('real playlists', () => {
  const files = havePlaylists ? readdirSync(PLAYLISTS).filter((f) => f.endsWith('.m3u')) : [];
  it.each(files)('%s', { timeout: 60_000 }, (file) => {
    const text = readFileSync(`${PLAYLISTS}/${file}`, 'utf8');
    // Independent count: address lines by scheme, read straight off the file.
    const addresses = text.split(/\r?\n/).map((l) => l.trim()).filter((l) => l !== '' && !l.startsWith('#'));
    const web = addresses.filter((a) => /^https?:\/\//i.test(a));
    const reply = handleParseRequest({ text, sourceId: file });
    if (web.length === 0) {
      expect(reply).toEqual({ ok: false, message: 'The playlist contains no channels; the previous catalog was retained.' });
      return;
    }
    expect(reply.ok).toBe(true);
    if (!reply.ok) return;
    const { channels, warnings } = reply.result;
    expect(channels.length).toBeLessThanOrEqual(web.length);
    expect(channels.length).toBeGreaterThan(web.length * 0.99);
    const broken = channels.filter(
      (c) => c.sourceId !== file || c.name === '' || c.name.trim() !== c.name || new URL(c.urls[0] as string).href !== c.urls[0],
    );
    expect(broken).toEqual([]);
    const others = addresses.length - web.length;
    const skipped = warnings.find((w) => w.startsWith('Skipped unsupported stream protocols'));
    const skippedCount = [...(skipped ?? '').matchAll(/ (\d+)/g)].reduce((sum, m) => sum + Number(m[1]), 0);
    expect(skippedCount).toBe(others);
  });

  it('reads the first entry of us.m3u exactly', () => {
    const reply = handleParseRequest({ text: readFileSync(`${PLAYLISTS}/us.m3u`, 'utf8'), sourceId: 'us' });
    expect(reply.ok && reply.result.channels[0]).toEqual({
      sourceId: 'us', providerId: '6WiseTv.us@SD', name: '6 Wise Tv (720p)', category: '', urls: ['https://live.enhdtv.com:8081/8150/index.m3u8'],
    });
  });
});

describe('values shared between entries', () => {
  // Entries of one channel share records; each candidate must still read as its own entry.
  const lines = [
    ['#EXTINF:-1 tvg-id="a" tvg-country="us" group-title="News",A1', 'https://a.example/1'],
    ['#EXTINF:-1 tvg-id="a" tvg-country="US" group-title="News",A2', 'https://a.example/2'],
    ['#EXTINF:-1 tvg-id="a" tvg-country="DE" group-title="news",A3', 'https://a.example/3'],
    ['#EXTINF:-1 tvg-id="b" tvg-country="US" group-title=" News ",B', 'https://a.example/4'],
    ['#EXTINF:-1 tvg-country="US",C', 'https://a.example/5'],
    ['#EXTINF:-1 tvg-id="a" tvg-country="US" tvg-state="US-CA",A4', 'https://a.example/6'],
    ['#EXTINF:-1 tvg-id=" a " tvg-country="US",A5', 'https://a.example/7'],
  ];
  const { channels } = parsePlaylist(M3U(...lines.flat()), 'src');

  it.each([
    [0, 'a', 'News', { country: 'US' }],
    [1, 'a', 'News', { country: 'US' }],
    [2, 'a', 'news', { country: 'DE' }],
    [3, 'b', 'News', { country: 'US' }],
    [4, undefined, '', { country: 'US' }],
    [5, 'a', '', { country: 'US', state: 'US-CA' }],
    [6, 'a', '', { country: 'US' }],
  ])('entry %i keeps its own provider, category and geography', (index, providerId, category, geography) => {
    const channel = channels[index] as ChannelCandidate;
    expect(channel.providerId).toBe(providerId);
    expect(channel.category).toBe(category);
    expect(channel.geography).toEqual(geography);
    const expected = Object.entries(geography).map(([field, value]) =>
      providerId === undefined
        ? { field, value, sourceId: 'src', kind: 'm3u', scope: 'provider-declared' }
        : { field, value, sourceId: 'src', providerId, kind: 'm3u', scope: 'provider-declared' },
    );
    expect(channel.geographyProvenance).toEqual(expected);
  });

  it('writes the same reply text as entries built one by one', () => {
    // Member order is part of the stored text: shared records must not change it.
    const reply = JSON.parse(JSON.stringify(channels)) as ChannelCandidate[];
    expect(reply.map((c) => Object.keys(c))).toEqual(channels.map((c) => Object.keys(c)));
    expect(Object.keys(reply[5]?.geography ?? {})).toEqual(['country', 'state']);
    expect(Object.keys(reply[4]?.geographyProvenance?.[0] ?? {})).toEqual(['field', 'value', 'sourceId', 'kind', 'scope']);
  });
});

describe('repeated addresses', () => {
  it.each([
    ['all different', ['https://a.example/1', 'https://a.example/2', 'https://a.example/10'], true],
    ['one repeated', ['https://a.example/1', 'https://a.example/2', 'https://a.example/1'], false],
    ['repeated once normalised', ['https://a.example/1', 'HTTPS://A.EXAMPLE/1'], false],
    ['repeated after a dropped entry', ['https://a.example/1', '[NO PUBLIC STREAM]', 'https://a.example/1'], false],
    ['differing only in case of the path', ['https://a.example/a', 'https://a.example/A'], true],
  ])('%s', (_label, addresses, distinct) => {
    const text = M3U(...addresses.flatMap((address, i) => [`#EXTINF:-1,N${i}`, address]));
    expect(readPlaylist(text, 'src').distinctAddresses).toBe(distinct);
  });

  it('de-duplicates a large playlist with one repeat far from its first', () => {
    const lines: string[] = [];
    for (let i = 0; i < 5_000; i += 1) lines.push('#EXTINF:-1,Same', `https://a.example/${i}`);
    lines.push('#EXTINF:-1,Same', 'https://a.example/7');
    const reply = handleParseRequest({ text: M3U(...lines), sourceId: 'src' });
    expect(reply.ok && reply.result.channels.length).toBe(5_000);
  });
});

describe('line and text byte limits with multi-byte text', () => {
  it.each([
    ['a paired surrogate in a name', M3U('#EXTINF:-1,A \ud83d\ude00', 'https://a.example/1'), undefined],
    ['a lone surrogate after a paired one', M3U('#EXTINF:-1,A \ud83d\ude00', 'https://a.example/1', '#EXTINF:-1,B\udc00', 'https://a.example/2'), 'line'],
    ['a lone surrogate in a comment far below', M3U('#EXTINF:-1,A\ud83d\ude00', 'https://a.example/1', ...Array<string>(50).fill('# x'), '#\ud800'), 'line'],
    ['a reversed pair', M3U('#EXTINF:-1,A\ude00\ud83d', 'https://a.example/1'), 'line'],
    ['an emoji line at the byte limit', M3U(`#${'\ud83d\ude00'.repeat(4_095)}xxx`, '#EXTINF:-1,A', 'https://a.example/1'), undefined],
    ['an emoji line over the byte limit', M3U(`#${'\ud83d\ude00'.repeat(4_096)}`, '#EXTINF:-1,A', 'https://a.example/1'), 'line'],
  ])('%s', (_label, text, code) => {
    expect(failure(text)?.code).toBe(code);
  });

  it('counts a few multi-byte characters in a large text exactly', { timeout: 60_000 }, () => {
    const body = M3U('#EXTINF:-1,A', 'https://a.example/1', '');
    // A few three- and four-byte characters in a large ASCII text: the count must see each.
    const rare = `#€\ud83d\ude00€\n`; // 1 + 3 + 4 + 3 + 1 bytes in 5 code units
    const line = `#${'x'.repeat(9_998)}\n`;
    const fill = (bytes: number) => {
      const rest = bytes - body.length - 3 * 12;
      const lines = Math.floor(rest / 10_000) - 1;
      return `${body}${rare}${rare}${rare}${line.repeat(lines)}#${'x'.repeat(rest - lines * 10_000 - 1)}`;
    };
    expect(failure(fill(20_971_520))?.code).toBe(undefined);
    expect(failure(fill(20_971_521))?.code).toBe('size');
  });
});

describe('white space by code unit', () => {
  it('is the white space of patterns and of trim() for every unit, and nothing past the end', () => {
    const differing: number[] = [];
    for (let unit = 0; unit <= 0xffff; unit += 1) {
      const text = String.fromCharCode(unit);
      const space = /\s/.test(text);
      if (space !== (text.trim() === '') || isSpace(unit) !== space) differing.push(unit);
    }
    expect(differing).toEqual([]);
    expect(isSpace('a'.charCodeAt(1))).toBe(false);
  });
});
