// What the picture overlay says for one controller snapshot: its title and the line under it.
// Kept apart from the view so every state can be checked without a page.
import type { PlayerSnapshot } from './controller';
import { failureCopy } from './failure';

export interface OverlayCopy {
  title: string;
  message: string;
}

/** `archiveLibrary`: the archive library is shown, whose idle card speaks of shows. */
export function overlayCopy(snapshot: PlayerSnapshot, archiveLibrary = false): OverlayCopy {
  const { state, selection } = snapshot;
  const onDemand = selection?.playMode === 'on-demand';
  if (state === 'paused' && snapshot.pauseReason === 'background') {
    return { title: 'Playback paused', message: 'Playback paused in the background. Resume reconnects to this channel.' };
  }
  const copy = snapshot.failure && state === 'failed' ? failureCopy(snapshot.failure, onDemand) : undefined;
  if (copy) return { title: copy.title, message: copy.explanation };
  // A pause the viewer chose: the stream is not being opened, so "Opening…" and "Waiting…" would
  // contradict the status line.
  if (state === 'paused' && selection) {
    return { title: 'Playback paused', message: `Select Resume to keep watching this ${onDemand ? 'video' : 'channel'}.` };
  }
  const title =
    state === 'failed'
      ? 'Playback could not start'
      : !selection
        ? archiveLibrary ? 'Your next favorite show.' : 'Your next favorite channel.'
        : state === 'buffering'
          ? 'Buffering…'
          : state === 'reconnecting'
            ? 'Reconnecting…'
            : onDemand
              ? 'Opening your video…'
              : 'Opening your channel…';
  const message =
    snapshot.error ?? (selection ? 'Waiting for the stream to begin.'
      : archiveLibrary ? 'Browse a decade, or search for shows and movies.' : 'Choose a channel, or use channel search to discover more.');
  return { title, message };
}
