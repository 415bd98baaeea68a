// Audio health: what a start has seen of its audio (codecs, an audio buffer, decoded bytes, the
// selected track) and which of the library's non-fatal audio faults occurred, so that audio that
// does not decode can be noticed while the picture keeps playing. Every change is announced on
// the element as "audio-health-change" (a plain event, as every page event is); the snapshot is
// read by element, like the quality, and reads null once the start is over.
import type { AudioTracksSnapshot } from './snapshot';

export const AUDIO_FAULT_DETAILS = [
  'audioTrackLoadError',
  'audioTrackLoadTimeOut',
  'fragLoadError',
  'fragLoadTimeOut',
  'fragParsingError',
  'fragDecryptError',
  'keyLoadError',
  'keyLoadTimeOut',
  'bufferAppendingError',
  'bufferAppendError',
  'bufferAppendNoProgress',
] as const;

export type AudioFaultDetail = (typeof AUDIO_FAULT_DETAILS)[number];

export interface AudioHealthFault {
  detail: AudioFaultDetail;
  count: number;
  /** Milliseconds from the activation to the fault's last occurrence. */
  lastElapsedMs: number;
}

export interface AudioHealthSnapshot {
  schemaVersion: 1;
  audioCodecObserved: boolean;
  audioBufferObserved: boolean;
  decodedBytes: number | null;
  decodedByteDelta: number | null;
  muted: boolean;
  volume: number | null;
  trackCount: number;
  selectedTrackIndex: number | null;
  faults: AudioHealthFault[];
}

/** The parts of a library error the monitor looks at. */
export interface AudioFaultEvent {
  details?: unknown;
  fatal?: unknown;
  frag?: { type?: unknown } | null | undefined;
  parent?: unknown;
  sourceBufferName?: unknown;
  context?: { type?: unknown; id?: unknown; groupId?: unknown } | null | undefined;
}

const MAX_FAULT_COUNT = 65_535;
const FAULT_DETAILS: ReadonlySet<string> = new Set(AUDIO_FAULT_DETAILS);

const monitors = new WeakMap<HTMLVideoElement, AudioHealthMonitor>();

/** The current health snapshot of the element's start, or null without an active monitor. */
export function readAudioHealth(video: HTMLVideoElement): AudioHealthSnapshot | null {
  return monitors.get(video)?.read() ?? null;
}

function decodedByteCount(video: HTMLVideoElement): number | null {
  const count = (video as HTMLVideoElement & { webkitAudioDecodedByteCount?: unknown }).webkitAudioDecodedByteCount;
  return typeof count === 'number' && Number.isSafeInteger(count) && count >= 0 ? count : null;
}

function sameSnapshot(a: AudioHealthSnapshot, b: AudioHealthSnapshot): boolean {
  return (
    a.audioCodecObserved === b.audioCodecObserved &&
    a.audioBufferObserved === b.audioBufferObserved &&
    a.decodedBytes === b.decodedBytes &&
    a.decodedByteDelta === b.decodedByteDelta &&
    a.muted === b.muted &&
    a.volume === b.volume &&
    a.trackCount === b.trackCount &&
    a.selectedTrackIndex === b.selectedTrackIndex &&
    a.faults.length === b.faults.length &&
    a.faults.every((fault, index) => {
      const other = b.faults[index];
      return other !== undefined && fault.detail === other.detail && fault.count === other.count && fault.lastElapsedMs === other.lastElapsedMs;
    })
  );
}

export class AudioHealthMonitor {
  private active = false;
  private activatedAt = 0;
  private codecSeen = false;
  private bufferSeen = false;
  private trackCount = 0;
  private selectedIndex: number | null = null;
  private selectedGroup: string | null = null;
  /** The decoded byte count of the previous sample of the selected track. */
  private previousBytes: number | null = null;
  private readonly faults = new Map<AudioFaultDetail, AudioHealthFault>();
  private last: AudioHealthSnapshot | null = null;

  constructor(
    private readonly video: HTMLVideoElement,
    private readonly now: () => number = () => performance.now(),
  ) {}

