// The QR codes the share card and the send-app dialog show: a text's UTF-8 bytes in byte mode at
// error correction level M, versions 1 to 25 (Model 2). Pure functions build the module matrix and
// its SVG; only `qrSvg` touches the document.

/** Level M's block structure per version: error correction codewords per block, then
 * [block count, data codewords per block] for the standard's one or two groups. */
const LEVEL_M_BLOCKS: ReadonlyArray<readonly [number, ReadonlyArray<readonly [number, number]>]> = [
  [10, [[1, 16]]], [16, [[1, 28]]], [26, [[1, 44]]], [18, [[2, 32]]], [24, [[2, 43]]],
  [16, [[4, 27]]], [18, [[4, 31]]], [22, [[2, 38], [2, 39]]], [22, [[3, 36], [2, 37]]],
  [26, [[4, 43], [1, 44]]], [30, [[1, 50], [4, 51]]], [22, [[6, 36], [2, 37]]],
  [22, [[8, 37], [1, 38]]], [24, [[4, 40], [5, 41]]], [24, [[5, 41], [5, 42]]],
  [28, [[7, 45], [3, 46]]], [28, [[10, 46], [1, 47]]], [26, [[9, 43], [4, 44]]],
  [26, [[3, 44], [11, 45]]], [26, [[3, 41], [13, 42]]], [26, [[17, 42]]], [28, [[17, 46]]],
  [28, [[4, 47], [14, 48]]], [28, [[6, 45], [14, 46]]], [28, [[8, 47], [13, 48]]],
];

/** Centres of the alignment patterns on each axis, versions 2 to 25 (none for version 1). */
const ALIGNMENT_CENTRES: ReadonlyArray<ReadonlyArray<number>> = [
  [], [6, 18], [6, 22], [6, 26], [6, 30], [6, 34], [6, 22, 38], [6, 24, 42], [6, 26, 46],
  [6, 28, 50], [6, 30, 54], [6, 32, 58], [6, 34, 62], [6, 26, 46, 66], [6, 26, 48, 70],
  [6, 26, 50, 74], [6, 30, 54, 78], [6, 30, 56, 82], [6, 30, 58, 86], [6, 34, 62, 90],
  [6, 28, 50, 72, 94], [6, 26, 50, 74, 98], [6, 30, 54, 78, 102], [6, 28, 54, 80, 106],
  [6, 32, 58, 84, 110],
];

export const QR_MAX_VERSION = LEVEL_M_BLOCKS.length;
const QUIET_ZONE = 4;

export class QrTextTooLong extends Error {
  constructor() {
    super('qr-text-too-long');
    this.name = 'QrTextTooLong';
  }
}

/** Data codewords of a version at level M. */
export function qrDataCodewords(version: number): number {
  const [, groups] = LEVEL_M_BLOCKS[version - 1];
  return groups.reduce((sum, [count, size]) => sum + count * size, 0);
}

const lengthBits = (version: number): number => (version <= 9 ? 8 : 16);

/** The most bytes a version holds in byte mode at level M. */
export function qrByteCapacity(version: number): number {
  return Math.floor((qrDataCodewords(version) * 8 - 4 - lengthBits(version)) / 8);
}

/** The smallest version that holds `byteCount` bytes, or null when none up to 25 does. */
export function qrVersionFor(byteCount: number): number | null {
  for (let version = 1; version <= QR_MAX_VERSION; version += 1) {
    if (byteCount <= qrByteCapacity(version)) return version;
  }
  return null;
}

// GF(256) with the field polynomial x^8 + x^4 + x^3 + x^2 + 1 (285).
function gfMultiply(x: number, y: number): number {
  let z = 0;
  for (let i = 7; i >= 0; i -= 1) {
    z = (z << 1) ^ ((z >>> 7) * 285);
    z ^= ((y >>> i) & 1) * x;
  }
  return z & 0xff;
}

/** The Reed–Solomon generator of `degree`, highest coefficient (always 1) left out. */
function rsGenerator(degree: number): number[] {
  const result = new Array<number>(degree).fill(0);
  result[degree - 1] = 1;
  let root = 1;
  for (let i = 0; i < degree; i += 1) {
    for (let j = 0; j < degree; j += 1) {
      result[j] = gfMultiply(result[j], root);
      if (j + 1 < degree) result[j] ^= result[j + 1];
    }
    root = gfMultiply(root, 2);
  }
  return result;
}

