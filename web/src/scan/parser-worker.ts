// Background worker entry for one playlist parse: one request, one reply, then the launcher
// ends it. The handler never throws; every failure becomes a failure reply.
import { dedupeParsedCandidates } from './dedupe';
import { readPlaylist, type ParseResult } from './playlist';
import { serveWorkerMessages } from './worker_entry';

export interface ParseRequest {
  text: string;
  sourceId: string;
}

export type ParseReply = { ok: true; result: ParseResult } | { ok: false; message: string };

export function handleParseRequest(request: unknown): ParseReply {
  try {
    const { text, sourceId } = (request ?? {}) as Partial<ParseRequest>;
    const { result, distinctAddresses } = readPlaylist(text as string, sourceId as string);
    const { channels, warnings } = result;
    return { ok: true, result: { channels: distinctAddresses ? channels : dedupeParsedCandidates(channels), warnings } };
  } catch (error) {
    return { ok: false, message: error instanceof Error ? error.message : 'Playlist parsing failed.' };
  }
}

serveWorkerMessages(handleParseRequest);
