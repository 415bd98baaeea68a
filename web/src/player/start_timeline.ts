// The start timeline: the stages of the last 12 player starts in whole milliseconds since each
// start was requested, for diagnostics (window getter __ZORV_START_TIMING__).

const NAME = /^[a-z][a-z0-9-]{0,40}$/;
const KEEP = 12;

export interface StartRecord {
  kind: 'player' | 'account';
  stages: Record<string, number>;
  facts: Record<string, unknown>;
}

interface OpenRecord extends StartRecord {
  began: number;
}

export class StartTimeline {
  private records: OpenRecord[] = [];

  constructor(private readonly now: () => number = () => performance.now()) {}

  begin(kind: StartRecord['kind']): void {
    this.records.push({ kind, began: this.now(), stages: { requested: 0 }, facts: {} });
    if (this.records.length > KEEP) this.records.shift();
  }

  /** Opens a player record unless the current one has not reached the player yet. */
  enterPlayer(): void {
    const current = this.records[this.records.length - 1];
    if (!current || 'player-select' in current.stages) this.begin('player');
    this.mark('player-select');
  }

  /** The first time a stage is reached counts; a time from before the start is refused. */
  mark(stage: string, time: number = this.now()): void {
    const current = this.records[this.records.length - 1];
    if (!current || !NAME.test(stage) || stage in current.stages || !Number.isFinite(time)) return;
    if (time < current.began) return;
    current.stages[stage] = Math.round(time - current.began);
  }

  fact(name: string, value: unknown): void {
    const current = this.records[this.records.length - 1];
    if (!current || !NAME.test(name) || name in current.facts) return;
    current.facts[name] = value;
  }

  count(name: string): void {
    const current = this.records[this.records.length - 1];
    if (!current || !NAME.test(name)) return;
    const value = current.facts[name];
    current.facts[name] = (typeof value === 'number' ? value : 0) + 1;
  }

  snapshot(): StartRecord[] {
    return this.records.map(({ kind, stages, facts }) => ({ kind, stages: { ...stages }, facts: { ...facts } }));
  }
}

/** The page's one timeline. */
export const startTimeline = new StartTimeline();
