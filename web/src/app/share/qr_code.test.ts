import { describe, expect, it } from 'vitest';
import {
  QR_MAX_VERSION, QrTextTooLong, qrByteCapacity, qrDataCodewordsFor, qrErrorCorrection, qrFormatBits,
  qrMatrix, qrPenalty, qrSvg, qrSvgMarkup, qrVersionBits, qrVersionFor,
} from './qr_code';

// Byte-mode capacities at level M as the standard's capacity table prints them.
const PUBLISHED_BYTE_CAPACITY_M = [
  14, 26, 42, 62, 84, 106, 122, 152, 180, 213, 251, 287, 331, 362, 412, 450, 504, 560, 624, 666,
  711, 779, 857, 911, 997,
];

describe('capacity and version choice', () => {
  it('holds what the standard publishes for every version', () => {
    const capacities = Array.from({ length: QR_MAX_VERSION }, (_, i) => qrByteCapacity(i + 1));
    expect(capacities).toEqual(PUBLISHED_BYTE_CAPACITY_M);
  });

  it.each(PUBLISHED_BYTE_CAPACITY_M.map((capacity, i) => [i + 1, capacity] as const))(
    'version %i ends at %i bytes', (version, capacity) => {
      expect(qrVersionFor(capacity)).toBe(version);
      expect(qrVersionFor(capacity + 1)).toBe(version === QR_MAX_VERSION ? null : version + 1);
    },
  );

  it('refuses one byte beyond version 25, counting UTF-8 bytes rather than characters', () => {
    expect(qrMatrix('a'.repeat(997)).version).toBe(25);
    expect(() => qrMatrix('a'.repeat(998))).toThrow(QrTextTooLong);
    expect(() => qrMatrix('a'.repeat(998))).toThrow('qr-text-too-long');
    // 499 two-byte characters are 998 bytes.
    expect(() => qrMatrix('é'.repeat(499))).toThrow('qr-text-too-long');
    expect(qrMatrix('é'.repeat(498) + 'a').version).toBe(25);
  });
});

describe('format and version information', () => {
  // Level M rows of the standard's format information table, masks 0 to 7.
  it.each([
    [0, '101010000010010'], [1, '101000100100101'], [2, '101111001111100'], [3, '101101101001011'],
    [4, '100010111111001'], [5, '100000011001110'], [6, '100111110010111'], [7, '100101010100000'],
  ])('mask %i reads %s', (mask, bits) => {
    expect(qrFormatBits(mask).toString(2).padStart(15, '0')).toBe(bits);
  });

  // The standard's version information table, versions 7 to 25.
  it.each([
    [7, 0x07c94], [8, 0x085bc], [9, 0x09a99], [10, 0x0a4d3], [11, 0x0bbf6], [12, 0x0c762],
    [13, 0x0d847], [14, 0x0e60d], [15, 0x0f928], [16, 0x10b78], [17, 0x1145d], [18, 0x12a17],
    [19, 0x13532], [20, 0x149a6], [21, 0x15683], [22, 0x168c9], [23, 0x177ec], [24, 0x18ec4],
    [25, 0x191e1],
  ])('version %i reads %s', (version, bits) => {
    expect(qrVersionBits(version)).toBe(bits);
  });
});

describe('codewords', () => {
  it('packs mode, length, data, terminator and alternating pad bytes', () => {
    expect(qrDataCodewordsFor(new TextEncoder().encode('abc'), 1)).toEqual(
      [0x40, 0x36, 0x16, 0x26, 0x30, 236, 17, 236, 17, 236, 17, 236, 17, 236, 17, 236],
    );
  });

  it('drops the terminator when the data fills the capacity', () => {
    const codewords = qrDataCodewordsFor(new TextEncoder().encode('z'.repeat(14)), 1);
    expect(codewords).toHaveLength(16);
    expect(codewords[15]).toBe(0xa0); // low nibble of 'z' (0x7a) then four terminator bits
  });

  it('uses a 16-bit length from version 10', () => {
    const codewords = qrDataCodewordsFor(new TextEncoder().encode('a'.repeat(200)), 10);
    expect(codewords.slice(0, 3)).toEqual([0x40, 0x0c, 0x86]); // 0100, 0x00c8, then 'a' (0x61)
  });

  it('computes the Reed–Solomon codewords of the standard worked example (version 1-M)', () => {
    const data = [32, 91, 11, 120, 209, 114, 220, 77, 67, 64, 236, 17, 236, 17, 236, 17];
    expect(qrErrorCorrection(data, 10)).toEqual([196, 35, 39, 119, 235, 215, 231, 226, 93, 23]);
  });
});

