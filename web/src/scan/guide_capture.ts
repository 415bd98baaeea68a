// The automatic guide capture: what the saved channels imply for program guides (their sources,
// the reviewed guide providers, the preferred region, whether guides update automatically, the
// channels' countries and the reviewed aliases that pair known channels with guide channels),
// built in a background worker from the stored catalog and preferences texts, and checked
// again on the page before anyone uses it.
import { callWorker, type OneShotWorker } from '../native/worker_call';
import { boundedText, exactRecord, isRevisionText } from '../native/reply_checks';
import { ALIAS_REFERENCE, REVIEWED_PAIRS, type AliasPair } from '../sources/reviewed_aliases';
import { admit, JsonBoundError } from '../records/json_admission';
import { emptyCatalog, normalizeSource, parseCatalog, type CatalogSource } from '../records/catalog_document';
import { defaultPreferences, preferredRegion, validatePreferences, type PreferredRegion } from '../records/preferences';
import { checkGuideCapture, type GuideCapture as GuideCaptureSnapshot, type RecordsClient } from '../records/records_client';

export type { GuideCaptureSnapshot };

const MAX_CAPTURE_BYTES = 8_388_608;
const MAX_ALIAS_DOCUMENT_BYTES = 524_288;
const MAX_ALIAS_PAIRS = 1_024;
const MAX_COUNTRIES = 300;
const MAX_CHANNELS = 100_000;
const MAX_SOURCES = 100;
const MAX_REGISTRY = 1_000;

// The reviewed alias document's fixed values, as the core accepts them.
export const ALIAS_GUIDE_LOCATION: string = ALIAS_REFERENCE.guideLocation;
export const ALIAS_PROVENANCE_LOCATION: string = ALIAS_REFERENCE.provenanceLocation;
export const ALIAS_PROVENANCE_SHA256: string = ALIAS_REFERENCE.provenanceSha256;
export type { AliasPair };

export interface ReviewedAliases {
  schemaVersion: 1;
  guideLocation: string;
  provenanceLocation: string;
  provenanceSha256: string;
  pairs: AliasPair[];
}

export interface GuideCapture {
  catalogRevision: string;
  channelCount: number;
  sources: CatalogSource[];
  /** The reviewed guide providers as the preferences hold them; null when there are none. */
  registry: unknown[] | null;
  preferredRegion: PreferredRegion | null;
  automaticGuideUpdates: boolean;
  preferenceKey: string;
  aliases: ReviewedAliases[];
  catalogCountries: string[];
}

export const CAPTURE_TEXTS = {
  canceled: 'Program guide capture canceled.',
  prepare: 'Saved channels could not prepare a program guide.',
  failed: 'Program guide capture could not finish.',
  unreadable: 'Program guide capture reply was invalid.',
  unstarted: 'Program guide capture could not start.',
  invalid: 'The program guide capture is invalid.',
  inconsistent: 'The program guide preference snapshot is inconsistent.',
  aliases: 'Reviewed program guide aliases are invalid or exceed their limit.',
} as const;

const fail = (message: string): never => {
  throw new Error(message);
};

/** The text that changes whenever what guides depend on in the preferences changes. */
export function preferenceKey(registry: unknown[] | null, region: PreferredRegion | null, automatic: boolean): string {
  return JSON.stringify([registry, region, automatic]);
}

// Two letters after the last "." of a provider id, before an optional "@" suffix.
function providerCountry(providerId: string): string | undefined {
  const at = providerId.indexOf('@');
  const base = at < 0 ? providerId : providerId.slice(0, at);
  const dot = base.lastIndexOf('.');
  return dot < 0 ? undefined : base.slice(dot + 1);
}

function countryCode(value: string | undefined): string | undefined {
  const code = value?.toUpperCase();
  if (code === undefined || !/^[A-Z]{2}$/.test(code)) return undefined;
  return code === 'GB' ? 'UK' : code;
}

