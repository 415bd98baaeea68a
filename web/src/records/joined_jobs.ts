// Work in flight that someone must be able to stop and wait for. The live library's reads (and
// the logo fetches that pause with them) are joined when the live library is left, the page goes
// to the background or the app closes, so nothing of the old view lands in the new one; the
// imports are joined when the app closes.

/** The host's refusal while browsing is paused; the read waits for the next reset. */
export const BROWSING_SUSPENDED = 'Channel browsing suspended.';
export const BROWSE_CLEANUP_FAILED = 'Channel browsing cleanup could not be confirmed.';
export const SOURCE_CLEANUP_FAILED = 'Source activity cleanup could not be confirmed.';

const aborted = (reason: unknown): boolean => reason instanceof DOMException && reason.name === 'AbortError';

export interface JoinTexts {
  /** The abort a join sends to every job. */
  abort: string;
  /** The failure of a join when some job or paused work ended otherwise than by an abort. */
  failed: string;
}

export class JoinedJobs {
  private readonly jobs = new Map<AbortController, Promise<void>>();
  private readonly pausers = new Set<() => Promise<void>>();

  constructor(private readonly texts: JoinTexts) {}

  /** Jobs in flight. */
  get size(): number {
    return this.jobs.size;
  }

  /** Runs `read` under the caller's signal (if any) and the join's, and holds it until it settles. */
  track<T>(signal: AbortSignal | undefined, read: (signal: AbortSignal) => Promise<T>): Promise<T> {
    const job = new AbortController();
    let running: Promise<T>;
    try {
      running = read(signal ? AbortSignal.any([signal, job.signal]) : job.signal);
    } catch (error) {
      running = Promise.reject(error);
    }
    const done = running.then(() => undefined);
    this.jobs.set(job, done);
    done.finally(() => this.jobs.delete(job)).catch(() => undefined);
    return running;
  }

  /** Other browsing work that a join pauses and waits for; returns the removal. */
  onJoin(pause: () => Promise<void>): () => void {
    this.pausers.add(pause);
    return () => void this.pausers.delete(pause);
  }

  /**
   * Aborts every job and waits for the jobs and the paused work. An abort is how a job is
   * expected to end; any other failure means the cleanup cannot be confirmed.
   */
  async join(): Promise<void> {
    const running = [...this.jobs];
    for (const [job] of running) job.abort(new DOMException(this.texts.abort, 'AbortError'));
    const outcomes = await Promise.allSettled([
      ...running.map(([, done]) => done),
      ...[...this.pausers].map((pause) => Promise.resolve().then(pause)),
    ]);
    if (outcomes.some((outcome) => outcome.status === 'rejected' && !aborted(outcome.reason))) {
      throw new Error(this.texts.failed);
    }
  }
}

/** The live library's page reads. */
export const liveBrowseJobs = (): JoinedJobs => new JoinedJobs({ abort: BROWSING_SUSPENDED, failed: BROWSE_CLEANUP_FAILED });

/** Source imports and refreshes. */
export const importJobs = (): JoinedJobs => new JoinedJobs({ abort: 'Application closing.', failed: SOURCE_CLEANUP_FAILED });