/** The `degree` error correction codewords of one block. */
export function qrErrorCorrection(data: readonly number[], degree: number): number[] {
  const generator = rsGenerator(degree);
  const remainder = new Array<number>(degree).fill(0);
  for (const byte of data) {
    const factor = byte ^ (remainder.shift() as number);
    remainder.push(0);
    for (let i = 0; i < degree; i += 1) remainder[i] ^= gfMultiply(generator[i], factor);
  }
  return remainder;
}

/** Mode, length, data, terminator and pad bytes filling the version's data codewords. */
export function qrDataCodewordsFor(bytes: Uint8Array, version: number): number[] {
  const bits: number[] = [];
  const push = (value: number, count: number) => {
    for (let i = count - 1; i >= 0; i -= 1) bits.push((value >>> i) & 1);
  };
  push(0b0100, 4);
  push(bytes.length, lengthBits(version));
  for (const byte of bytes) push(byte, 8);
  const capacityBits = qrDataCodewords(version) * 8;
  push(0, Math.min(4, capacityBits - bits.length));
  push(0, (8 - (bits.length % 8)) % 8);
  const codewords: number[] = [];
  for (let i = 0; i < bits.length; i += 8) {
    codewords.push(bits.slice(i, i + 8).reduce((byte, bit) => (byte << 1) | bit, 0));
  }
  for (let pad = 0xec; codewords.length < capacityBits / 8; pad ^= 0xec ^ 0x11) codewords.push(pad);
  return codewords;
}

/** Split into level M's blocks, add each block's correction and interleave column by column. */
function interleavedCodewords(data: readonly number[], version: number): number[] {
  const [degree, groups] = LEVEL_M_BLOCKS[version - 1];
  const blocks: number[][] = [];
  let offset = 0;
  for (const [count, size] of groups) {
    for (let i = 0; i < count; i += 1) {
      blocks.push(data.slice(offset, offset + size));
      offset += size;
    }
  }
  const corrections = blocks.map((block) => qrErrorCorrection(block, degree));
  const result: number[] = [];
  const longest = Math.max(...blocks.map((block) => block.length));
  for (let column = 0; column < longest; column += 1) {
    for (const block of blocks) if (column < block.length) result.push(block[column]);
  }
  for (let column = 0; column < degree; column += 1) {
    for (const correction of corrections) result.push(correction[column]);
  }
  return result;
}

/** The 15 format bits for level M and `mask`: BCH(15,5) with generator 1335, masked by 21522. */
export function qrFormatBits(mask: number): number {
  const data = (0b00 << 3) | mask; // level M's indicator is 00
  let remainder = data;
  for (let i = 0; i < 10; i += 1) remainder = (remainder << 1) ^ ((remainder >>> 9) * 1335);
  return ((data << 10) | (remainder & 0x3ff)) ^ 21522;
}

/** The 18 version bits (versions 7 and up): BCH(18,6) with generator 7973. */
export function qrVersionBits(version: number): number {
  let remainder = version;
  for (let i = 0; i < 12; i += 1) remainder = (remainder << 1) ^ ((remainder >>> 11) * 7973);
  return (version << 12) | (remainder & 0xfff);
}

const MASKS: ReadonlyArray<(x: number, y: number) => boolean> = [
  (x, y) => (x + y) % 2 === 0,
  (_x, y) => y % 2 === 0,
  (x) => x % 3 === 0,
  (x, y) => (x + y) % 3 === 0,
  (x, y) => (Math.floor(x / 3) + Math.floor(y / 2)) % 2 === 0,
  (x, y) => ((x * y) % 2) + ((x * y) % 3) === 0,
  (x, y) => (((x * y) % 2) + ((x * y) % 3)) % 2 === 0,
  (x, y) => (((x + y) % 2) + ((x * y) % 3)) % 2 === 0,
];

/** A square of modules, row by row; true is dark. */
export interface QrMatrix {
  version: number;
  size: number;
  mask: number;
  dark: boolean[][];
}

class Grid {
  readonly dark: boolean[][];
  readonly reserved: boolean[][];

  constructor(readonly size: number) {
    this.dark = Array.from({ length: size }, () => new Array<boolean>(size).fill(false));
    this.reserved = Array.from({ length: size }, () => new Array<boolean>(size).fill(false));
  }

  fixed(x: number, y: number, dark: boolean) {
    this.dark[y][x] = dark;
    this.reserved[y][x] = true;
  }
}

