// The online step that runs before an inline scan: discover public channel sources, add what
// was found to the reviewed providers, and say whether the scan should go on. Saved channels are
// never touched here; every ending sentence says so. Without configured source directories the
// step is skipped and the scan starts as before.
import type { ProviderRegistry } from '../sources/provider_registry';
import type { DiscoveryProgress, OnlineSourceDiscovery } from '../sources/online_discovery';
import { applyDiscoveryResult, discoveryProgressText, noSourcesMessage } from '../sources/discovered_providers';

export const DISCOVERY_STOPPED = 'Online discovery stopped. Your saved channels are retained.';
export const DISCOVERY_FAILED = 'Online source discovery could not finish. Your saved channels are retained. Select Rescan to try again.';
export const CONFIGURATION_CHANGED = 'Configured sources changed during discovery.';
export const SAVE_FAILED = 'Discovered sources could not be saved.';
export const NOTHING_NEW = 'No new online sources were found. Checking your configured sources.';

export interface DiscoveryEntryHost {
  /** A discovery reporting to `onProgress`, or undefined when no source directories are configured. */
  discovery(onProgress: (progress: DiscoveryProgress) => void): OnlineSourceDiscovery | undefined;
  /** A fingerprint of the catalog's sources, the reviewed channel providers and the region. */
  configuration(): string;
  region(): unknown;
  registry(): ProviderRegistry;
  savedLocations(): ReadonlySet<string>;
  readUnavailable(signal: AbortSignal): Promise<ReadonlySet<string>>;
  /** Saves the registry; `allowed` is asked again right before the write. */
  save(registry: ProviderRegistry, allowed: () => boolean): Promise<void>;
  scanSourcesConfigured(): boolean;
  status(text: string, running: boolean): void;
  notice(text: string): void;
  now(): number;
}

/** `scan`: go on with the scan; `ended`: the step showed its last sentence and nothing follows. */
export type DiscoveryStep = 'scan' | 'ended';

/** The search text as a query: NFKC, trimmed, inner white space collapsed. */
export function discoveryQuery(text: string): string {
  return text.normalize('NFKC').trim().replace(/\s+/g, ' ');
}

export async function discoverBeforeScan(host: DiscoveryEntryHost, query: string, signal: AbortSignal,
  current: () => boolean): Promise<DiscoveryStep> {
  const discovery = host.discovery((progress) => {
    if (current()) host.status(discoveryProgressText(progress), true);
  });
  if (!discovery) return 'scan';
  const finish = (text: string): DiscoveryStep => {
    if (current() || signal.aborted) host.status(text, false);
    return 'ended';
  };
  host.status(query === '' ? 'Finding public channel sources online…' : `Finding “${query}” online…`, true);
  const configuration = host.configuration();
  const region = host.region();
  const unchanged = () => host.configuration() === configuration && JSON.stringify(host.region()) === JSON.stringify(region);
  let result;
  try {
    result = await discovery.start({ query, ...(region === undefined ? {} : { region }) }, signal);
  } catch {
    return finish(signal.aborted ? DISCOVERY_STOPPED : DISCOVERY_FAILED);
  }
  if (signal.aborted) return finish(DISCOVERY_STOPPED);
  if (!current()) return 'ended';
  if (!unchanged()) return finish(CONFIGURATION_CHANGED);
  if (result.channels.length === 0) {
    if (!host.scanSourcesConfigured()) return finish(noSourcesMessage(result, host.now()));
    host.notice(NOTHING_NEW);
    return 'scan';
  }
  let applied;
  try {
    applied = applyDiscoveryResult(host.registry(), result, await host.readUnavailable(signal), host.savedLocations());
  } catch {
    return finish(signal.aborted ? DISCOVERY_STOPPED : DISCOVERY_FAILED);
  }
  if (applied.changed) {
    const allowed = () => current() && !signal.aborted && unchanged();
    if (!allowed()) return finish(signal.aborted ? DISCOVERY_STOPPED : CONFIGURATION_CHANGED);
    try {
      await host.save(applied.registry, allowed);
    } catch {
      return finish(signal.aborted ? DISCOVERY_STOPPED : SAVE_FAILED);
    }
  }
  return current() && !signal.aborted ? 'scan' : finish(DISCOVERY_STOPPED);
}
