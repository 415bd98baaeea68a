// What the scan controller and the automatic scan it starts share: the application state the
// controller reads and writes, the selection episode, and what rides on a publication.
import type { CatalogStore } from '../records/catalog_store';
import type { ActivityState, ViewingState } from '../records/shared_state';
import type { Preferences } from '../records/preferences';
import type { CheckpointMutation, RecordsClient } from '../records/records_client';
import type { ParseResult } from '../sources/playlist';
import type { PublicationStage } from './publication_observer';

/** What the controller reads and writes of the application. */
export interface ScanControllerContext {
  readonly catalog: CatalogStore;
  readonly activity: { get(): Pick<ActivityState, 'closing' | 'importRunning' | 'transferBusy'> };
  /**
   * The saved records: the scan's HTTP adoption writes through them, and where no core keeps
   * the records a scan reads and writes the page's own through them.
   */
  readonly records: Pick<RecordsClient, 'readRecordPair' | 'writeRecordPair' | 'checkpoints'>;
  /** Moves on each time the page goes to the background; absent where it never does. */
  readonly viewing?: { get(): Pick<ViewingState, 'foregroundGeneration'> };
  readonly mutateCatalog: <T>(work: () => Promise<T>) => Promise<T>;
  readonly renderCatalog: () => void;
  /** `text` is the playlist, or a chosen file that is read where it is parsed. */
  readonly parsePlaylist: (text: string | Blob, sourceId: string, signal?: AbortSignal) => Promise<ParseResult>;
  readonly preferences: {
    snapshot(): Preferences;
    replaceAtomically(document: unknown, publish: (document: Preferences) => Promise<void>): Promise<Preferences>;
  };
}

/** An open selection episode as the scan sees it. */
export interface SelectionEpisodeHandle {
  episodeId: string;
  supportsWindow: boolean;
  /** False once the episode broke or ended: publications then prepare on the page again. */
  usable(): boolean;
  dispose(): Promise<void>;
}

/** Where a publication reports its stages, and the episode whose worker prepares it, if any. */
export interface EpisodePublication {
  episodeId?: string;
  stage?: (stage: PublicationStage, update?: Record<string, unknown>) => void;
  /** Told the channels saved so far after each step of a publication made in several. */
  saved?: (count: number) => void;
  /** Told the identities of the channels each step saved. */
  channels?: (ids: readonly string[]) => void;
}

/** A checkpoint mutation riding on a publication (which must then be a single commit). */
export interface CheckpointStep {
  mutation: CheckpointMutation;
  expectedRevision: string;
  committed(checkpointRevision: string): void;
  /** Drops the mutation's preparation when its publication is refused before anything was sent. */
  release?(): Promise<void>;
}
