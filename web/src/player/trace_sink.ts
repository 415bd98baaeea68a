// What the player tells a playback trace capture. The player only knows this interface; the
// recorder behind it decides whether a capture runs and drops everything otherwise.
import type { LiveBufferStatus } from './buffer';
import type { PlayerSnapshot, Selection } from './snapshot';

export type TraceValues = Record<string, number | boolean | string | number[] | null>;
export type SourceChoiceDetail = 'equivalence-unavailable' | 'source-selected';

export interface PlayerTraceSink {
  /** True only while a capture runs, so that nothing is measured for nobody. */
  recording(): boolean;
  /** A change of the player's snapshot. */
  state(snapshot: PlayerSnapshot): void;
  /** An engine's own observation of the playing selection: a library error or a recovery. */
  engine(selection: Selection, event: 'error' | 'recovery', values: TraceValues): void;
  /** Which channel and address the equivalent-channel lookup chose for a selection. */
  sourceChoice(selection: Selection, candidateCount: number, sourceChanged: boolean, detail: SourceChoiceDetail): void;
  /** The live buffer status as the buffer readout shows it, every second and on changes. */
  buffer(selection: Selection | null, status: LiveBufferStatus | null): void;
  /** A measurement of the picture. */
  sample(selection: Selection | null, values: TraceValues): void;
}
