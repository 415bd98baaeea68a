// Stream addresses that need no URL parser: most playlist addresses are already written the
// way the parser would write them, and telling so from the text is cheaper than parsing.
// The check is deliberately narrow; whatever it does not accept goes to the parser, so it may
// turn down plain addresses but must never accept one the parser would change.

// Lower-case ASCII labels of 1 to 63 letters, digits and hyphens, at most 253 units in all;
// none starts "xn--" (the parser checks those) and the last does not start with a digit (the
// parser reads such hosts as IPv4 numbers). Or four decimal numbers up to 255 written without
// leading zeros, the form the parser writes IPv4 addresses in.
const LABEL = '(?!xn--)[a-z0-9-]{1,63}';
const OCTET = '(?:25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9]?[0-9])';
const HOST =
  `(?:(?=[a-z0-9.-]{1,253}(?![a-z0-9.-]))(?:${LABEL}\\.)*(?!xn--)[a-z-][a-z0-9-]{0,62}` +
  `|(?:${OCTET}\\.){3}${OCTET})`;
// 1 to 65535 without a leading zero.
const PORT = '(?:6553[0-5]|655[0-2][0-9]|65[0-4][0-9]{2}|6[0-4][0-9]{3}|[1-5][0-9]{4}|[1-9][0-9]{0,3})(?![0-9])';
// Units the parser keeps as they are in a path: unreserved, sub-delimiters but the apostrophe,
// ":", "@" and "%" (which it never decodes, though "%2e" is a dot to the path rules).
const UNIT = "(?:[A-Za-z0-9\\-._~!$&()*+,;=:@]|%(?!2[eE]))";
// Segments of "/" and units, none of them "." or "..", then optionally a query of the same
// units, "/" and "?". No fragment.
const PATH = `(?:/(?!\\.\\.?(?!${UNIT}))${UNIT}*)+(?:\\?(?:${UNIT}|[/?])*)?`;
// The port may not be the scheme's default, which the parser leaves out.
const HTTP = new RegExp(`http://${HOST}(?::(?!80(?![0-9]))${PORT})?${PATH}`, 'y');
const HTTPS = new RegExp(`https://${HOST}(?::(?!443(?![0-9]))${PORT})?${PATH}`, 'y');

/**
 * Whether text[start, end) is an http or https address that the URL parser keeps exactly as
 * written. Patterns rather than a loop over the units: they run as native code from the first
 * playlist on, where a loop is only fast once the engine has optimised it.
 */
export function plainWebAddress(text: string, start: number, end: number): boolean {
  const pattern = text.charCodeAt(start + 4) === 0x73 ? HTTPS : HTTP;
  pattern.lastIndex = start;
  return pattern.test(text) && pattern.lastIndex === end;
}
