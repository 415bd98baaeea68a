// Requests to the code-hosting service's REST API for the source directories: the check every
// address passes before it is sent (six request shapes on one API origin, the same rule the core
// applies), and the two transports that carry it: the core's `inspect_source_directory` in the
// installed application, a plain fetch in the browser. Both answer with the parsed JSON, or fail
// with a `DirectoryRateLimitError` that says when the service takes requests again.
import { requestNative, type NativeBridge } from '../native/bridge';
import { DIRECTORY_RESPONSE_INVALID } from '../native/commands';
import { readBoundedBody } from '../native/bounded_body';

export const REQUEST_INVALID = 'Source directory request is invalid.';
export const NO_RESPONSE = 'Source directory could not respond.';
export const EMPTY_RESPONSE = 'Source directory response is empty.';
export const TOO_LARGE = 'Source directory exceeds its size limit.';
export const INVALID_RESPONSE = DIRECTORY_RESPONSE_INVALID;
export const RATE_LIMITED = 'Source directory is temporarily rate-limited.';

export const MAX_ADDRESS_BYTES = 16_384;
export const MAX_ANSWER_BYTES = 2_097_152;
export const REQUEST_DEADLINE_MS = 20_000;
const ACCEPT = 'application/vnd.github+json';

/** The service refused for its rate limit; `retryAtMs` is its reset time when it named one. */
export class DirectoryRateLimitError extends Error {
  constructor(readonly retryAtMs?: number) {
    super(RATE_LIMITED);
    this.name = 'DirectoryRateLimitError';
  }
}

/** The reset time of an x-ratelimit-reset value (epoch seconds, 1 to 12 digits) in milliseconds. */
export function rateLimitReset(value: unknown): number | undefined {
  return typeof value === 'string' && /^[0-9]{1,12}$/.test(value) ? Number(value) * 1000 : undefined;
}

export type DirectoryTransport = (address: string, signal: AbortSignal) => Promise<unknown>;

const encoder = new TextEncoder();
export const utf8Bytes = (text: string): number => encoder.encode(text).length;

// ---------------------------------------------------------------------------------------------
// The address check

// eslint-disable-next-line no-control-regex
const CONTROL = /[\u0000-\u001f\u007f-\u009f]/;
const OWNER = /^[A-Za-z0-9_-]+$/;
const SORTS = new Set(['stars', 'forks', 'help-wanted-issues', 'updated']);

type Shape = 'repository' | 'search' | 'repo' | 'readme' | 'tree' | 'contents';

function decoded(segment: string): string | undefined {
  try {
    return decodeURIComponent(segment);
  } catch {
    return undefined;
  }
}

