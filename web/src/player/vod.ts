// Position and seeking of an on-demand title in the media element. The element's seekable ranges
// count only once it is ready and tells a sane duration; a seek waits for the element to land
// near its target.
import type { EngineSeekAnswer } from './engine';

const MAX_SECONDS = 604_800;
const MAX_RANGES = 64;
const LANDED_S = 0.1;
const SEEK_WAIT_MS = 60_000;

/** What the seeker reads and sets on the media element. */
export interface SeekableMedia {
  readonly readyState: number;
  readonly duration: number;
  readonly seeking: boolean;
  readonly seekable: { readonly length: number; start(index: number): number; end(index: number): number };
  currentTime: number;
}

function titleDuration(media: SeekableMedia): number | null {
  const seconds = media.duration;
  return Number.isFinite(seconds) && seconds > 0 && seconds <= MAX_SECONDS ? seconds : null;
}

/** The seekable ranges, or null unless the element is ready with 1 to 64 ranges inside the duration. */
export function seekableRanges(media: SeekableMedia): Array<[number, number]> | null {
  const duration = titleDuration(media);
  if (media.readyState < 1 || duration === null) return null;
  const { seekable } = media;
  if (seekable.length < 1 || seekable.length > MAX_RANGES) return null;
  const ranges: Array<[number, number]> = [];
  for (let i = 0; i < seekable.length; i += 1) {
    const start = seekable.start(i);
    const end = seekable.end(i);
    if (!Number.isFinite(start) || !Number.isFinite(end) || start < 0 || end < start || end > duration) return null;
    ranges.push([start, end]);
  }
  return ranges;
}

export class VodSeeker {
  private pending: { target: number; finish(answer: EngineSeekAnswer): void } | undefined;

  constructor(
    private readonly media: SeekableMedia,
    private readonly setTimer: (callback: () => void, ms: number) => () => void = (callback, ms) => {
      const handle = setTimeout(callback, ms);
      return () => clearTimeout(handle);
    },
  ) {}

  /** The current time, unless a seek is moving it. */
  position(): number | null {
    if (this.media.seeking) return null;
    const seconds = this.media.currentTime;
    return Number.isFinite(seconds) && seconds >= 0 && seconds <= MAX_SECONDS ? seconds : null;
  }

  duration(): number | null {
    return titleDuration(this.media);
  }

  seek(seconds: number, signal: AbortSignal): Promise<EngineSeekAnswer> {
    const ranges = seekableRanges(this.media);
    if (!ranges || signal.aborted || this.pending) return Promise.resolve('unavailable');
    const inside = Number.isFinite(seconds) && seconds >= 0 && seconds <= MAX_SECONDS && ranges.some(([start, end]) => seconds >= start && seconds <= end);
    if (!inside) return Promise.resolve('out-of-range');
    if (!this.media.seeking && Math.abs(this.media.currentTime - seconds) <= LANDED_S) return Promise.resolve('seeked');
    return new Promise((resolve) => {
      const finish = (answer: EngineSeekAnswer) => {
        if (this.pending !== entry) return;
        this.pending = undefined;
        stopTimer();
        signal.removeEventListener('abort', onAbort);
        resolve(answer);
      };
      const entry = { target: seconds, finish };
      const onAbort = () => finish('unavailable');
      this.pending = entry;
      const stopTimer = this.setTimer(() => finish('unavailable'), SEEK_WAIT_MS);
      signal.addEventListener('abort', onAbort, { once: true });
      this.media.currentTime = seconds;
    });
  }

  /** The element's "seeked": finishes the pending seek when it landed near its target. */
  seeked(): void {
    const pending = this.pending;
    if (pending && Math.abs(this.media.currentTime - pending.target) <= LANDED_S) pending.finish('seeked');
  }

  /** Clean-up: a pending seek will not land. */
  cancel(): void {
    this.pending?.finish('unavailable');
  }
}
