// The replies of the favourites exchange commands: a receiver ({name, address}), the receivers a
// browse found, a session's status and the list a receiving session took in. Each is checked
// member by member; a code outside 8 digits or an address outside IPv4:port is refused.
import { exactRecord } from './reply_checks';

export const FAVORITES_REPLY_INVALID = 'The favorites exchange answered with an unexpected reply.';

export interface FavoritesPeer {
  name: string;
  /** Dotted IPv4 address, ":" and the port. */
  address: string;
}

export type FavoritesStatus =
  | { phase: 'idle' | 'waiting' | 'transferring' | 'received' | 'sent' }
  | { phase: 'pairing'; code: string }
  | { phase: 'failed'; reason: string };

const ADDRESS = /^(?:\d{1,3}\.){3}\d{1,3}:[1-9]\d{0,4}$/;
const MAX_PEERS = 32;
const MAX_LIST_BYTES = 1_048_576;

function invalid(): never {
  throw new Error(FAVORITES_REPLY_INVALID);
}

export function readFavoritesPeer(reply: unknown): FavoritesPeer {
  if (!exactRecord(reply, ['name', 'address'])) invalid();
  const { name, address } = reply;
  if (typeof name !== 'string' || name.length === 0 || name.length > 63) invalid();
  if (typeof address !== 'string' || !ADDRESS.test(address)) invalid();
  return { name, address };
}

export function readFavoritesPeers(reply: unknown): FavoritesPeer[] {
  if (!Array.isArray(reply) || reply.length > MAX_PEERS) invalid();
  return reply.map(readFavoritesPeer);
}

export function readFavoritesStatus(reply: unknown): FavoritesStatus {
  if (typeof reply !== 'object' || reply === null) invalid();
  const phase = (reply as Record<string, unknown>)['phase'];
  switch (phase) {
    case 'idle':
    case 'waiting':
    case 'transferring':
    case 'received':
    case 'sent':
      if (!exactRecord(reply, ['phase'])) invalid();
      return { phase };
    case 'pairing': {
      if (!exactRecord(reply, ['phase', 'code'])) invalid();
      const code = reply['code'];
      if (typeof code !== 'string' || !/^\d{8}$/.test(code)) invalid();
      return { phase, code };
    }
    case 'failed': {
      if (!exactRecord(reply, ['phase', 'reason'])) invalid();
      const reason = reply['reason'];
      if (typeof reason !== 'string' || reason.length === 0 || reason.length > 160) invalid();
      return { phase, reason };
    }
    default:
      return invalid();
  }
}

/** The received list's text, or null when there is none to take. */
export function readFavoritesList(reply: unknown): string | null {
  if (reply === null) return null;
  if (typeof reply !== 'string' || reply.length === 0 || reply.length > MAX_LIST_BYTES) invalid();
  return reply;
}
