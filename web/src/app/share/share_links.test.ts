import { describe, expect, it } from 'vitest';
import {
  PUBLIC_WATCH_HOST, ShareError, checkShareLogo, checkShareStream, cleanShareName, isPrivateHost, parseShareLink,
  shareErrorText, shareFailureCode, shareLink, type SharePayload,
} from './share_links';

const failure = (action: () => unknown): string => {
  try {
    action();
  } catch (error) {
    return error instanceof ShareError ? error.code : `not a share error: ${String(error)}`;
  }
  return 'no failure';
};

const REF = 'ab'.repeat(32);
const WATCH = `https://${PUBLIC_WATCH_HOST}/Zorvex/watch/`;

describe('names', () => {
  it.each<[string, string]>([
    ['  News\u200b\u200bOne \t HD ', 'News One HD'],
    ['Cafe\u0301 TV', 'Café TV'], // NFC
    ['A\u0000B\u007fC\u0085D\u202eE\ufeffF', 'A B C D E F'],
    ['日'.repeat(120), '日'.repeat(120)],
  ])('cleans %j', (name, cleaned) => {
    expect(cleanShareName(name)).toBe(cleaned);
  });

  it.each<[string, unknown]>([
    ['only zero-width characters', '\u200b\u200c\u2060\ufeff'],
    ['blank', ' \n '],
    ['121 code points', '日'.repeat(121)],
    ['over 480 characters', `${' '.repeat(400)}x${' '.repeat(80)}`],
    ['not a text', 42],
  ])('refuses %s', (_, name) => {
    expect(failure(() => cleanShareName(name))).toBe('share-name-invalid');
  });
});

describe('private hosts', () => {
  it.each([
    '', 'router', 'printer.local', 'nas.lan', 'box.home', 'tv.example', 'a.home.arpa', 'LOCALHOST.', 'x.corp',
    '10.0.0.5', '127.0.0.1', '0.1.2.3', '100.64.0.1', '100.127.255.255', '169.254.1.1', '172.16.0.1', '172.31.255.255',
    '192.168.1.1', '192.0.0.8', '192.0.2.1', '198.18.0.1', '198.19.255.255', '198.51.100.1', '203.0.113.9', '224.0.0.1',
    '255.255.255.255', '1.2.3.400', '1.2.3', '[::1]', '[fe80::1]', '[fc00::1]', '[2001:db8::1]', '[2001:0:1::1]', '[2001::1]',
    '[4000::1]',
  ])('%j is private', (host) => {
    expect(isPrivateHost(host)).toBe(true);
  });

  it.each([
    'streams.zorvex-demo.tv', '8.8.8.8', '100.128.0.1', '172.32.0.1', '198.20.0.1', '223.255.255.255', '[2a00:1450::1]',
    '[2001:4860::8888]', '[3fff::1]', 'local.tv', 'lan.party.tv',
  ])('%j is public', (host) => {
    expect(isPrivateHost(host)).toBe(false);
  });
});

