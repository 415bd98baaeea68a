import { describe, expect, it } from 'vitest';
import type { CatalogSource } from '../records/catalog_document';
import { defaultPreferences } from '../records/preferences';
import { handleTransferRequest, previewText, type PreparedTransfer } from './backup_transfer';
import { decodeHealthPayload } from '../records/health_payload';

const source: CatalogSource = { id: 's', name: 'Source', location: 'http://example.test/list.m3u', kind: 'url', allowHttp: true };
const catalog = {
  schemaVersion: 1, sources: [source],
  channels: [{ id: 'c1', sourceId: 's', name: 'Alpha', category: 'News', urls: ['http://media.example/a.m3u8'] }],
};
const preferences = { ...defaultPreferences(), sources: [source], favorites: ['c1', 'gone'] };
const health = {
  channelId: 'c1', sourceId: 's', checkedUrlOrdinal: 0, targetFingerprint: 'a'.repeat(64), schemaVersion: 1, platform: 'linux',
  observerProfile: 'profile', observedAt: 5, verdict: 'Reachable', evidence: { kind: 'http', status: 200, contentRecognized: true }, origin: 'local',
};
const backup = { format: 'zorv-tv-backup', schemaVersion: 1, catalog, preferences, health: [health] };

const prepare = (value: unknown) => handleTransferRequest({ kind: 'backup', text: typeof value === 'string' ? value : JSON.stringify(value) });

describe('backup import', () => {
  it('prepares the records, marks imported checks and previews what will be saved', () => {
    const reply = prepare(`\uFEFF${JSON.stringify(backup)}`);
    expect(reply.ok).toBe(true);
    const result = (reply as { result: PreparedTransfer }).result;
    expect(JSON.parse(result.catalogText)).toEqual(catalog);
    expect(decodeHealthPayload(result.healthText!).map((r) => r.origin)).toEqual(['imported']);
    expect(previewText(result.preview)).toBe('1 sources · 1 channels · 2 favorites · 0 removed channels. 1 sources permit HTTP.');
    expect(result.preview.missingFavoriteIdentities).toBe(1);
  });

  it('round-trips an export through an import', () => {
    const exported = handleTransferRequest({ kind: 'export', record: backup }) as { ok: true; result: PreparedTransfer };
    const imported = prepare(exported.result.backupText) as { ok: true; result: PreparedTransfer };
    expect(imported.result.catalogText).toBe(exported.result.catalogText);
    expect(imported.result.preferencesText).toBe(exported.result.preferencesText);
  });

  it.each([
    ['text that is not JSON', '{', 'Import is not valid JSON.'],
    ['another format', { ...backup, format: 'other' }, 'Unsupported backup format or schema.'],
    ['another schema', { ...backup, schemaVersion: 2 }, 'Unsupported backup format or schema.'],
    ['an unknown root member', { ...backup, extra: 1 }, 'Backup contains unsupported root fields.'],
    ['a source the preferences do not list', { ...backup, preferences: { ...preferences, sources: [] } },
      'Backup source records disagree. Export a consistent catalog and preferences snapshot.'],
    ['a source the preferences list differently', { ...backup, preferences: { ...preferences, sources: [{ ...source, name: 'Other' }] } },
      'Backup source records disagree. Export a consistent catalog and preferences snapshot.'],
    ['a check of a missing channel', { ...backup, health: [{ ...health, channelId: 'c9' }] }, 'Backup health references a missing channel or stream.'],
    ['a check of a missing address', { ...backup, health: [{ ...health, checkedUrlOrdinal: 1 }] }, 'Backup health references a missing channel or stream.'],
    ['an unknown operation', null, 'Unsupported import operation.'],
  ])('refuses %s', (_name, value, error) => {
    const reply = value === null ? handleTransferRequest({ kind: 'restore', text: '{}' }) : prepare(value);
    expect(reply).toEqual({ ok: false, error });
  });
});
