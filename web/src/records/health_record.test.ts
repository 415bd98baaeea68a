import { describe, expect, it } from 'vitest';
import { checkEvidence, verdictOf } from './health_record';

describe('HTTP evidence', () => {
  it.each<[string, unknown, string]>([
    ['a 403', { kind: 'http', status: 403 }, 'AccessDenied'],
    ['a 404', { kind: 'http', status: 404 }, 'TemporaryUnavailable'],
    ['a 204 without recognised content', { kind: 'http', status: 204 }, 'NotChecked'],
    ['a 200 with recognised content', { kind: 'http', status: 200, contentRecognized: true }, 'Reachable'],
    ['the lowest status', { kind: 'http', status: 100 }, 'NotChecked'],
    ['the highest status', { kind: 'http', status: 599 }, 'TemporaryUnavailable'],
  ])('judges %s', (_, value, verdict) => {
    expect(verdictOf(checkEvidence(value))).toBe(verdict);
  });

  it.each<[string, unknown, string]>([
    ['a status below 100', { kind: 'http', status: 99 }, 'Health HTTP status is invalid.'],
    ['a status above 599', { kind: 'http', status: 600 }, 'Health HTTP status is invalid.'],
    ['a fractional status', { kind: 'http', status: 200.5 }, 'Health HTTP status is invalid.'],
    ['an unknown member', { kind: 'http', status: 200, note: 'x' }, 'Health HTTP evidence is invalid.'],
    ['a recognition that is not a boolean', { kind: 'http', status: 200, contentRecognized: 1 }, 'Health HTTP evidence is invalid.'],
  ])('refuses %s', (_, value, message) => {
    expect(() => checkEvidence(value)).toThrow(message);
  });
});
