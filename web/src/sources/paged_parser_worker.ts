// The paged parser worker's side: parses one source once, keeps the
// admitted channels here, and hands them out in pages of at most 64 entries and about 1 MiB,
// so a whole source never crosses to the page at once. Any failure closes the worker for good.
import { JsonBoundError, admit, jsonStringBytes } from '../records/json_admission';
import { normalizeSource } from '../records/catalog_document';
import {
  CAPTURE_BYTE_LIMIT,
  PAGE_BYTE_LIMIT,
  PAGE_ENTRY_LIMIT,
  PAGED_SCHEMA_VERSION,
  SUMMARY_BYTE_LIMIT,
  SUMMARY_WARNING_LIMIT,
  admitStagedChannel,
  entryId,
  type PageEntry,
  type PagedSummary,
  type StagedChannel,
} from './paged_source';
import { parsePlaylist, PlaylistError } from './playlist';
import { buildGeographyIndex, lookupChannelGeography, type GeographyDocuments } from './provider_geography';

const UNSAFE = 'The source could not be parsed safely. Saved channels were retained.';

export type PagedReply = Record<string, unknown> & { schemaVersion: number; requestId: number; kind: string };

class Refusal extends Error {}

function summarise(warnings: string[]): PagedSummary {
  const taken: string[] = [];
  let total = 2;
  for (const warning of warnings) {
    if (taken.length >= SUMMARY_WARNING_LIMIT) break;
    const bytes = jsonStringBytes(warning) + 1;
    if (total + bytes > SUMMARY_BYTE_LIMIT) break;
    total += bytes;
    taken.push(warning);
  }
  return { entryCount: 0, warningCount: warnings.length, warnings: taken };
}

/** The worker's state machine, without the worker: one open source, a cursor, then closed. */
export class PagedParserSession {
  #channels: StagedChannel[] | undefined;
  #cursor = 0;
  #expectedRequest = 1;
  #closed = false;

  handle(message: unknown): PagedReply {
    const request = (typeof message === 'object' && message !== null ? message : {}) as Record<string, unknown>;
    const requestId = Number.isSafeInteger(request['requestId']) ? (request['requestId'] as number) : 0;
    const reply = (kind: string, members: Record<string, unknown> = {}): PagedReply => ({
      schemaVersion: PAGED_SCHEMA_VERSION,
      requestId,
      kind,
      ...members,
    });
    try {
      if (this.#closed || request['schemaVersion'] !== PAGED_SCHEMA_VERSION || requestId !== this.#expectedRequest) {
        throw new Refusal();
      }
      this.#expectedRequest += 1;
      switch (request['kind']) {
        case 'open':
          return reply('ready', { summary: this.#open(request['input']) });
        case 'next':
          return reply('page', this.#next(request['expectedIndex']));
        case 'close':
          this.#close();
          return reply('closed');
        default:
          throw new Refusal();
      }
    } catch (error) {
      this.#close();
      const parse = error instanceof PlaylistError;
      return reply('error', { code: parse ? error.code : 'admission', message: parse ? error.message : UNSAFE });
    }
  }

  #close() {
    this.#closed = true;
    this.#channels = undefined;
  }

  #open(input: unknown): PagedSummary {
    if (this.#channels) throw new Refusal();
    const { text, source: record, geography, warnings = [] } = (input ?? {}) as Record<string, unknown>;
    if (!Array.isArray(warnings) || warnings.some((w) => typeof w !== 'string')) throw new Refusal();
    const source = normalizeSource(record);
    const parsed = parsePlaylist(text as string, source.id);
    // The database's geography fills in what a channel does not declare; its issues are not reported.
    const index = geography === undefined ? undefined : buildGeographyIndex(geography as GeographyDocuments);
    let bytes = 0;
    const channels = parsed.channels.map((candidate) => {
      const enriched = index ? lookupChannelGeography(index, candidate, source, [source.location]).channel : candidate;
      const channel = admitStagedChannel(enriched, source);
      bytes += admit(channel, CAPTURE_BYTE_LIMIT) + 1;
      if (bytes > CAPTURE_BYTE_LIMIT) {
        throw new PlaylistError('size', 'Parsed source metadata exceeds the 20 MiB capture limit.');
      }
      return channel;
    });
    this.#channels = channels;
    this.#cursor = 0;
    return { ...summarise([...(warnings as string[]), ...parsed.warnings]), entryCount: channels.length };
  }

  #next(expectedIndex: unknown) {
    const channels = this.#channels;
    if (!channels || expectedIndex !== this.#cursor || this.#cursor >= channels.length) throw new Refusal();
    const startIndex = this.#cursor;
    const entries: PageEntry[] = [];
    let total = 2;
    while (entries.length < PAGE_ENTRY_LIMIT && this.#cursor < channels.length) {
      const entry = { entryId: entryId(this.#cursor), channel: channels[this.#cursor] as StagedChannel };
      let bytes: number;
      try {
        bytes = admit(entry, PAGE_BYTE_LIMIT) + (entries.length > 0 ? 1 : 0);
      } catch (error) {
        if (!(error instanceof JsonBoundError)) throw error;
        bytes = Infinity;
      }
      if (total + bytes > PAGE_BYTE_LIMIT) break;
      total += bytes;
      entries.push(entry);
      this.#cursor += 1;
    }
    if (entries.length === 0) throw new Refusal(); // page-size: not even one entry fits
    return { startIndex, entries, exhausted: this.#cursor === channels.length };
  }
}
