// Turns an online discovery's result into reviewed providers of the preferences' registry: new
// locations become providers with fresh identities, locations that proved dead are pruned or
// skipped (unless a saved source still uses them), and an audit says what came from where. Also
// the sentences the inline entry shows after a discovery.
import {
  MAX_CHANNEL_PROVIDERS, MAX_GUIDE_PROVIDERS, providerRegistryText, readProviderRegistry,
  type ChannelProvider, type GuideProvider, type ProviderRegistry,
} from './provider_registry';
import { linkAcceptable, MAX_CHANNEL_SOURCES, MAX_GUIDE_SOURCES, type DiscoveredSource, type DiscoveryResult } from './online_discovery';
import { utf8Bytes } from './directory_request';
import { MAX_DIRECTORIES } from './service_addresses';

export const DISCOVERED_INVALID = 'Discovered source configuration is invalid or exceeds its limits.';
const GUIDE_LIMITATIONS =
  'Discovered published guide candidate. Freshness, channel matching, schedule coverage and rights have not been verified.';

export interface AuditEntry {
  kind: 'channel' | 'guide';
  location: string;
  providerId: string;
  action: 'added' | 'existing';
  directoryIds: number[];
  provenances: string[];
}

export interface AppliedDiscovery {
  registry: ProviderRegistry;
  /** Channel providers removed because their locations proved dead. */
  pruned: ChannelProvider[];
  audit: AuditEntry[];
  changed: boolean;
}

function wellFormed(source: DiscoveredSource, guide: boolean): boolean {
  const ids = source.directoryIds;
  const provenances = source.provenances;
  return typeof source === 'object' && source !== null && source.allowHttp === false && (source.format === 'xmltv') === guide &&
    linkAcceptable(source) && Array.isArray(ids) && ids.length >= 1 && ids.length <= MAX_DIRECTORIES &&
    ids.every((id) => Number.isSafeInteger(id) && id > 0) && new Set(ids).size === ids.length &&
    Array.isArray(provenances) && provenances.length >= 1 && provenances.length <= MAX_DIRECTORIES &&
    new Set(provenances).size === provenances.length &&
    provenances.every((provenance) => linkAcceptable({ ...source, provenance }));
}

/** The provider's name: the label when it fits, else the last path segment, else a plain kind name. */
export function providerName(source: Pick<DiscoveredSource, 'label' | 'location'>, guide: boolean): string {
  if (source.label.trim() !== '' && utf8Bytes(source.label) <= 512) return source.label;
  let last = '';
  try {
    last = decodeURIComponent(new URL(source.location).pathname.split('/').pop() ?? '');
  } catch {
    last = '';
  }
  if (last.trim() !== '' && utf8Bytes(last) <= 512) return last;
  return guide ? 'Discovered program guide' : 'Discovered channel source';
}

function freshIdentity(taken: Set<string>, random: () => string): string {
  for (;;) {
    const id = random();
    if (!taken.has(id) && utf8Bytes(id) <= 256 && !/https?:\/\//i.test(id)) {
      taken.add(id);
      return id;
    }
  }
}

/**
 * Adds the result's sources to `current`. `unavailable` is the core's dead-location list and
 * `keep` the saved catalog sources' locations, which stay usable whatever the list says.
 */
export function applyDiscoveryResult(current: ProviderRegistry, result: Pick<DiscoveryResult, 'channels' | 'guides'>,
  unavailable: ReadonlySet<string>, keep: ReadonlySet<string>, random: () => string = () => crypto.randomUUID()): AppliedDiscovery {
  const { channels, guides } = result;
  if (!Array.isArray(channels) || !Array.isArray(guides) || channels.length > MAX_CHANNEL_SOURCES || guides.length > MAX_GUIDE_SOURCES ||
    !channels.every((source) => wellFormed(source, false)) || !guides.every((source) => wellFormed(source, true))) {
    throw new Error(DISCOVERED_INVALID);
  }
  const dead = (location: string) => unavailable.has(location) && !keep.has(location);
  const pruned = current.reviewedChannelProviders.filter((provider) => dead(provider.location));
  const channelProviders = current.reviewedChannelProviders.filter((provider) => !dead(provider.location));
  const guideProviders = [...current.reviewedGuideProviders];
  const taken = new Set([...channelProviders, ...guideProviders].map((provider) => provider.id));
  const audit: AuditEntry[] = [];
  let added = 0;

  const merge = <P extends ChannelProvider | GuideProvider>(kind: 'channel' | 'guide', sources: readonly DiscoveredSource[],
    providers: P[], limit: number, make: (source: DiscoveredSource, id: string) => P) => {
    for (const source of sources) {
      if (kind === 'channel' && dead(source.location)) continue;
      const existing = providers.find((provider) => provider.location === source.location);
      let providerId = existing?.id;
      if (providerId === undefined) {
        if (providers.length >= limit) continue;
        providerId = freshIdentity(taken, random);
        providers.push(make(source, providerId));
        added += 1;
      }
      audit.push({ kind, location: source.location, providerId, action: existing ? 'existing' : 'added',
        directoryIds: [...source.directoryIds], provenances: [...source.provenances] });
    }
  };
  merge('channel', channels, channelProviders, MAX_CHANNEL_PROVIDERS, (source, id) =>
    ({ id, name: providerName(source, false), location: source.location, provenance: source.provenance, allowHttp: true }));
  merge('guide', guides, guideProviders, MAX_GUIDE_PROVIDERS, (source, id) =>
    ({ id, name: providerName(source, true), location: source.location, provenance: source.provenance, limitations: GUIDE_LIMITATIONS }));

  const { registry } = readProviderRegistry(providerRegistryText({ reviewedChannelProviders: channelProviders, reviewedGuideProviders: guideProviders }));
  return { registry, pruned, audit, changed: added > 0 || pruned.length > 0 };
}

/** What the inline entry says after a discovery that found no channel source. */
export function noSourcesMessage(result: Pick<DiscoveryResult, 'rateLimited'>, now: number,
  clock: (at: number) => string = localClock): string {
  const retryAt = result.rateLimited?.retryAtMs;
  if (result.rateLimited && typeof retryAt === 'number' && retryAt > now) {
    return `Public source lists are temporarily rate-limited until ${clock(retryAt)}. Your saved channels are retained. Try Rescan after that time.`;
  }
  if (result.rateLimited) {
    return 'Public source lists are temporarily rate-limited. Your saved channels are retained. Try Rescan in about an hour.';
  }
  return 'No public channel sources could be found. Your saved channels are retained. Select Rescan to try again.';
}

/** The local hour and two-digit minute of `at`. */
export function localClock(at: number): string {
  const time = new Date(at);
  return `${time.getHours()}:${String(time.getMinutes()).padStart(2, '0')}`;
}

/** The inline status while a discovery runs. */
export function discoveryProgressText(progress: { checkedDirectories: number; totalDirectories: number; channelSources: number;
  elapsedMilliseconds: number }): string {
  return `Finding sources · ${progress.checkedDirectories} of ${progress.totalDirectories} sites checked · ` +
    `${progress.channelSources} channel sources found · ${Math.floor(progress.elapsedMilliseconds / 1000)}s`;
}
