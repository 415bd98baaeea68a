// A continue of a saved scan that the core drives, its candidates handed out a few at a time:
// its progress shown as it comes, and its end worded for a scan or for a quiet slow pass.
import { CONTINUATION_TEXTS, STOPPED_KEPT } from './scan_failures';
import type { AutomaticHost, BoundedProgress, ResumeRequest } from './scan_host';
import type { ScanState } from './scan_state';
import { boundedStatus, type BoundedStage } from './bounded_status';
import { CHECKS_UNCONFIRMED, plural } from './scan_status';

// The continue that leaves the candidates in the core; false when the full recovery applies.
export async function continueBounded(state: ScanState, automatic: AutomaticHost, signal: AbortSignal, current: () => boolean, request?: ResumeRequest): Promise<boolean> {
  if (!automatic.resume) return false;
  const show = ({ counts, normalization }: BoundedProgress) => {
    if (!current()) return;
    state.phase = 'checking';
    state.bounded = true;
    state.total = counts.total;
    state.checked = counts.checked;
    state.responded = counts.responded;
    state.published = counts.published;
    state.show(boundedStatus('running', slow, { counts, normalization }));
  };
  const slow = request?.slow === true;
  const outcome = await automatic.resume(signal, show, request);
  if (!outcome || !current()) return outcome !== null;
  show(outcome);
  const counts = { ...outcome.counts, published: state.published };
  if (slow) {
    // A slow pass is quiet background work: its line says what it did, not a fresh scan's result.
    const stage: BoundedStage = outcome.phase === 'completed' ? 'completed' : outcome.phase === 'paused' ? 'paused' : 'stopped';
    if (stage !== 'completed') {
      state.phase = 'paused';
      state.canContinue = true;
    }
    state.show(boundedStatus(stage, true, { counts, normalization: outcome.normalization }), stage === 'paused'
      ? CHECKS_UNCONFIRMED
      : stage === 'stopped' ? CONTINUATION_TEXTS.incomplete : '');
  } else if (outcome.phase === 'completed') {
    state.show(outcome.counts.total === 0 ? 'No channels were collected. Nothing was added.'
      : state.published === 0 ? 'No channels responded. Nothing was added.' : `${plural(state.published, 'channel')} saved.`);
  } else {
    state.phase = 'paused';
    state.canContinue = true;
    // A pause left checks unconfirmed; any other end came before the saved scan was done.
    if (outcome.phase === 'paused') {
      state.show(`Scan paused. ${plural(state.published, 'channel')} saved. Finish scan to retry unfinished checks.`,
        CHECKS_UNCONFIRMED);
    } else {
      state.show(STOPPED_KEPT, CONTINUATION_TEXTS.incomplete);
    }
  }
  return true;
}
