// The reviewed aliases that tie catalog channels to guide channels of the built-in free
// streaming feed: the fixed values the core accepts a reviewed alias document with (the build
// takes them from the core's own settings, so they cannot differ) and the pairs that were
// reviewed against the provenance list.
declare const __ZORVEX_REVIEWED_ALIAS_SETTINGS__: { guideLocation: string; provenanceLocation: string; provenanceSha256: string };

/** The feed, the list it was reviewed against and that list's digest. */
export const ALIAS_REFERENCE = Object.freeze({
  guideLocation: __ZORVEX_REVIEWED_ALIAS_SETTINGS__.guideLocation,
  provenanceLocation: __ZORVEX_REVIEWED_ALIAS_SETTINGS__.provenanceLocation,
  provenanceSha256: __ZORVEX_REVIEWED_ALIAS_SETTINGS__.provenanceSha256,
});

/** Provider id of the streaming service's channel → its guide channel id. */
export const REVIEWED_PAIRS: ReadonlyMap<string, string> = new Map([
  ['PGATour.us@SD', '5de94dacb394a300099fa22a'],
  ['CBSSportsGolazoNetwork.us@SD', '63a0e33a45264d000850ed7e'],
  ['WorldPokerTour.us@US', '5616f9c0ada51f8004c4b091'],
]);

export interface AliasPair {
  catalogSourceId: string;
  appChannelId: string;
  providerId: string;
  xmltvChannelId: string;
}
