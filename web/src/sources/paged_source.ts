// What the paged parser worker and its launcher share: the message protocol, the limits and
// the admission of one parsed channel under the catalog document's rules. Both sides admit
// every channel, so a page the launcher accepts is one the catalog can store.
import { validateCatalog, type CatalogChannel, type CatalogSource } from '../records/catalog_document';
import type { GeographyDocuments } from './provider_geography';

export const PAGED_SCHEMA_VERSION = 1;
export const PAGE_ENTRY_LIMIT = 64;
export const PAGE_BYTE_LIMIT = 1_047_552;
export const REPLY_BYTE_LIMIT = 1_048_576;
export const SUMMARY_WARNING_LIMIT = 32;
export const SUMMARY_BYTE_LIMIT = 16_384;
export const CAPTURE_BYTE_LIMIT = 20_971_520;

export type StagedChannel = Omit<CatalogChannel, 'id'>;

/** The channel of one page entry; its identity is given later, when the snapshot is activated. */
export interface PageEntry {
  entryId: string;
  channel: StagedChannel;
}

export interface OpenInput {
  text: string;
  source: CatalogSource;
  geography?: GeographyDocuments;
  warnings?: string[];
}

export interface PagedSummary {
  entryCount: number;
  warningCount: number;
  warnings: string[];
}

export const entryId = (index: number) => `source-raw-${index}`;

const ADMISSION_ID = 'staging-admission';

/**
 * The channel as the catalog would store it: validated as the only channel of a one-source
 * catalog (HTTP allowed, since the source's own permission applies when it is activated)
 * under a temporary identity that is then removed.
 */
export function admitStagedChannel(channel: unknown, source: CatalogSource): StagedChannel {
  const record = typeof channel === 'object' && channel !== null ? channel : {};
  const document = validateCatalog({
    schemaVersion: 1,
    sources: [{ ...source, allowHttp: true }],
    channels: [{ ...record, id: ADMISSION_ID }],
  });
  const { id: _id, ...admitted } = document.channels[0] as CatalogChannel;
  return admitted;
}