describe('stream and logo addresses', () => {
  it.each<[string, string]>([
    ['http://203.0.114.7/live/user/pass/123.ts', 'share-stream-account'],
    ['http://streams.tv/live/user/pass/123.ts', 'share-stream-account'],
    ['http://streams.tv/timeshift/u/p/60/2024/1.ts', 'share-stream-account'],
    ['http://streams.tv/user/pass/12345', 'share-stream-account'],
    ['http://streams.tv/user/pass/12345.m3u8', 'share-stream-account'],
    ['http://user:pw@streams.tv/a.m3u8', 'share-stream-account'],
    ['http://streams.tv/a.m3u8?token=1', 'share-stream-account'],
    ['http://streams.tv/a%2525b.m3u8', 'share-stream-account'],
    ['http://streams.tv/a%5Cb.m3u8', 'share-stream-account'],
    ['http://10.0.0.5/index.m3u8', 'share-stream-private'],
    ['http://10.0.0.5/live/user/pass/123.ts', 'share-stream-private'],
    ['https://tv.local/index.m3u8', 'share-stream-private'],
    ['http://streams.tv/a%E0%A4%A.m3u8', 'share-stream-invalid'],
    ['http://streams.tv/page.html', 'share-stream-invalid'],
    ['ftp://streams.tv/a.ts', 'share-stream-invalid'],
    ['http://streams.tv/a b.ts', 'share-stream-invalid'],
    [`http://streams.tv/${'a'.repeat(2040)}.ts`, 'share-stream-invalid'],
    ['not an address', 'share-stream-invalid'],
  ])('refuses %s as %s', (stream, code) => {
    expect(failure(() => checkShareStream(stream))).toBe(code);
  });

  it.each<[string, string]>([
    ['https://streams.tv/live/news/index.m3u8#start', 'https://streams.tv/live/news/index.m3u8'],
    ['http://radio.tv:8000/stream', 'http://radio.tv:8000/stream'],
    ['https://cdn.tv/hls/Main.M3U8', 'https://cdn.tv/hls/Main.M3U8'],
    ['https://[2a00:1450::1]/a.mp3', 'https://[2a00:1450::1]/a.mp3'],
  ])('keeps %s', (stream, kept) => {
    expect(checkShareStream(stream)).toBe(kept);
  });

  it.each<[string, string | undefined]>([
    ['https://img.tv/logo.png#x', 'https://img.tv/logo.png'],
    ['http://img.tv/logo.png', undefined],
    ['https://img.tv:8443/logo.png', undefined],
    ['https://u:p@img.tv/logo.png', undefined],
    ['https://192.168.1.2/logo.png', undefined],
  ])('logo %s becomes %s', (logo, kept) => {
    expect(checkShareLogo(logo)).toBe(kept);
  });
});

