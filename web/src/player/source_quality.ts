// Source quality: a short-lived record per stream source of how well it decoded, stalled and
// failed, used to rank a channel's alternate addresses before a start.

export interface SourceFacts {
  decodedMs: number;
  stalls: number;
  stalledMs: number;
  failures: number;
  audioObserved: boolean;
  pixels: number;
  fps: number;
  updatedMs: number;
}

export interface SourceAttempt {
  progress(): void;
  decoded(elapsedMs: number, width: number, height: number, frames: number, audioObserved: boolean): void;
  buffering(): void;
  failure(): void;
  stop(): void;
}

const MAX_KEYS = 256;
const EXPIRY_MS = 900_000;
const MAX_CREDIT_MS = 60_000;

/** The key of a source: the selection's performance key, else ["public", url]. */
export function sourceKey(url: string, performanceKey?: string): string {
  return performanceKey ?? JSON.stringify(['public', url]);
}

export class SourceQuality {
  private readonly facts = new Map<string, SourceFacts>();
  private readonly current = new Map<string, object>();

  constructor(private readonly now: () => number = () => Date.now()) {}

  private lookup(key: string): SourceFacts | undefined {
    const facts = this.facts.get(key);
    if (!facts) return undefined;
    const age = this.now() - facts.updatedMs;
    if (age > EXPIRY_MS || age < 0) {
      this.facts.delete(key);
      return undefined;
    }
    return facts;
  }

  factsOf(key: string): SourceFacts | undefined {
    const facts = this.lookup(key);
    return facts ? { ...facts } : undefined;
  }

  forget(key: string): void {
    this.facts.delete(key);
    this.current.delete(key);
  }

  open(key: string): SourceAttempt {
    const token = {};
    this.current.set(key, token);
    let facts = this.lookup(key);
    if (!facts) {
      facts = { decodedMs: 0, stalls: 0, stalledMs: 0, failures: 0, audioObserved: false, pixels: 0, fps: 0, updatedMs: this.now() };
    }
    // The least recently opened key goes first when the map is full.
    this.facts.delete(key);
    this.facts.set(key, facts);
    while (this.facts.size > MAX_KEYS) this.facts.delete(this.facts.keys().next().value as string);
    const record = facts;
    let progressed = false;
    let stallStarted: number | undefined;
    let decodingSince = 0;
    let failed = false;
    const active = () => this.current.get(key) === token && this.facts.get(key) === record;
    const touch = () => {
      record.updatedMs = this.now();
    };
    const endStall = () => {
      if (stallStarted === undefined) return;
      record.stalledMs += Math.min(MAX_CREDIT_MS, this.now() - stallStarted);
      stallStarted = undefined;
    };
    return {
      progress: () => {
        if (!active()) return;
        if (!progressed || stallStarted !== undefined) decodingSince = this.now();
        endStall();
        progressed = true;
        touch();
      },
      decoded: (elapsedMs, width, height, frames, audioObserved) => {
        if (!active() || !progressed || stallStarted !== undefined) return;
        if (!(elapsedMs > 0 && elapsedMs <= 5_000) || frames <= 0) return;
        if (!(width >= 1 && width <= 32_768 && height >= 1 && height <= 32_768)) return;
        const credited = Math.min(elapsedMs, this.now() - decodingSince);
        if (credited <= 0) return;
        const weight = Math.min(record.decodedMs, MAX_CREDIT_MS);
        record.pixels = (record.pixels * weight + width * height * credited) / (weight + credited);
        record.fps = (record.fps * weight + Math.min(120, (frames * 1000) / elapsedMs) * credited) / (weight + credited);
        record.decodedMs += credited;
        record.audioObserved ||= audioObserved;
        touch();
      },
      buffering: () => {
        if (!active() || !progressed || stallStarted !== undefined) return;
        stallStarted = this.now();
        record.stalls += 1;
        touch();
      },
      failure: () => {
        if (!active() || failed) return;
        failed = true;
        endStall();
        record.failures += 1;
        touch();
      },
      stop: () => {
        if (this.current.get(key) === token) this.current.delete(key);
      },
    };
  }

  private score(facts: SourceFacts | undefined): number {
    if (!facts) return 1;
    if (facts.failures > 0 || facts.stalls >= 2) return 0;
    return facts.decodedMs >= 60_000 && facts.stalls === 0 ? 2 : 1;
  }

  /** Keys ordered best first; ties keep the given order. */
  rank(keys: string[]): string[] {
    if (keys.length > 16 || new Set(keys).size !== keys.length) throw new Error('Invalid equivalent source set.');
    const entries = keys.map((key, order) => {
      const facts = this.lookup(key);
      return { key, order, facts, score: this.score(facts) };
    });
    entries.sort((a, b) => {
      if (a.score !== b.score) return b.score - a.score;
      if (a.score === 2 && a.facts && b.facts) {
        if (a.facts.audioObserved !== b.facts.audioObserved) return a.facts.audioObserved ? -1 : 1;
        if (a.facts.pixels !== b.facts.pixels) return b.facts.pixels - a.facts.pixels;
        if (a.facts.fps !== b.facts.fps) return b.facts.fps - a.facts.fps;
      }
      return a.order - b.order;
    });
    return entries.map((entry) => entry.key);
  }
}
