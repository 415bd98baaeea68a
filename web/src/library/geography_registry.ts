// The names of the places a set of channels carries: countries, regions with their member
// countries, and subdivisions with their country. Built from the channels and checked against
// fixed bounds before anything labels or orders by it.

import { COUNTRIES, SUBDIVISIONS } from './geography_tables';

export interface Geography {
  country?: string;
  region?: string;
  state?: string;
}

export interface GeographyChannel {
  geography?: Geography;
}

const BUILT_IN_NAMES = new Map(COUNTRIES);

let displayNames: Intl.DisplayNames | null | undefined;
/** The platform's English name of a country code, else the built-in one, else the code itself. */
export function countryName(code: string): string {
  if (displayNames === undefined) {
    try { displayNames = new Intl.DisplayNames(['en'], { type: 'region' }); } catch { displayNames = null; }
  }
  const region = code === 'UK' ? 'GB' : code;
  let name: string | undefined;
  try {
    name = displayNames?.of(region);
  } catch {
    name = undefined;
  }
  return name !== undefined && name !== region ? name : BUILT_IN_NAMES.get(code) ?? code;
}

export interface GeographyRegistry {
  countries: Array<{ code: string; name: string }>;
  regions: Array<{ code: string; name: string; countries: string[] }>;
  states: Array<{ code: string; name: string; country: string }>;
}

export const MAX_REGISTRY_COUNTRIES = 1_000;
export const MAX_REGISTRY_REGIONS = 1_000;
export const MAX_REGISTRY_STATES = 10_000;
const MAX_NAME = 256;
const MAX_REGION_COUNTRIES = 1_000;
const COUNTRY = /^[A-Z]{2}$/;
const REGION = /^[A-Z0-9_-]{1,32}$/;
const STATE = /^[A-Z]{2}-[A-Z0-9]{1,8}$/;

const validName = (name: unknown): boolean =>
  typeof name === 'string' && name.length >= 1 && name.length <= MAX_NAME && !/[\u0000-\u001f\u007f]/.test(name);

/** Unique codes that all match `pattern`. */
const validCodes = (codes: readonly unknown[], pattern: RegExp): boolean =>
  codes.every((code) => typeof code === 'string' && pattern.test(code)) && new Set(codes).size === codes.length;

/** Throws the first breach of the registry's bounds and shapes. */
export function validateGeographyRegistry(registry: GeographyRegistry): GeographyRegistry {
  const { countries, regions, states } = registry;
  if (countries.length > MAX_REGISTRY_COUNTRIES || regions.length > MAX_REGISTRY_REGIONS || states.length > MAX_REGISTRY_STATES) {
    throw new Error('Geographic metadata exceeds its limit.');
  }
  if (!validCodes(countries.map((entry) => entry.code), COUNTRY) || !countries.every((entry) => validName(entry.name))) {
    throw new Error('Country metadata is invalid.');
  }
  const known = new Set(countries.map((entry) => entry.code));
  const regionValid = (entry: GeographyRegistry['regions'][number]): boolean =>
    validName(entry.name) && Array.isArray(entry.countries) && entry.countries.length <= MAX_REGION_COUNTRIES &&
    new Set(entry.countries).size === entry.countries.length && entry.countries.every((code) => known.has(code));
  if (!validCodes(regions.map((entry) => entry.code), REGION) || !regions.every(regionValid)) {
    throw new Error('Region metadata is invalid.');
  }
  const stateValid = (entry: GeographyRegistry['states'][number]): boolean =>
    validName(entry.name) && known.has(entry.country) && entry.code.startsWith(`${entry.country}-`);
  if (!validCodes(states.map((entry) => entry.code), STATE) || !states.every(stateValid)) {
    throw new Error('Subdivision metadata is invalid.');
  }
  return registry;
}

export type GeographyField = 'country' | 'region' | 'state';

/**
 * The registry of the places these channels carry. A name comes from `label` when it gives
 * one, else (countries) the platform's or the built-in name, (subdivisions) the built-in
 * label, else the code itself.
 */
export function geographyRegistry(
  channels: readonly GeographyChannel[], label: (field: GeographyField, code: string) => string | undefined = () => undefined,
): GeographyRegistry {
  const countries = new Set<string>();
  const regions = new Map<string, Set<string>>();
  const states = new Map<string, string>();
  for (const { geography } of channels) {
    if (!geography) continue;
    const { country, region, state } = geography;
    if (country !== undefined) countries.add(country);
    if (region !== undefined) {
      const members = regions.get(region) ?? new Set<string>();
      if (country !== undefined) members.add(country);
      regions.set(region, members);
    }
    if (state !== undefined && country !== undefined) states.set(state, country);
  }
  return validateGeographyRegistry({
    countries: [...countries].map((code) => ({ code, name: label('country', code) ?? countryName(code) })),
    regions: [...regions].map(([code, members]) => ({ code, name: label('region', code) ?? code, countries: [...members] })),
    states: [...states].map(([code, country]) => ({ code, name: label('state', code) ?? SUBDIVISIONS[code] ?? code, country })),
  });
}

const BUILT_IN_COUNTRIES = new Map(COUNTRIES);

/** Whether every name is the built-in one: only then may the core order and label the list. */
export function builtInRegistry(registry: GeographyRegistry): boolean {
  return registry.countries.every((entry) => entry.name === (BUILT_IN_COUNTRIES.get(entry.code) ?? entry.code)) &&
    registry.states.every((entry) => entry.name === (SUBDIVISIONS[entry.code] ?? entry.code)) &&
    registry.regions.every((entry) => entry.name === entry.code);
}

const EMPTY_REGISTRY: GeographyRegistry = { countries: [], regions: [], states: [] };

/**
 * The registry of these channels, or an empty one when their places break the registry's
 * bounds: the panel then names every place by its code rather than failing.
 */
export function registryOrEmpty(channels: readonly GeographyChannel[]): GeographyRegistry {
  try {
    return geographyRegistry(channels);
  } catch {
    return EMPTY_REGISTRY;
  }
}

/** The label of a place: the registry's name, else the code; a missing value is "Unknown". */
export function geographyLabel(field: GeographyField, code: string | null | undefined, registry: GeographyRegistry): string {
  if (code === null || code === undefined) return 'Unknown';
  const entries: ReadonlyArray<{ code: string; name: string }> =
    field === 'country' ? registry.countries : field === 'region' ? registry.regions : registry.states;
  return entries.find((entry) => entry.code === code)?.name ?? code;
}
