import { existsSync, readdirSync, readFileSync } from 'node:fs';
import { describe, expect, it } from 'vitest';
import { parsePlaylist, PlaylistError, readExtinf, type ExtinfReading } from './playlist';
import { seededRandom } from './seeded_random';

// The parse reads EXTINF lines by patterns where they take the line and unit by unit
// otherwise; the two readings must agree on every line the patterns take, and the combined
// reading must refuse what the unit reading refuses, with the same sentence.

type Outcome = ExtinfReading | { error: string } | undefined;

function outcome(text: string, start: number, end: number, way: 'patterns' | 'units' | 'either'): Outcome {
  try {
    return readExtinf(text, start, end, way);
  } catch (error) {
    if (error instanceof PlaylistError) return { error: error.message };
    throw error;
  }
}

/** Compares the readings of one line; true when the patterns took it. */
function compare(text: string, start: number, end: number, mismatches: string[]): boolean {
  const units = outcome(text, start, end, 'units');
  const patterns = outcome(text, start, end, 'patterns');
  const either = outcome(text, start, end, 'either');
  const line = JSON.stringify(text.slice(start, end));
  if (patterns !== undefined && JSON.stringify(patterns) !== JSON.stringify(units)) mismatches.push(`patterns ${line}`);
  if (JSON.stringify(either) !== JSON.stringify(units)) mismatches.push(`either ${line}`);
  return patterns !== undefined;
}

// The same white space the parse trims: that of regular expressions.
const LEADING = /^\s*/;
const TRAILING = /\s*$/;

const PLAYLISTS = decodeURIComponent(new URL('../../../../shared/data/playlists', import.meta.url).pathname);
const havePlaylists = existsSync(PLAYLISTS);
if (!havePlaylists) console.warn(`Skipping the real playlist comparison: ${PLAYLISTS} is absent.`);

describe.skipIf(!havePlaylists)('EXTINF readings', () => {
  it('agree on every line of the real playlists', () => {
    const files = readdirSync(PLAYLISTS).filter((f) => f.endsWith('.m3u'));
    const mismatches: string[] = [];
    let lines = 0;
    let taken = 0;
    for (const file of files) {
      const text = readFileSync(`${PLAYLISTS}/${file}`, 'utf8');
      for (let at = 0; at < text.length; ) {
        let end = text.indexOf('\n', at);
        if (end < 0) end = text.length;
        const line = text.slice(at, end);
        const start = at + (LEADING.exec(line)?.[0].length ?? 0);
        const stop = end - (TRAILING.exec(line)?.[0].length ?? 0);
        if (text.startsWith('#EXTINF:', start)) {
          lines += 1;
          if (compare(text, start, stop, mismatches)) taken += 1;
        }
        at = end + 1;
      }
    }
    expect(mismatches).toEqual([]);
    // The patterns must take nearly every real line, or the comparison says little.
    expect(lines).toBeGreaterThan(10_000);
    expect(taken).toBeGreaterThan(lines * 0.95);
  });
});

