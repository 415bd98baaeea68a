// The discovery-unavailable list that the core keeps: locations that proved dead, so discovery
// does not offer them again. Reading never fails (an empty set instead); recording is best effort.
// Also the rule that says which failed location belongs on the list and why.
import { callNative, type NativeBridge } from '../native/bridge';

export type UnavailableReason = 'placeholder-host' | 'http-404' | 'http-410' | 'dns-failure';

export interface UnavailableEntry {
  location: string;
  reason: UnavailableReason;
}

const MAX_RECORDED = 500;
const MAX_CAUSES = 3;

/** The listed locations; empty in the browser preview or on any failure. */
export async function readDiscoveryUnavailable(bridge: NativeBridge | undefined): Promise<Set<string>> {
  if (!bridge) return new Set();
  try {
    const reply = await callNative(bridge, 'read_discovery_unavailable');
    if (!Array.isArray(reply)) return new Set();
    const locations = reply.map((entry: unknown) =>
      typeof entry === 'object' && entry !== null ? (entry as Record<string, unknown>)['location'] : undefined);
    return new Set(locations.filter((location): location is string => typeof location === 'string'));
  } catch {
    return new Set();
  }
}

/** Records the first 500 entries; nothing is sent in the browser preview or for an empty list. */
export async function recordDiscoveryUnavailable(bridge: NativeBridge | undefined, entries: readonly UnavailableEntry[]): Promise<void> {
  if (!bridge || entries.length === 0) return;
  const sent = entries.slice(0, MAX_RECORDED).map(({ location, reason }) => ({ location, reason }));
  try {
    await callNative(bridge, 'record_discovery_unavailable', { entries: sent });
  } catch {
    // The list is advisory: a lost entry only means the location may be offered once more.
  }
}

/** A host that can never serve a real source: the documentation names and reserved suffixes. */
export function placeholderHost(host: string): boolean {
  const name = host.toLowerCase().replace(/\.$/, '');
  if (['example.com', 'example.org', 'example.net', 'localhost'].some((base) => name === base || name.endsWith(`.${base}`))) return true;
  return ['.example', '.invalid', '.test', '.localhost'].some((suffix) => name.endsWith(suffix));
}

function ownReason(failure: unknown): UnavailableReason | undefined {
  if (typeof failure !== 'object' || failure === null) return undefined;
  const { status, code } = failure as Record<string, unknown>;
  if (code === 'dns-failure') return 'dns-failure';
  if (status === 404) return 'http-404';
  if (status === 410) return 'http-410';
  return undefined;
}

/** Why a location that failed with `failure` is unavailable, or undefined when it may recover. */
export function unavailableReason(location: string, failure: unknown): UnavailableReason | undefined {
  try {
    if (placeholderHost(new URL(location).hostname)) return 'placeholder-host';
  } catch {
    return undefined;
  }
  let current: unknown = failure;
  for (let depth = 0; depth <= MAX_CAUSES && current !== undefined && current !== null; depth += 1) {
    const reason = ownReason(current);
    if (reason) return reason;
    current = typeof current === 'object' ? (current as { cause?: unknown }).cause : undefined;
  }
  return undefined;
}

/** The entries a refresh records once its sources were tried: a DNS failure counts only when some
 *  source could be read, since otherwise the connection itself is the likelier cause. */
export function unavailableEntries(failures: ReadonlyArray<{ location: string; failure: unknown }>, anyRead: boolean): UnavailableEntry[] {
  const entries: UnavailableEntry[] = [];
  for (const { location, failure } of failures) {
    const reason = unavailableReason(location, failure);
    if (reason && (reason !== 'dns-failure' || anyRead)) entries.push({ location, reason });
  }
  return entries;
}
