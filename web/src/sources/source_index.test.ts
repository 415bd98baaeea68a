import { describe, expect, it } from 'vitest';
import {
  addressesInText, createSourceIndex, documentLinks, formatOfPath, GUIDE_LIST_INVALID, INDEX_BUSY, INDEX_CLOSED,
  INDEX_INVALID, INDEX_TOO_LARGE, publishedAddress, readRepository, TOO_MANY_LINKS, TOO_MANY_REPOSITORIES, TREE_TRUNCATED,
  treeLinks, UNKNOWN_REPOSITORY, type Repository,
} from './source_index';
import { REQUEST_INVALID, type DirectoryTransport } from './directory_request';
import { DIRECTORY_LIST_SETTING, directorySettings } from './service_addresses';

const origins = { apiOrigin: 'https://api.host.test', webOrigin: 'https://host.test', rawOrigin: 'https://raw.host.test' };
const SHA = 'a'.repeat(40);
const BLOB = 'b'.repeat(40);
const repo: Repository = { id: 7, owner: 'lists', name: 'tv', branch: 'main', provenance: 'https://host.test/lists/tv' };

const repositoryAnswer = (changes: Record<string, unknown> = {}) => ({
  id: 7, owner: { login: 'lists' }, name: 'tv', full_name: 'lists/tv', default_branch: 'main',
  html_url: 'https://host.test/lists/tv', private: false, ...changes,
});

describe('repository answers', () => {
  it('reads a public repository', () => {
    expect(readRepository(repositoryAnswer(), 7, origins.webOrigin)).toEqual(repo);
  });

  it.each<[string, Record<string, unknown>]>([
    ['a private repository', { private: true }],
    ['a missing private flag', { private: undefined }],
    ['another id', { id: 8 }],
    ['an html_url on another host', { html_url: 'https://other.test/lists/tv' }],
    ['an html_url of another repository', { html_url: 'https://host.test/lists/radio' }],
    ['a full_name that does not match', { full_name: 'lists/radio' }],
    ['an owner starting with a dash', { owner: { login: '-lists' }, full_name: '-lists/tv', html_url: 'https://host.test/-lists/tv' }],
    ['a name with a slash', { name: 't/v', full_name: 'lists/t/v', html_url: 'https://host.test/lists/t/v' }],
    ['a name of 101 characters', { name: 'n'.repeat(101), full_name: `lists/${'n'.repeat(101)}`, html_url: `https://host.test/lists/${'n'.repeat(101)}` }],
    ['no owner record', { owner: 'lists' }],
    ['a branch with a dot-dot segment', { default_branch: 'a/../b' }],
    ['a branch with a percent sign', { default_branch: 'a%2F' }],
    ['a branch with a question mark', { default_branch: 'a?b' }],
    ['a branch of 257 characters', { default_branch: 'b'.repeat(257) }],
    ['an empty branch', { default_branch: '' }],
  ])('refuses %s', (_case, changes) => {
    expect(() => readRepository(repositoryAnswer(changes), 7, origins.webOrigin)).toThrow(INDEX_INVALID);
  });
});

const treeAnswer = (tree: unknown[], changes: Record<string, unknown> = {}) =>
  ({ sha: SHA, url: `https://api.host.test/repos/lists/tv/git/trees/${SHA}`, tree, truncated: false, ...changes });
const blob = (path: string, changes: Record<string, unknown> = {}) =>
  ({ path, mode: '100644', type: 'blob', sha: BLOB, size: 10, ...changes });

