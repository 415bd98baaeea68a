// The reviewed alias document: the one accepted form of the reviewed pairs that tie catalog
// channels to guide channels of the built-in free streaming feed.
import { exactRecord } from '../native/reply_checks';
import { fitsJson, frozen } from '../native/guide_replies';
import { utf8Length } from '../native/reply_checks';
import { ALIAS_REFERENCE, REVIEWED_PAIRS, type AliasPair } from '../sources/reviewed_aliases';

export { ALIAS_REFERENCE };

export const ALIASES_INVALID = 'Reviewed program guide aliases are invalid or exceed their limit.';

export interface AliasDocument {
  schemaVersion: 1;
  guideLocation: string;
  provenanceLocation: string;
  provenanceSha256: string;
  pairs: readonly Readonly<AliasPair>[];
}

const MAX_PAIRS = 1_024;
const MAX_DOCUMENT_BYTES = 524_288;

const pairText = (value: unknown, maxBytes: number): value is string => {
  if (typeof value !== 'string' || value.trim() === '' || /[\u0000-\u001f\u007f]/.test(value)) return false;
  const bytes = utf8Length(value);
  return bytes !== undefined && bytes <= maxBytes;
};

function readPair(value: unknown): AliasPair {
  if (!exactRecord(value, ['catalogSourceId', 'appChannelId', 'providerId', 'xmltvChannelId']) ||
    !pairText(value['catalogSourceId'], 256) || !pairText(value['appChannelId'], 16_384) ||
    !pairText(value['providerId'], 16_384) || !pairText(value['xmltvChannelId'], 16_384) ||
    REVIEWED_PAIRS.get(value['providerId']) !== value['xmltvChannelId']) {
    throw new Error(ALIASES_INVALID);
  }
  return {
    catalogSourceId: value['catalogSourceId'], appChannelId: value['appChannelId'],
    providerId: value['providerId'], xmltvChannelId: value['xmltvChannelId'],
  };
}

/** The normalised, frozen document; anything else fails with the one alias refusal. */
export function checkAliasDocument(value: unknown): AliasDocument {
  if (!exactRecord(value, ['schemaVersion', 'guideLocation', 'provenanceLocation', 'provenanceSha256', 'pairs']) ||
    value['schemaVersion'] !== 1 || value['guideLocation'] !== ALIAS_REFERENCE.guideLocation ||
    value['provenanceLocation'] !== ALIAS_REFERENCE.provenanceLocation ||
    value['provenanceSha256'] !== ALIAS_REFERENCE.provenanceSha256 || !Array.isArray(value['pairs']) ||
    value['pairs'].length > MAX_PAIRS) {
    throw new Error(ALIASES_INVALID);
  }
  const pairs = (value['pairs'] as unknown[]).map(readPair);
  const keys = new Set(pairs.map((pair) => JSON.stringify([pair.catalogSourceId, pair.appChannelId])));
  if (keys.size !== pairs.length) throw new Error(ALIASES_INVALID);
  const document: AliasDocument = { schemaVersion: 1, ...ALIAS_REFERENCE, pairs };
  if (!fitsJson(document, MAX_DOCUMENT_BYTES)) throw new Error(ALIASES_INVALID);
  return frozen(document);
}
