// The backup document: the channel library's catalog, preferences and saved channel checks as one
// record, whether a backup file holds it or an old database's import builds it.
import type { CatalogDocument } from '../records/catalog_document';
import type { Preferences } from '../records/preferences';
import type { HealthRecord } from '../records/health_record';

export interface BackupRecord {
  format: 'zorv-tv-backup';
  schemaVersion: 1;
  catalog: CatalogDocument;
  preferences: Preferences;
  health?: HealthRecord[];
}
