import { describe, expect, it } from 'vitest';
import { emitDiagnostic, PlaybackDiagnostics, recoveringReason, type DiagnosticEvent } from './diagnostics';

describe('playback diagnostics', () => {
  it('names a reconnect by the failure code, phase and evidence', () => {
    expect(recoveringReason({ code: 'network', retryable: true, message: '', phase: 'body', evidence: 'http' })).toBe(
      'network-body-http',
    );
    expect(recoveringReason({ code: 'timeout', retryable: true, message: '' })).toBe('timeout-unknown-unknown');
    expect(recoveringReason(undefined)).toBe('unknown-unknown-unknown');
  });

  it('reports the first failure and every entry into reconnecting', () => {
    const sent: DiagnosticEvent[] = [];
    const diagnostics = new PlaybackDiagnostics(async (event) => {
      sent.push(event);
      return true;
    });
    const network = { code: 'network', retryable: true, message: '', phase: 'connect', evidence: 'native' } as const;
    for (const state of ['connecting', 'reconnecting', 'reconnecting', 'playing', 'reconnecting', 'failed', 'failed']) {
      diagnostics.observe(state, network);
    }
    expect(sent.map((event) => [event.code, event.reason])).toEqual([
      ['playback-recovering', 'network-connect-native'],
      ['playback-recovering', 'network-connect-native'],
      ['playback-failed', undefined],
    ]);
  });

  it('counts an event as stored only when the receipt echoes it', async () => {
    const event: DiagnosticEvent = { operation: 'playback', level: 'error', code: 'playback-failed' };
    expect(await emitDiagnostic(event, async () => ({ ...event, id: '1', timestampMs: 5 }))).toBe(true);
    expect(await emitDiagnostic(event, async () => ({ ...event, level: 'info', id: '1', timestampMs: 5 }))).toBe(false);
    expect(await emitDiagnostic(event, async () => Promise.reject('not-implemented'))).toBe(false);
    expect(await emitDiagnostic({ ...event, reason: 'Bad Reason' }, async () => event)).toBe(false);
  });
});
