import { describe, expect, it } from 'vitest';
import { boundedText, utf8Length } from './reply_checks';

const encoded = (text: string) => new TextEncoder().encode(text).length;
// Past the length from which the count is made by the regular-expression engine.
const long = (text: string) => 'a'.repeat(5_000) + text + 'b'.repeat(5_000);

describe('the UTF-8 length of a reply text', () => {
  const wellFormed = ['', 'plain', 'é', '€', '😀', 'Télé 名前 😀 Ünï', 'x\u07ff\u0800\uffff\u{10000}\u{10ffff}'];
  it.each(wellFormed.flatMap((text) => [text, long(text), text.repeat(2_000)]).map((text) => [text.slice(0, 24), text]))(
    'counts %j as the encoder does', (_shown, text) => {
      expect(utf8Length(text)).toBe(encoded(text));
    });

  const lone = ['\ud800', '\udc00', 'a\ud800b', 'a\udc00b', '\udc00\ud800', '😀\ud800', '\ud800a\udc00'];
  it.each(lone.flatMap((text) => [text, long(text), text.repeat(2_000)]).map((text) => [text.slice(0, 12), text]))(
    'refuses %j with a lone surrogate', (_shown, text) => {
      expect(utf8Length(text)).toBeUndefined();
    });

  it('answers the same where the engine has no well-formed check of its own', () => {
    const prototype = String.prototype as { isWellFormed?: (() => boolean) | undefined };
    const own = prototype.isWellFormed;
    delete prototype.isWellFormed;
    try {
      for (const text of wellFormed.map(long)) expect(utf8Length(text)).toBe(encoded(text));
      for (const text of lone.map(long)) expect(utf8Length(text)).toBeUndefined();
    } finally {
      prototype.isWellFormed = own;
    }
  });

  it('bounds a long text by its bytes, not its length', () => {
    const text = long('名');
    expect(boundedText(text, 10_003)).toBe(true);
    expect(boundedText(text, 10_002)).toBe(false);
  });
});