function drawFunctionPatterns(grid: Grid, version: number) {
  const { size } = grid;
  for (let i = 0; i < size; i += 1) {
    grid.fixed(6, i, i % 2 === 0);
    grid.fixed(i, 6, i % 2 === 0);
  }
  // Finder patterns with their separators (the ring at distance 4 is the light separator).
  for (const [cx, cy] of [[3, 3], [size - 4, 3], [3, size - 4]]) {
    for (let dy = -4; dy <= 4; dy += 1) {
      for (let dx = -4; dx <= 4; dx += 1) {
        const x = cx + dx;
        const y = cy + dy;
        if (x < 0 || y < 0 || x >= size || y >= size) continue;
        const ring = Math.max(Math.abs(dx), Math.abs(dy));
        grid.fixed(x, y, ring !== 2 && ring !== 4);
      }
    }
  }
  const centres = ALIGNMENT_CENTRES[version - 1];
  const last = centres.length - 1;
  centres.forEach((cy, row) => centres.forEach((cx, column) => {
    // The three corners with a finder pattern have no alignment pattern.
    if ((row === 0 && column === 0) || (row === 0 && column === last) || (row === last && column === 0)) return;
    for (let dy = -2; dy <= 2; dy += 1) {
      for (let dx = -2; dx <= 2; dx += 1) grid.fixed(cx + dx, cy + dy, Math.max(Math.abs(dx), Math.abs(dy)) !== 1);
    }
  }));
  drawFormatBits(grid, 0); // reserves the areas; the chosen mask's bits replace them
  if (version >= 7) {
    const bits = qrVersionBits(version);
    for (let i = 0; i < 18; i += 1) {
      const dark = ((bits >>> i) & 1) === 1;
      const a = size - 11 + (i % 3);
      const b = Math.floor(i / 3);
      grid.fixed(a, b, dark);
      grid.fixed(b, a, dark);
    }
  }
}

function drawFormatBits(grid: Grid, mask: number) {
  const { size } = grid;
  const bits = qrFormatBits(mask);
  const bit = (i: number) => ((bits >>> i) & 1) === 1;
  for (let i = 0; i <= 5; i += 1) grid.fixed(8, i, bit(i));
  grid.fixed(8, 7, bit(6));
  grid.fixed(8, 8, bit(7));
  grid.fixed(7, 8, bit(8));
  for (let i = 9; i < 15; i += 1) grid.fixed(14 - i, 8, bit(i));
  for (let i = 0; i < 8; i += 1) grid.fixed(size - 1 - i, 8, bit(i));
  for (let i = 8; i < 15; i += 1) grid.fixed(8, size - 15 + i, bit(i));
  grid.fixed(8, size - 8, true); // the dark module
}

/** Codeword bits in the standard zigzag: two-column strips from the right, up then down,
 * skipping the vertical timing column; remainder bits stay light. */
function drawCodewords(grid: Grid, codewords: readonly number[]) {
  const { size } = grid;
  let index = 0;
  for (let right = size - 1; right >= 1; right -= 2) {
    if (right === 6) right = 5;
    const upward = ((right + 1) & 2) === 0;
    for (let step = 0; step < size; step += 1) {
      const y = upward ? size - 1 - step : step;
      for (let j = 0; j < 2; j += 1) {
        const x = right - j;
        if (grid.reserved[y][x]) continue;
        if (index < codewords.length * 8) {
          grid.dark[y][x] = ((codewords[index >>> 3] >>> (7 - (index & 7))) & 1) === 1;
          index += 1;
        }
      }
    }
  }
}

function applyMask(grid: Grid, mask: number) {
  const rule = MASKS[mask];
  for (let y = 0; y < grid.size; y += 1) {
    for (let x = 0; x < grid.size; x += 1) {
      if (!grid.reserved[y][x] && rule(x, y)) grid.dark[y][x] = !grid.dark[y][x];
    }
  }
}

const FINDER_LIKE = ['10111010000', '00001011101'];

