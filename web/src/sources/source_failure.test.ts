import { describe, expect, it } from 'vitest';
import { InspectionFailure } from './probe_reply';
import { NO_SUPPORTED_CONTENT } from './source_collector';
import { sourceFailure } from './source_failure';

const read = (cause: unknown) =>
  new Error('This source could not be read. Check its connection and access permission; saved channels were retained.', { cause });

describe('why a source could not be read', () => {
  it.each<[string, unknown, { text: string; code?: string }]>([
    ['a playlist over the limit, under the collector\'s sentence', read(new InspectionFailure('playlist-too-large')),
      { text: 'Playlist exceeds the 20 MiB limit.', code: 'playlist-too-large' }],
    ['a refused connection', new InspectionFailure('connectivity-failure'),
      { text: 'The source could not be reached: the connection was refused or dropped.', code: 'connectivity-failure' }],
    ['an HTTP status', read(new InspectionFailure('http', 404)), { text: 'The source answered HTTP 404.', code: 'http-404' }],
    ['a bare core code', 'timeout', { text: 'The source did not answer in time.', code: 'timeout' }],
    ['the core\'s evidence of a playlist over the limit', new InspectionFailure('{"category":"playlist-too-large","phase":"body"}'),
      { text: 'Playlist exceeds the 20 MiB limit.', code: 'playlist-too-large' }],
    ['the core\'s evidence of an HTTP status', '{"category":"http","phase":"headers","status":410}',
      { text: 'The source answered HTTP 410.', code: 'http-410' }],
    ['an HTTP status as a code', 'http-503', { text: 'The source answered HTTP 503.', code: 'http-503' }],
    ['evidence of an unknown kind', '{"category":"range-refused","phase":"unknown"}',
      { text: 'The operation could not finish. Check the source, connection, or available storage.' }],
    ['content that is no playlist', new Error(NO_SUPPORTED_CONTENT), { text: NO_SUPPORTED_CONTENT }],
    ['an unknown core code', read(new InspectionFailure('storage-busy')),
      { text: 'This source could not be read. Check its connection and access permission; saved channels were retained.' }],
    ['a sentence naming the address', new Error('https://a.example/list.m3u answered 500'),
      { text: 'The operation could not finish. Check the source, connection, or available storage.' }],
  ])('%s', (_name, error, expected) => {
    expect(sourceFailure(error)).toEqual(expected);
  });
});