describe('mask penalty', () => {
  it('scores an all-light square by runs, blocks and balance', () => {
    const light = Array.from({ length: 21 }, () => new Array<boolean>(21).fill(false));
    // 42 runs of 21 (3 + 16 each), 400 blocks of 3, balance 10 × (10 − 1).
    expect(qrPenalty(light)).toBe(42 * 19 + 400 * 3 + 90);
  });

  it.each(['10111010000', '00001011101'])('adds 40 for each finder-like pattern %s', (line) => {
    // Eleven equal rows: 11 patterns (440); eleven one-colour columns of 11 (9 each);
    // five one-colour pairs per row pair over 10 row pairs (150); 55 of 121 dark (0).
    const square = Array.from({ length: 11 }, () => [...line].map((c) => c === '1'));
    expect(qrPenalty(square)).toBe(440 + 99 + 150);
  });
});

describe('matrix and SVG', () => {
  it('draws a 3-character text as version 1 with a 29 by 29 view', () => {
    const matrix = qrMatrix('abc');
    expect([matrix.version, matrix.size]).toEqual([1, 21]);
    const svg = qrSvgMarkup('abc', 'Code to scan for this link');
    expect(svg).toContain('viewBox="0 0 29 29"');
    expect(svg).toContain('role="img"');
    expect(svg).toContain('aria-label="Code to scan for this link"');
    expect(svg).toContain('shape-rendering="crispEdges"');
    expect(svg.match(/<path /g)).toHaveLength(1);
  });

  it('puts the finder, timing, dark module and version information where the standard does', () => {
    const { dark, size } = qrMatrix('x'.repeat(150)); // version 8, 49 modules
    expect(size).toBe(49);
    const row = (y: number, from: number, to: number) => dark[y].slice(from, to).map(Number).join('');
    expect(row(0, 0, 8)).toBe('11111110');
    expect(row(2, 0, 8)).toBe('10111010');
    expect(row(6, 8, size - 8)).toBe('10'.repeat(16) + '1');
    expect(dark[size - 8][8]).toBe(true);
    // Version information, bit i at column i / 3 and row size - 11 + i % 3 (and transposed).
    const bits = qrVersionBits(8);
    for (let i = 0; i < 18; i += 1) {
      const expected = ((bits >>> i) & 1) === 1;
      expect(dark[size - 11 + (i % 3)][Math.floor(i / 3)]).toBe(expected);
      expect(dark[Math.floor(i / 3)][size - 11 + (i % 3)]).toBe(expected);
    }
  });

  it('keeps the format information of the chosen mask in both copies', () => {
    const { dark, size, mask } = qrMatrix('https://watch.zorvex.tv/Zorvex/watch/#v=1');
    const bits = qrFormatBits(mask);
    const bit = (i: number) => ((bits >>> i) & 1) === 1;
    for (let i = 0; i < 8; i += 1) expect(dark[8][size - 1 - i]).toBe(bit(i));
    for (let i = 8; i < 15; i += 1) expect(dark[size - 15 + i][8]).toBe(bit(i));
    for (let i = 0; i <= 5; i += 1) expect(dark[i][8]).toBe(bit(i));
    for (let i = 9; i < 15; i += 1) expect(dark[8][14 - i]).toBe(bit(i));
  });

  it('builds the same element in the document as the standalone markup', () => {
    interface FakeNode { ns: string; name: string; attributes: Record<string, string>; children: FakeNode[] }
    const doc = {
      createElementNS(ns: string, name: string) {
        const node: FakeNode & { setAttribute(k: string, v: string): void; append(...c: FakeNode[]): void } = {
          ns, name, attributes: {}, children: [],
          setAttribute(key, value) { node.attributes[key] = value; },
          append(...children) { node.children.push(...children); },
        };
        return node;
      },
    } as unknown as Document;
    const serialise = (node: FakeNode): string => {
      const own = Object.entries(node.attributes).map(([k, v]) => ` ${k}="${v}"`).join('');
      const xmlns = node.name === 'svg' ? ` xmlns="${node.ns}"` : '';
      return node.children.length === 0 ? `<${node.name}${own}/>` : `<${node.name}${xmlns}${own}>${node.children.map(serialise).join('')}</${node.name}>`;
    };
    const element = qrSvg('https://watch.zorvex.tv/', 'Code to scan for this link', doc) as unknown as FakeNode;
    expect(element.children.every((child) => child.ns === 'http://www.w3.org/2000/svg')).toBe(true);
    expect(serialise(element)).toBe(qrSvgMarkup('https://watch.zorvex.tv/', 'Code to scan for this link'));
  });

  it('escapes the label', () => {
    expect(qrSvgMarkup('a', 'Tom & "Jerry" <tv>')).toContain('aria-label="Tom &amp; &quot;Jerry&quot; &lt;tv&gt;"');
  });
});
