// The event history's vocabulary: the notable outcomes the front end reports, their sentences,
// and the checks the core's replies about them pass.
export type EventOperation = 'scan' | 'playback' | 'application' | 'guide' | 'storage';
export type EventLevel = 'info' | 'warning' | 'error';

export interface DiagnosticEvent {
  operation: EventOperation;
  level: EventLevel;
  code: string;
  reason?: string;
  checked?: number;
  total?: number;
  published?: number;
}

export interface StoredEvent extends DiagnosticEvent {
  id: string;
  timestampMs: number;
}

export interface EventPage {
  schemaVersion: 1;
  events: StoredEvent[];
}

const TEXTS: Record<string, readonly [EventOperation, string]> = {
  'scan-started': ['scan', 'Channel scan started.'],
  'scan-paused': ['scan', 'Channel scan paused. To resume, open Find channels in Settings.'],
  'scan-completed': ['scan', 'Channel scan finished.'],
  'scan-catalog-changed': ['scan', 'Your channel library changed during the scan. Select Rescan to start a fresh scan.'],
  'scan-configuration-changed': ['scan', 'Your source settings changed. Start a fresh scan when ready.'],
  'scan-cancel-unconfirmed': ['scan', 'The channel scan could not finish stopping. Retry Stop before closing.'],
  'scan-capacity': ['scan', 'Channel checks reached a resource limit. Retry the scan when ready.'],
  'scan-save-failed': ['scan', 'Responding channels could not be saved. Retry the scan when ready.'],
  'scan-failed': ['scan', 'The channel scan could not finish. Open Scan and retry when ready.'],
  'playback-failed': ['playback', 'Playback could not continue. Retry this channel or choose another.'],
  'playback-recovering': ['playback', 'Playback was interrupted and the player is reconnecting.'],
  'playback-audio-warning': [
    'playback',
    'The player reported an audio-stream warning. Video may continue while audio recovers. This does not identify the cause or confirm audible sound.',
  ],
  'playback-health-canceled': ['playback', 'Playback or source settings changed before this check could be saved.'],
  'playback-health-save-failed': ['playback', 'The channel is playing, but its saved playback check could not be updated.'],
  'application-archive-loc-unavailable': [
    'application',
    'Library of Congress could not finish this search. Previously saved results are retained.',
  ],
  'application-archive-nasa-unavailable': ['application', 'NASA could not finish this search. Previously saved results are retained.'],
  'application-archive-commons-unavailable': [
    'application',
    'Wikimedia Commons could not finish this search. Previously saved results are retained.',
  ],
  'application-archive-commons-identification-required': [
    'application',
    'Wikimedia Commons needs the app’s public contact configuration before online searching can be enabled. No user account is required.',
  ],
  'guide-failed': ['guide', 'The program guide could not refresh. Open Guide and retry when ready.'],
  'guide-identity-unavailable': [
    'guide',
    'Some channel guide connections could not be verified online. Cached schedules and existing connections are retained.',
  ],
  'storage-failed': ['storage', 'Your changes could not be saved. Retry before closing the application.'],
};

const GUIDE_REASONS: Record<string, string> = {
  'builder-cleanup': 'Automatic guide setup could not confirm cleanup before playback.',
  'builder-storage-busy': 'Automatic guide setup could not finish because guide storage was busy.',
  'builder-cancel-unconfirmed': 'Automatic guide setup could not confirm that its native request stopped.',
  'maintenance-cleanup': 'Guide maintenance could not confirm cleanup before playback.',
  'free-refresh-cleanup': 'The Free TV guide refresh could not confirm cleanup.',
  'paid-refresh-cleanup': 'The Paid TV guide refresh could not confirm cleanup.',
  'background-wake': 'Guide background work could not restart after playback.',
};

const LEVELS = new Set(['info', 'warning', 'error']);
/** What a reason may look like: a short lowercase code. */
export const EVENT_REASON = /^[a-z0-9][a-z0-9-]{1,63}$/;
const COUNTS = ['checked', 'total', 'published'] as const;
const EVENT_KEYS = new Set(['operation', 'level', 'code', 'reason', ...COUNTS]);
const MAX_COUNT = 100_000;
const MAX_EVENTS = 300;
const MAX_ID = 9_007_199_254_740_991n;
const MAX_TIMESTAMP = 8_640_000_000_000_000;

