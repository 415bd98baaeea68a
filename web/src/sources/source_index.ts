// The source index: reads one public source-directory repository through the code-hosting
// service's REST API and lists the playlist and guide links it publishes, either as files of its
// tree or as addresses in one of its documents. Every answer is checked field by field before a
// link is made from it; nothing here downloads a playlist. One request runs at a time, and only a
// repository read in this discovery can be opened.
import {
  checkDirectoryRequest, MAX_ADDRESS_BYTES, MAX_ANSWER_BYTES, utf8Bytes, type DirectoryTransport,
} from './directory_request';

export const INDEX_INVALID = 'The source index returned an invalid response.';
export const INDEX_TOO_LARGE = 'Source index response exceeded its limit.';
export const INDEX_BUSY = 'Source discovery is already running.';
export const INDEX_CLOSED = 'Source discovery is closed.';
export const TOO_MANY_REPOSITORIES = 'Too many repositories are open in this discovery.';
export const UNKNOWN_REPOSITORY = 'Choose a repository from the current source discovery.';
export const TREE_TRUNCATED = 'This repository is too large to list completely. Choose a smaller repository.';
export const TOO_MANY_LINKS = 'This document has too many source links to list safely.';
export const UNKNOWN_DOCUMENT = 'Choose README, README.md, PLAYLISTS.md or epglist.txt.';
export const GUIDE_LIST_INVALID = 'This guide list names an address that is not a published program guide.';

const TREE_REASON_GUIDE = 'Possible program guide; contents and coverage have not been checked.';
const TREE_REASON_CHANNELS = 'Possible channel playlist or HLS manifest; contents and playback have not been checked.';
const DOCUMENT_REASON = 'Published document link; contents, rights, coverage and playback have not been checked.';

const MAX_REPOSITORIES = 100;
const MAX_TREE_ENTRIES = 20_000;
const MAX_DOCUMENT_LINKS = 1_000;
const MAX_BASE64_CHARACTERS = 2_796_204;
const DOCUMENTS = ['readme', 'readme.md', 'playlists.md', 'epglist.txt'];
export const GUIDE_LIST = 'epglist.txt';

export type SourceFormat = 'm3u' | 'm3u8' | 'xmltv';

export interface Repository {
  id: number;
  owner: string;
  name: string;
  branch: string;
  /** The repository's web page. */
  provenance: string;
}

export interface SourceLink {
  label: string;
  provenance: string;
  location: string;
  format: SourceFormat;
  reason: string;
  rights: 'unknown';
  documentSha?: string;
  treeSha?: string;
  blobSha?: string;
}

export interface ServiceOrigins {
  apiOrigin: string;
  webOrigin: string;
  rawOrigin: string;
}

function invalid(): never {
  throw new Error(INDEX_INVALID);
}

const isRecord = (value: unknown): value is Record<string, unknown> =>
  typeof value === 'object' && value !== null && !Array.isArray(value);
const SHA = /^[0-9a-f]{40}$/;
const NAME = /^[A-Za-z0-9][A-Za-z0-9_.-]{0,99}$/;
const encodePath = (path: string) => path.split('/').map(encodeURIComponent).join('/');