describe('EXTINF readings agree on generated lines', () => {
  const DURATIONS = ['-1', '0', '5.5', '-10.25', '1.', '1..2', '-', '', ' -1', '\t0', '\u00a0-1', 'abc', '.5', '- 1'];
  const PIECES = [
    ' tvg-id="x"', ' TVG-ID="y"', ' tvg-id=" a "', ' group-title="a,b"', ' Group-Title=News', ' tvg-country=us',
    ' tvg-country="US"', ' tvg-state="US-NY"', ' tvg-region=" n w "', ' tvg-name=""', ' tvg-logo="https://l.example/a.png"',
    ' http-user-agent="ua"', ' HTTP-Referrer=r', ' tvg_id-2=v', ' a=1,2', ' a=x"y"', ' a="x"b=1', ' a=', ' =x', ' a b=1',
    ' a.b=1', ' y="unclosed', '"', ',', '=', ' ', '\t', '\u2003', '\u00a0', '\ufeff', 'é', '\ud83d\ude00', '\r',
  ];
  const NAMES = [',Name', ', Name , x', ',', ',  ', ',"Quoted, name"', ',A\u3000', '', ' ,B'];
  // What follows the line in the text: the patterns must not read on into it.
  const AFTER = ['', '\n#EXTINF:-1 a=1,B', '\n,next', '\n  x=1,y', '\r\n https://a.example/1'];

  it('for random combinations of durations, attributes, names and following lines', () => {
    const next = seededRandom(20_261_218);
    const pick = (list: string[]) => list[Math.floor(next() * list.length)] as string;
    const mismatches: string[] = [];
    let taken = 0;
    const runs = 20_000;
    for (let run = 0; run < runs; run += 1) {
      let line = `#EXTINF:${pick(DURATIONS)}`;
      const count = Math.floor(next() * 6);
      for (let i = 0; i < count; i += 1) line += pick(PIECES);
      line += pick(NAMES);
      const start = LEADING.exec(line)?.[0].length ?? 0;
      const stop = line.length - (TRAILING.exec(line)?.[0].length ?? 0);
      if (!line.startsWith('#EXTINF:', start) || stop - start < 8) continue;
      if (compare(line + pick(AFTER), start, stop, mismatches)) taken += 1;
    }
    expect(mismatches.slice(0, 10)).toEqual([]);
    // Both ways must be common for the comparison to mean anything.
    expect(taken).toBeGreaterThan(runs * 0.1);
    expect(taken).toBeLessThan(runs * 0.9);
  });

  it.each([
    ['a repeat after a malformed comma', '#EXTINF:-1 a=1 A=2 b="x'],
    ['a repeat before a bad duration', '#EXTINF:x a=1 a=2,N'],
    ['white space running into the next line', '#EXTINF:-1 \n a=1,N'],
    ['a duration on the next line', '#EXTINF:\n-1,N'],
  ])('refuses %s with the sentence of the unit reading', (_label, text) => {
    const end = text.indexOf('\n') < 0 ? text.length : text.indexOf('\n');
    const stop = end - (TRAILING.exec(text.slice(0, end))?.[0].length ?? 0);
    const units = outcome(text, 0, stop, 'units');
    expect(units).toHaveProperty('error');
    expect(outcome(text, 0, stop, 'patterns')).toBeUndefined();
    expect(outcome(text, 0, stop, 'either')).toEqual(units);
  });
});

describe('attributes a candidate is built from', () => {
  const HEADERS = '1 channels declare a required User-Agent or Referrer header, which Zorv does not send. ' +
    'They may fail checks or playback here even when the stream works elsewhere.';
  it.each([
    ['kept names in any case', 'TVG-ID="p" Group-Title="G" TVG-COUNTRY="us" tvg-State="US-CA" TVG-REGION="w" HTTP-REFERRER="r"',
      { providerId: 'p', category: 'G', geography: { country: 'US', state: 'US-CA', region: 'W' } }, [HEADERS]],
    ['the other header name', 'Http-User-Agent="ua" group-title="H"', { category: 'H' }, [HEADERS]],
    ['names of the same lengths that are not kept', 'tvg-ix="p" group-tytle="G" tvg-countrx="US" tvg-stats="US-CA" tvg-regoin="W" ' +
      'http-referrax="r" http-user-agenx="ua" http-referer="r"', {}, []],
  ])('%s', (_label, attributes, expected, warnings) => {
    const { channels, warnings: found } = parsePlaylist(`#EXTM3U\n#EXTINF:-1 ${attributes},A\nhttps://a.example/1`, 'src');
    const { providerId, category, geography } = channels[0] ?? {};
    expect({ providerId, category, geography }).toEqual({ category: '', ...expected });
    expect(found).toEqual(warnings);
  });
});