describe('building and reading links', () => {
  const channel: SharePayload = { kind: 'channel', name: 'Café & Co TV', stream: 'https://streams.tv/cafe/index.m3u8', logo: 'https://img.tv/c.png' };

  it('builds the web and application forms with the parameters in order', () => {
    const shared = shareLink(channel);
    const params = 'v=1&c=ch&n=Caf%C3%A9+%26+Co+TV&s=https%3A%2F%2Fstreams.tv%2Fcafe%2Findex.m3u8&l=https%3A%2F%2Fimg.tv%2Fc.png';
    expect(shared).toEqual({
      link: `${WATCH}#${params}`,
      appLink: `zorv://watch?${params}`,
      title: 'Café & Co TV',
      text: `Watch Café & Co TV on Zorvex: ${WATCH}#${params}`,
    });
  });

  it.each<[string, SharePayload]>([
    ['a channel', channel],
    ['a channel without a logo', { kind: 'channel', name: 'Radio', stream: 'http://radio.tv:8000/stream' }],
    ['a title', { kind: 'title', name: 'Nosferatu (1922)', titleRef: REF }],
  ])('reads back %s from both forms', (_, payload) => {
    const { link, appLink } = shareLink(payload);
    expect(parseShareLink(link)).toEqual(payload);
    expect(parseShareLink(` ${appLink}\n`)).toEqual(payload);
  });

  it.each<[string, string, string]>([
    ['a name given twice', `${WATCH}#v=1&c=ch&n=A&n=B&s=https%3A%2F%2Fs.tv%2Fa.ts`, 'share-link-invalid'],
    ['a newer version', `${WATCH}#v=2&c=ch&n=A&s=https%3A%2F%2Fs.tv%2Fa.ts`, 'share-link-version'],
    ['no version', `${WATCH}#c=ch&n=A&s=https%3A%2F%2Fs.tv%2Fa.ts`, 'share-link-invalid'],
    ['an unknown key', `${WATCH}#v=1&c=ch&n=A&s=https%3A%2F%2Fs.tv%2Fa.ts&x=1`, 'share-link-invalid'],
    ['a channel with a title reference', `${WATCH}#v=1&c=ch&n=A&s=https%3A%2F%2Fs.tv%2Fa.ts&t=${REF}`, 'share-link-invalid'],
    ['a title with a stream', `zorv://watch?v=1&c=zv&n=A&t=${REF}&s=https%3A%2F%2Fs.tv%2Fa.ts`, 'share-link-invalid'],
    ['an upper-case title reference', `zorv://watch?v=1&c=zv&n=A&t=${REF.toUpperCase()}`, 'share-title-invalid'],
    ['an unknown kind', 'zorv://watch?v=1&c=xx&n=A', 'share-link-invalid'],
    ['a zero-width name', `zorv://watch?v=1&c=zv&n=%E2%80%8B&t=${REF}`, 'share-name-invalid'],
    ['an account stream', `${WATCH}#v=1&c=ch&n=A&s=http%3A%2F%2Fs.tv%2Flive%2Fu%2Fp%2F1.ts`, 'share-stream-account'],
    ['a private stream', `${WATCH}#v=1&c=ch&n=A&s=http%3A%2F%2F10.0.0.5%2Fa.ts`, 'share-stream-private'],
    ['another host', 'https://elsewhere.tv/Zorvex/watch/#v=1&c=zv&n=A', 'share-link-invalid'],
    ['another path', `https://${PUBLIC_WATCH_HOST}/Zorvex/other#v=1`, 'share-link-invalid'],
    ['a port', `https://${PUBLIC_WATCH_HOST}:444/Zorvex/watch/#v=1`, 'share-link-invalid'],
    ['a user name', `https://u@${PUBLIC_WATCH_HOST}/Zorvex/watch/#v=1`, 'share-link-invalid'],
    ['another application host', 'zorv://play?v=1&c=zv&n=A', 'share-link-invalid'],
    ['an application path', `zorv://watch/x?v=1&c=zv&n=A&t=${REF}`, 'share-link-invalid'],
    ['over 6,000 characters', `zorv://watch?v=1&c=zv&n=A&t=${REF}&${'v'.repeat(6000)}`, 'share-link-invalid'],
    ['not a link', 'hello', 'share-link-invalid'],
  ])('refuses %s', (_, text, code) => {
    expect(failure(() => parseShareLink(text))).toBe(code);
  });

  it('reads the query when the fragment is empty, and the index page', () => {
    expect(parseShareLink(`https://${PUBLIC_WATCH_HOST}/Zorvex/watch/index.html?v=1&c=zv&n=A&t=${REF}#`))
      .toEqual({ kind: 'title', name: 'A', titleRef: REF });
  });

  it('refuses a web link over 6,000 characters', () => {
    // Each "%C3%A9" grows to "%25C3%25A9" in the link: two addresses under 2,048 make over 6,000.
    const stream = `https://streams.tv/${'%C3%A9'.repeat(330)}/a.ts`;
    const logo = `https://img.tv/${'%C3%A9'.repeat(330)}.png`;
    expect(shareLink({ kind: 'channel', name: 'A', stream }).link.length).toBeLessThan(6000);
    expect(failure(() => shareLink({ kind: 'channel', name: 'A', stream, logo }))).toBe('share-link-invalid');
  });
});

describe('share error texts and codes', () => {
  it('says the invalid-link sentence for every invalid kind and keeps share codes only', () => {
    expect(shareErrorText('share-title-invalid')).toBe('This link is not a valid Zorvex share link.');
    expect(shareErrorText('share-link-version')).toBe('This link was made by a newer Zorvex. Update Zorvex to open it.');
    expect(shareFailureCode(new Error('share-no-target'))).toBe('share-no-target');
    expect(shareFailureCode(new Error('share-NoTarget'))).toBe('share-unavailable');
    expect(shareFailureCode(new Error(`share-${'a'.repeat(59)}`))).toBe('share-unavailable');
    expect(shareFailureCode(new Error('network down'))).toBe('share-unavailable');
    expect(shareFailureCode('share-no-target')).toBe('share-unavailable');
  });
});
