// The reviewed discovery providers as the settings field edits them: one JSON document of the
// channel providers a scan adds to its scope and the guide providers it may read. It is checked
// here the way the core checks it inside the preferences, so that the field can name what is
// wrong before anything is written.

export const MAX_CHANNEL_PROVIDERS = 100;
export const MAX_GUIDE_PROVIDERS = 1_000;
const MAX_DOCUMENT_BYTES = 1_048_576;
const MAX_LOCATION_BYTES = 16_384;
const MAX_PROVENANCE_BYTES = 2_048;

export interface ChannelProvider { id: string; name: string; location: string; provenance: string; allowHttp: boolean }
export interface GuideProvider { id: string; name: string; location: string; provenance: string; limitations: string }
export interface ProviderRegistry {
  schemaVersion: 1;
  reviewedChannelProviders: ChannelProvider[];
  reviewedGuideProviders: GuideProvider[];
}

export const defaultProviderRegistry = (): ProviderRegistry =>
  ({ schemaVersion: 1, reviewedChannelProviders: [], reviewedGuideProviders: [] });

const bytes = (text: string): number => new TextEncoder().encode(text).length;
// eslint-disable-next-line no-control-regex
const CONTROL = /[\u0000-\u001f\u007f]/;

function fail(message: string): never {
  throw new Error(message);
}

function record(value: unknown, message: string, keys?: readonly string[]): Record<string, unknown> {
  if (typeof value !== 'object' || value === null || Array.isArray(value)) fail(message);
  if (keys && !Object.keys(value).every((key) => keys.includes(key))) fail(message);
  return value as Record<string, unknown>;
}

function text(value: unknown, max: number): string {
  if (typeof value !== 'string' || bytes(value) > max || CONTROL.test(value)) fail('Provider metadata is invalid or exceeds its limit.');
  return value;
}

/** A provider address in its stored form; plain HTTP only where the provider allows it. */
export function providerAddress(value: unknown, maxBytes: number, allowHttp: boolean): string {
  const raw = text(value, maxBytes);
  const invalid = (): never => fail('Provider URL is invalid.');
  if (!/^https?:\/\//i.test(raw) || /[\s\\]/.test(raw) || /%(?![0-9a-f]{2})/i.test(raw)) invalid();
  if (raw.includes('#')) fail('Provider URLs cannot contain credentials or fragments.');
  let url: URL;
  try { url = new URL(raw); } catch { return invalid(); }
  if (url.username !== '' || url.password !== '') fail('Provider URLs cannot contain credentials or fragments.');
  if (url.hostname === '' || (url.protocol === 'http:' && !allowHttp)) invalid();
  if (bytes(url.href) > maxBytes) invalid();
  return url.href;
}

function providers<T extends { id: string; location: string }>(value: unknown, limit: number, read: (item: unknown) => T): T[] {
  if (value === undefined) return [];
  if (!Array.isArray(value)) fail('Provider registry is invalid JSON.');
  if (value.length > limit) fail(`Provider registry supports at most ${limit} providers of this type.`);
  const list = value.map(read);
  const unique = (key: 'id' | 'location') => new Set(list.map((p) => p[key])).size === list.length;
  if (!unique('id') || !unique('location')) fail('Provider registry contains duplicate identities or URLs.');
  return list;
}

function common(item: Record<string, unknown>, allowHttp: boolean) {
  return {
    id: text(item['id'], 256),
    name: text(item['name'], 512),
    location: providerAddress(item['location'], MAX_LOCATION_BYTES, allowHttp),
    provenance: providerAddress(item['provenance'], MAX_PROVENANCE_BYTES, false),
  };
}

/** Reads the field's document. Channel providers are kept with plain HTTP allowed; `changed` says
 *  whether any provider had to be rewritten for that or for its addresses' stored form. */
export function readProviderRegistry(document: string): { registry: ProviderRegistry; changed: boolean } {
  if (bytes(document) > MAX_DOCUMENT_BYTES) fail('Provider registry exceeds 1 MiB.');
  let parsed: unknown;
  try { parsed = JSON.parse(document); } catch { return fail('Provider registry is invalid JSON.'); }
  const root = record(parsed, 'Provider registry is invalid JSON.');
  if (root['schemaVersion'] !== 1) fail('Unsupported provider registry schema.');
  let changed = false;
  const channels = providers(root['reviewedChannelProviders'], MAX_CHANNEL_PROVIDERS, (value) => {
    const item = record(value, 'Provider descriptor is invalid.', ['id', 'name', 'location', 'provenance', 'allowHttp']);
    if (item['allowHttp'] !== undefined && typeof item['allowHttp'] !== 'boolean') fail('Provider HTTP permission is invalid.');
    const provider = { ...common(item, true), allowHttp: true };
    if (item['allowHttp'] !== true || provider.location !== item['location'] || provider.provenance !== item['provenance']) changed = true;
    return provider;
  });
  const guides = providers(root['reviewedGuideProviders'], MAX_GUIDE_PROVIDERS, (value) => {
    const item = record(value, 'Guide provider descriptor is invalid.');
    if ('allowHttp' in item) fail('Guide discovery cannot grant HTTP source permission.');
    record(item, 'Guide provider descriptor is invalid.', ['id', 'name', 'location', 'provenance', 'limitations']);
    const provider = { ...common(item, false), limitations: text(item['limitations'], 2_048) };
    if (provider.location !== item['location'] || provider.provenance !== item['provenance']) changed = true;
    return provider;
  });
  return { registry: { schemaVersion: 1, reviewedChannelProviders: channels, reviewedGuideProviders: guides }, changed };
}

/** The document as the field shows it, two spaces deep. */
export function providerRegistryText(registry: Pick<ProviderRegistry, 'reviewedChannelProviders' | 'reviewedGuideProviders'>): string {
  return JSON.stringify({
    schemaVersion: 1,
    reviewedChannelProviders: registry.reviewedChannelProviders,
    reviewedGuideProviders: registry.reviewedGuideProviders,
  }, null, 2);
}