/** Builds the capture from the stored texts; runs inside the capture worker. */
export function buildGuideCapture(snapshot: unknown): GuideCapture {
  const { catalog: catalogText, preferences: preferencesText, catalogRevision } = checkGuideCapture(snapshot);
  const catalog = catalogText === null ? emptyCatalog() : parseCatalog(catalogText);
  const preferences = preferencesText === null ? defaultPreferences() : validatePreferences(JSON.parse(preferencesText));
  const removed = new Set(preferences.removedChannels);
  const kept = catalog.channels.filter((channel) => !removed.has(channel.id));
  const pairs: AliasPair[] = [];
  const countries = new Set<string>();
  for (const channel of kept) {
    const guideChannel = channel.providerId === undefined ? undefined : REVIEWED_PAIRS.get(channel.providerId);
    if (guideChannel !== undefined) {
      if (pairs.length === MAX_ALIAS_PAIRS) fail(CAPTURE_TEXTS.aliases);
      pairs.push({ catalogSourceId: channel.sourceId, appChannelId: channel.id, providerId: channel.providerId!, xmltvChannelId: guideChannel });
    }
    for (const code of [channel.geography?.country, channel.providerId && providerCountry(channel.providerId)]) {
      const country = countryCode(code || undefined);
      if (country !== undefined && countries.size < MAX_COUNTRIES) countries.add(country);
    }
  }
  const registry = preferences.reviewedGuideProviders ?? null;
  const region = preferences.preferredRegion ?? null;
  const automatic = preferences.automaticGuideUpdates !== false;
  return {
    catalogRevision,
    channelCount: kept.length,
    sources: catalog.sources,
    registry,
    preferredRegion: region,
    automaticGuideUpdates: automatic,
    preferenceKey: preferenceKey(registry, region, automatic),
    aliases: [{ schemaVersion: 1, guideLocation: ALIAS_GUIDE_LOCATION, provenanceLocation: ALIAS_PROVENANCE_LOCATION, provenanceSha256: ALIAS_PROVENANCE_SHA256, pairs }],
    catalogCountries: [...countries].sort(),
  };
}

// eslint-disable-next-line no-control-regex
const CONTROL = /[\u0000-\u001f\u007f]/;
const pairText = (value: unknown, maxBytes: number) => boundedText(value, maxBytes) && !CONTROL.test(value);
const PAIR_KEYS = ['catalogSourceId', 'appChannelId', 'providerId', 'xmltvChannelId'];
const ALIAS_KEYS = ['schemaVersion', 'guideLocation', 'provenanceLocation', 'provenanceSha256', 'pairs'];

function checkAliasDocument(value: unknown): ReviewedAliases {
  const invalid = () => fail(CAPTURE_TEXTS.aliases);
  if (
    !exactRecord(value, ALIAS_KEYS) || value['schemaVersion'] !== 1 || value['guideLocation'] !== ALIAS_GUIDE_LOCATION ||
    value['provenanceLocation'] !== ALIAS_PROVENANCE_LOCATION || value['provenanceSha256'] !== ALIAS_PROVENANCE_SHA256 ||
    !Array.isArray(value['pairs']) || value['pairs'].length > MAX_ALIAS_PAIRS
  ) {
    return invalid();
  }
  const seen = new Set<string>();
  const pairs = (value['pairs'] as unknown[]).map((pair): AliasPair => {
    if (!exactRecord(pair, PAIR_KEYS) || !pairText(pair['catalogSourceId'], 256)) return invalid();
    if (!['appChannelId', 'providerId', 'xmltvChannelId'].every((key) => pairText(pair[key], 16_384))) return invalid();
    const key = JSON.stringify([pair['catalogSourceId'], pair['appChannelId']]);
    if (seen.has(key) || REVIEWED_PAIRS.get(pair['providerId'] as string) !== pair['xmltvChannelId']) return invalid();
    seen.add(key);
    return { ...(pair as unknown as AliasPair) };
  });
  const document: ReviewedAliases = { ...(value as unknown as ReviewedAliases), pairs };
  try {
    admit(document, MAX_ALIAS_DOCUMENT_BYTES);
  } catch (error) {
    if (error instanceof JsonBoundError) invalid();
    throw error;
  }
  return document;
}

const CAPTURE_KEYS = [
  'catalogRevision', 'channelCount', 'sources', 'registry', 'preferredRegion', 'automaticGuideUpdates', 'preferenceKey', 'aliases', 'catalogCountries',
];

function checkCountries(value: unknown): string[] {
  if (!Array.isArray(value) || value.length > MAX_COUNTRIES) return fail(CAPTURE_TEXTS.invalid);
  value.forEach((code, index) => {
    if (typeof code !== 'string' || !/^[A-Z]{2}$/.test(code) || (index > 0 && !(value[index - 1] < code))) fail(CAPTURE_TEXTS.invalid);
  });
  return [...(value as string[])];
}

