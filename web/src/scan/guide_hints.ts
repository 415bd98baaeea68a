// The program guide addresses an M3U playlist announces in its header line, and the rules a
// guide address follows wherever the front end takes one from outside (playlist headers, the
// reviewed guide provider registry).
import { utf8Length } from '../native/reply_checks';

const MAX_HEADER_BYTES = 16_384;
export const MAX_HINTS_PER_HEADER = 20;
const GUIDE_ATTRIBUTES = new Set(['x-tvg-url', 'url-tvg', 'tvg-url']);

export type GuideHintCode = 'header' | 'attributes' | 'hint' | 'hint-limit';

/** Why a playlist header's guide references could not be read. */
export class GuideHintError extends Error {
  constructor(readonly code: GuideHintCode) {
    super(`Playlist guide references are invalid (${code}).`);
    this.name = 'GuideHintError';
  }
}

// eslint-disable-next-line no-control-regex
const CONTROL = /[\u0000-\u001f\u007f]/;

/** One guide address in its stored form, or undefined when it breaks a rule. */
export function guideAddress(text: string, httpsOnly = false): string | undefined {
  if (text === '' || /\s/.test(text) || text.includes('\\') || CONTROL.test(text)) return undefined;
  if (/%(?![0-9a-fA-F]{2})/.test(text) || text.includes('#')) return undefined;
  if (!(httpsOnly ? /^https:\/\//i : /^https?:\/\//i).test(text)) return undefined;
  let url: URL;
  try {
    url = new URL(text);
  } catch {
    return undefined;
  }
  if (url.hostname === '' || url.username !== '' || url.password !== '') return undefined;
  return url.href;
}

// One attribute: white space, a name of word characters and "-", "=", then a quoted or bare value.
const ATTRIBUTE = /[ \t]+([\w-]+)=(?:"([^"]*)"|([^\s"]+))/y;

function headerAttributes(rest: string): Array<[string, string]> {
  const attributes: Array<[string, string]> = [];
  ATTRIBUTE.lastIndex = 0;
  let at = 0;
  while (at < rest.length) {
    if (/^[ \t]*$/.test(rest.slice(at))) break;
    ATTRIBUTE.lastIndex = at;
    const match = ATTRIBUTE.exec(rest);
    if (!match) throw new GuideHintError('attributes');
    attributes.push([match[1]!, match[2] ?? match[3]!]);
    at = ATTRIBUTE.lastIndex;
  }
  return attributes;
}

/** The first line without a byte-order mark and a trailing carriage return. */
function firstLine(playlistText: string): string {
  const end = playlistText.indexOf('\n');
  let line = end < 0 ? playlistText : playlistText.slice(0, end);
  if (line.startsWith('\ufeff')) line = line.slice(1);
  if (line.endsWith('\r')) line = line.slice(0, -1);
  return line;
}

/** The distinct guide addresses of a playlist's header, in the order they are named. */
export function guideHints(playlistText: string): string[] {
  const line = firstLine(playlistText);
  const bytes = utf8Length(line);
  if (bytes === undefined || bytes > MAX_HEADER_BYTES || !/^#EXTM3U(?:[ \t]|$)/.test(line)) {
    throw new GuideHintError('header');
  }
  const hints: string[] = [];
  for (const [name, value] of headerAttributes(line.slice('#EXTM3U'.length))) {
    if (!GUIDE_ATTRIBUTES.has(name.toLowerCase())) continue;
    if (value.trim() === '') throw new GuideHintError('hint');
    for (const part of value.split(',')) {
      const address = guideAddress(part.trim());
      if (address === undefined) throw new GuideHintError('hint');
      if (hints.includes(address)) continue;
      if (hints.length === MAX_HINTS_PER_HEADER) throw new GuideHintError('hint-limit');
      hints.push(address);
    }
  }
  return hints;
}
