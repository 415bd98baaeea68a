// Health inspection in browser mode, where no core reads the network: the page's own fetch,
// one request at a time with redirects taken by hand, so that every address the check reaches
// passes the same admission as the first. A browser that hides its redirects (an opaque
// redirect) cannot be followed safely and says so rather than guessing where it went.
import { HealthRefusal, healthAddress, runHealthInspection } from '../sources/health_probe';
import { isHeaderText, normalizeMime, type HealthInspection } from '../sources/probe_reply';
import { PLAYLIST_TEXT_LIMIT } from '../sources/playlist';
import { classifyContent, playlistText, readClassifiedBody, SOURCE_ENCODING } from '../sources/preview_source_fetch';

export const REDIRECT_OPAQUE = 'This browser cannot inspect the redirect safely. Use the native app or final source URL.';
export const REDIRECT_UNSAFE = 'The source redirect could not be inspected safely.';
export const HEALTH_TOO_LARGE = 'Source playlist exceeds the 20 MiB health inspection limit.';

const REQUEST_LIMIT = 6;
const REDIRECT_STATUSES = new Set([301, 302, 303, 307, 308]);

// A header taken over only within its bound and free of control characters.
function retryAfterOf(response: Response): { retryAfter?: string } {
  const value = response.headers.get('retry-after');
  return isHeaderText(value) ? { retryAfter: value } : {};
}

// The header's type says nothing about a body that so far is only part of a byte-order mark,
// blank, or markup: only the bytes may then decide.
function healthMime(prefix: Uint8Array, header: string | undefined): string | undefined {
  const bomStart = (prefix.length === 1 && prefix[0] === 0xef) || (prefix.length === 2 && prefix[0] === 0xef && prefix[1] === 0xbb);
  const text = new TextDecoder('utf-8').decode(prefix).replace(/^\uFEFF/, '').trimStart();
  return bomStart || text === '' || text.startsWith('<') ? undefined : header;
}

async function readAnswer(response: Response): Promise<HealthInspection> {
  const { status } = response;
  if (status < 200 || status > 299) {
    void response.body?.cancel().catch(() => undefined);
    return { status, ...retryAfterOf(response) };
  }
  if (!response.body) return { status, kind: 'unsupported' };
  const header = response.headers.get('content-type') ?? undefined;
  const declared = Number(response.headers.get('content-length') ?? '0');
  const tooLarge = () => new HealthRefusal(HEALTH_TOO_LARGE);
  const { kind, mime, bytes } = await readClassifiedBody(
    response.body,
    (prefix) => classifyContent(prefix, healthMime(prefix, header)),
    tooLarge,
    () => {
      if (declared > PLAYLIST_TEXT_LIMIT) throw tooLarge();
    },
  );
  if (kind !== 'catalog' && kind !== 'hls') return { status, kind, ...(mime ? { mime } : {}) };
  try {
    playlistText(bytes);
  } catch {
    throw new HealthRefusal(SOURCE_ENCODING);
  }
  const headerMime = normalizeMime(header);
  return { status, kind, ...(headerMime ? { mime: headerMime } : {}) };
}

async function followRedirects(first: URL, allowHttp: boolean, signal: AbortSignal, fetcher: typeof fetch): Promise<HealthInspection> {
  let url = first;
  for (let request = 1; ; request += 1) {
    const response = await fetcher(url.href, { credentials: 'omit', referrerPolicy: 'no-referrer', redirect: 'manual', signal });
    if (response.type === 'opaqueredirect') throw new HealthRefusal(REDIRECT_OPAQUE);
    if (!REDIRECT_STATUSES.has(response.status)) {
      if (response.url !== '') healthAddress(response.url, allowHttp);
      return readAnswer(response);
    }
    void response.body?.cancel().catch(() => undefined);
    const location = response.headers.get('location');
    if (location === null || request === REQUEST_LIMIT) throw new HealthRefusal(REDIRECT_UNSAFE);
    url = healthAddress(location, allowHttp, url);
  }
}

/**
 * Inspects `address` with the page's fetch within the budget: up to six requests, each without
 * credentials or referrer. Answers the status (with Retry-After when refused) and, for a 2xx
 * answer, what the body is; fails as the health inspection runner says.
 */
export function browserInspectHealth(
  address: string,
  allowHttp: boolean,
  signal?: AbortSignal,
  budgetMs = 20_000,
  fetcher: typeof fetch = fetch,
): Promise<HealthInspection> {
  return runHealthInspection(address, allowHttp, signal, budgetMs, (url, admitted, linked) => followRedirects(url, admitted, linked, fetcher));
}