describe('the tree rule', () => {
  it.each<[string, string | undefined]>([
    ['a.m3u', 'm3u'], ['A.M3U8', 'm3u8'], ['guide.xml', 'xmltv'], ['guide.XMLTV', 'xmltv'], ['guide.xml.gz', 'xmltv'],
    ['guide.xmltv.GZ', 'xmltv'], ['list.m3u.gz', undefined], ['list.m3u8.gz', undefined], ['readme.md', undefined],
    ['list.m3u.txt', undefined], ['m3u', undefined], ['archive.gz', undefined],
  ])('%s is %j', (path, format) => {
    expect(formatOfPath(path)).toBe(format);
  });

  it('lists regular playlist and guide files with their raw addresses', () => {
    const links = treeLinks(treeAnswer([
      blob('tv/news.m3u'),
      blob('epg/all guide.xml.gz'),
      blob('run.sh'),
      blob('exec.m3u', { mode: '100755' }),
      blob('link.m3u', { mode: '120000' }),
      blob('nosize.m3u', { size: undefined }),
      { path: 'folder.m3u', mode: '040000', type: 'tree', sha: BLOB },
      { path: 'module.m3u', mode: '160000', type: 'commit', sha: BLOB },
    ]), repo, origins);
    expect(links).toEqual([
      {
        label: 'tv/news.m3u', provenance: 'https://host.test/lists/tv/blob/main/tv/news.m3u',
        location: 'https://raw.host.test/lists/tv/main/tv/news.m3u', format: 'm3u',
        reason: 'Possible channel playlist or HLS manifest; contents and playback have not been checked.',
        rights: 'unknown', treeSha: SHA, blobSha: BLOB,
      },
      {
        label: 'epg/all guide.xml.gz', provenance: 'https://host.test/lists/tv/blob/main/epg/all%20guide.xml.gz',
        location: 'https://raw.host.test/lists/tv/main/epg/all%20guide.xml.gz', format: 'xmltv',
        reason: 'Possible program guide; contents and coverage have not been checked.',
        rights: 'unknown', treeSha: SHA, blobSha: BLOB,
      },
    ]);
  });

  it('refuses a truncated tree with its own sentence', () => {
    expect(() => treeLinks(treeAnswer([blob('a.m3u')], { truncated: true }), repo, origins)).toThrow(TREE_TRUNCATED);
  });

  it.each<[string, unknown]>([
    ['a short sha', treeAnswer([], { sha: 'abc' })],
    ['an upper-case sha', treeAnswer([], { sha: 'A'.repeat(40), url: `https://api.host.test/repos/lists/tv/git/trees/${'A'.repeat(40)}` })],
    ['a url naming another tree', treeAnswer([], { url: `https://api.host.test/repos/lists/tv/git/trees/${BLOB}` })],
    ['a url of another repository', treeAnswer([], { url: `https://api.host.test/repos/lists/radio/git/trees/${SHA}` })],
    ['no tree', treeAnswer([], { tree: undefined })],
    ['20,001 entries', treeAnswer(Array.from({ length: 20_001 }, (_, i) => blob(`f${i}.txt`)))],
    ['a repeated path', treeAnswer([blob('a.m3u'), blob('a.m3u')])],
    ['an empty path segment', treeAnswer([blob('a//b.m3u')])],
    ['a dot-dot segment', treeAnswer([blob('../b.m3u')])],
    ['a backslash', treeAnswer([blob('a\\b.m3u')])],
    ['a path of 1,025 characters', treeAnswer([blob(`${'p'.repeat(1_021)}.m3u`)])],
    ['an entry without a sha', treeAnswer([blob('a.m3u', { sha: undefined })])],
    ['an unknown type', treeAnswer([blob('a.m3u', { type: 'symlink' })])],
  ])('refuses %s', (_case, answer) => {
    expect(() => treeLinks(answer, repo, origins)).toThrow(INDEX_INVALID);
  });

  it('accepts exactly 20,000 entries', () => {
    expect(treeLinks(treeAnswer(Array.from({ length: 20_000 }, (_, i) => blob(`f${i}.txt`))), repo, origins)).toEqual([]);
  });
});