function plainObject(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value) && Object.getPrototypeOf(value) === Object.prototype;
}

// Member order does not matter when a receipt is compared with what was sent.
function canonical(value: object): string {
  return JSON.stringify(Object.entries(value).sort(([a], [b]) => (a < b ? -1 : a > b ? 1 : 0)));
}

/** The core's receipt for a stored event: the event as sent, with the id and time it was given. */
export function readEventReceipt(value: unknown, sent: object): StoredEvent {
  if (!plainObject(value)) throw new Error('Event history receipt is invalid.');
  const { id: _id, timestampMs: _time, ...rest } = value;
  if (canonical(rest) !== canonical(sent)) throw new Error('Event history receipt is invalid.');
  return value as unknown as StoredEvent;
}

function count(value: unknown): boolean {
  return Number.isSafeInteger(value) && (value as number) >= 0 && (value as number) <= MAX_COUNT;
}

/** True when the event keeps the vocabulary: its code's operation, counts on scans only. */
export function validEvent(value: unknown): value is DiagnosticEvent {
  if (!plainObject(value) || Object.keys(value).some((key) => !EVENT_KEYS.has(key))) return false;
  const { operation, level, code, reason, total } = value;
  const known = typeof code === 'string' ? TEXTS[code] : undefined;
  if (!known || known[0] !== operation || typeof level !== 'string' || !LEVELS.has(level)) return false;
  if (reason !== undefined && (typeof reason !== 'string' || !EVENT_REASON.test(reason))) return false;
  for (const key of COUNTS) {
    if (value[key] === undefined) continue;
    if (operation !== 'scan' || !count(value[key])) return false;
  }
  if (total !== undefined && COUNTS.some((key) => key !== 'total' && value[key] !== undefined && (value[key] as number) > (total as number))) {
    return false;
  }
  return true;
}

/** The sentence shown for a stored event. */
export function eventText(event: DiagnosticEvent): string {
  if (event.code === 'guide-failed' && event.reason && GUIDE_REASONS[event.reason]) return GUIDE_REASONS[event.reason]!;
  const text = TEXTS[event.code]?.[1] ?? '';
  const counts = [
    event.checked !== undefined ? `${event.checked} checked` : '',
    event.total !== undefined ? `${event.total} total` : '',
    event.published !== undefined ? `${event.published} saved responses` : '',
  ].filter(Boolean);
  return counts.length ? `${text} ${counts.join('; ')}.` : text;
}

function validId(value: unknown): value is string {
  return typeof value === 'string' && /^[1-9][0-9]{0,19}$/.test(value) && BigInt(value) <= MAX_ID;
}

/** Checks a page of the store; anything off its shape throws with the matching sentence. */
export function readEventPage(value: unknown): EventPage {
  if (!plainObject(value)) throw new Error('Event history response is invalid.');
  if (Object.keys(value).length !== 2 || value['schemaVersion'] !== 1 || !Array.isArray(value['events'])) {
    throw new Error('Event history page is invalid.');
  }
  const events = value['events'] as unknown[];
  if (events.length > MAX_EVENTS) throw new Error('Event history count is invalid.');
  let previous = 0n;
  const checked: StoredEvent[] = [];
  for (const entry of events) {
    if (!plainObject(entry)) throw new Error('Event history entry is invalid.');
    const { id, timestampMs, ...event } = entry;
    if (!validId(id)) throw new Error('Event history identity is invalid.');
    if (BigInt(id) <= previous) throw new Error('Event history order is invalid.');
    previous = BigInt(id);
    if (!Number.isSafeInteger(timestampMs) || (timestampMs as number) < 0 || (timestampMs as number) > MAX_TIMESTAMP || !validEvent(event)) {
      throw new Error('Event history entry is invalid.');
    }
    checked.push(entry as unknown as StoredEvent);
  }
  return { schemaVersion: 1, events: checked };
}

