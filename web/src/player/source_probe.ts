// How the element player tells what a source is before it picks a way to play it: the core's
// inspection of the address, and the checks an address passes before anything is requested.
import { requestNative, shellBridge } from '../native/bridge';
import { nativeFailure, statusFailure, type PlaybackFailure } from './failure';

export interface ProbeResult {
  kind: 'hls' | 'media' | 'catalog' | 'unsupported';
  mime?: string;
}

/** Media types the element knows under another name. */
export const MIME_ALIASES: Record<string, string> = {
  'audio/aacp': 'audio/aac',
  'audio/x-aac': 'audio/aac',
  'audio/mp3': 'audio/mpeg',
};

export const HTTP_PERMISSION =
  'This source needs explicit permission to use HTTP. Update its source settings or choose an HTTPS stream.';

/** The media-kind probe: the core's source inspection of the address. */
export async function inspectSource(url: string, allowHttp: boolean, signal: AbortSignal): Promise<ProbeResult> {
  return requestNative(
    shellBridge,
    'inspect_source',
    { url, allowHttp },
    {
      signal,
      validate: ({ kind, mime }) => {
        // The playlist text a catalog comes with is of no use to playback.
        return mime === undefined ? { kind } : { kind, mime };
      },
      failure: (error) => {
        throw probeFailure(error);
      },
    },
  );
}

/** A probe error: "http-NNN" is an HTTP status failure, anything else the core's category. */
function probeFailure(error: unknown): PlaybackFailure {
  if (typeof error === 'string') {
    const status = /^http-(\d{3})$/.exec(error);
    if (status) return statusFailure(Number(status[1]), undefined, Date.now());
  }
  return nativeFailure(error);
}

/** An address the player may request: HTTP or HTTPS, without credentials in it. */
export function addressOk(url: string): boolean {
  try {
    const parsed = new URL(url);
    return (parsed.protocol === 'http:' || parsed.protocol === 'https:') && !parsed.username && !parsed.password;
  } catch {
    return false;
  }
}
