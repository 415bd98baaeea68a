// The preferences document that every settings control reads and writes, and the store that
// applies changes to it one at a time through the records client.
import { boundedText } from '../native/bridge';
import { normalizeSource, type CatalogSource } from './catalog_document';
import { admit, JsonBoundError } from './json_admission';
import { Store } from './store';

export const REFRESH_CADENCES = ['off', 'hourly', 'every6hours', 'daily', 'weekly', 'every2weeks', 'monthly'] as const;
export type RefreshCadence = (typeof REFRESH_CADENCES)[number];

export interface PreferredRegion {
  country: string;
  state?: string;
  postal?: string;
  origin: 'manual' | 'ip';
}

export interface CategoryOverride {
  channelId: string;
  category: string;
}

export interface Preferences {
  schemaVersion: 1;
  channelCategoryOverrides?: CategoryOverride[];
  favorites: string[];
  favoriteTeams?: unknown[];
  removedChannels: string[];
  volume: number;
  muted: boolean;
  contentLibrary: 'live' | 'zorvtra';
  panelWidth: number;
  sources: CatalogSource[];
  automaticSourceRefresh: boolean;
  automaticGuideUpdates: boolean;
  sourceRefreshCadence: RefreshCadence;
  sourceRefreshAttemptAt: number;
  voiceSearchConsent: boolean;
  reviewedChannelProviders?: unknown[];
  reviewedGuideProviders?: unknown[];
  preferredRegion?: PreferredRegion;
}

const MAX_SOURCES = 100;
const SOURCE_FIELDS = ['id', 'name', 'kind', 'location', 'allowHttp', 'contentKind', 'mediaMime'] as const;
const sameSource = (a: CatalogSource, b: CatalogSource): boolean => SOURCE_FIELDS.every((field) => a[field] === b[field]);

export const MIN_PANEL_WIDTH = 240;
export const MAX_PANEL_WIDTH = 600;
const MAX_IDS = 100_000;
const MAX_ID_BYTES = 16_384;
const TWENTY_MIB = 20_971_520;
const MAX_ATTEMPT_AT = 8_640_000_000_000_000;

/** 36.5 % of the window width, rounded and clamped to the divider's range. */
export function defaultPanelWidth(windowWidth: number): number {
  return Math.min(MAX_PANEL_WIDTH, Math.max(MIN_PANEL_WIDTH, Math.round(windowWidth * 0.365)));
}

export function defaultPreferences(panelWidth = 360): Preferences {
  return {
    schemaVersion: 1,
    favorites: [],
    removedChannels: [],
    volume: 0.8,
    muted: false,
    contentLibrary: 'live',
    panelWidth,
    sources: [],
    automaticSourceRefresh: false,
    automaticGuideUpdates: true,
    sourceRefreshCadence: 'off',
    sourceRefreshAttemptAt: 0,
    voiceSearchConsent: false,
  };
}

const fail = (message: string): never => {
  throw new Error(message);
};

function channelIds(value: unknown, message: string): string[] {
  if (!Array.isArray(value) || value.length > MAX_IDS || !value.every((id) => boundedText(id, MAX_ID_BYTES))) {
    return fail(message);
  }
  return [...(value as string[])];
}

const POSTAL_CONTROL = /[\u0000-\u001f\u007f]/;

/** A preferred region as the preferences keep it; refuses anything else. */
export function preferredRegion(value: unknown): PreferredRegion {
  if (typeof value !== 'object' || value === null || Array.isArray(value)) return fail('Invalid preferred region.');
  const record = value as Record<string, unknown>;
  if (Object.keys(record).some((key) => !['country', 'state', 'postal', 'origin'].includes(key))) {
    fail('Invalid preferred region.');
  }
  if (record['origin'] !== 'manual' && record['origin'] !== 'ip') fail('Invalid preferred region.');
  const country = typeof record['country'] === 'string' ? record['country'].trim().toUpperCase() : '';
  if (!/^[A-Z]{2}$/.test(country)) fail('Preferred region requires a country.');
  const region: PreferredRegion = { country, origin: record['origin'] as PreferredRegion['origin'] };
  if (record['state'] !== undefined) {
    const state = typeof record['state'] === 'string' ? record['state'].trim().toUpperCase() : '';
    if (!/^[A-Z]{2}-[A-Z0-9]{1,8}$/.test(state) || !state.startsWith(`${country}-`)) fail('Invalid preferred region.');
    region.state = state;
  }
  if (record['postal'] !== undefined) {
    const postal = record['postal'];
    if (!boundedText(postal, 32) || POSTAL_CONTROL.test(postal)) fail('Preferred region postal code is invalid.');
    region.postal = postal as string;
  }
  return region;
}

