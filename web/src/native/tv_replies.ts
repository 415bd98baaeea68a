// The replies of the companion-television commands: the televisions `tv_find` found and the
// television's status that the connect, send, helper, open and status commands answer. Both are
// read leniently, as the nearby share's status is: a member out of shape reads as empty, so a
// malformed status guides as "not connected" rather than failing the run.

/** One television on this Wi-Fi. */
export interface TvFound {
  /** At most 80 characters; "TV" when the television gave none. */
  name: string;
  /** A dotted IPv4 address. */
  host: string;
}

/** What the television is doing. */
export interface TvStatus {
  connected: boolean;
  model: string;
  /** The package name of the application in front; empty when unknown or out of shape. */
  frontApp: string;
  changes: number;
}

/** The most televisions a find offers. */
export const MAX_TVS = 16;
const MAX_NAME = 80;
const MAX_FRONT_APP = 200;
const FRONT_APP = /^[A-Za-z0-9_.]+$/;
const DOTTED_IPV4 = /^(\d{1,3})\.(\d{1,3})\.(\d{1,3})\.(\d{1,3})$/;

const members = (reply: unknown): Record<string, unknown> =>
  (typeof reply === 'object' && reply !== null && !Array.isArray(reply) ? reply : {}) as Record<string, unknown>;

/** The first `max` characters (code points, so a pair is never split). */
const cut = (text: string, max: number): string => [...text].slice(0, max).join('');

function isDottedIpv4(value: unknown): value is string {
  if (typeof value !== 'string' || value.length > 15) return false;
  const parts = DOTTED_IPV4.exec(value);
  return parts !== null && parts.slice(1).every((part) => Number(part) <= 255);
}

/** `tv_find`'s {tvs}: televisions with a dotted IPv4 host, at most 16; others are dropped. */
export function readTvFound(reply: unknown): TvFound[] {
  const tvs = members(reply)['tvs'];
  if (!Array.isArray(tvs)) return [];
  const found: TvFound[] = [];
  for (const entry of tvs) {
    const { name, host } = members(entry);
    if (!isDottedIpv4(host)) continue;
    const shown = typeof name === 'string' ? cut(name, MAX_NAME) : '';
    found.push({ name: shown === '' ? 'TV' : shown, host });
    if (found.length === MAX_TVS) break;
  }
  return found;
}

/** A television's status: connected only when the reply says true. */
export function readTvStatus(reply: unknown): TvStatus {
  const { connected, model, frontApp, changes } = members(reply);
  return {
    connected: connected === true,
    model: typeof model === 'string' ? cut(model, MAX_NAME) : '',
    frontApp: typeof frontApp === 'string' && frontApp.length <= MAX_FRONT_APP && FRONT_APP.test(frontApp) ? frontApp : '',
    changes: Number.isSafeInteger(changes) ? (changes as number) : 0,
  };
}
