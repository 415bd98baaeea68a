// What the player plays and where it stands: the selection and the snapshot that the views, the
// controller and the trace sink all read.
import type { BufferPreference } from './buffer';
import type { PlaybackFailure } from './failure';

export interface Selection {
  id: string;
  name: string;
  url: string;
  playMode?: 'on-demand';
  mediaKind?: 'hls' | 'media';
  mediaMime?: string;
  crossOrigin?: 'anonymous';
  startupMs?: number;
  performanceKey?: string;
  liveBufferKey?: string;
  liveBuffer?: BufferPreference;
  buffer?: 'fast' | 'balanced' | 'smooth';
}

export type PlayerState =
  | 'idle'
  | 'connecting'
  | 'buffering'
  | 'playing'
  | 'paused'
  | 'reconnecting'
  | 'failed'
  | 'disposed';

export interface AudioTrack {
  id: string;
  index: number;
  name: string;
  language: string;
  selected: boolean;
}

export interface AudioTracksSnapshot {
  selectable: boolean;
  tracks: AudioTrack[];
}

export interface PlayerSnapshot {
  state: PlayerState;
  selection: Selection | null;
  error: string | null;
  failure?: PlaybackFailure;
  pauseReason: 'background' | null;
  audioTracks?: AudioTracksSnapshot;
}

/** A copy of the selection that shares nothing with it. */
export function copySelection(selection: Selection): Selection {
  const copy = { ...selection };
  if (selection.liveBuffer) copy.liveBuffer = { ...selection.liveBuffer };
  return copy;
}

/** A copy of the snapshot that shares nothing with it: what listeners receive. */
export function copySnapshot(current: PlayerSnapshot): PlayerSnapshot {
  const copy: PlayerSnapshot = {
    ...current,
    selection: current.selection ? copySelection(current.selection) : null,
  };
  if (current.failure) copy.failure = { ...current.failure };
  if (current.audioTracks) {
    copy.audioTracks = { ...current.audioTracks, tracks: current.audioTracks.tracks.map((t) => ({ ...t })) };
  }
  return copy;
}