describe('published addresses', () => {
  it.each<[string, string, string[]]>([
    ['a markdown link', '[News](https://cdn.test/tv/news.m3u).', ['https://cdn.test/tv/news.m3u']],
    ['trailing punctuation', 'See https://cdn.test/a.m3u8, https://cdn.test/b.m3u; https://cdn.test/c.xml.', [
      'https://cdn.test/a.m3u8', 'https://cdn.test/b.m3u', 'https://cdn.test/c.xml']],
    ['quotes, angle brackets and backquotes', `"https://a.test/x.m3u" <https://b.test/y.m3u> \`https://c.test/z.m3u\``, [
      'https://a.test/x.m3u', 'https://b.test/y.m3u', 'https://c.test/z.m3u']],
    ['an escaped ampersand', 'https://a.test/x.m3u&amp;y', ['https://a.test/x.m3u&y']],
    ['an upper-case scheme', 'HTTPS://a.test/x.m3u', ['HTTPS://a.test/x.m3u']],
    ['plain http too', 'http://a.test/x.m3u', ['http://a.test/x.m3u']],
    ['no address', 'ftp://a.test/x.m3u', []],
  ])('finds the addresses of %s', (_case, text, expected) => {
    expect(addressesInText(text)).toEqual(expected);
  });

  it.each<[string, string]>([
    ['plain http', 'http://cdn.test/tv.m3u'],
    ['a query', 'https://cdn.test/tv.m3u?token=1'],
    ['an empty query', 'https://cdn.test/tv.m3u?'],
    ['a fragment', 'https://cdn.test/tv.m3u#top'],
    ['credentials', 'https://user:pw@cdn.test/tv.m3u'],
    ['a port', 'https://cdn.test:8443/tv.m3u'],
    ['localhost', 'https://localhost/tv.m3u'],
    ['a .localhost name', 'https://tv.localhost/tv.m3u'],
    ['a dotted number', 'https://93.184.216.34/tv.m3u'],
    ['an IPv6 literal', 'https://[2001:db8::1]/tv.m3u'],
    ['a page of the service without /raw/', 'https://host.test/lists/tv/blob/main/tv.m3u'],
    ['another file form', 'https://cdn.test/tv.txt'],
    ['a compressed playlist', 'https://cdn.test/tv.m3u.gz'],
    ['an address over 16,384 characters', `https://cdn.test/${'a'.repeat(16_384)}.m3u`],
  ])('skips %s', (_case, address) => {
    expect(publishedAddress(address, origins.webOrigin)).toBeUndefined();
  });

  it.each<[string, string, { location: string; format: string; label: string }]>([
    ['a playlist', 'https://cdn.test/tv/News%20One.m3u8', { location: 'https://cdn.test/tv/News%20One.m3u8', format: 'm3u8', label: 'News One.m3u8' }],
    ['a raw file of the service', 'https://host.test/lists/tv/raw/main/a.m3u', { location: 'https://host.test/lists/tv/raw/main/a.m3u', format: 'm3u', label: 'a.m3u' }],
    ['a compressed guide', 'https://cdn.test/epg.xml.gz', { location: 'https://cdn.test/epg.xml.gz', format: 'xmltv', label: 'epg.xml.gz' }],
  ])('keeps %s', (_case, address, expected) => {
    expect(publishedAddress(address, origins.webOrigin)).toEqual(expected);
  });
});

const bytesBase64 = (bytes: Uint8Array) => {
  let binary = '';
  for (const byte of bytes) binary += String.fromCharCode(byte);
  return btoa(binary);
};
const base64 = (text: string) => bytesBase64(new TextEncoder().encode(text));
const requested = 'https://api.host.test/repos/lists/tv/contents/README.md?ref=main';
const contents = (text: string, changes: Record<string, unknown> = {}, name = 'README.md') => ({
  type: 'file', name, path: name, encoding: 'base64', sha: SHA, size: new TextEncoder().encode(text).length, content: base64(text),
  url: `https://api.host.test/repos/lists/tv/contents/${name}?ref=main`, ...changes,
});

