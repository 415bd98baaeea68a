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

export function sourceFailure(error: unknown): SourceFailure {
  for (let at = error, depth = 0; at !== undefined && at !== null && depth < 8; depth += 1) {
    const code = at instanceof InspectionFailure ? at.code : typeof at === 'string' ? at : undefined;
    if (code === 'http' && at instanceof InspectionFailure && at.status !== undefined) {
      return { text: `The source answered HTTP ${at.status}.`, code: `http-${at.status}` };
    }
    if (code !== undefined && REASONS[code]) return { text: REASONS[code], code };
    if (!(at instanceof Error)) break;
    at = at.cause;
  }
  return { text: friendlyFailureText(error) };
}