function categoryOverrides(value: unknown): CategoryOverride[] {
  const invalid = () => fail('Invalid channel category overrides.');
  if (!Array.isArray(value) || value.length > MAX_IDS) return invalid();
  const seen = new Set<string>();
  const overrides = value.map((entry: unknown) => {
    if (typeof entry !== 'object' || entry === null) return invalid();
    const { channelId, category } = entry as Record<string, unknown>;
    if (!boundedText(channelId, MAX_ID_BYTES) || seen.has(channelId)) return invalid();
    if (!boundedText(category, 512) || category.trim() !== category) return invalid();
    seen.add(channelId);
    return { channelId, category };
  });
  try {
    admit(overrides, TWENTY_MIB);
  } catch (error) {
    if (error instanceof JsonBoundError) fail('Channel category overrides exceed 20 MiB.');
    throw error;
  }
  return overrides;
}

/** A normalised copy: derived fields filled, unknown fields dropped; the first broken rule throws. */
export function validatePreferences(value: unknown): Preferences {
  if (typeof value !== 'object' || value === null || Array.isArray(value)) {
    return fail('Unsupported or invalid preferences schema.');
  }
  const raw = value as Record<string, unknown>;
  if (raw['schemaVersion'] !== 1) fail('Unsupported or invalid preferences schema.');
  const library = raw['contentLibrary'] ?? 'live';
  if (library !== 'live' && library !== 'zorvtra') fail('Invalid saved content library.');
  const favorites = channelIds(raw['favorites'] ?? [], 'Invalid favorites.');
  if (new Set(favorites).size !== favorites.length) fail('Favorites contain duplicate identities.');
  const removedChannels = channelIds(raw['removedChannels'] ?? [], 'Invalid removed channel identities.');
  const volume = raw['volume'] ?? 0.8;
  const muted = raw['muted'] ?? false;
  if (typeof volume !== 'number' || !(volume >= 0 && volume <= 1) || typeof muted !== 'boolean') {
    fail('Invalid audio preferences.');
  }
  const panelWidth = raw['panelWidth'] ?? 360;
  if (typeof panelWidth !== 'number' || !(panelWidth >= 220 && panelWidth <= MAX_PANEL_WIDTH)) fail('Invalid panel width.');
  const automatic = raw['automaticSourceRefresh'];
  if (automatic !== undefined && typeof automatic !== 'boolean') fail('Invalid automatic refresh preference.');
  const cadence = raw['sourceRefreshCadence'] ?? (automatic === true ? 'daily' : 'off');
  if (!(REFRESH_CADENCES as readonly unknown[]).includes(cadence)) fail('Invalid refresh cadence.');
  const guideUpdates = raw['automaticGuideUpdates'] ?? true;
  if (typeof guideUpdates !== 'boolean') fail('Invalid automatic guide update preference.');
  const consent = raw['voiceSearchConsent'] ?? false;
  if (typeof consent !== 'boolean') fail('Invalid voice search consent.');
  const attemptAt = raw['sourceRefreshAttemptAt'] ?? 0;
  if (!Number.isSafeInteger(attemptAt) || (attemptAt as number) < 0 || (attemptAt as number) > MAX_ATTEMPT_AT) {
    fail('Invalid automatic source refresh preferences.');
  }
  const rawSources = raw['sources'] ?? [];
  if (!Array.isArray(rawSources) || rawSources.length > MAX_SOURCES) fail('Invalid playlist sources.');
  const sources = (rawSources as unknown[]).map((source) => {
    try {
      return normalizeSource(source);
    } catch {
      return fail('Invalid playlist sources.');
    }
  });
  if (new Set(sources.map((source) => source.id)).size !== sources.length) fail('Duplicate source identity.');

  const document: Preferences = {
    schemaVersion: 1,
    favorites,
    removedChannels,
    volume: volume as number,
    muted: muted as boolean,
    contentLibrary: library as Preferences['contentLibrary'],
    panelWidth: panelWidth as number,
    sources,
    automaticSourceRefresh: cadence !== 'off',
    automaticGuideUpdates: guideUpdates as boolean,
    sourceRefreshCadence: cadence as RefreshCadence,
    sourceRefreshAttemptAt: attemptAt as number,
    voiceSearchConsent: consent as boolean,
  };
  if (raw['preferredRegion'] !== undefined) document.preferredRegion = preferredRegion(raw['preferredRegion']);
  if (raw['channelCategoryOverrides'] !== undefined) {
    document.channelCategoryOverrides = categoryOverrides(raw['channelCategoryOverrides']);
  }
  // Lists owned by the team follower and the provider registry: kept as they are, bounded.
  if (Array.isArray(raw['favoriteTeams']) && raw['favoriteTeams'].length <= 128) document.favoriteTeams = raw['favoriteTeams'];
  for (const key of ['reviewedChannelProviders', 'reviewedGuideProviders'] as const) {
    if (Array.isArray(raw[key])) document[key] = raw[key] as unknown[];
  }
  return document;
}