describe('published links of a document', () => {
  it('lists distinct kept links with the document as provenance', () => {
    const text = '# Lists\n- [One](https://cdn.test/one.m3u)\n- https://cdn.test/one.m3u\n- http://cdn.test/two.m3u\n- https://cdn.test/g.xml\n';
    const wrapped = base64(text).replace(/(.{60})/g, '$1\n');
    expect(documentLinks(contents(text, { content: wrapped }), repo, 'README.md', requested, origins)).toEqual([
      { label: 'one.m3u', provenance: 'https://host.test/lists/tv/blob/main/README.md', location: 'https://cdn.test/one.m3u',
        format: 'm3u', reason: 'Published document link; contents, rights, coverage and playback have not been checked.',
        rights: 'unknown', documentSha: SHA },
      { label: 'g.xml', provenance: 'https://host.test/lists/tv/blob/main/README.md', location: 'https://cdn.test/g.xml',
        format: 'xmltv', reason: 'Published document link; contents, rights, coverage and playback have not been checked.',
        rights: 'unknown', documentSha: SHA },
    ]);
  });

  it('keeps 1,000 distinct links and refuses the 1,001st', () => {
    const lines = (n: number) => Array.from({ length: n }, (_, i) => `https://cdn.test/${i}.m3u`).join('\n');
    expect(documentLinks(contents(`${lines(1_000)}\nhttps://cdn.test/0.m3u`), repo, 'README.md', requested, origins)).toHaveLength(1_000);
    expect(() => documentLinks(contents(lines(1_001)), repo, 'README.md', requested, origins)).toThrow(TOO_MANY_LINKS);
  });

  const guides = 'https://host.test/epglist.txt?ref=main';
  it.each<[string, string, number | string]>([
    ['guide addresses and blank lines', 'https://cdn.test/a.xml\n\n  https://cdn.test/b.xml.gz  \r\n', 2],
    ['an empty list', '', 0],
    ['a playlist line', 'https://cdn.test/a.xml\nhttps://cdn.test/b.m3u\n', GUIDE_LIST_INVALID],
    ['a comment line', '# guides\nhttps://cdn.test/a.xml\n', GUIDE_LIST_INVALID],
    ['an http guide', 'http://cdn.test/a.xml\n', GUIDE_LIST_INVALID],
    ['two addresses on a line', 'https://cdn.test/a.xml https://cdn.test/b.xml\n', GUIDE_LIST_INVALID],
  ])('reads a guide list of %s', (_case, text, expected) => {
    const answer = contents(text, { url: guides.replace('host.test/', 'api.host.test/repos/lists/tv/contents/') }, 'epglist.txt');
    const read = () => documentLinks(answer, repo, 'epglist.txt', answer.url, origins);
    if (typeof expected === 'number') expect(read()).toHaveLength(expected);
    else expect(read).toThrow(expected);
  });

  it.each<[string, Record<string, unknown>]>([
    ['a directory', { type: 'dir' }],
    ['another path', { path: 'docs/README.md' }],
    ['another name', { name: 'readme.md' }],
    ['another encoding', { encoding: 'utf-8' }],
    ['another url', { url: 'https://api.host.test/repos/lists/tv/contents/README.md?ref=dev' }],
    ['a short sha', { sha: 'abc' }],
    ['a size that does not match', { size: 3 }],
    ['a size over 2 MiB', { size: 2_097_153 }],
    ['a negative size', { size: -1 }],
    ['content that is not base64', { content: 'a$b=' }],
    ['unpadded base64', { content: 'aGk' }],
    ['non-canonical padding bits', { content: 'aGl=', size: 2 }],
    ['content over 2,796,204 characters', { content: 'A'.repeat(2_796_208), size: 2_097_156 }],
    ['invalid UTF-8', { content: bytesBase64(new Uint8Array([0x68, 0xff])), size: 2 }],
  ])('refuses %s', (_case, changes) => {
    expect(() => documentLinks(contents('hi https://cdn.test/a.m3u', changes), repo, 'README.md', requested, origins)).toThrow(INDEX_INVALID);
  });
});

