// Scan windows for the commit tests: every window adds CHUNKS chunks of CHANNELS channels of
// source s, each channel with one observation of its first address, so a catalog that holds n
// windows holds exactly the channels c0 .. c(n*PER_WINDOW-1) and as many health records.
import { createHash } from 'node:crypto';

export const CHUNKS = 2;
export const CHANNELS = 2;
export const PER_WINDOW = CHUNKS * CHANNELS;

export const source = {
  id: 's', name: 'Source', location: 'https://example.test/list.m3u', kind: 'url', allowHttp: false,
};
export const preferences = {
  schemaVersion: 1, favorites: [], removedChannels: [], volume: 0.5, panelWidth: 300, muted: false,
  sources: [source],
};

const channelUrl = (i) => `https://example.test/live/${i}.m3u8`;

export function channel(i) {
  return { id: `c${i}`, sourceId: 's', name: `Channel ${i}`, category: 'News', urls: [channelUrl(i)] };
}

// The fingerprint is the SHA-256 of the documented target array.
export function health(i, observedAt = 1000) {
  const target = JSON.stringify(['health-target-v1', 's', 'url', source.location, false, `c${i}`, 0, channelUrl(i)]);
  return {
    schemaVersion: 1, channelId: `c${i}`, sourceId: 's', checkedUrlOrdinal: 0,
    targetFingerprint: createHash('sha256').update(target).digest('hex'),
    platform: 'linux', observerProfile: 'probe', observedAt,
    verdict: 'Reachable', evidence: { kind: 'recognized-media-response' }, origin: 'local',
  };
}

const range = (first, count) => Array.from({ length: count }, (_, k) => first + k);

/** The window that adds the (n+1)th window's channels to a catalog of n windows. */
export function scanWindow(n, { catalogRevision = String(n), healthRevision = String(n) } = {}) {
  const chunks = range(0, CHUNKS).map((k) => {
    const base = n * PER_WINDOW + k * CHANNELS;
    const ids = range(base, CHANNELS);
    return {
      catalogPatch: {
        schemaVersion: 1,
        baseSourceCount: base === 0 ? 0 : 1,
        baseChannelCount: base,
        finalSourceCount: 1,
        finalChannelCount: base + CHANNELS,
        sources: base === 0 ? [source] : [],
        channels: ids.map(channel),
      },
      incomingHealth: ids.map((i) => health(i)),
    };
  });
  return {
    schemaVersion: 1, chunks, authorizedSources: [source], nextPreferences: preferences,
    expectedCatalogRevision: catalogRevision, expectedHealthRevision: healthRevision,
  };
}

/**
 * How many whole windows a read_record_pair reply holds, or a description of why it is torn:
 * the channels must be exactly c0 .. c(k-1) for k a multiple of PER_WINDOW, each with its one
 * health record, and both revisions must count the windows.
 */
export function windowsStored(pair) {
  const channels = pair.catalog === null ? [] : JSON.parse(pair.catalog).channels.map((c) => c.id);
  const records = pair.health === null ? [] : JSON.parse(pair.health).records.map((r) => r.channelId);
  const n = channels.length / PER_WINDOW;
  const expected = range(0, channels.length).map((i) => `c${i}`);
  if (!Number.isInteger(n) || channels.join() !== expected.join()) return { torn: `channels ${channels.join()}` };
  if ([...records].sort().join() !== [...expected].sort().join()) return { torn: `health ${records.join()}` };
  if (pair.catalogRevision !== String(n) || pair.healthRevision !== String(n)) {
    return { torn: `revisions ${pair.catalogRevision}/${pair.healthRevision} for ${n} windows` };
  }
  return { windows: n };
}