const INTERVALS: Record<Exclude<RefreshCadence, 'off' | 'monthly'>, number> = {
  hourly: 3_600_000,
  every6hours: 21_600_000,
  daily: 86_400_000,
  weekly: 604_800_000,
  every2weeks: 1_209_600_000,
};

/** When the next automatic refresh falls after an attempt at `attemptAt`; null means never. */
export function nextRefreshAttempt(cadence: RefreshCadence, attemptAt: number): number | null {
  if (cadence === 'off') return null;
  if (attemptAt === 0) return 0;
  if (cadence !== 'monthly') return attemptAt + INTERVALS[cadence];
  const from = new Date(attemptAt);
  if (Number.isNaN(from.getTime())) return null;
  const year = from.getUTCFullYear();
  const month = from.getUTCMonth() + 1;
  const lastDay = new Date(Date.UTC(year, month + 1, 0)).getUTCDate();
  const next = Date.UTC(
    year,
    month,
    Math.min(from.getUTCDate(), lastDay),
    from.getUTCHours(),
    from.getUTCMinutes(),
    from.getUTCSeconds(),
    from.getUTCMilliseconds(),
  );
  return Number.isFinite(next) && next <= MAX_ATTEMPT_AT ? next : null;
}

// ---------------------------------------------------------------------------------------------
// The store

export interface PreferencesRecord {
  read(): Promise<string | null>;
  write(text: string): Promise<void>;
}

const text = (document: Preferences) => JSON.stringify(document);

/** Applies changes strictly one after another; a failed change does not stop the queue. */
export class PreferencesStore {
  // Listeners hear each adopted document; the store's copy never leaves it.
  readonly #document: Store<Preferences>;
  #baselineKnown = false;
  #queue: Promise<unknown> = Promise.resolve();

  constructor(
    private readonly record: PreferencesRecord,
    private readonly panelWidth = 360,
  ) {
    this.#document = new Store(defaultPreferences(panelWidth));
  }

  /** Calls `listener` with a copy of every document the store adopts later. */
  subscribe(listener: (preferences: Preferences) => void): () => void {
    return this.#document.subscribe((document) => listener(structuredClone(document)));
  }

