import { describe, expect, it } from 'vitest';
import { createMediaDiagnostics } from './media_diagnostics';

const receipt = (extra: Record<string, unknown>) => ({ requestId: 'r', status: 'unverified', reasonCode: 'format-unverified', checkedResources: 2, ...extra });

describe('media inspection diagnostics', () => {
  it('counts receipts, negatives and retries with their latest entries', () => {
    const diagnostics = createMediaDiagnostics({ now: () => 5 });
    diagnostics.record(receipt({ status: 'resources-responded', headerRetryCount: 1, headerRetryReason: 'network-failure' }));
    diagnostics.record(receipt({ status: 'unavailable', reasonCode: 'brand-new-reason', httpStatus: 404 }));
    diagnostics.record(receipt({ checkedResources: 9 })); // not countable
    expect(diagnostics.snapshot()).toEqual({
      schemaVersion: 1, receipts: 2, negativeReceipts: 1, retriedReceipts: 1, successfulRetryReceipts: 1, overflow: false,
      retries: [{ ordinal: 1, timestampMs: 5, status: 'resources-responded', headerRetryCount: 1, headerRetryReason: 'network-failure' }],
      negatives: [{ ordinal: 2, timestampMs: 5, status: 'unavailable', reasonCode: 'unknown', httpStatus: 404, checkedResources: 2 }],
    });
  });

  it('keeps the latest 64 negatives', () => {
    const diagnostics = createMediaDiagnostics();
    for (let i = 0; i < 70; i += 1) diagnostics.record(receipt({}));
    const { negatives, negativeReceipts } = diagnostics.snapshot();
    expect([negativeReceipts, negatives.length, negatives[0]!.ordinal, negatives.at(-1)!.ordinal]).toEqual([70, 64, 7, 70]);
  });

  it('stops a counter at its limit and marks the overflow', () => {
    const diagnostics = createMediaDiagnostics({ limit: 2 });
    for (let i = 0; i < 3; i += 1) diagnostics.record(receipt({}));
    expect(diagnostics.snapshot()).toMatchObject({ receipts: 2, negativeReceipts: 2, overflow: true });
  });
});
