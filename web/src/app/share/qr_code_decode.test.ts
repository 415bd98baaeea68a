// The encoder checked against an independent reader: each SVG is rendered by librsvg
// (rsvg-convert) and read back by zbar (zbarimg). scripts/bootstrap installs both; the test is
// skipped, saying so, only where they are missing, and CTest requires them.
import { execFile, execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { env } from 'node:process';
import { afterAll, describe, expect, it } from 'vitest';
import { QR_MAX_VERSION, qrByteCapacity, qrMatrix, qrSvgMarkup } from './qr_code';
import { shareLink } from './share_links';

const run = (file: string, args: string[]): Promise<Uint8Array> => new Promise((resolve, reject) => {
  execFile(file, args, { encoding: 'buffer' }, (error, stdout) => (error ? reject(error) : resolve(stdout)));
});

const toolPresent = (tool: string): boolean => {
  try {
    execFileSync('which', [tool], { stdio: 'ignore' });
    return true;
  } catch {
    return false;
  }
};
const decoderPresent = toolPresent('zbarimg') && toolPresent('rsvg-convert');
if (!decoderPresent) {
  if (env.ZORVEX_QR_DECODER_REQUIRED === '1') {
    throw new Error('zbarimg and rsvg-convert are required here: run scripts/bootstrap.');
  }
  console.warn('QR decoding check skipped: zbarimg or rsvg-convert is not installed (scripts/bootstrap installs them).');
}

// Printable ASCII with the characters links carry; a fixed walk so every length differs in content.
const ALPHABET = 'abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-._~:/?#[]@!$&()*+,;=% ';
const asciiText = (length: number, seed: number): string =>
  Array.from({ length }, (_, i) => ALPHABET[(i * 7 + seed * 13 + ((i * i) % 11)) % ALPHABET.length]).join('');

const utf8Length = (text: string): number => new TextEncoder().encode(text).length;

interface Row { name: string; text: string; version: number }

const rows: Row[] = [{ name: '1 byte', text: 'Z', version: 1 }];
for (let version = 1; version <= QR_MAX_VERSION; version += 1) {
  const capacity = qrByteCapacity(version);
  for (const length of [capacity - 1, capacity]) {
    rows.push({ name: `${length} bytes`, text: asciiText(length, version), version });
  }
  if (version < QR_MAX_VERSION) {
    rows.push({ name: `${capacity + 1} bytes`, text: asciiText(capacity + 1, version), version: version + 1 });
  }
}
const greek = 'Ελληνική Ραδιοφωνία Τηλεόραση';
const mixed = `Watch 日本のニュース 📺 — Télé Québec ${greek}`;
rows.push(
  { name: 'Greek name', text: greek, version: qrMatrix(greek).version },
  { name: 'CJK, an emoji and accents', text: mixed, version: qrMatrix(mixed).version },
  // 498 two-byte characters and one ASCII byte fill version 25 exactly.
  { name: 'two-byte characters filling version 25', text: 'é'.repeat(498) + 'a', version: 25 },
  { name: 'three-byte characters at version 25', text: '漢'.repeat(332), version: 25 },
  {
    name: 'a channel share link',
    text: shareLink({ kind: 'channel', name: 'Café TV — Live', stream: 'https://streams.zorvex-demo.tv/cafe/index.m3u8', logo: 'https://img.zorvex-demo.tv/cafe.png' }).link,
    version: 0,
  },
  { name: 'a title share link', text: shareLink({ kind: 'title', name: 'Nosferatu', titleRef: '0f'.repeat(32) }).appLink, version: 0 },
);
for (const row of rows) if (row.version === 0) row.version = qrMatrix(row.text).version;

const workDirectory = decoderPresent ? mkdtempSync(`${tmpdir()}/zorvex-qr-`) : '';
afterAll(() => {
  if (workDirectory) rmSync(workDirectory, { recursive: true, force: true });
});

async function decode(text: string, file: string): Promise<string> {
  const svgPath = `${workDirectory}/${file}.svg`;
  const pngPath = `${workDirectory}/${file}.png`;
  writeFileSync(svgPath, qrSvgMarkup(text, 'Code to scan'));
  const side = qrMatrix(text).size + 8;
  // Four pixels a module, and no background given: the SVG's own white square must show.
  await run('rsvg-convert', ['-w', String(side * 4), '-h', String(side * 4), '-o', pngPath, svgPath]);
  // Binary output: the bytes as read, without zbar's guess of their character set (it takes
  // long runs of UTF-8 for Shift JIS).
  const stdout = await run('zbarimg', ['--quiet', '--raw', '--nodbus', '-Sdisable', '-Sqrcode.enable', '-Sbinary', pngPath]);
  return new TextDecoder('utf-8', { fatal: true }).decode(stdout).replace(/\n$/, '');
}

describe.skipIf(!decoderPresent)('decoded by zbarimg', () => {
  it('covers 1 byte up to the largest text version 25 holds', () => {
    expect(Math.max(...rows.map((row) => utf8Length(row.text)))).toBe(qrByteCapacity(QR_MAX_VERSION));
  });

  it.concurrent.each(rows.map((row, index) => [row.name, row.version, row, index] as const))(
    '%s (version %i) reads back unchanged', async (_name, version, row, index) => {
      expect(qrMatrix(row.text).version).toBe(version);
      expect(await decode(row.text, `row${index}`)).toBe(row.text);
    },
  );

  it('refuses one byte beyond version 25', () => {
    expect(() => qrSvgMarkup(asciiText(qrByteCapacity(QR_MAX_VERSION) + 1, 1), 'Code to scan')).toThrow('qr-text-too-long');
  });
});