// A decoded segment: not empty, "." or "..", nothing that could change the request's shape.
function segmentOk(segment: string, maxBytes: number): boolean {
  const text = decoded(segment);
  return text !== undefined && text !== '' && text !== '.' && text !== '..' && utf8Bytes(text) <= maxBytes &&
    !/[\s\\?#/]/.test(text) && !CONTROL.test(text);
}

function shapeOf(segments: readonly string[]): Shape | undefined {
  const [first, owner, name, kind, ...rest] = segments;
  if (first === 'repositories') {
    return segments.length === 2 && /^[1-9][0-9]{0,15}$/.test(owner ?? '') && Number.isSafeInteger(Number(owner)) ? 'repository' : undefined;
  }
  if (first === 'search') return segments.length === 2 && owner === 'repositories' ? 'search' : undefined;
  if (first !== 'repos' || owner === undefined || name === undefined) return undefined;
  if (!segmentOk(owner, 100) || !OWNER.test(decoded(owner) ?? '') || !segmentOk(name, 100)) return undefined;
  if (kind === undefined) return 'repo';
  if (kind === 'readme') return rest.length === 0 ? 'readme' : undefined;
  const pathOk = (parts: readonly string[]) => parts.length > 0 && parts.every((part) => segmentOk(part, 256));
  if (kind === 'git') return rest[0] === 'trees' && pathOk(rest.slice(1)) ? 'tree' : undefined;
  if (kind === 'contents') return pathOk(rest) ? 'contents' : undefined;
  return undefined;
}

function count(value: string, maximum: number): boolean {
  return /^[1-9][0-9]{0,3}$/.test(value) && Number(value) <= maximum;
}

function memberOk(shape: Shape, key: string, value: string): boolean {
  switch (shape) {
    case 'search':
      if (key === 'q') return value.trim() !== '' && utf8Bytes(value) <= 512;
      if (key === 'sort') return SORTS.has(value);
      if (key === 'order') return value === 'asc' || value === 'desc';
      if (key === 'per_page') return count(value, 100);
      if (key === 'page') return count(value, 1_000);
      return false;
    case 'tree':
      return key === 'recursive' && value === '1';
    case 'contents':
      return key === 'ref' && value !== '' && utf8Bytes(value) <= 256;
    default:
      return false;
  }
}

function queryOk(shape: Shape, query: string | undefined): boolean {
  if (query === undefined) return shape !== 'search';
  const keys = new Set<string>();
  for (const pair of query.split('&')) {
    const equals = pair.indexOf('=');
    const key = decoded((equals < 0 ? pair : pair.slice(0, equals)).replace(/\+/g, ' '));
    const value = decoded((equals < 0 ? '' : pair.slice(equals + 1)).replace(/\+/g, ' '));
    if (key === undefined || value === undefined || keys.has(key) || CONTROL.test(value) || !memberOk(shape, key, value)) return false;
    keys.add(key);
  }
  return shape !== 'search' || keys.has('q');
}

/** Whether `address` is one of the six request shapes on `apiOrigin` ("https://host"). */
export function directoryRequestAllowed(address: string, apiOrigin: string): boolean {
  const base = `${apiOrigin}/`;
  if (!address.startsWith(base) || address.length > MAX_ADDRESS_BYTES || utf8Bytes(address) > MAX_ADDRESS_BYTES) return false;
  if (/[\s\\#]/.test(address) || CONTROL.test(address)) return false;
  let url: URL;
  try {
    url = new URL(address);
  } catch {
    return false;
  }
  if (url.protocol !== 'https:' || url.port !== '' || url.username !== '' || url.password !== '') return false;
  const rest = address.slice(base.length);
  const question = rest.indexOf('?');
  const path = question < 0 ? rest : rest.slice(0, question);
  if (path === '' || path.endsWith('/')) return false;
  const shape = shapeOf(path.split('/'));
  return shape !== undefined && queryOk(shape, question < 0 ? undefined : rest.slice(question + 1));
}

/** Refuses an address that is not an allowed directory request. */
export function checkDirectoryRequest(address: string, apiOrigin: string): void {
  if (!directoryRequestAllowed(address, apiOrigin)) throw new Error(REQUEST_INVALID);
}

// ---------------------------------------------------------------------------------------------
// Transports

function abortError(signal: AbortSignal): unknown {
  return signal.reason ?? new DOMException('Source directory request canceled.', 'AbortError');
}

// The core names its refusal in a small JSON record; only the rate limit matters here.
function nativeFailure(failure: unknown): never {
  if (typeof failure === 'string' && failure.startsWith('{')) {
    let record: unknown;
    try {
      record = JSON.parse(failure);
    } catch {
      record = undefined;
    }
    if (typeof record === 'object' && record !== null && (record as Record<string, unknown>)['code'] === 'http-rate-limited') {
      throw new DirectoryRateLimitError(rateLimitReset((record as Record<string, unknown>)['rateLimitReset']));
    }
  }
  throw new Error(NO_RESPONSE);
}

/** `inspect_source_directory`: the reply must be {httpStatus 200, json}; an abort cancels it. */
export function nativeDirectoryTransport(bridge: NativeBridge): DirectoryTransport {
  return (address, signal) => requestNative(bridge, 'inspect_source_directory', { url: address }, {
    signal,
    abortMessage: 'Source directory request canceled.',
    failure: nativeFailure,
  });
}

async function boundedBody(response: Response): Promise<Uint8Array> {
  const declared = Number(response.headers.get('content-length') ?? '');
  if (Number.isFinite(declared) && declared > MAX_ANSWER_BYTES) throw new Error(TOO_LARGE);
  if (!response.body) throw new Error(EMPTY_RESPONSE);
  const body = await readBoundedBody(response.body, MAX_ANSWER_BYTES, () => new Error(TOO_LARGE));
  if (body.byteLength === 0) throw new Error(EMPTY_RESPONSE);
  return body;
}

function jsonObject(body: Uint8Array): Record<string, unknown> {
  let value: unknown;
  try {
    value = JSON.parse(new TextDecoder('utf-8', { fatal: true, ignoreBOM: true }).decode(body));
  } catch {
    throw new Error(INVALID_RESPONSE);
  }
  if (typeof value !== 'object' || value === null || Array.isArray(value)) throw new Error(INVALID_RESPONSE);
  return value as Record<string, unknown>;
}

/** One fetch with redirects refused, no credentials or referrer, and a 20-second deadline. */
export function browserDirectoryTransport(fetcher: typeof fetch = (input, init) => fetch(input, init),
  deadlineMs = REQUEST_DEADLINE_MS): DirectoryTransport {
  return async (address, signal) => {
    if (signal.aborted) throw abortError(signal);
    const controller = new AbortController();
    const onAbort = () => controller.abort(abortError(signal));
    signal.addEventListener('abort', onAbort, { once: true });
    const timer = setTimeout(() => controller.abort(new Error(NO_RESPONSE)), deadlineMs);
    try {
      let response: Response;
      try {
        response = await fetcher(address, {
          redirect: 'error', credentials: 'omit', referrerPolicy: 'no-referrer', headers: { Accept: ACCEPT },
          signal: controller.signal,
        });
      } catch (error) {
        if (signal.aborted) throw abortError(signal);
        throw error instanceof Error && error.message === NO_RESPONSE ? error : new Error(NO_RESPONSE);
      }
      const { status, headers } = response;
      if (status === 429 || (status === 403 && headers.get('x-ratelimit-remaining')?.trim() === '0')) {
        throw new DirectoryRateLimitError(rateLimitReset(headers.get('x-ratelimit-reset') ?? undefined));
      }
      if (status !== 200) throw new Error(NO_RESPONSE);
      try {
        return jsonObject(await boundedBody(response));
      } catch (error) {
        if (signal.aborted) throw abortError(signal);
        if (controller.signal.aborted) throw new Error(NO_RESPONSE);
        throw error;
      }
    } finally {
      clearTimeout(timer);
      signal.removeEventListener('abort', onAbort);
    }
  };
}