/** Whether `branch` can name a branch in an address: no empty, "." or ".." segment, nothing escaped. */
export function branchOk(branch: unknown): branch is string {
  return typeof branch === 'string' && branch.length > 0 && branch.length <= 256 && !/[\\?#%]/.test(branch) &&
    branch.split('/').every((part) => part !== '' && part !== '.' && part !== '..');
}

/** The repository an answer to "/repositories/" + `id` describes, or the invalid-response failure. */
export function readRepository(answer: unknown, id: number, webOrigin: string): Repository {
  if (!isRecord(answer) || !isRecord(answer['owner'])) invalid();
  const owner = answer['owner']['login'];
  const { name, default_branch: branch, html_url: page, full_name: fullName } = answer;
  if (answer['id'] !== id || answer['private'] !== false) invalid();
  if (typeof owner !== 'string' || typeof name !== 'string' || !NAME.test(owner) || !NAME.test(name)) invalid();
  if (owner === '.' || owner === '..' || name === '.' || name === '..' || !branchOk(branch)) invalid();
  const provenance = `${webOrigin}/${owner}/${name}`;
  if (page !== provenance || fullName !== `${owner}/${name}`) invalid();
  return { id, owner, name, branch, provenance };
}

// The tree rule: .m3u, .m3u8, .xml or .xmltv, the guide forms optionally compressed.
export function formatOfPath(path: string): SourceFormat | undefined {
  const match = /\.(m3u8?|xml|xmltv)(\.gz)?$/i.exec(path);
  if (!match) return undefined;
  const extension = match[1]!.toLowerCase();
  if (extension === 'xml' || extension === 'xmltv') return 'xmltv';
  return match[2] === undefined ? (extension as SourceFormat) : undefined;
}

function pathOk(path: unknown): path is string {
  return typeof path === 'string' && path.length > 0 && path.length <= 1_024 && !path.includes('\\') &&
    path.split('/').every((part) => part !== '' && part !== '.' && part !== '..');
}

/** The source links of a recursive tree answer: regular files of a playlist or guide form. */
export function treeLinks(answer: unknown, repository: Repository, origins: ServiceOrigins): SourceLink[] {
  if (!isRecord(answer)) invalid();
  if (answer['truncated'] === true) throw new Error(TREE_TRUNCATED);
  const { sha, tree, url } = answer;
  const { owner, name, branch } = repository;
  if (typeof sha !== 'string' || !SHA.test(sha) || !Array.isArray(tree) || tree.length > MAX_TREE_ENTRIES) invalid();
  if (url !== `${origins.apiOrigin}/repos/${owner}/${name}/git/trees/${sha}`) invalid();
  const paths = new Set<string>();
  const links: SourceLink[] = [];
  for (const entry of tree) {
    if (!isRecord(entry)) invalid();
    const { path, sha: blobSha, type, mode, size } = entry;
    if (!pathOk(path) || paths.has(path) || typeof blobSha !== 'string' || !SHA.test(blobSha)) invalid();
    if (type !== 'blob' && type !== 'tree' && type !== 'commit') invalid();
    paths.add(path);
    const format = formatOfPath(path);
    if (type !== 'blob' || mode !== '100644' || !Number.isSafeInteger(size) || (size as number) < 0 || !format) continue;
    const parts = [owner, name, ...branch.split('/'), ...path.split('/')];
    links.push({
      label: path,
      provenance: `${repository.provenance}/blob/${encodePath(branch)}/${encodePath(path)}`,
      location: `${origins.rawOrigin}/${parts.map(encodeURIComponent).join('/')}`,
      format,
      reason: format === 'xmltv' ? TREE_REASON_GUIDE : TREE_REASON_CHANNELS,
      rights: 'unknown',
      treeSha: sha,
      blobSha,
    });
  }
  return links;
}

// Canonical base64 only: whole quartets, and padding whose unused bits are zero.
function decodeBase64(content: string): Uint8Array {
  const text = content.replace(/\r?\n/g, '');
  if (text.length > MAX_BASE64_CHARACTERS || text.length % 4 !== 0 || !/^[A-Za-z0-9+/]*(?:[A-Za-z0-9+/]{2}==|[A-Za-z0-9+/]{3}=)?$/.test(text)) {
    invalid();
  }
  const alphabet = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/';
  const tail = text.endsWith('==') ? 2 : text.endsWith('=') ? 1 : 0;
  if (tail > 0) {
    const last = alphabet.indexOf(text[text.length - tail - 1]!);
    if ((tail === 2 ? last & 0x0f : last & 0x03) !== 0) invalid();
  }
  const binary = atob(text);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i += 1) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

// What ends an address in a document's text.
const SEPARATORS = /[\s"'<>`[\]{}()]/;

/** A published address kept as a link, or undefined: https only, on a public name, of a source form. */
export function publishedAddress(raw: string, webOrigin: string): { location: string; format: SourceFormat; label: string } | undefined {
  if (raw.length > MAX_ADDRESS_BYTES || SEPARATORS.test(raw)) return undefined;
  let url: URL;
  try {
    url = new URL(raw);
  } catch {
    return undefined;
  }
  if (url.protocol !== 'https:' || url.username !== '' || url.password !== '' || url.port !== '') return undefined;
  if (raw.includes('?') || raw.includes('#')) return undefined;
  const host = url.hostname.toLowerCase();
  if (host === 'localhost' || host.endsWith('.localhost') || host.startsWith('[') || /^[0-9.]+$/.test(host)) return undefined;
  if (url.origin === webOrigin && !url.pathname.includes('/raw/')) return undefined;
  const format = formatOfPath(url.pathname);
  if (!format) return undefined;
  const last = url.pathname.split('/').pop() ?? '';
  let label = last;
  try {
    label = decodeURIComponent(last);
  } catch {
    // The encoded segment is still a usable label.
  }
  return { location: url.href, format, label };
}

/** The addresses a document's text names: runs up to a separator, trailing punctuation removed. */
export function addressesInText(text: string): string[] {
  const runs = text.match(/https?:\/\/[^\s"'<>`[\]{}()]+/gi) ?? [];
  return runs.map((run) => run.replace(/[.,;]+$/, '').replace(/&amp;/g, '&'));
}

/** The links of a contents answer for `fileName` (README, README.md, PLAYLISTS.md, epglist.txt). */
export function documentLinks(answer: unknown, repository: Repository, fileName: string, requested: string,
  origins: ServiceOrigins): SourceLink[] {
  if (!isRecord(answer)) invalid();
  const { type, path, name, encoding, url, sha, size, content } = answer;
  if (type !== 'file' || path !== fileName || name !== fileName || encoding !== 'base64' || url !== requested) invalid();
  if (typeof sha !== 'string' || !SHA.test(sha) || !Number.isSafeInteger(size) || (size as number) < 0 ||
    (size as number) > MAX_ANSWER_BYTES || typeof content !== 'string') invalid();
  const bytes = decodeBase64(content);
  if (bytes.length !== size) invalid();
  let text: string;
  try {
    text = new TextDecoder('utf-8', { fatal: true }).decode(bytes);
  } catch {
    return invalid();
  }
  const guideList = fileName.toLowerCase() === GUIDE_LIST;
  if (guideList) {
    for (const line of text.split(/\r?\n/)) {
      const entry = line.trim();
      if (entry !== '' && publishedAddress(entry, origins.webOrigin)?.format !== 'xmltv') throw new Error(GUIDE_LIST_INVALID);
    }
  }
  const provenance = `${repository.provenance}/blob/${encodePath(repository.branch)}/${encodeURIComponent(fileName)}`;
  const links = new Map<string, SourceLink>();
  for (const raw of addressesInText(text)) {
    const kept = publishedAddress(raw, origins.webOrigin);
    if (!kept || links.has(kept.location)) continue;
    if (links.size === MAX_DOCUMENT_LINKS) throw new Error(TOO_MANY_LINKS);
    links.set(kept.location, {
      label: kept.label, provenance, location: kept.location, format: kept.format, reason: DOCUMENT_REASON,
      rights: 'unknown', documentSha: sha,
    });
  }
  return [...links.values()];
}

export interface SourceIndex {
  repository(id: number, signal?: AbortSignal): Promise<Repository>;
  openRepository(repository: Repository, signal?: AbortSignal): Promise<SourceLink[]>;
  publishedLinks(repository: Repository, fileName: string, signal?: AbortSignal): Promise<SourceLink[]>;
  dispose(): void;
}

export function createSourceIndex(transport: DirectoryTransport, origins: ServiceOrigins): SourceIndex {
  const remembered = new Map<number, Repository>();
  let running: AbortController | undefined;
  let closed = false;

  async function request(address: string, signal: AbortSignal | undefined): Promise<unknown> {
    if (closed) throw new Error(INDEX_CLOSED);
    if (running) throw new Error(INDEX_BUSY);
    if (signal?.aborted) throw signal.reason;
    checkDirectoryRequest(address, origins.apiOrigin);
    const controller = new AbortController();
    const onAbort = () => controller.abort(signal?.reason);
    signal?.addEventListener('abort', onAbort, { once: true });
    running = controller;
    try {
      const answer = await transport(address, controller.signal);
      if (controller.signal.aborted) throw controller.signal.reason;
      let text: string;
      try {
        text = JSON.stringify(answer);
      } catch {
        return invalid();
      }
      if (typeof text !== 'string') invalid();
      if (text.length > MAX_ANSWER_BYTES || utf8Bytes(text) > MAX_ANSWER_BYTES) throw new Error(INDEX_TOO_LARGE);
      return answer;
    } finally {
      signal?.removeEventListener('abort', onAbort);
      if (running === controller) running = undefined;
    }
  }

  function known(repository: Repository): Repository {
    const saved = remembered.get(repository.id);
    const same = saved !== undefined && saved.owner === repository.owner && saved.name === repository.name &&
      saved.branch === repository.branch && saved.provenance === repository.provenance;
    if (!same) throw new Error(UNKNOWN_REPOSITORY);
    return saved;
  }

  return {
    async repository(id, signal) {
      if (!Number.isSafeInteger(id) || id < 1) throw new Error(UNKNOWN_REPOSITORY);
      if (!remembered.has(id) && remembered.size >= MAX_REPOSITORIES) throw new Error(TOO_MANY_REPOSITORIES);
      const repository = readRepository(await request(`${origins.apiOrigin}/repositories/${id}`, signal), id, origins.webOrigin);
      if (closed) throw new Error(INDEX_CLOSED);
      if (!remembered.has(id) && remembered.size >= MAX_REPOSITORIES) throw new Error(TOO_MANY_REPOSITORIES);
      remembered.set(id, repository);
      return { ...repository };
    },
    async openRepository(repository, signal) {
      const { owner, name, branch } = known(repository);
      const address = `${origins.apiOrigin}/repos/${owner}/${name}/git/trees/${encodePath(branch)}?recursive=1`;
      return treeLinks(await request(address, signal), known(repository), origins);
    },
    async publishedLinks(repository, fileName, signal) {
      const { owner, name, branch } = known(repository);
      if (!DOCUMENTS.includes(fileName.toLowerCase())) throw new Error(UNKNOWN_DOCUMENT);
      const address = `${origins.apiOrigin}/repos/${owner}/${name}/contents/${encodeURIComponent(fileName)}?ref=${encodeURIComponent(branch)}`;
      return documentLinks(await request(address, signal), known(repository), fileName, address, origins);
    },
    dispose() {
      closed = true;
      remembered.clear();
      running?.abort(new DOMException(INDEX_CLOSED, 'AbortError'));
    },
  };
}
