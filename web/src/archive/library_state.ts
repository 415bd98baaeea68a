// What the Zorvtra library keeps beside its views: the archive index revision (the newest catalog
// revision a read or a commit answered, which later reads, writes and the player's fence use) and
// the resume choice (a title that played when the page went to the background, which Resume
// opens again). A new storage attempt (start-up, or its retry) forgets both.
import { isRevisionText } from '../native/reply_checks';
import type { ArchiveSelection } from './archive_player';

/** The archive player as the background sees it. */
export interface BackgroundPlayer {
  readonly selection: ArchiveSelection | undefined;
  /** Another kind of playback is starting in place of the archive session. */
  readonly handingOver: boolean;
}

export class ArchiveLibraryState {
  #revision: string | null = null;
  #choice: ArchiveSelection | undefined;
  readonly #listeners = new Set<() => void>();

  /** The archive index revision, or null until a read or commit answered one. */
  get revision(): string | null {
    return this.#revision;
  }

  /** Takes a revision a read or commit answered; an older one than held (or no revision) is ignored. */
  recordRevision(revision: string): void {
    if (!isRevisionText(revision)) return;
    if (this.#revision === null || BigInt(revision) >= BigInt(this.#revision)) this.#revision = revision;
  }

  get resumeChoice(): ArchiveSelection | undefined {
    return this.#choice;
  }

  setResumeChoice(choice: ArchiveSelection | undefined): void {
    if (choice === this.#choice) return;
    this.#choice = choice;
    for (const listener of [...this.#listeners]) listener();
  }

  /** Calls `listener` whenever the resume choice changes; answers the removal. */
  subscribe(listener: () => void): () => void {
    this.#listeners.add(listener);
    return () => void this.#listeners.delete(listener);
  }

  /**
   * The page goes to the background: the title playing is remembered, unless a channel or account
   * start is taking over from it, which is then the choice to come back to.
   */
  background(player: BackgroundPlayer | undefined): void {
    if (player?.handingOver) this.setResumeChoice(undefined);
    else if (player?.selection) this.setResumeChoice(player.selection);
  }

  /** The storage was opened again: what was read or remembered under the old one goes. */
  storageChanged(): void {
    this.#revision = null;
    this.setResumeChoice(undefined);
  }
}
