import { describe, expect, it } from 'vitest';
import {
  builtInRegistry, geographyLabel, geographyRegistry, MAX_REGISTRY_COUNTRIES, MAX_REGISTRY_REGIONS, MAX_REGISTRY_STATES, registryOrEmpty,
  validateGeographyRegistry, type GeographyField,
  type GeographyRegistry,
} from './geography_registry';

const LETTERS = 'ABCDEFGHIJKLMNOPQRSTUVWXYZ';
/** `count` distinct two-letter codes (26 × 26 = 676 at most). */
const countryCodes = (count: number) => Array.from({ length: count }, (_, i) => `${LETTERS[Math.floor(i / 26)]}${LETTERS[i % 26]}`);
const base = (): GeographyRegistry => ({
  countries: [{ code: 'US', name: 'United States' }, { code: 'CA', name: 'Canada' }],
  regions: [{ code: 'NORTH_AMERICA', name: 'North America', countries: ['US', 'CA'] }],
  states: [{ code: 'US-TX', name: 'Texas', country: 'US' }],
});

describe('geography registry bounds', () => {
  // Two-letter codes cannot reach 1,001 distinct countries, so the country bound is met with
  // repeated codes: the size check comes before any other.
  it.each([
    ['countries at the bound pass the size check', { countries: Array.from({ length: MAX_REGISTRY_COUNTRIES }, () => ({ code: 'US', name: 'US' })) }, 'Country metadata is invalid.'],
    ['countries past the bound', { countries: Array.from({ length: MAX_REGISTRY_COUNTRIES + 1 }, () => ({ code: 'US', name: 'US' })) }, 'Geographic metadata exceeds its limit.'],
    ['regions at the bound', { regions: Array.from({ length: MAX_REGISTRY_REGIONS }, (_, i) => ({ code: `R${i}`, name: `R${i}`, countries: ['US'] })) }, null],
    ['regions past the bound', { regions: Array.from({ length: MAX_REGISTRY_REGIONS + 1 }, (_, i) => ({ code: `R${i}`, name: `R${i}`, countries: ['US'] })) }, 'Geographic metadata exceeds its limit.'],
    ['states at the bound', { states: Array.from({ length: MAX_REGISTRY_STATES }, (_, i) => ({ code: `US-${i}`, name: `S${i}`, country: 'US' })) }, null],
    ['states past the bound', { states: Array.from({ length: MAX_REGISTRY_STATES + 1 }, (_, i) => ({ code: `US-${i}`, name: `S${i}`, country: 'US' })) }, 'Geographic metadata exceeds its limit.'],
  ])('%s', (_name, change, message) => {
    const registry = { ...base(), ...change };
    if (message === null) expect(validateGeographyRegistry(registry)).toBe(registry);
    else expect(() => validateGeographyRegistry(registry)).toThrow(message);
  });

  it('accepts 676 distinct countries', () => {
    const registry = { ...base(), countries: countryCodes(676).map((code) => ({ code, name: code })) };
    expect(validateGeographyRegistry(registry).countries).toHaveLength(676);
  });

  it.each([
    ['a name of 256 characters', (r: GeographyRegistry) => void (r.countries[0]!.name = 'x'.repeat(256)), null],
    ['a country name of 257 characters', (r: GeographyRegistry) => void (r.countries[0]!.name = 'x'.repeat(257)), 'Country metadata is invalid.'],
    ['an empty country name', (r: GeographyRegistry) => void (r.countries[0]!.name = ''), 'Country metadata is invalid.'],
    ['a control character in a country name', (r: GeographyRegistry) => void (r.countries[0]!.name = 'United\nStates'), 'Country metadata is invalid.'],
    ['a repeated country', (r: GeographyRegistry) => void r.countries.push({ code: 'US', name: 'Again' }), 'Country metadata is invalid.'],
    ['a lower-case country code', (r: GeographyRegistry) => void (r.countries[1]!.code = 'ca'), 'Country metadata is invalid.'],
    ['a region with an unknown country', (r: GeographyRegistry) => void r.regions[0]!.countries.push('MX'), 'Region metadata is invalid.'],
    ['a region naming a country twice', (r: GeographyRegistry) => void r.regions[0]!.countries.push('US'), 'Region metadata is invalid.'],
    ['a region with 1,001 countries', (r: GeographyRegistry) => void (r.regions[0]!.countries = Array.from({ length: 1_001 }, () => 'US')), 'Region metadata is invalid.'],
    ['a repeated region', (r: GeographyRegistry) => void r.regions.push({ ...r.regions[0]!, countries: [] }), 'Region metadata is invalid.'],
    ['a region code of 33 characters', (r: GeographyRegistry) => void (r.regions[0]!.code = 'R'.repeat(33)), 'Region metadata is invalid.'],
    ['a region name of 257 characters', (r: GeographyRegistry) => void (r.regions[0]!.name = 'x'.repeat(257)), 'Region metadata is invalid.'],
    ['a subdivision of an unknown country', (r: GeographyRegistry) => void r.states.push({ code: 'MX-JAL', name: 'Jalisco', country: 'MX' }), 'Subdivision metadata is invalid.'],
    ['a subdivision not prefixed by its country', (r: GeographyRegistry) => void (r.states[0]!.country = 'CA'), 'Subdivision metadata is invalid.'],
    ['a repeated subdivision', (r: GeographyRegistry) => void r.states.push({ ...r.states[0]! }), 'Subdivision metadata is invalid.'],
    ['a subdivision code past 8 characters', (r: GeographyRegistry) => void (r.states[0]!.code = 'US-ABCDEFGHI'), 'Subdivision metadata is invalid.'],
    ['an empty subdivision name', (r: GeographyRegistry) => void (r.states[0]!.name = ''), 'Subdivision metadata is invalid.'],
  ])('checks %s', (_name, change, message) => {
    const registry = base();
    change(registry);
    if (message === null) expect(validateGeographyRegistry(registry)).toBe(registry);
    else expect(() => validateGeographyRegistry(registry)).toThrow(message);
  });
});

