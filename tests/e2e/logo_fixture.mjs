// Channel logos for end-to-end tests: PNG pictures made at test time and the core's logo cache
// of a data directory filled with them beforehand, so no logo is fetched from anywhere.
import { createHash } from 'node:crypto';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { deflateSync } from 'node:zlib';

function chunk(type, data) {
  const length = Buffer.alloc(4);
  length.writeUInt32BE(data.length);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(Buffer.concat([Buffer.from(type), data])));
  return Buffer.concat([length, Buffer.from(type), data, crc]);
}

function crc32(bytes) {
  let crc = 0xffffffff;
  for (const byte of bytes) {
    crc ^= byte;
    for (let k = 0; k < 8; k += 1) crc = (crc >>> 1) ^ (0xedb88320 & -(crc & 1));
  }
  return (crc ^ 0xffffffff) >>> 0;
}

/** A solid orange PNG; the broken one declares a colour type no decoder knows. */
export function png(width, height, broken = false) {
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header.set([8, broken ? 1 : 2, 0, 0, 0], 8);
  const line = Buffer.concat([Buffer.from([0]), Buffer.alloc(width * 3, Buffer.from([255, 140, 0]))]);
  const raw = Buffer.concat(Array.from({ length: height }, () => line));
  const data = deflateSync(raw);
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', header), chunk('IDAT', data), chunk('IEND', Buffer.alloc(0)),
  ]);
}

/** Fills the core's logo cache of a data directory with `logos`, each [provider id, address, bytes]. */
export function seedLogos(dataDirectory, logos) {
  const cache = join(dataDirectory, 'channel-logo-cache-v1');
  mkdirSync(cache, { recursive: true });
  const list = logos.map(([channel, url]) => ({
    channel, feed: null, in_use: true, tags: [], width: 64, height: 32, format: 'PNG', url,
  }));
  writeFileSync(join(cache, 'directory.json'), JSON.stringify(list));
  for (const [, url, bytes] of logos) {
    writeFileSync(join(cache, `${createHash('sha256').update(url).digest('hex')}.img`), bytes);
  }
}