function checkSources(value: unknown): CatalogSource[] {
  if (!Array.isArray(value) || value.length > MAX_SOURCES) return fail(CAPTURE_TEXTS.invalid);
  return value.map((source) => {
    try {
      return normalizeSource(source);
    } catch {
      return fail(CAPTURE_TEXTS.invalid);
    }
  });
}

function checkRegion(value: unknown): PreferredRegion | null {
  if (value === null) return null;
  try {
    return preferredRegion(value);
  } catch {
    return fail(CAPTURE_TEXTS.invalid);
  }
}

/** The capture as the page accepts it from the worker; every member is checked again. */
export function checkGuideCaptureValue(value: unknown): GuideCapture {
  if (!exactRecord(value, CAPTURE_KEYS) || !isRevisionText(value['catalogRevision'])) return fail(CAPTURE_TEXTS.invalid);
  try {
    admit(value, MAX_CAPTURE_BYTES);
  } catch (error) {
    if (error instanceof JsonBoundError) fail(CAPTURE_TEXTS.invalid);
    throw error;
  }
  const { channelCount, registry, automaticGuideUpdates, aliases } = value;
  if (!Number.isSafeInteger(channelCount) || (channelCount as number) < 0 || (channelCount as number) > MAX_CHANNELS) fail(CAPTURE_TEXTS.invalid);
  if (registry !== null && (!Array.isArray(registry) || registry.length > MAX_REGISTRY)) fail(CAPTURE_TEXTS.invalid);
  if (typeof automaticGuideUpdates !== 'boolean' || typeof value['preferenceKey'] !== 'string') fail(CAPTURE_TEXTS.invalid);
  if (!Array.isArray(aliases) || aliases.length > 1) fail(CAPTURE_TEXTS.aliases);
  const capture: GuideCapture = {
    catalogRevision: value['catalogRevision'],
    channelCount: channelCount as number,
    sources: checkSources(value['sources']),
    registry: registry === null ? null : [...(registry as unknown[])],
    preferredRegion: checkRegion(value['preferredRegion']),
    automaticGuideUpdates: automaticGuideUpdates as boolean,
    preferenceKey: value['preferenceKey'] as string,
    aliases: (aliases as unknown[]).map(checkAliasDocument),
    catalogCountries: checkCountries(value['catalogCountries']),
  };
  if (capture.preferenceKey !== preferenceKey(capture.registry, capture.preferredRegion, capture.automaticGuideUpdates)) {
    fail(CAPTURE_TEXTS.inconsistent);
  }
  return capture;
}

/** The worker's handler: one snapshot in, the capture or the one failure text out. */
export function handleGuideCaptureRequest(message: unknown): { ok: true; value: GuideCapture } | { ok: false; error: string } {
  try {
    return { ok: true, value: buildGuideCapture(message) };
  } catch {
    return { ok: false, error: CAPTURE_TEXTS.prepare };
  }
}

function readWorkerReply(data: unknown): GuideCapture {
  if (exactRecord(data, ['ok', 'error']) && data['ok'] === false) return fail(CAPTURE_TEXTS.prepare);
  if (!exactRecord(data, ['ok', 'value']) || data['ok'] !== true) return fail(CAPTURE_TEXTS.unreadable);
  return checkGuideCaptureValue(data['value']);
}

const canceled = () => new DOMException(CAPTURE_TEXTS.canceled, 'AbortError');

export const startCaptureWorker = (): OneShotWorker =>
  new Worker(new URL('../workers/automatic-guide-capture-worker.ts', import.meta.url), { type: 'module', name: 'automatic-guide-capture-worker' });

/** Runs one capture in a fresh worker, ended after its reply or on abort. */
export function captureGuides(snapshot: GuideCaptureSnapshot, signal?: AbortSignal, start: () => OneShotWorker = startCaptureWorker): Promise<GuideCapture> {
  return callWorker(start, snapshot, {
    check: readWorkerReply,
    signal,
    canceled,
    failed: () => new Error(CAPTURE_TEXTS.failed),
    unreadable: () => new Error(CAPTURE_TEXTS.unreadable),
    unstarted: () => new Error(CAPTURE_TEXTS.unstarted),
  });
}

/** The stored snapshot (one read of catalog, preferences and catalog revision), then its capture. */
export async function captureSavedGuides(records: Pick<RecordsClient, 'readGuideCapture'>, signal?: AbortSignal, start?: () => OneShotWorker): Promise<GuideCapture> {
  if (signal?.aborted) throw canceled();
  const snapshot = await records.readGuideCapture(signal);
  return captureGuides(snapshot, signal, start);
}
