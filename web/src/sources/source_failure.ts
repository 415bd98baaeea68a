// Why one source could not be read, in a sentence for its outcome line. The collection keeps its
// fixed "could not be collected" text; this is the cause under it: the core's refusal of the
// inspection (a code or an HTTP status), or the collector's own sentence.
import { friendlyFailureText } from '../native/bridge';
import { InspectionFailure } from './probe_reply';

const REASONS: Readonly<Record<string, string>> = {
  'playlist-too-large': 'Playlist exceeds the 20 MiB limit.',
  'playlist-invalid-utf8': 'The playlist is not valid UTF-8 text.',
  timeout: 'The source did not answer in time.',
  'dns-failure': 'The source’s host name could not be found.',
  'tls-failure': 'A secure connection to the source could not be made.',
  'connectivity-failure': 'The source could not be reached: the connection was refused or dropped.',
  'network-failure': 'The network request did not finish successfully.',
  'redirect-refused': 'The source redirected to an address that is not allowed.',
  'url-policy-refused': 'The source address is not allowed.',
};

export interface SourceFailure {
  /** A sentence that names no address. */
  text: string;
  /** The core's code for it, when the core named one ("http-404" for an HTTP status). */
  code?: string;
}

// The core reports a failed source read as evidence text, {"category", "phase", "status"?}, or as
// a plain code; an HTTP status may also come as "http-NNN".
function readCode(code: string, status?: number): { category: string; status?: number } {
  if (code.startsWith('{')) {
    try {
      const evidence: unknown = JSON.parse(code);
      if (typeof evidence === 'object' && evidence !== null && typeof (evidence as Record<string, unknown>)['category'] === 'string') {
        const { category, status: told } = evidence as { category: string; status?: unknown };
        return Number.isInteger(told) ? { category, status: told as number } : { category };
      }
    } catch {
      // Not evidence after all: the text is the code.
    }
  }
  const http = /^http-([0-9]{3})$/.exec(code);
  if (http) return { category: 'http', status: Number(http[1]) };
  return status === undefined ? { category: code } : { category: code, status };
}

export function sourceFailure(error: unknown): SourceFailure {
  for (let at = error, depth = 0; at !== undefined && at !== null && depth < 8; depth += 1) {
    const told = at instanceof InspectionFailure ? readCode(at.code, at.status) : typeof at === 'string' ? readCode(at) : undefined;
    if (told?.category === 'http' && told.status !== undefined) {
      return { text: `The source answered HTTP ${told.status}.`, code: `http-${told.status}` };
    }
    if (told && REASONS[told.category]) return { text: REASONS[told.category]!, code: told.category };
    if (!(at instanceof Error)) break;
    at = at.cause;
  }
  return { text: friendlyFailureText(error) };
}
