// The audio tracks of a start: read from the HLS library or from the element, published with
// ids that change when the list does, and switched on request.
import type { ElementSession } from './element_session';
import type { AudioTracksSnapshot } from './snapshot';

export function refreshHlsAudio(s: ElementSession): void {
  const hls = s.hls;
  if (!hls) return;
  const tracks = hls.audioTracks.slice(0, 64).map((track, index) => ({
    id: `${s.audioPrefix}-${s.audioRevision}-${index}`,
    index,
    name: cleanText(track.name),
    language: cleanText(track.lang ?? ''),
    selected: index === hls.audioTrack,
  }));
  publishAudio(s, { selectable: s.readyToPlay && tracks.length > 0, tracks }, hls.audioTracks[hls.audioTrack]?.groupId ?? null);
}

export function refreshNativeAudio(s: ElementSession): void {
  if (s.hls || s.mpegts) return;
  const list = (s.video as HTMLVideoElement & { audioTracks?: ArrayLike<{ label: string; language: string; enabled: boolean }> })
    .audioTracks;
  if (!list) return;
  const tracks = Array.from({ length: Math.min(64, list.length) }, (_, index) => ({
    id: `${s.audioPrefix}-${s.audioRevision}-${index}`,
    index,
    name: cleanText(list[index]!.label),
    language: cleanText(list[index]!.language),
    selected: list[index]!.enabled,
  }));
  publishAudio(s, { selectable: tracks.length > 0 && list.length <= 64, tracks }, null);
}

function publishAudio(s: ElementSession, snapshot: AudioTracksSnapshot, selectedGroup: string | null): void {
  const previous = s.audioSnapshot;
  const changed =
    !previous ||
    previous.tracks.length !== snapshot.tracks.length ||
    previous.tracks.some((track, i) => track.name !== snapshot.tracks[i]!.name || track.language !== snapshot.tracks[i]!.language);
  if (changed && previous) {
    s.audioRevision += 1;
    snapshot = {
      ...snapshot,
      tracks: snapshot.tracks.map((track) => ({ ...track, id: `${s.audioPrefix}-${s.audioRevision}-${track.index}` })),
    };
  }
  s.audioSnapshot = snapshot;
  s.audioHealth.tracks(snapshot, selectedGroup);
  s.report({ type: 'audio-tracks', snapshot });
  s.video.dispatchEvent(new Event('audio-tracks-change'));
}

export function setAudioTrack(s: ElementSession, id: string | null): boolean {
  const snapshot = s.audioSnapshot;
  if (!snapshot?.selectable || s.stopped) return false;
  const track = snapshot.tracks.find((entry) => entry.id === id);
  if (!track) return false;
  if (s.hls) {
    s.hls.audioTrack = track.index;
    const took = s.hls.audioTrack === track.index;
    refreshHlsAudio(s);
    return took;
  }
  const list = (s.video as HTMLVideoElement & { audioTracks?: ArrayLike<{ enabled: boolean }> }).audioTracks;
  if (!list) return false;
  for (let i = 0; i < list.length; i += 1) list[i]!.enabled = i === track.index;
  refreshNativeAudio(s);
  return true;
}

/** A track text kept only when short, free of control characters and of addresses. */
function cleanText(text: string): string {
  // eslint-disable-next-line no-control-regex
  if (new TextEncoder().encode(text).length > 256 || /[\u0000-\u001f\u007f-\u009f\u200b-\u200f\u2028-\u202e]/.test(text)) return '';
  return text.includes('://') ? '' : text;
}
