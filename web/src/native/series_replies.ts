// The reply of the series lookup: shows named like the search (and, when the search names a
// person, that person's shows), with the service's attribution.

export const SERIES_ATTRIBUTION = 'Show information from TVmaze (CC BY-SA 4.0)';
export const SHOW_INVALID = 'Series suggestion is invalid.';
export const SUGGESTIONS_INVALID = 'Series suggestions are invalid.';

export interface SeriesShow {
  name: string;
  premieredYear?: number;
  endedYear?: number;
  network?: string;
}

export interface SeriesSuggestions {
  shows: SeriesShow[];
  attribution: string;
  person?: { name: string; shows: SeriesShow[] };
}

const encoder = new TextEncoder();
// eslint-disable-next-line no-control-regex
const CONTROL = /[\u0000-\u001f\u007f-\u009f]/;
const isRecord = (value: unknown): value is Record<string, unknown> =>
  typeof value === 'object' && value !== null && !Array.isArray(value) && Object.getPrototypeOf(value) === Object.prototype;
const boundedText = (value: unknown, bytes: number, blank = false): value is string =>
  typeof value === 'string' && (blank || value.trim() !== '') && !CONTROL.test(value) && encoder.encode(value).length <= bytes;
const isYear = (value: unknown) => Number.isInteger(value) && (value as number) >= 1900 && (value as number) <= 2100;

function readShow(value: unknown): SeriesShow {
  const fail = () => new Error(SHOW_INVALID);
  if (!isRecord(value) || Object.keys(value).some((key) => !['name', 'premieredYear', 'endedYear', 'network'].includes(key))) throw fail();
  if (!boundedText(value['name'], 256)) throw fail();
  if (value['premieredYear'] !== undefined && !isYear(value['premieredYear'])) throw fail();
  if (value['endedYear'] !== undefined && !isYear(value['endedYear'])) throw fail();
  if (value['network'] !== undefined && !boundedText(value['network'], 128)) throw fail();
  return { ...value } as unknown as SeriesShow;
}

function readShows(value: unknown, limit: number): SeriesShow[] {
  if (!Array.isArray(value) || value.length > limit) throw new Error(SUGGESTIONS_INVALID);
  return value.map(readShow);
}

/** The checked reply; a bad show or a bad whole throws (nothing is shown then). */
export function readSeriesSuggestions(reply: unknown): SeriesSuggestions {
  const fail = () => new Error(SUGGESTIONS_INVALID);
  if (!isRecord(reply) || Object.keys(reply).some((key) => !['shows', 'attribution', 'person'].includes(key))) throw fail();
  if (reply['attribution'] !== SERIES_ATTRIBUTION) throw fail();
  const shows = readShows(reply['shows'], 5);
  const person = reply['person'];
  if (person === undefined) return { shows, attribution: SERIES_ATTRIBUTION };
  if (!isRecord(person) || Object.keys(person).sort().join(',') !== 'name,shows' || !boundedText(person['name'], 256)) throw fail();
  return { shows, attribution: SERIES_ATTRIBUTION, person: { name: person['name'], shows: readShows(person['shows'], 12) } };
}
