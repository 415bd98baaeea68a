import { describe, expect, it } from 'vitest';
import { readSourceInspection } from './probe_reply';

describe('the core\'s source inspection reply', () => {
  it.each<[string, unknown, unknown]>([
    ['a catalog with its text and a parameterised type', { kind: 'catalog', text: '#EXTM3U\n', mime: 'Audio/X-MpegURL; charset=utf-8' },
      { kind: 'catalog', text: '#EXTM3U\n', mime: 'audio/x-mpegurl' }],
    ['media with an empty type, which is dropped', { kind: 'media', mime: '' }, { kind: 'media' }],
    ['a type that is no type/subtype, dropped', { kind: 'hls', mime: 'text' }, { kind: 'hls' }],
    ['a type with a control character, dropped', { kind: 'media', mime: 'video/mp4\u0000' }, { kind: 'media' }],
    ['a type past 128 characters, dropped', { kind: 'media', mime: `video/${'a'.repeat(123)}` }, { kind: 'media' }],
    ['a type of exactly 128 characters', { kind: 'media', mime: `video/${'a'.repeat(122)}` }, { kind: 'media', mime: `video/${'a'.repeat(122)}` }],
  ])('reads %s', (_, reply, expected) => {
    expect(readSourceInspection(reply)).toEqual(expected);
  });

  it.each<[string, unknown]>([
    ['nothing', null],
    ['an unknown kind', { kind: 'video' }],
    ['no kind', { text: '#EXTM3U\n' }],
    ['text that is not text', { kind: 'catalog', text: 7 }],
    ['another member', { kind: 'media', url: 'https://a.test/' }],
  ])('refuses %s', (_, reply) => {
    expect(() => readSourceInspection(reply)).toThrow('The source inspection reply is invalid.');
  });
});
