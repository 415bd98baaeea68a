// The preferred region in the settings: saved from a country and optional postal code, suggested
// from the IP address, or cleared. Lookups go to outside services through the information fetch;
// a suggestion never replaces a region the user chose. One action at a time, each time-limited.
import { boundedText } from '../native/bridge';
import { normalizeGeography } from '../records/catalog_document';
import type { PreferredRegion } from '../records/preferences';
import { untilAborted } from '../sources/geography_documents';
import { InformationTooLargeError, type FetchText } from '../sources/information_fetch';
import type { RegionServices } from '../sources/service_addresses';

export const REGION_ACTION_MS = 10_000;
export const REGION_ANSWER_BYTES = 32_768;
export const REGION_CHECKING = 'Checking region…';
export const REGION_FAILED = 'Location could not be saved. Check the country and postal code, or try again.';
export const REGION_TOO_LARGE = 'Location response is too large.';
export const MANUAL_REGION_PRIORITY = 'Your saved region takes priority. Clear it to use an IP suggestion.';

const fail = (message: string): never => {
  throw new Error(message);
};

/** The line under the region controls. */
export function regionStatus(region: PreferredRegion | undefined): string {
  if (!region) return 'No region selected.';
  const state = region.state === undefined ? '' : ` · ${region.state}`;
  const approximate = region.origin === 'ip' ? ' (approximate IP location)' : '';
  return `${region.country}${state} first${approximate}. Other channels remain available.`;
}

/** The services name the United Kingdom "GB"; the geography codes here name it "UK". */
const fromServiceCountry = (code: string) => (code === 'GB' ? 'UK' : code);

function checkedRegion(region: PreferredRegion): PreferredRegion {
  normalizeGeography(region.state === undefined ? { country: region.country } : { country: region.country, state: region.state });
  return region;
}

export function postalLookupAddress(base: string, country: string, postal: string): string {
  const code = country === 'UK' ? 'gb' : country.toLowerCase();
  return `${base.replace(/\/+$/, '')}/${code}/${encodeURIComponent(postal)}`;
}

function jsonObject(text: string, invalid: string): Record<string, unknown> {
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    return fail(invalid);
  }
  if (typeof value !== 'object' || value === null || Array.isArray(value)) return fail(invalid);
  return value as Record<string, unknown>;
}

/** The region of a postal-code answer: its country must be the chosen one; a state only when every place agrees on it. */
export function regionFromPostalAnswer(country: string, postal: string, text: string): PreferredRegion {
  const unmatched = 'Postal code could not be matched.';
  const answer = jsonObject(text, unmatched);
  const named = answer['country abbreviation'];
  const places = answer['places'];
  if (typeof named !== 'string' || fromServiceCountry(named) !== country || !Array.isArray(places) || places.length === 0) {
    return fail(unmatched);
  }
  const states = new Set(places.map((place: unknown) =>
    typeof place === 'object' && place !== null ? (place as Record<string, unknown>)['state abbreviation'] : undefined));
  const [only] = states;
  const region: PreferredRegion = { country, origin: 'manual' };
  if (states.size === 1 && typeof only === 'string' && /^[A-Z0-9]{1,8}$/.test(only)) region.state = `${country}-${only}`;
  region.postal = postal;
  return checkedRegion(region);
}

/** The region of an IP geolocation answer. */
export function regionFromIpAnswer(text: string): PreferredRegion {
  const answer = jsonObject(text, 'Location response is invalid.');
  if ('error' in answer) fail('Location response is invalid.');
  const code = answer['country_code'];
  if (typeof code !== 'string' || code === '') return fail('Location could not be determined.');
  const country = fromServiceCountry(code.toUpperCase());
  const region: PreferredRegion = { country, origin: 'ip' };
  const subdivision = answer['region_code'];
  if (subdivision !== undefined && subdivision !== null) {
    if (typeof subdivision !== 'string') fail('Location response is invalid.');
    region.state = `${country}-${(subdivision as string).toUpperCase()}`;
  }
  return checkedRegion(region);
}

export interface RegionSettingsDeps {
  fetchText: FetchText;
  /** The configured lookup services; an action that needs a missing one fails. */
  addresses: () => RegionServices;
  current: () => PreferredRegion | undefined;
  /** Saves the region (undefined removes it). */
  save: (region: PreferredRegion | undefined) => Promise<void>;
  /** Shows a status line. */
  show: (status: string) => void;
  timeoutMs?: number;
}

export interface RegionSettings {
  readonly busy: boolean;
  /** Each answers when its status is shown; a call while another runs does nothing. */
  save(country: string, postal: string): Promise<void>;
  suggest(): Promise<void>;
  clear(): Promise<void>;
}

export function createRegionSettings(deps: RegionSettingsDeps): RegionSettings {
  let busy = false;
  const run = async (work: (signal: AbortSignal) => Promise<string>) => {
    if (busy) return;
    busy = true;
    deps.show(REGION_CHECKING);
    const limit = new AbortController();
    const timer = setTimeout(() => limit.abort(new DOMException('Region check timed out.', 'TimeoutError')), deps.timeoutMs ?? REGION_ACTION_MS);
    let status: string;
    try {
      status = await untilAborted(work(limit.signal), limit.signal);
    } catch (error) {
      status = error instanceof InformationTooLargeError ? REGION_TOO_LARGE : REGION_FAILED;
    } finally {
      clearTimeout(timer);
      busy = false;
    }
    deps.show(status);
  };
  const lookup = (address: string | undefined, signal: AbortSignal) =>
    address === undefined ? Promise.reject(new Error('Region lookup is not configured.')) : deps.fetchText(address, signal, REGION_ANSWER_BYTES);
  const store = async (region: PreferredRegion | undefined, signal: AbortSignal) => {
    if (signal.aborted) throw signal.reason;
    await deps.save(region);
    return regionStatus(region);
  };

  return {
    get busy() {
      return busy;
    },
    save: (country, postal) => run(async (signal) => {
      if (!/^[A-Z]{2}$/.test(country)) fail('Choose a country.');
      const code = postal.trim();
      if (code === '') return store(checkedRegion({ country, origin: 'manual' }), signal);
      if (!boundedText(code, 32) || /[\u0000-\u001f\u007f]/.test(code)) fail('Postal code is invalid.');
      const base = deps.addresses().postalLookup;
      const answer = await lookup(base === undefined ? undefined : postalLookupAddress(base, country, code), signal);
      return store(regionFromPostalAnswer(country, code, answer), signal);
    }),
    suggest: () => run(async (signal) => {
      if (deps.current()?.origin === 'manual') return MANUAL_REGION_PRIORITY;
      const region = regionFromIpAnswer(await lookup(deps.addresses().ipLocation, signal));
      // The user may have chosen a region while the lookup ran.
      if (deps.current()?.origin === 'manual') return MANUAL_REGION_PRIORITY;
      return store(region, signal);
    }),
    clear: () => run((signal) => store(undefined, signal)),
  };
}