describe('geography registry from channels', () => {
  const channels = [
    { geography: { country: 'US', state: 'US-TX', region: 'SOUTH' } },
    { geography: { country: 'UK', region: 'SOUTH' } },
    { geography: { country: 'US' } },
    {},
  ];

  it('collects countries, regions with their members and subdivisions with their country', () => {
    const registry = geographyRegistry(channels, (field, code) => (field === 'country' ? `name of ${code}` : undefined));
    expect(registry).toEqual({
      countries: [{ code: 'US', name: 'name of US' }, { code: 'UK', name: 'name of UK' }],
      regions: [{ code: 'SOUTH', name: 'SOUTH', countries: ['US', 'UK'] }],
      states: [{ code: 'US-TX', name: 'Texas', country: 'US' }],
    });
    expect(builtInRegistry(registry)).toBe(false);
  });

  it.each([
    ['built-in names', {}, true],
    ['a region named other than its code', { region: 'The South' }, false],
    ['a subdivision named other than its label', { state: 'Lone Star' }, false],
  ])('tells a registry with %s', (_name, names: { region?: string; state?: string }, builtIn) => {
    const registry = geographyRegistry(channels, (field) => (field === 'region' ? names.region : field === 'state' ? names.state : undefined));
    registry.countries = registry.countries.map(({ code }) => ({ code, name: code === 'US' ? 'United States' : 'United Kingdom' }));
    expect(builtInRegistry(registry)).toBe(builtIn);
  });
});

describe('geography labels', () => {
  const registry = geographyRegistry([
    { geography: { country: 'US', state: 'US-TX', region: 'SOUTH' } },
    { geography: { country: 'UK' } },
  ], (field, code) => (field === 'region' ? `the ${code.toLowerCase()}` : undefined));

  it.each<[GeographyField, string | null | undefined, string]>([
    ['country', 'UK', 'United Kingdom'],
    ['country', 'FR', 'FR'],
    ['country', null, 'Unknown'],
    ['region', 'SOUTH', 'the south'],
    ['region', 'NORTH', 'NORTH'],
    ['state', 'US-TX', 'Texas'],
    ['state', 'US-CA', 'US-CA'],
    ['state', undefined, 'Unknown'],
  ])('names %s %s "%s"', (field, code, label) => {
    expect(geographyLabel(field, code, registry)).toBe(label);
  });

  it('names nothing but codes when the channels break the registry', () => {
    const many = Array.from({ length: 1_001 }, (_, i) => ({ geography: { region: `R${i}` } }));
    const empty = registryOrEmpty(many);
    expect(empty).toEqual({ countries: [], regions: [], states: [] });
    expect(geographyLabel('region', 'R1', empty)).toBe('R1');
  });
});
