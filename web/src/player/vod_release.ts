// Where an on-demand title was left, for bookmarks: the position its engine reads (or the last one
// kept while it still could) told to the listeners when the engine lets go of the title, once.
import type { Engine, VODRelease, VODReleaseReason } from './engine';
import type { ResourceLedger } from './ledger';
import type { Selection } from './snapshot';

const MAX_POSITION_S = 604_800;

/** A position in seconds the player accepts: finite, not negative, at most a week. */
export function validPosition(seconds: unknown): seconds is number {
  return typeof seconds === 'number' && Number.isFinite(seconds) && seconds >= 0 && seconds <= MAX_POSITION_S;
}

/** The engine's position in the title; null when it cannot tell. */
export function titlePosition(engine: Engine): number | null {
  try {
    const seconds = engine.readVODposition?.();
    return validPosition(seconds) ? seconds : null;
  } catch {
    return null;
  }
}

/** The title's length as the engine reads it; null when it cannot tell. */
export function titleDuration(engine: Engine): number | null {
  try {
    const seconds = engine.readVODduration?.();
    return validPosition(seconds) && seconds > 0 ? seconds : null;
  } catch {
    return null;
  }
}

export class VodReleases {
  private readonly listeners = new Map<(event: VODRelease) => void, () => void>();
  /** Engines that let go of their title: they emit no further release events. */
  private readonly released = new WeakSet<Engine>();
  private checkpoint: { engine: Engine; generation: number; position: number } | undefined;

  constructor(private readonly ledger: ResourceLedger) {}

  subscribe(listener: (event: VODRelease) => void): () => void {
    const release = this.ledger.acquire('controllerListeners');
    this.listeners.set(listener, release);
    return () => {
      this.listeners.get(listener)?.();
      this.listeners.delete(listener);
    };
  }

  /** Keeps a position read under `generation`: a release whose engine can no longer tell uses it. */
  keep(engine: Engine, generation: number, position: number): void {
    this.checkpoint = { engine, generation, position };
  }

  /** The engine is released: what was kept of it goes. */
  forget(): void {
    this.checkpoint = undefined;
  }

  /** Tells the listeners where `engine` left the title of `selection`; a pause lets go of nothing. */
  emit(engine: Engine, selection: Selection, generation: number, reason: VODReleaseReason): void {
    if (this.released.has(engine)) return;
    if (reason !== 'paused') this.released.add(engine);
    const kept = this.checkpoint;
    const position =
      titlePosition(engine) ??
      (kept?.engine === engine && kept.generation === generation ? kept.position : null);
    if (position === null) return;
    const event: VODRelease = {
      selectionId: selection.id,
      positionSeconds: position,
      durationSeconds: titleDuration(engine),
      reason,
    };
    for (const listener of [...this.listeners.keys()]) {
      try {
        listener({ ...event });
      } catch {
        // A throwing listener never stops the others.
      }
    }
  }

  /** Drops every listener and its hold (the controller is closing). */
  close(): void {
    for (const release of this.listeners.values()) release();
    this.listeners.clear();
  }
}
