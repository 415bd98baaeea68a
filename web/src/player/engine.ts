// What the controller asks of a playback engine and what an engine reports back; the
// controller's own options and the answers it gives about on-demand titles.
import type { BufferPreference } from './buffer';
import type { PlaybackFailure } from './failure';
import type { ReplayHandle } from './replay';
import type { AudioTracksSnapshot, Selection } from './snapshot';
import type { SourceQuality } from './source_quality';
import type { PlayerTraceSink, TraceValues } from './trace_sink';

export interface RecoverySet {
  urls: string[];
  beforeRetry?(selection: Selection, signal: AbortSignal): Promise<void>;
  beforeCandidate?(selection: Selection, signal: AbortSignal): Promise<void>;
}

export type EngineEvent =
  | { type: 'progress' }
  | { type: 'buffering' }
  | { type: 'ended' }
  | { type: 'error'; failure: PlaybackFailure }
  | { type: 'capability'; mediaKind: 'hls' | 'media'; mediaMime?: string }
  | { type: 'audio-tracks'; snapshot: AudioTracksSnapshot }
  | { type: 'source-recovery' }
  | { type: 'trace'; event: 'error' | 'recovery'; values: TraceValues }
  | {
      type: 'decoded-progress';
      elapsedMs: number;
      width: number;
      height: number;
      frames: number;
      audioObserved?: boolean;
      before?: DecodedSample;
      after?: DecodedSample;
    };

/** One reading of the video decoder: media time in seconds and frames decoded so far. */
export interface DecodedSample {
  mediaTime: number;
  decodedFrames: number;
  width: number;
  height: number;
}

export interface Engine {
  start(selection: Selection, signal: AbortSignal): Promise<void>;
  pause(): void;
  resume(): void;
  setMuted(muted: boolean): void;
  setVolume(volume: number): void;
  dispose(): Promise<void>;
  readAudioTracks?(): AudioTracksSnapshot | null;
  setAudioTrack?(id: string | null): boolean;
  readLiveBuffer?(): unknown;
  setLiveBuffer?(preference: BufferPreference): boolean;
  liveReplay?(): ReplayHandle | null;
  readVODposition?(): number | null;
  readVODduration?(): number | null;
  seekVOD?(seconds: number, signal: AbortSignal): Promise<EngineSeekAnswer>;
}

export type EngineFactory = (report: (event: EngineEvent) => void) => Engine;

/** An engine's answer to an on-demand seek; a throw counts as "failed". */
export type EngineSeekAnswer = 'seeked' | 'unavailable' | 'out-of-range';

export type SeekResult =
  | { ok: true }
  | { ok: false; reason: 'invalid-position' | 'unavailable' | 'superseded' | 'failed' | 'out-of-range' };

export type VODReleaseReason = 'paused' | 'replaced' | 'failed' | 'completed' | 'stopped' | 'disposed' | 'background';

/** Where an on-demand title was left, for bookmarks: emitted when its engine lets go of it. */
export interface VODRelease {
  selectionId: string;
  positionSeconds: number;
  durationSeconds: number | null;
  reason: VODReleaseReason;
}

export interface ControllerOptions {
  sourceQuality?: SourceQuality;
  liveBufferPreference?(selection: Selection, signal: AbortSignal): Promise<unknown>;
  /** Where the current engine's library errors and recoveries go while a capture runs. */
  trace?: Pick<PlayerTraceSink, 'engine'>;
  /** Decoded progress while playing, with the playback attempt it belongs to. */
  decoded?(selection: Selection, attempt: number, event: Extract<EngineEvent, { type: 'decoded-progress' }>): void;
}
