// The parser worker's side, one playlist parse: one request, one reply, then the launcher
// ends it. The handler never throws; every failure becomes a failure reply.
import { dedupeParsedCandidates } from './dedupe';
import { readPlaylist, type ParseResult } from './playlist';

export interface ParseRequest {
  /** The playlist, or the chosen file: a file is read here, off the page. */
  text: string | Blob;
  sourceId: string;
}

export type ParseReply = { ok: true; result: ParseResult } | { ok: false; message: string };

/** A request whose text is a chosen file is read here, off the page, then parsed. */
export async function handleParseMessage(request: unknown): Promise<ParseReply> {
  const { text } = (request ?? {}) as Partial<ParseRequest>;
  if (typeof Blob === 'undefined' || !(text instanceof Blob)) return handleParseRequest(request);
  let read: string;
  try {
    read = await text.text();
  } catch {
    return { ok: false, message: 'Playlist file could not be read. Choose a valid playlist file.' };
  }
  return handleParseRequest({ ...(request as ParseRequest), text: read });
}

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

/** Channels in one message of a reply. */
export const REPLY_SLICE = 2_048;

/**
 * A reply as the worker posts it: the channels in slices of `size`, each its own message, then
 * the reply itself with no channels and the number of slices sent. The page takes each message
 * over in a short step of its own, rather than 100,000 channels in one long one.
 */
export function replyMessages(reply: ParseReply, size = REPLY_SLICE): unknown[] {
  if (!reply.ok) return [reply];
  const { channels, warnings } = reply.result;
  const slices: unknown[] = [];
  for (let at = 0; at < channels.length; at += size) slices.push({ ok: true, slice: channels.slice(at, at + size) });
  return [...slices, { ok: true, result: { channels: [], warnings }, slices: slices.length }];
}