  #enqueue<T>(work: () => Promise<T>): Promise<T> {
    const run = this.#queue.then(work, work);
    this.#queue = run.catch(() => undefined);
    return run;
  }

  snapshot(): Preferences {
    return structuredClone(this.#document.get());
  }

  load(): Promise<Preferences> {
    return this.#enqueue(async () => {
      const saved = await this.record.read();
      if (saved === null) {
        this.#document.set(defaultPreferences(this.panelWidth));
        this.#baselineKnown = false;
      } else {
        this.#document.set(validatePreferences(JSON.parse(saved)));
        this.#baselineKnown = true;
      }
      return this.snapshot();
    });
  }

  update(change: (draft: Preferences) => void, stillAuthorized?: () => boolean): Promise<Preferences> {
    return this.#enqueue(async () => {
      if (stillAuthorized && !stillAuthorized()) {
        throw new DOMException('Settings action is no longer authorized.', 'AbortError');
      }
      const draft = this.snapshot();
      change(draft);
      const next = validatePreferences(draft);
      if (this.#baselineKnown && text(next) === text(this.#document.get())) return this.snapshot();
      await this.record.write(text(next));
      this.#document.set(next);
      this.#baselineKnown = true;
      return this.snapshot();
    });
  }

  replace(document: unknown): Promise<Preferences> {
    const next = validatePreferences(document);
    return this.update((draft) => {
      for (const key of Object.keys(draft)) delete (draft as unknown as Record<string, unknown>)[key];
      Object.assign(draft, next);
    });
  }

  /** Validates, lets the caller publish it (usually with the catalog), then adopts it. */
  replaceAtomically(document: unknown, publish: (document: Preferences) => Promise<void>): Promise<Preferences> {
    return this.#enqueue(async () => {
      const next = validatePreferences(document);
      this.#baselineKnown = false;
      await publish(next);
      this.#document.set(next);
      this.#baselineKnown = true;
      return this.snapshot();
    });
  }

  /**
   * Takes in a change the core has already stored (a channel group edit writes the removed
   * channels itself), in turn with the queued writes, without writing it again.
   */
  adoptStored(change: (draft: Preferences) => void): Promise<Preferences> {
    return this.#enqueue(async () => {
      const draft = this.snapshot();
      change(draft);
      this.#document.set(validatePreferences(draft));
      return this.snapshot();
    });
  }

  /**
   * Takes in the sources a publication the core acknowledged carries, merged by id into the
   * saved ones, without writing them (the core stored them). Refused when the saved sources
   * are no longer `expected` or `stillCurrent` says the caller's view is gone.
   */
  adoptAcknowledgedSources(
    acknowledged: readonly CatalogSource[], expected: readonly CatalogSource[], stillCurrent: () => boolean,
  ): Promise<Preferences> {
    return this.#enqueue(async () => {
      for (const list of [acknowledged, expected]) {
        if (list.length > MAX_SOURCES) throw new Error('Acknowledged sources exceed their bound.');
        const ids = list.map((source) => source.id);
        if (!ids.every((id) => typeof id === 'string' && id !== '') || new Set(ids).size !== ids.length) {
          throw new Error('Acknowledged source identities are invalid.');
        }
      }
      const draft = this.snapshot();
      if (draft.sources.length !== expected.length || !draft.sources.every((source, i) => sameSource(source, expected[i]!)) || !stillCurrent()) {
        throw new Error('Source choices changed before publication adoption.');
      }
      const merged = [...draft.sources];
      for (const source of acknowledged) {
        const at = merged.findIndex((held) => held.id === source.id);
        if (at >= 0) merged[at] = source;
        else merged.push(source);
      }
      if (merged.length > MAX_SOURCES) throw new Error('Acknowledged sources exceed their bound.');
      draft.sources = merged;
      this.#document.set(validatePreferences(draft));
      return this.snapshot();
    });
  }

  /**
   * Runs `work`, which may have the core change the stored preferences, in turn with the queued
   * writes, then reads the stored preferences again so the next write starts from them.
   */
  mutateExternally<T>(work: () => Promise<T>): Promise<T> {
    return this.#enqueue(async () => {
      try {
        return await work();
      } finally {
        const saved = await this.record.read();
        if (saved !== null) {
          this.#document.set(validatePreferences(JSON.parse(saved)));
          this.#baselineKnown = true;
        }
      }
    });
  }

  /** Adopts a document that start-up read as part of the record pair. */
  adoptSaved(document: Preferences | null): void {
    this.#document.set(document ?? defaultPreferences(this.panelWidth));
    this.#baselineKnown = document !== null;
  }

  settledSnapshot(): Promise<Preferences> {
    return this.#enqueue(async () => this.snapshot());
  }
}
