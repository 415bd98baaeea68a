// The status line of a continue that the core drives: its stage, worded for a slow pass, and how
// far the saved scan got. When the core's plan says how many of its candidates name the same
// stream, the line shows the share checked and those overlaps; otherwise plain counts.
import type { ResumeCounts, ResumeNormalization } from './bounded_resume_client';

export type BoundedStage = 'running' | 'completed' | 'paused' | 'stopped';
const BOUNDED_PREFIX: Record<BoundedStage, [string, string]> = {
  running: ['Checking channels', 'Checking slow channels in the background'],
  completed: ['Scan complete', 'Slow channels checked'],
  paused: ['Scan paused', 'Slow channel check paused'],
  stopped: ['Scan stopped', 'Slow channel check stopped'],
};

/** What the status line reads: the saved scan's counters and, when the plan reports it, its normalisation. */
export interface BoundedLine {
  counts: ResumeCounts;
  normalization?: ResumeNormalization | undefined;
}

const grouped = (count: number) => count.toLocaleString('en-US');

/**
 * The share of candidates checked, in whole percent rounded down, so 100% means every one was
 * checked; a plan without candidates has nothing left and reads 100%.
 */
export function checkedPercent(counts: Pick<ResumeCounts, 'total' | 'checked'>): number {
  if (counts.total <= 0) return 100;
  return Math.floor((Math.min(counts.checked, counts.total) * 100) / counts.total);
}

/** The line for a stage (worded for a slow pass) and the progress of the saved scan. */
export function boundedStatus(stage: BoundedStage, slow: boolean, { counts, normalization }: BoundedLine): string {
  const prefix = BOUNDED_PREFIX[stage][slow ? 1 : 0];
  if (normalization) {
    return `${prefix} | ${checkedPercent(counts)}% | ${grouped(normalization.uniqueTargets)} unique streams · ` +
      `${grouped(normalization.duplicates)} overlaps combined | ${grouped(counts.published)} saved.`;
  }
  return `${prefix} | ${counts.checked} of ${counts.total} checked | ${counts.published} saved.`;
}
