// Counters of the core's media inspection receipts, for the diagnostics view: how many came
// back, how many did not confirm the stream, and which needed a retry, with the latest of each.
const LIST_LIMIT = 64;

const KNOWN_REASONS = new Set([
  'timeout', 'dns-failure', 'tls-failure', 'connectivity-failure', 'network-failure', 'redirect-refused',
  'url-policy-refused', 'playlist-too-large', 'playlist-invalid-utf8', 'network-unavailable',
  'resource-read-unavailable', 'resource-http-unavailable', 'drm-unverified', 'external-audio-unverified',
  'format-unverified', 'init-map-unverified', 'key-invalid', 'manifest-cycle-unverified', 'manifest-depth-unverified',
  'manifest-invalid', 'media-format-unverified', 'range-invalid', 'range-unavailable', 'request-limit-unverified',
  'resource-empty', 'resource-error-document', 'resource-too-large', 'resource-url-invalid',
]);
const STATUSES = new Set(['resources-responded', 'unverified', 'unavailable']);

export interface NegativeReceipt {
  ordinal: number;
  timestampMs: number;
  status: string;
  reasonCode: string;
  httpStatus: number | null;
  checkedResources: number;
}

export interface RetriedReceipt {
  ordinal: number;
  timestampMs: number;
  status: string;
  headerRetryCount: number;
  headerRetryReason: string;
}

export interface MediaDiagnosticsSnapshot {
  schemaVersion: 1;
  receipts: number;
  negativeReceipts: number;
  retriedReceipts: number;
  successfulRetryReceipts: number;
  overflow: boolean;
  negatives: NegativeReceipt[];
  retries: RetriedReceipt[];
}

export function createMediaDiagnostics(options: { limit?: number; now?: () => number } = {}) {
  const limit = options.limit ?? Number.MAX_SAFE_INTEGER;
  const now = options.now ?? Date.now;
  const state: MediaDiagnosticsSnapshot = {
    schemaVersion: 1, receipts: 0, negativeReceipts: 0, retriedReceipts: 0, successfulRetryReceipts: 0,
    overflow: false, negatives: [], retries: [],
  };
  type Counter = 'receipts' | 'negativeReceipts' | 'retriedReceipts' | 'successfulRetryReceipts';
  // A counter at its limit stays there and marks the snapshot as incomplete.
  const raise = (counter: Counter) => {
    if (state[counter] >= limit) state.overflow = true;
    else state[counter] += 1;
  };
  const keep = <T>(list: T[], entry: T) => {
    list.push(entry);
    if (list.length > LIST_LIMIT) list.shift();
  };
  return {
    /** Counts one receipt of an inspection that was neither aborted nor cancelled. */
    record(value: unknown): void {
      if (typeof value !== 'object' || value === null) return;
      const { status, reasonCode, checkedResources, httpStatus, headerRetryCount, headerRetryReason } = value as Record<string, unknown>;
      const retried = headerRetryCount !== undefined || headerRetryReason !== undefined;
      const countable =
        typeof status === 'string' && STATUSES.has(status) && typeof reasonCode === 'string' &&
        Number.isInteger(checkedResources) && (checkedResources as number) >= 0 && (checkedResources as number) <= 8 &&
        (httpStatus === undefined || (Number.isInteger(httpStatus) && (httpStatus as number) >= 100 && (httpStatus as number) <= 599)) &&
        (!retried || (headerRetryCount === 1 && headerRetryReason === 'network-failure'));
      if (!countable) return;
      raise('receipts');
      const ordinal = state.receipts;
      const timestampMs = now();
      if (retried) {
        raise('retriedReceipts');
        if (status === 'resources-responded') raise('successfulRetryReceipts');
        keep(state.retries, { ordinal, timestampMs, status, headerRetryCount: 1, headerRetryReason: 'network-failure' });
      }
      if (status !== 'resources-responded') {
        raise('negativeReceipts');
        keep(state.negatives, {
          ordinal, timestampMs, status, reasonCode: KNOWN_REASONS.has(reasonCode) ? reasonCode : 'unknown',
          httpStatus: (httpStatus as number | undefined) ?? null, checkedResources: checkedResources as number,
        });
      }
    },
    snapshot(): MediaDiagnosticsSnapshot {
      return structuredClone(state);
    },
  };
}
