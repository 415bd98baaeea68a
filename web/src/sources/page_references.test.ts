import { describe, expect, it } from 'vitest';
import {
  DiscoveryInputError, NO_REFERENCES, PAGE_BYTE_LIMIT, PAGE_WORKER_FAILED, decodeReferences, extractPageReferences,
  handlePageRequest, type DiscoveryInputCode, type PageRequest,
} from './page_references';

const PAGE = 'https://site.example/tv/list.html';
const extract = (html: string, request: Partial<PageRequest> = {}) => extractPageReferences({ pageUrl: PAGE, html, ...request });
const found = (html: string) => extract(html).candidates.map(({ url, role, label, mime }) => [url, role, label, mime ?? null]);

const refusal = (work: () => unknown): DiscoveryInputCode | undefined => {
  try {
    work();
  } catch (error) {
    if (error instanceof DiscoveryInputError) return error.code;
    throw error;
  }
  return undefined;
};

describe('page references', () => {
  it.each<[string, string, Array<[string, string, string, string | null]>]>([
    ['a link with its text as the label', '<p><a href="/a.m3u">Alpha  <b>list</b>\n</a></p>',
      [['https://site.example/a.m3u', 'link', 'Alpha list', null]]],
    ['media sources with their type', '<video src="v.m3u8"></video><audio><source src="r.aac" type="audio/aac"></audio>',
      [['https://site.example/tv/v.m3u8', 'media-candidate', '', null], ['https://site.example/tv/r.aac', 'media-candidate', '', 'audio/aac']]],
    ['a link element', '<link rel="alternate" href="https://feeds.example/x.m3u" title="Feed">',
      [['https://feeds.example/x.m3u', 'link', 'Feed', null]]],
    ['title wins over aria-label and text', '<a href="/t" title=" Named " aria-label="Aria">Text</a>', [['https://site.example/t', 'link', 'Named', null]]],
    ['an empty title is still the label', '<a href="/t" title="">Text</a>', [['https://site.example/t', 'link', '', null]]],
    ['aria-label without a title', '<a href="/t" aria-label="Aria &amp; co">Text</a>', [['https://site.example/t', 'link', 'Aria & co', null]]],
    ['the fragment is removed', '<a href="/a.m3u#top">A</a>', [['https://site.example/a.m3u', 'link', 'A', null]]],
    ['"&amp;" in an address is decoded', '<a href="/get?a=1&amp;b=2">Get</a>', [['https://site.example/get?a=1&b=2', 'link', 'Get', null]]],
    ['a bare "&" query stays', '<a href="/get?a=1&b=2">Get</a>', [['https://site.example/get?a=1&b=2', 'link', 'Get', null]]],
    ['numeric references decode', '<a href="&#x2F;x&#47;y&colon;z">N</a>', [['https://site.example/x/y:z', 'link', 'N', null]]],
    ['another named reference drops the address', '<a href="/a&copy;b">Copy</a><a href="/ok">OK</a>', [['https://site.example/ok', 'link', 'OK', null]]],
    ['an unknown reference stays in a label', '<a href="/c">Caf&eacute; &lt;1&gt;</a>', [['https://site.example/c', 'link', 'Caf&eacute; <1>', null]]],
    ['zero and surrogates become replacements', '<a href="/z">&#0;&#xD800;&#1114112;</a>', [['https://site.example/z', 'link', '\ufffd\ufffd\ufffd', null]]],
    ['other schemes and credentials are not sources', '<a href="mailto:a@b.example">M</a><a href="javascript:x()">J</a><a href="https://u:p@h.example/">C</a><a href="ftp://h.example/">F</a>', []],
    ['single-quoted and bare values', "<a href='/q'>Q</a><a href=/b>B</a>", [['https://site.example/q', 'link', 'Q', null], ['https://site.example/b', 'link', 'B', null]]],
    ['the first attribute wins', '<a href="/one" HREF="/two">One</a>', [['https://site.example/one', 'link', 'One', null]]],
    ['upper-case tags and attributes', '<A HREF="/up">Up</A>', [['https://site.example/up', 'link', 'Up', null]]],
    ['the next "a" ends an open label', '<a href="/1">One<a href="/2">Two', [['https://site.example/1', 'link', 'One', null], ['https://site.example/2', 'link', 'Two', null]]],
    ['script and comment text stay out of a label', '<a href="/s">Go<script>var x = "<a href=/no>";</script><!-- <a href=/c> --> on</a>', [['https://site.example/s', 'link', 'Go on', null]]],
    ['nested ignored elements stay out of a label', '<a href="/i">Icon<svg><title>t</title><text>svg text</text></svg> text</a>', [['https://site.example/i', 'link', 'Icon text', null]]],
    ['a "<" that opens no tag is text', '<a href="/lt">1 < 2</a>', [['https://site.example/lt', 'link', '1 < 2', null]]],
    ['references inside ignored elements are not collected',
      '<template><a href="/t">T</a></template><iframe><a href="/f">F</a></iframe><object><a href="/o">O</a></object><math><a href="/m">M</a></math><a href="/after">After</a>',
      [['https://site.example/after', 'link', 'After', null]]],
    ['a closing tag pops back to its most recent opening', '<svg><noscript><svg></svg><a href="/in">In</a></noscript><a href="/still">S</a></svg><a href="/out">Out</a>',
      [['https://site.example/out', 'link', 'Out', null]]],
    ['a closing tag never opened pops nothing', '<svg></math></noscript><a href="/in">In</a></svg><template></template><a href="/out">Out</a>',
      [['https://site.example/out', 'link', 'Out', null]]],
    ['self-closed ignored elements hold nothing open', '<svg/><math/><a href="/after">After</a>', [['https://site.example/after', 'link', 'After', null]]],
    ['raw text is skipped up to its closing tag', '<textarea><a href="/no">x</a></textarea><style>a{}</style><title><a href="/no2"></title><a href="/yes">Y</a>',
      [['https://site.example/yes', 'link', 'Y', null]]],
  ])('%s', (_name, html, expected) => {
    expect(found(html)).toEqual(expected);
  });

  it('offers nothing, with the reason, for a page whose links are all inside noscript', () => {
    expect(extract('<html><noscript><a href="/a.m3u">Playlist</a><video src="/v.m3u8"></video></noscript></html>'))
      .toEqual({ candidates: [], unsupportedReason: NO_REFERENCES });
  });

  it('keeps one candidate per key: the same href and label once, another label twice', () => {
    const result = extract('<a href="/a">Same</a><a href="/a">Same</a><a href="/a#x">Same</a><a href="/a">Other</a>');
    expect(result.candidates.map((candidate) => candidate.label)).toEqual(['Same', 'Other']);
    expect(result.unsupportedReason).toBeNull();
    expect(JSON.parse(result.candidates[0]!.key)).toEqual([PAGE, PAGE, 'https://site.example/a', 'link', 'Same', null]);
    expect(result.candidates[0]!.provenance).toEqual({ pageUrl: PAGE, responseUrl: PAGE });
  });

  it('resolves against the response address and records both addresses', () => {
    const result = extract('<a href="b.m3u">B</a>', { pageUrl: `${PAGE}#frag`, responseUrl: 'https://cdn.example/moved/' });
    expect(result.candidates[0]).toMatchObject({
      url: 'https://cdn.example/moved/b.m3u',
      provenance: { pageUrl: PAGE, responseUrl: 'https://cdn.example/moved/' },
    });
  });

  const exactly = (bytes: number) => {
    const head = '<a href="/x">x</a>';
    return head + ' '.repeat(bytes - head.length);
  };
  const links = (count: number, label = (i: number) => `L${i}`) =>
    Array.from({ length: count }, (_, i) => `<a href="/p${i}">${label(i)}</a>`).join('');

  it.each<[string, () => unknown, DiscoveryInputCode | undefined]>([
    ['1,000 distinct candidates', () => extract(links(1000)), undefined],
    ['1,000 distinct candidates and repeats', () => extract(links(1000) + links(1000)), undefined],
    ['1,001 distinct candidates', () => extract(links(1001)), 'candidate-limit'],
    ['a page of exactly 2 MiB', () => extract(exactly(PAGE_BYTE_LIMIT)), undefined],
    ['a page of 2 MiB and one byte', () => extract(exactly(PAGE_BYTE_LIMIT + 1)), 'byte-limit'],
    ['2 MiB counted in UTF-8 bytes', () => extract('é'.repeat(PAGE_BYTE_LIMIT / 2 + 1)), 'byte-limit'],
    ['a 512-character label', () => extract(links(1, () => 'x'.repeat(512))), undefined],
    ['a 513-character label', () => extract(links(1, () => 'x'.repeat(513))), 'field-limit'],
    ['a label collapsed to 512 characters', () => extract(links(1, () => `  ${'x'.repeat(256)}     ${'x'.repeat(255)}  `)), undefined],
    ['a 129-character type', () => extract(`<source src="/s" type="${'t'.repeat(129)}">`), 'field-limit'],
    ['an address over 16,384 characters', () => extract(`<a href="/${'p'.repeat(16_400)}">x</a>`), 'field-limit'],
    ['a page address that is not http', () => extract('', { pageUrl: 'file:///x.html' }), 'page-url'],
    ['a response address with credentials', () => extract('', { responseUrl: 'https://u:p@site.example/' }), 'page-url'],
    ['an unterminated comment', () => extract('<a href="/a">A</a><!-- open'), 'malformed-html'],
    ['an unterminated declaration', () => extract('<!DOCTYPE html'), 'malformed-html'],
    ['an unterminated quote', () => extract('<a href="/a>A</a>'), 'malformed-html'],
    ['a tag that runs off the end', () => extract('<a href=/a'), 'malformed-html'],
    ['a script without its closing tag', () => extract('<script>var a;'), 'malformed-html'],
  ])('%s', (_name, work, code) => {
    expect(refusal(work)).toBe(code);
  });

  it.each<[string, boolean, string | undefined]>([
    ['a&amp;b&lt;&gt;&quot;&apos;&nbsp;&colon;&sol;&period;', true, 'a&b<>"\'\u00a0:/.'],
    ['&#65;&#x42;&#X43', true, 'ABC'],
    ['&AMP;', true, undefined],
    ['&copy;', false, '&copy;'],
    ['&amp no semicolon', true, '&amp no semicolon'],
    ['&#;', true, '&#;'],
  ])('decodes %j (strict %s)', (text, strict, expected) => {
    expect(decodeReferences(text, strict)).toBe(expected);
  });
});

describe('page worker requests', () => {
  it.each<[string, unknown, { ok: boolean; error?: string }]>([
    ['a page', { page: { pageUrl: PAGE, html: '<a href="/a">A</a>' } }, { ok: true }],
    ['a refusal carries its text', { page: { pageUrl: PAGE, html: '<a href="/a' } },
      { ok: false, error: 'The supplied page could not be read safely. Choose an explicit source URL instead.' }],
    ['no page', { html: '' }, { ok: false, error: PAGE_WORKER_FAILED }],
    ['html that is not text', { page: { pageUrl: PAGE, html: 3 } }, { ok: false, error: PAGE_WORKER_FAILED }],
    ['a response address that is not text', { page: { pageUrl: PAGE, responseUrl: 1, html: '' } }, { ok: false, error: PAGE_WORKER_FAILED }],
  ])('%s', (_name, request, expected) => {
    expect(handlePageRequest(request)).toMatchObject(expected);
  });
});