/** The standard's penalty of a finished matrix (lower is better). */
export function qrPenalty(dark: readonly (readonly boolean[])[]): number {
  const size = dark.length;
  const lines: string[] = [];
  for (let i = 0; i < size; i += 1) {
    lines.push(dark[i].map((d) => (d ? '1' : '0')).join(''));
    lines.push(dark.map((row) => (row[i] ? '1' : '0')).join(''));
  }
  let penalty = 0;
  for (const line of lines) {
    for (const run of line.match(/0{5,}|1{5,}/g) ?? []) penalty += 3 + run.length - 5;
    for (const pattern of FINDER_LIKE) {
      for (let at = line.indexOf(pattern); at >= 0; at = line.indexOf(pattern, at + 1)) penalty += 40;
    }
  }
  let darkCount = 0;
  for (let y = 0; y < size; y += 1) {
    for (let x = 0; x < size; x += 1) {
      if (dark[y][x]) darkCount += 1;
      if (x + 1 < size && y + 1 < size) {
        const colour = dark[y][x];
        if (dark[y][x + 1] === colour && dark[y + 1][x] === colour && dark[y + 1][x + 1] === colour) penalty += 3;
      }
    }
  }
  const total = size * size;
  penalty += 10 * (Math.ceil(Math.abs(20 * darkCount - 10 * total) / total) - 1);
  return penalty;
}

/** The QR code of `text`; throws QrTextTooLong when its UTF-8 bytes do not fit version 25. */
export function qrMatrix(text: string): QrMatrix {
  const bytes = new TextEncoder().encode(text);
  const version = qrVersionFor(bytes.length);
  if (version === null) throw new QrTextTooLong();
  const codewords = interleavedCodewords(qrDataCodewordsFor(bytes, version), version);
  const base = new Grid(version * 4 + 17);
  drawFunctionPatterns(base, version);
  drawCodewords(base, codewords);
  let best: { mask: number; dark: boolean[][]; penalty: number } | null = null;
  for (let mask = 0; mask < MASKS.length; mask += 1) {
    const grid = new Grid(base.size);
    base.dark.forEach((row, y) => row.forEach((d, x) => { grid.dark[y][x] = d; grid.reserved[y][x] = base.reserved[y][x]; }));
    applyMask(grid, mask);
    drawFormatBits(grid, mask);
    const penalty = qrPenalty(grid.dark);
    if (best === null || penalty < best.penalty) best = { mask, dark: grid.dark, penalty };
  }
  const chosen = best as { mask: number; dark: boolean[][] };
  return { version, size: base.size, mask: chosen.mask, dark: chosen.dark };
}

/** The path of the dark modules, one rectangle per horizontal run, offset by the quiet zone. */
function darkPath(matrix: QrMatrix): string {
  const parts: string[] = [];
  matrix.dark.forEach((row, y) => {
    for (let x = 0; x < matrix.size; x += 1) {
      if (!row[x]) continue;
      let end = x;
      while (end + 1 < matrix.size && row[end + 1]) end += 1;
      const width = end - x + 1;
      parts.push(`M${x + QUIET_ZONE} ${y + QUIET_ZONE}h${width}v1h-${width}z`);
      x = end;
    }
  });
  return parts.join('');
}

interface SvgParts {
  svg: Record<string, string>;
  background: Record<string, string>;
  path: Record<string, string>;
}

function svgParts(text: string, label: string): SvgParts {
  const matrix = qrMatrix(text);
  const side = String(matrix.size + 2 * QUIET_ZONE);
  return {
    svg: { viewBox: `0 0 ${side} ${side}`, role: 'img', 'aria-label': label, 'shape-rendering': 'crispEdges' },
    background: { width: side, height: side, fill: '#ffffff' },
    path: { d: darkPath(matrix), fill: '#000000' },
  };
}

const SVG_NS = 'http://www.w3.org/2000/svg';

const escapeAttribute = (value: string): string =>
  value.replace(/&/g, '&amp;').replace(/"/g, '&quot;').replace(/</g, '&lt;').replace(/>/g, '&gt;');

const attributes = (values: Record<string, string>): string =>
  Object.entries(values).map(([name, value]) => ` ${name}="${escapeAttribute(value)}"`).join('');

/** The QR code of `text` as a standalone SVG document's text. */
export function qrSvgMarkup(text: string, label: string): string {
  const parts = svgParts(text, label);
  return `<svg xmlns="${SVG_NS}"${attributes(parts.svg)}><rect${attributes(parts.background)}/><path${attributes(parts.path)}/></svg>`;
}

/** The QR code of `text` as an SVG element labelled `label`; throws QrTextTooLong. */
export function qrSvg(text: string, label: string, doc: Document = document): SVGSVGElement {
  const parts = svgParts(text, label);
  const element = (name: string, values: Record<string, string>) => {
    const node = doc.createElementNS(SVG_NS, name);
    for (const [key, value] of Object.entries(values)) node.setAttribute(key, value);
    return node;
  };
  const svg = element('svg', parts.svg) as SVGSVGElement;
  svg.append(element('rect', parts.background), element('path', parts.path));
  return svg;
}
