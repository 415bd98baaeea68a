// Stream addresses that need no URL parser: most playlist addresses are already written the
// way the parser would write them, and telling so from the text is cheaper than parsing.
// The check is deliberately narrow; whatever it does not accept goes to the parser, so it may
// turn down plain addresses but must never accept one the parser would change.

const isDigit = (unit: number) => unit >= 0x30 && unit <= 0x39;
const isHostUnit = (unit: number) => (unit >= 0x61 && unit <= 0x7a) || isDigit(unit) || unit === 0x2d;

// Path and query units the parser keeps as they are: unreserved, sub-delimiters but the
// apostrophe, ":", "@", "/" and "%" (which it never decodes). "?" is added inside the query.
const KEPT_UNITS = (() => {
  const table = new Uint8Array(128);
  for (const unit of 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~!$&()*+,;=:@/%') {
    table[unit.charCodeAt(0)] = 1;
  }
  return table;
})();

/**
 * End of a host at text[start, end) that the parser keeps as written, or -1: lower-case ASCII
 * labels of 1 to 63 letters, digits and hyphens, none starting "xn--" (the parser checks
 * those), the last not starting with a digit (the parser reads such hosts as IPv4 numbers);
 * or else four decimal numbers up to 255 without leading zeros.
 */
function plainHostEnd(text: string, start: number, end: number): number {
  let at = start;
  let labels = 0;
  let numbers = 0; // labels that are decimal numbers as the parser writes them
  for (;;) {
    const labelStart = at;
    let decimal = true;
    while (at < end) {
      const unit = text.charCodeAt(at);
      if (!isHostUnit(unit)) break;
      if (!isDigit(unit)) decimal = false;
      at += 1;
    }
    const length = at - labelStart;
    if (length === 0 || length > 63 || text.startsWith('xn--', labelStart)) return -1;
    labels += 1;
    if (decimal && length <= 3 && Number(text.slice(labelStart, at)) <= 255 && (length === 1 || text.charCodeAt(labelStart) !== 0x30)) {
      numbers += 1;
    }
    if (at < end && text.charCodeAt(at) === 0x2e) {
      at += 1;
      continue;
    }
    if (at - start > 253) return -1;
    if (!isDigit(text.charCodeAt(labelStart))) return at;
    return labels === 4 && numbers === 4 ? at : -1;
  }
}

const isDotSegment = (text: string, start: number, end: number) =>
  (end - start === 1 && text.charCodeAt(start) === 0x2e) || (end - start === 2 && text.startsWith('..', start));

/**
 * Whether text[start, end) is an http or https address that the URL parser keeps exactly as
 * written: a lower-case scheme, a plain host, a port that is neither the default nor written
 * with a leading zero, a path without dot segments, optionally a query, no fragment, and only
 * units that are never escaped.
 */
export function plainWebAddress(text: string, start: number, end: number): boolean {
  let at: number;
  let defaultPort: string;
  if (text.startsWith('https://', start)) {
    at = start + 8;
    defaultPort = '443';
  } else if (text.startsWith('http://', start)) {
    at = start + 7;
    defaultPort = '80';
  } else return false;
  at = plainHostEnd(text, at, end);
  if (at < 0) return false;
  if (at < end && text.charCodeAt(at) === 0x3a) {
    const portStart = (at += 1);
    while (at < end && isDigit(text.charCodeAt(at))) at += 1;
    const length = at - portStart;
    if (length === 0 || length > 5 || text.charCodeAt(portStart) === 0x30) return false;
    if (Number(text.slice(portStart, at)) > 65_535) return false;
    if (length === defaultPort.length && text.startsWith(defaultPort, portStart)) return false;
  }
  if (at === end || text.charCodeAt(at) !== 0x2f) return false; // the parser would add the path's "/"
  let segmentStart = at + 1;
  let query = false;
  for (at += 1; at < end; at += 1) {
    const unit = text.charCodeAt(at);
    if (!query) {
      if (unit === 0x2f || unit === 0x3f) {
        if (isDotSegment(text, segmentStart, at)) return false;
        segmentStart = at + 1;
        query = unit === 0x3f;
        continue;
      }
      // "%2e" is a dot to the path rules.
      if (unit === 0x25 && text.charCodeAt(at + 1) === 0x32 && (text.charCodeAt(at + 2) | 0x20) === 0x65) return false;
    } else if (unit === 0x3f) continue;
    if (unit >= 0x80 || KEPT_UNITS[unit] === 0) return false;
  }
  return query || !isDotSegment(text, segmentStart, end);
}