  /** A new start: everything seen before is forgotten. */
  activate(): void {
    this.active = true;
    this.activatedAt = this.now();
    this.codecSeen = false;
    this.bufferSeen = false;
    this.trackCount = 0;
    this.selectedIndex = null;
    this.selectedGroup = null;
    this.previousBytes = null;
    this.faults.clear();
    this.last = null;
    monitors.set(this.video, this);
    this.sample();
  }

  read(): AudioHealthSnapshot | null {
    return this.active ? this.last : null;
  }

  /** Takes a sample of the element and publishes it when it differs from the last one. */
  sample(): void {
    if (!this.active) return;
    const bytes = decodedByteCount(this.video);
    const delta = bytes !== null && this.previousBytes !== null && bytes >= this.previousBytes ? bytes - this.previousBytes : null;
    this.previousBytes = bytes;
    const volume = this.video.volume;
    const next: AudioHealthSnapshot = {
      schemaVersion: 1,
      audioCodecObserved: this.codecSeen,
      audioBufferObserved: this.bufferSeen,
      decodedBytes: bytes,
      decodedByteDelta: delta,
      muted: this.video.muted,
      volume: Number.isFinite(volume) && volume >= 0 && volume <= 1 ? volume : null,
      trackCount: this.trackCount,
      selectedTrackIndex: this.selectedIndex,
      faults: AUDIO_FAULT_DETAILS.flatMap((detail) => {
        const fault = this.faults.get(detail);
        return fault ? [{ ...fault }] : [];
      }),
    };
    // Samples come with every progress event of the element; most repeat the last one.
    if (this.last && sameSnapshot(this.last, next)) return;
    this.last = next;
    this.video.dispatchEvent(new Event('audio-health-change'));
  }

  /** The audio track list as published; a change of the selected track restarts the byte delta. */
  tracks(snapshot: AudioTracksSnapshot | null, selectedGroup: string | null): void {
    if (!this.active) return;
    const tracks = snapshot?.tracks ?? [];
    const selected = tracks.find((track) => track.selected)?.index ?? null;
    if (selected !== this.selectedIndex || selectedGroup !== this.selectedGroup) this.previousBytes = null;
    this.trackCount = tracks.length;
    this.selectedIndex = selected;
    this.selectedGroup = selectedGroup;
    this.sample();
  }

  /** The library's buffer codecs: audio was announced. */
  codecs(event: { audio?: unknown; audiovideo?: unknown } | null | undefined): void {
    if (!this.active || (!event?.audio && !event?.audiovideo)) return;
    this.codecSeen = true;
    this.sample();
  }

  /** The library's created buffers: an audio buffer exists. */
  buffers(event: { tracks?: { audio?: unknown; audiovideo?: unknown } | null } | null | undefined): void {
    if (!this.active || (!event?.tracks?.audio && !event?.tracks?.audiovideo)) return;
    this.bufferSeen = true;
    this.sample();
  }

  /** A library error: counted when it is non-fatal, of a listed detail and about audio. */
  fault(event: AudioFaultEvent): void {
    if (!this.active || event.fatal !== false || typeof event.details !== 'string' || !FAULT_DETAILS.has(event.details)) return;
    if (!this.concernsAudio(event)) return;
    const detail = event.details as AudioFaultDetail;
    const previous = this.faults.get(detail);
    this.faults.set(detail, {
      detail,
      count: Math.min(MAX_FAULT_COUNT, (previous?.count ?? 0) + 1),
      lastElapsedMs: Math.max(0, Math.round(this.now() - this.activatedAt)),
    });
    this.sample();
  }

  dispose(): void {
    if (!this.active) return;
    this.active = false;
    this.last = null;
    if (monitors.get(this.video) === this) monitors.delete(this.video);
    this.video.dispatchEvent(new Event('audio-health-change'));
  }

  private concernsAudio(event: AudioFaultEvent): boolean {
    const detail = event.details as AudioFaultDetail;
    if (detail === 'audioTrackLoadError' || detail === 'audioTrackLoadTimeOut') {
      // Only the selected track of the selected group.
      const context = event.context;
      if (!context || context.id !== this.selectedIndex) return false;
      return this.selectedGroup === null || context.groupId === undefined || context.groupId === this.selectedGroup;
    }
    if (detail.startsWith('buffer')) return event.sourceBufferName === 'audio' || event.parent === 'audio';
    return event.frag?.type === 'audio';
  }
}
