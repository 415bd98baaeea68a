// The provider geography worker's side, one source's channels: builds the provider
// geography index from the database's documents and runs every channel through the lookup.
// One request, one reply; every failure becomes the error reply.
import { normalizeSource } from '../records/catalog_document';
import type { ChannelCandidate } from './playlist';
import { buildGeographyIndex, enrichSourceChannels, GEOGRAPHY_CHANNEL_LIMIT, type GeographyDocuments } from './provider_geography';

export interface GeographyRequest extends GeographyDocuments {
  source: unknown;
  channels: ChannelCandidate[];
}

export type GeographyReply = { channels: ChannelCandidate[] } | { error: true };

export function handleGeographyRequest(request: unknown): GeographyReply {
  try {
    const { documents, rawCities, source, channels } = (request ?? {}) as Partial<GeographyRequest>;
    if (!Array.isArray(channels) || channels.length > GEOGRAPHY_CHANNEL_LIMIT) throw new Error('Provider channel limit exceeded.');
    const index = buildGeographyIndex({ documents: documents!, ...(rawCities === undefined ? {} : { rawCities }) });
    return { channels: enrichSourceChannels(index, normalizeSource(source), channels) };
  } catch {
    return { error: true };
  }
}