describe('the source index', () => {
  const answers = (routes: Record<string, unknown>) => {
    const asked: string[] = [];
    const transport: DirectoryTransport = async (address) => {
      asked.push(address);
      if (!(address in routes)) throw new Error('unexpected');
      return routes[address];
    };
    return { asked, transport };
  };

  it('reads a repository, then its tree and documents at the addresses of its branch', async () => {
    const { asked, transport } = answers({
      'https://api.host.test/repositories/7': repositoryAnswer({ default_branch: 'release/1' }),
      'https://api.host.test/repos/lists/tv/git/trees/release/1?recursive=1': treeAnswer([blob('a.m3u')]),
      'https://api.host.test/repos/lists/tv/contents/PLAYLISTS.md?ref=release%2F1':
        { ...contents('https://cdn.test/x.m3u', {}, 'PLAYLISTS.md'), url: 'https://api.host.test/repos/lists/tv/contents/PLAYLISTS.md?ref=release%2F1' },
    });
    const index = createSourceIndex(transport, origins);
    const found = await index.repository(7);
    expect(found.branch).toBe('release/1');
    expect((await index.openRepository(found)).map((link) => link.location)).toEqual(['https://raw.host.test/lists/tv/release/1/a.m3u']);
    expect((await index.publishedLinks(found, 'PLAYLISTS.md')).map((link) => link.location)).toEqual(['https://cdn.test/x.m3u']);
    expect(asked).toHaveLength(3);
  });

  it('reads from the built-in code-hosting service when only the directories are set', async () => {
    const settings = directorySettings({ getItem: (key) => (key === DIRECTORY_LIST_SETTING ? '7' : null) });
    expect(settings?.directoryIds).toEqual([7]);
    const api = 'https://api.github.com';
    const { asked, transport } = answers({
      [`${api}/repositories/7`]: repositoryAnswer({ html_url: 'https://github.com/lists/tv' }),
      [`${api}/repos/lists/tv/git/trees/main?recursive=1`]: { ...treeAnswer([blob('a.m3u')]), url: `${api}/repos/lists/tv/git/trees/${SHA}` },
    });
    const index = createSourceIndex(transport, settings!);
    const [link] = await index.openRepository(await index.repository(7));
    expect(link).toMatchObject({
      provenance: 'https://github.com/lists/tv/blob/main/a.m3u', location: 'https://raw.githubusercontent.com/lists/tv/main/a.m3u',
    });
    expect(asked).toEqual([`${api}/repositories/7`, `${api}/repos/lists/tv/git/trees/main?recursive=1`]);
  });

  it.each<[string, Partial<Repository>]>([
    ['another branch', { branch: 'dev' }],
    ['another owner', { owner: 'other' }],
    ['an id never read', { id: 8 }],
  ])('refuses a repository with %s', async (_case, changes) => {
    const { transport, asked } = answers({ 'https://api.host.test/repositories/7': repositoryAnswer() });
    const index = createSourceIndex(transport, origins);
    const found = await index.repository(7);
    await expect(index.openRepository({ ...found, ...changes })).rejects.toThrow(UNKNOWN_REPOSITORY);
    await expect(index.publishedLinks({ ...found, ...changes }, 'README.md')).rejects.toThrow(UNKNOWN_REPOSITORY);
    expect(asked).toHaveLength(1);
  });

  it('allows only the published document names', async () => {
    const { transport, asked } = answers({ 'https://api.host.test/repositories/7': repositoryAnswer() });
    const index = createSourceIndex(transport, origins);
    const found = await index.repository(7);
    await expect(index.publishedLinks(found, 'CONTRIBUTING.md')).rejects.toThrow();
    await expect(index.publishedLinks(found, '../README.md')).rejects.toThrow();
    expect(asked).toHaveLength(1);
  });

  it('remembers at most 100 repositories', async () => {
    const transport: DirectoryTransport = async (address) => {
      const id = Number(address.split('/').pop());
      return repositoryAnswer({ id, name: `tv${id}`, full_name: `lists/tv${id}`, html_url: `https://host.test/lists/tv${id}` });
    };
    const index = createSourceIndex(transport, origins);
    for (let id = 1; id <= 100; id += 1) await index.repository(id);
    await expect(index.repository(101)).rejects.toThrow(TOO_MANY_REPOSITORIES);
    await expect(index.repository(5)).resolves.toMatchObject({ id: 5 });
  });

  it('runs one request at a time, refuses answers over 2 MiB, and closes', async () => {
    let release: (value: unknown) => void = () => undefined;
    const index = createSourceIndex(() => new Promise((resolve) => (release = resolve)), origins);
    const first = index.repository(7);
    await expect(index.repository(8)).rejects.toThrow(INDEX_BUSY);
    release({ ...repositoryAnswer(), padding: 'x'.repeat(2_097_152) });
    await expect(first).rejects.toThrow(INDEX_TOO_LARGE);
    index.dispose();
    await expect(index.repository(7)).rejects.toThrow(INDEX_CLOSED);
  });

  it('checks every address before sending it', async () => {
    const { transport, asked } = answers({});
    const index = createSourceIndex(transport, { ...origins, apiOrigin: 'https://api.host.test:8443' });
    await expect(index.repository(7)).rejects.toThrow(REQUEST_INVALID);
    expect(asked).toEqual([]);
  });

  it('ends with an abort error when the caller aborts', async () => {
    const index = createSourceIndex((_address, signal) => new Promise((_resolve, reject) => {
      signal.addEventListener('abort', () => reject(signal.reason));
    }), origins);
    const controller = new AbortController();
    const pending = index.repository(7, controller.signal);
    controller.abort();
    await expect(pending).rejects.toMatchObject({ name: 'AbortError' });
    await expect(index.repository(7, controller.signal)).rejects.toMatchObject({ name: 'AbortError' });
  });
});
