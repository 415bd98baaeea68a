// The words the scan dialog uses for checks: what a piece of evidence showed, and the labels of
// the saved checks view. A response check never claims playback; only decoded frames do.
import type { Freshness } from '../records/health_payload';
import type { Evidence, Verdict } from '../records/health_record';

const PLAIN_EVIDENCE: Record<string, string> = {
  'recognized-media-response': 'Recognized media response; playback was not tested.',
  timeout: 'The check reached its time limit; this does not prove the stream is broken.',
  slow: 'No answer within 3 seconds; checked again later in the background.',
  'host-down': 'Not requested: earlier checks in this scan could not reach this site. Checked again on a later day.',
  unsupported: 'This device could not support the checked response.',
  canceled: 'The check was canceled.',
  'local-network-unavailable': 'The local network was unavailable.',
  'network-failure': 'The network request did not finish successfully.',
  'not-checked': 'No check was performed.',
};

/** One sentence on what the check observed. */
export function evidenceDescription(evidence: Evidence): string {
  switch (evidence.kind) {
    case 'http':
      return `HTTP ${evidence.status}. ${evidence.contentRecognized === true
        ? 'Recognized response content; playback was not tested.'
        : 'Response received; playback was not tested.'}`;
    case 'decoded': {
      const { before, after, elapsedMilliseconds } = evidence;
      // The player's clock has sub-millisecond noise that says nothing to a reader.
      return `Decoded frames ${before.decodedFrames} → ${after.decodedFrames}; ${after.width} × ${after.height}; observed for ${Math.round(elapsedMilliseconds)} ms.`;
    }
    default:
      return Object.hasOwn(PLAIN_EVIDENCE, evidence.kind) ? PLAIN_EVIDENCE[evidence.kind]! : PLAIN_EVIDENCE['not-checked']!;
  }
}

const SAVED_VERDICTS: Record<Verdict, string> = {
  NotChecked: 'Not checked',
  Reachable: 'Stream responded',
  PlayedHere: 'Playback observed',
  TimedOut: 'Check timed out',
  AccessDenied: 'Access denied',
  UnsupportedHere: 'Unsupported on this device',
  TemporaryUnavailable: 'Temporarily unavailable',
  Canceled: 'Check canceled',
};

export const savedVerdictLabel = (verdict: Verdict): string => (Object.hasOwn(SAVED_VERDICTS, verdict) ? SAVED_VERDICTS[verdict] : 'Not checked');

const FRESHNESS: Record<Freshness, string> = {
  current: 'Recent check',
  stale: 'Older check',
  'different-platform': 'Checked on another platform',
  'different-profile': 'Different check settings',
};

export const freshnessLabel = (freshness: Freshness): string => FRESHNESS[freshness];

// This build's desktop platform is linux where the Windows build says windows.
const PLATFORMS = new Map([
  ['windows', 'Windows'],
  ['linux', 'Linux'],
  ['android', 'Android'],
  ['browser', 'Browser'],
  ['browser-preview', 'Browser'],
  ['browser-local', 'Browser'],
]);

export const platformLabel = (platform: string): string => PLATFORMS.get(platform) ?? 'Other platform';

/** "Primary stream" for the first address, else "Alternate stream" and its position. */
export const streamLabel = (ordinal: number): string => (ordinal === 0 ? 'Primary stream' : `Alternate stream ${ordinal + 1}`);
