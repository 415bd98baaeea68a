// What the scan needs of the world outside it: sources captured and collected, streams probed,
// selections saved and an automatic scan's progress stored. Everything that writes is here.
import type { CatalogSource } from '../records/catalog_document';
import type { ChannelCandidate } from '../sources/playlist';
import type { Observation, ScanCandidate } from '../sources/stream_check';
import type { BoundedLine } from './bounded_status';
import type { EnrichmentEntry, GuideRef } from './collection_pipeline';
import type { FailureClass, SavedScanRefusal } from './scan_failures';
import type { ProviderAliases } from './scan_query';
import type { ScanReview, ScanSourceEntry, SourceOutcome } from './scan_review';
import type { ScanPhase } from './scan_snapshot';

export interface CollectedSource {
  /** The source as inspected (content kind and media type filled in). */
  source: CatalogSource;
  channels: ChannelCandidate[];
  warnings: string[];
}

export interface ReviewSelection {
  review: ScanReview;
  candidates: ScanCandidate[];
  observations: ReadonlyMap<string, Observation>;
  budgetMs: number;
  /** A file review: its streams were not checked, so its channels carry no checks. */
  unchecked?: boolean;
}

/** A reviewed save's receipt: the channels saved, and how many of them share another channel's stream. */
export interface SavedSelection {
  saved: number;
  sharedStreams: number;
}

/** Thrown by the host's commit when some chunks were saved before a later one failed. */
export class PartialSaveError extends Error {
  constructor(
    readonly saved: number,
    override readonly cause: unknown,
  ) {
    super(cause instanceof Error ? cause.message : 'Selection was not saved.');
    this.name = 'PartialSaveError';
  }
}

/** A saved automatic scan that can continue: its review and the progress it stored. */
export interface SavedScan {
  review: ScanReview;
  observations: Observation[];
  publishedKeys: string[];
  budgetMs: number;
}

/** One publication of an automatic scan: `fresh` is published, the checkpoint advanced to the rest. */
export interface PublicationStep {
  review: ScanReview;
  observations: Observation[];
  publishedKeys: string[];
  fresh: ScanCandidate[];
}

/** What an automatic scan needs of saved state besides the manual scan's host operations. */
export interface AutomaticHost {
  /** The stored scan when it can continue; null when it cannot (the host says why). */
  load(signal: AbortSignal): Promise<SavedScan | null>;
  /** Starts a new job for `review`: a saved scan of another job is discarded, the first checkpoint saved. */
  begin(review: ScanReview, budgetMs: number, signal: AbortSignal): Promise<void>;
  /** Publishes a step; answers when the catalog and the checkpoint took it durably. */
  publish(step: PublicationStep, signal: AbortSignal): Promise<void>;
  /** Clears the stored scan before a rescan; a stored scan of unknown job throws `ScanOwnershipError`. */
  discard?(signal: AbortSignal): Promise<void>;
  /** Why the last load answered null: the status and the error to show, and the refusal's reason ("unavailable" when not given). */
  refusal(): { status: string; error: string; reason?: SavedScanRefusal };
  /**
   * The most channels one publication may carry when publications go out in windows (256 until a
   * window passed its wire bound, 64 after); undefined when they go out one chunk at a time.
   */
  publicationWindow?(): number | undefined;
  /** Automatic work (a new scan or a continue) starts publishing from here on. */
  started?(): void;
  /** The automatic work ended (how, in `ending`): what it held open for its publications may go. */
  end?(ending: AutomaticEnding): void;
  /**
   * Continues the saved scan in the core, candidates handed out a few at a time; answers its
   * final progress, or null when the saved scan needs the full recovery of `load`.
   */
  resume?(signal: AbortSignal, progress: (progress: BoundedProgress) => void, request?: ResumeRequest): Promise<BoundedProgress | null>;
}

/** How a piece of automatic work ended: its final phase, counts and, when it failed, why. */
export interface AutomaticEnding {
  phase: ScanPhase;
  failure: FailureClass;
  /** What the work failed with, when it did. */
  error?: unknown;
  total: number;
  checked: number;
  published: number;
}

/** Which saved scan a continue takes up: the job and checkpoint it must find, and whether it is a slow pass. */
export interface ResumeRequest {
  jobId?: string | null;
  checkpointRevision?: string;
  slow?: boolean;
}

/** Progress of a continue that the core drives: the saved scan's counters, where it stands and its plan's normalisation. */
export interface BoundedProgress extends BoundedLine {
  phase: string;
}

export interface ScanHost {
  capture(entries: readonly CatalogSource[] | undefined, signal: AbortSignal): Promise<{ revision: string; sources: ScanSourceEntry[] }>;
  collect(source: CatalogSource, signal: AbortSignal): Promise<CollectedSource>;
  probe(candidate: ScanCandidate, signal: AbortSignal, budgetMs: number): Promise<Observation | undefined>;
  /**
   * Saves the selection; answers the number of channels saved (or the receipt with it). A save
   * in several steps tells `progress` how many channels are saved after each step.
   */
  commit(selection: ReviewSelection, signal: AbortSignal, progress?: (saved: number) => void): Promise<number | SavedSelection>;
  checksAvailable(): boolean;
  platform(): string | undefined;
  /** The current saved-catalog counter as text: a review of another counter cannot be saved. */
  revision(): string;
  /** A local playlist file's text read into channels for review. */
  /** Reads and parses a chosen file (read off the page where the host can). */
  readFileSnapshot?(source: CatalogSource, file: Blob, signal: AbortSignal): Promise<CollectedSource>;
  /** A provider's alias names, matched by a scan's query. */
  aliases?: ProviderAliases;
  onChange?(): void;
  /** Told once for a manual review in which not one source could be read. */
  unreadable?(sources: readonly SourceOutcome[]): void;
  automatic?: AutomaticHost;
  /** The configured guides the review may ask for suggestions; none when guides are unavailable. */
  guides?(signal: AbortSignal): Promise<GuideRef[]>;
  /** Each guide's suggestion for one candidate. */
  enrich?(candidate: ScanCandidate, guides: readonly GuideRef[], signal: AbortSignal): Promise<readonly EnrichmentEntry[]>;
}
