import { describe, expect, it } from 'vitest';
import { seededRandom } from './seeded_random';
import { plainWebAddress } from './playlist_address';

const plain = (address: string) => plainWebAddress(address, 0, address.length);


describe('plain web addresses', () => {
  it.each([
    'https://cdn26.stream17.example/live/espn4.nl/0/index.m3u8',
    'http://cdn38.stream11.example:8080/2/stream.ts',
    'https://a.example/hls/1/master.m3u8?token=00ff&x=a/b?c',
    'http://1.2.3.4/live',
    'http://255.0.10.199:65535/x',
    'https://a-b.c-d.example/~user/(x)/*/;p=1/@:,$!&+/%41',
    'https://a.example/.../x',
    'https://a.example/',
  ])('accepts %s', (address) => {
    expect(new URL(address).href).toBe(address);
    expect(plain(address)).toBe(true);
  });

  // Every one of these is rewritten or refused by the URL parser, so the check must turn it down.
  it.each([
    ['upper-case scheme', 'HTTPS://a.example/x'],
    ['upper-case host', 'https://A.example/x'],
    ['no path', 'https://a.example'],
    ['query without path', 'https://a.example?x'],
    ['default https port', 'https://a.example:443/x'],
    ['default http port', 'http://a.example:80/x'],
    ['port with a leading zero', 'http://a.example:08080/x'],
    ['port out of range', 'http://a.example:65536/x'],
    ['empty port', 'http://a.example:/x'],
    ['dot segment', 'https://a.example/a/./b'],
    ['double-dot segment', 'https://a.example/a/../b'],
    ['final dot segment', 'https://a.example/a/..'],
    ['dot segment before a query', 'https://a.example/a/.?x'],
    ['escaped dot segment', 'https://a.example/a/%2e/b'],
    ['escaped double-dot segment', 'https://a.example/a/.%2E/b'],
    ['space in the path', 'https://a.example/a b'],
    ['apostrophe in the query', "https://a.example/a?b'c"],
    ['braces in the path', 'https://a.example/{a}'],
    ['backslash', 'https://a.example\\a'],
    ['non-ASCII path', 'https://a.example/é'],
    ['non-ASCII host', 'https://bücher.example/'],
    ['IPv4 with a leading zero', 'http://1.2.3.04/x'],
    ['IPv4 in three parts', 'http://1.2.3/x'],
    ['hexadecimal IPv4', 'http://0x7f.1/x'],
    ['IPv4 octet over 255', 'http://1.2.3.256/x'],
    ['tab inside', 'https://a.example/a\tb'],
    ['too many slashes', 'https:///a.example/x'],
  ])('refuses %s', (_label, address) => {
    let href: string | undefined;
    try {
      href = new URL(address).href;
    } catch {
      href = undefined;
    }
    expect(href).not.toBe(address);
    expect(plain(address)).toBe(false);
  });

  it('reads the address where it lies in the text', () => {
    const text = '#EXTINF:-1,A\n  https://a.example/x \nnext';
    const start = text.indexOf('https');
    const end = text.indexOf(' \n');
    expect(plainWebAddress(text, start, end)).toBe(true);
    expect(plainWebAddress(text, start, end - 1)).toBe(false);
    expect(plainWebAddress(text, start - 1, end)).toBe(false);
  });

  // The check may turn down plain addresses, but what it accepts the parser must keep as written.
  it('accepts only addresses the URL parser keeps as written', () => {
    const SCHEMES = ['http://', 'https://', 'HTTP://', 'https:/', 'ftp://'];
    const HOSTS = ['a.example', 'cdn1.s-2.example', 'A.example', '1.2.3.4', '01.2.3.4', '1.2.3', '256.1.1.1', '0x10.1.1.1', 'xn--bcher-kva.example', 'a..b', 'a.b.', '_a.example', 'a-.example', '-a.example', '9a.example', 'a.9b', `${'l'.repeat(63)}.example`, `${'l'.repeat(64)}.example`, 'ä.example', '[::1]', 'u:p@a.example'];
    const PORTS = ['', ':1', ':80', ':443', ':8080', ':0', ':080', ':65535', ':65536', ':', ':99999'];
    const UNITS = ['a', 'Z', '9', '-', '.', '_', '~', '!', '$', '&', '(', ')', '*', '+', ',', ';', '=', ':', '@', '%', '%41', '/', '?'];
    const ODD = ["'", '%2e', '%2E', '//', '/./', '/../', '/.', '/..', '..', '#', ' ', '"', '<', '>', '`', '{', '}', '|', '\\', '^', '[', ']', 'é', '\t', '\u0000', '\ud83d\ude00'];
    const next = seededRandom(20_261_217);
    const pick = (list: string[]) => list[Math.floor(next() * list.length)] as string;
    let accepted = 0;
    const wrong: string[] = [];
    for (let run = 0; run < 50_000; run += 1) {
      let address = pick(SCHEMES) + pick(HOSTS) + pick(PORTS) + (next() < 0.9 ? '/' : '');
      const length = Math.floor(next() * 8);
      for (let i = 0; i < length; i += 1) address += pick(next() < 0.1 ? ODD : UNITS);
      if (!plain(address)) continue;
      accepted += 1;
      let href: string | undefined;
      try {
        href = new URL(address).href;
      } catch {
        href = undefined;
      }
      if (href !== address) wrong.push(address);
    }
    expect(wrong).toEqual([]);
    // Both outcomes must be common for the property to mean anything.
    expect(accepted).toBeGreaterThan(1_500);
    expect(accepted).toBeLessThan(45_000);
  });
});
