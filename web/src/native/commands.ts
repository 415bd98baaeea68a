// Every command the page calls, with its arguments and its reply, and the one check each reply
// passes before a caller sees it. The bridge's `invoke`, `callNative` and `requestNative` accept
// only these names; a command the page starts calling is added here first.
//
// A check tests the exact members and value forms the core writes, in native/ (here or in the
// reader module it calls); the caller receives the typed reply and compares it only with what it
// sent. Two replies stay `unknown` on purpose, read leniently by their owner (see `owned`).
import {
  boundedText,
  exactRecord,
  isRevisionText,
} from './reply_checks';
import { readCheckMarks, readChecksReceipt, readScanChecksReceipt, type CheckMarks } from './channel_check_replies';
import { readEventPage, readEventReceipt, type EventPage, type StoredEvent } from './event_records';
import {
  readDonationOpen,
  readUpdateCheck,
  readUpdateDownload,
  readUpdateInstall,
  type DonationOpen,
  type UpdateCheckResult,
  type UpdateDownloadResult,
  type UpdateInstallResult,
} from './update_replies';
import { readScanSummary, type ScanSummary } from './scan_summary';
import {
  readAdmittedPlan,
  readCapabilities as readResumeCapabilities,
  readProbeReply,
  readProjectionReply,
  readReceipt as readResumeReceipt,
  readSettled,
  readTakeReply,
  type AdmittedPlan,
  type CommitReceipt as ResumeReceipt,
  type ProjectionReply,
  type ResumeCapabilities,
  type TakeReply,
} from './resume_replies';
import type { Observation } from './health_evidence';
import {
  checkActivationReply,
  checkListing,
  checkPromotionReceipt,
  checkSnapshotReceipt,
  checkSnapshotStatus,
  type ActivationReply,
  type PromotionReceipt,
  type SnapshotListing,
  type SnapshotReceipt,
  type SnapshotStatus,
} from './snapshot_replies';
import {
  readDownloadedText,
  readHealthReply,
  readInspectedPage,
  readMediaReceipt,
  readSourceInspection,
  type HealthInspection,
  type InspectedPage,
  type MediaReceipt,
  type SourceInspection,
} from './address_reading_replies';
import { readCatalogPage, type CatalogPage } from './catalog_page';
import {
  readCastStatus,
  readConfirmation,
  readNetworkScope,
  readReceiver,
  readReceivers,
  readValidation,
  readWarnings,
  type CastReceiver,
  type CastStatusReply,
  type NetworkScope,
  type ReceiverValidation,
} from './cast_replies';
import {
  checkGroupReceipt,
  readEquivalentSet,
  readLogoReply,
  type EquivalentSet,
  type GroupReceipt,
  type LogoReply,
} from './library_replies';
import { readSeriesSuggestions, type SeriesSuggestions } from './series_replies';
import { readTvFound, readTvStatus, type TvFound, type TvStatus } from './tv_replies';
import { readTraceReply, type RecordedTrace, type TraceReport } from './trace_replies';
import { checkCancelReply, checkCleanupReceipt, checkRoundReceipt, type CleanupReceipt, type RoundReceipt } from './cleanup_replies';
import {
  readDescriptor,
  readLookupReply,
  readPage,
  type ManifestDescriptor,
  type ManifestPage,
} from './candidate_manifest_replies';
import {
  readLocalFavorites,
  readLocalScan,
  readWebPageReply,
  type LocalFavorites,
  type LocalScan,
  type WebPageStatus,
} from './local_replies';
import {
  readFavoritesList,
  readFavoritesPeer,
  readFavoritesPeers,
  readFavoritesStatus,
  type FavoritesPeer,
  type FavoritesStatus,
} from './favorites_replies';
import {
  readAnswer,
  readInvitation,
  readQueuedCommand,
  readSharedMedia,
  readSharingSelection,
  readSharingServer,
  readViewers,
  type ControllerLabel,
  type QueuedRemoteCommand,
  type SharedMedia,
  type SharingSelection,
  type SharingServer,
} from './sharing_replies';
import {
  readBatchReceipt,
  readCommitRevisions,
  readWindowReceipt,
  type CommitRevisions,
  type ScanCommitRevisions,
} from './scan_commit_replies';
import {
  readChannelCoverage,
  readCommitMatch,
  readConditionalCommit,
  readConnectionReceipt,
  readFeedPacks,
  readGrabberChannels,
  readGuideSources,
  readGuideSummary,
  readListReply,
  readListedPage,
  readMappedPreview,
  readMappingReceipt,
  readNewRevision,
  readObjectReply,
  readPreviewReceipt,
  readProgramPage,
  readProposedReceipt,
  readRefreshPlan,
  readRefreshReceipt,
  readRetentionReceipt,
  readScheduleStatus,
  readUploadAck,
  readUploadAdmission,
  readVisibleSummaries,
  SOURCES_INVALID,
  type ChannelCoverage,
  type CommitMatchReceipt,
  type ConditionalCommitReceipt,
  type ConnectionReceipt,
  type CoverageQuery,
  type FeedPack,
  type GrabberChannelList,
  type GuideCoverage,
  type GuideMapping,
  type GuideSource,
  type GuideSummary,
  type ListedPage,
  type MaintenanceValue,
  type MappingReceipt,
  type PreviewReceipt,
  type RefreshPlan,
  type RefreshReceipt,
  type SummaryRequest,
  type VisibleChannel,
  type VisibleSummaries,
} from './guide_replies';
import {
  readAccountList,
  readRefreshReceipt as readAccountRefreshReceipt,
  readRemoveReceipt as readAccountRemoveReceipt,
  readSaveReceipt as readAccountSaveReceipt,
  type AccountMetadata,
  type AccountReference,
  type AccountRefreshReceipt,
  type AccountRemoveReceipt,
  type AccountSaveReceipt,
  type AccountSaveRequest,
} from './account_replies';
import {
  readVodDetails,
  readVodEpisodes,
  readVodList,
  type VodDetailsReply,
  type VodEpisodes,
  type VodList,
  type VodRequest,
} from './vod_replies';
import {
  readAccountGuideChannels,
  readAccountGuideListed,
  readAccountGuidePrograms,
  readAccountGuideRefresh,
  readAccountGuideStatus,
  type AccountGuideChannel,
  type AccountGuideListed,
  type AccountGuidePrograms,
  type AccountGuideRequest,
  type AccountGuideStatus,
} from './account_guide_replies';
import {
  readAccountChannelPage,
  readAccountCountries,
  readPreferenceReceipt,
  type AccountPreferenceReceipt,
  type AccountPreferenceWrite,
  type AccountChannelPage,
  type AccountChannelQuery,
  type AccountCountries,
} from './account_channel_replies';
import {
  readPaidEquivalents,
  readStartReply,
  readStartTiming,
  readStopReply,
  type LiveStartRequest,
  type PaidEquivalentQuery,
  type PaidEquivalents,
  type PlaybackStartReply,
  type PlaybackStopReply,
  type ProxyStartTiming,
  type VodStartRequest,
} from './account_playback_replies';
import {
  readArtwork,
  readCatalogPage as readArchiveCatalogPage,
  readDiscoverStep,
  readDiscoveryProgress,
  readFavoriteReceipt,
  readFilesPage,
  readFilesStep,
  readProgressPage,
  readPublicStep,
  readRemoveReceipt as readArchiveRemoveReceipt,
  type ArtworkRequest,
  type Artwork,
  type CatalogPage as ArchiveCatalogPage,
  type DiscoverRequest,
  type DiscoverStep,
  type DiscoveryProgress,
  type FavoriteReceipt,
  type FavoriteRequest,
  type FilesPage,
  type FilesRequest,
  type FilesStep,
  type ItemFilesProgressRequest,
  type ItemFilesStepRequest,
  type ProgressPage,
  type ProgressRequest,
  type PublicStep,
  type PublicStepRequest,
  type QueryRequest,
  type RemoveReceipt as ArchiveRemoveReceipt,
  type RemoveRequest as ArchiveRemoveRequest,
} from './archive_catalog_replies';
import {
  readDownloadList,
  readDownloadRemove,
  readDownloadStart,
  readDownloadStatus,
  readDownloadsStopped,
  type DownloadList,
  type DownloadProgress,
  type DownloadRemoveReceipt,
  type DownloadRemoveRequest,
  type DownloadStartReceipt,
  type DownloadStartRequest,
  type DownloadsStopped,
} from './archive_download_replies';
import {
  readBookmark,
  readBookmarkSaved,
  readPlaybackRenewed,
  readPlaybackStart,
  readPlaybackStopped,
  type BookmarkRead,
  type BookmarkSaved,
  type BookmarkSaveRequest,
  type PlaybackRenewed,
  type PlaybackStart,
  type PlaybackStopped,
  type SavedStartRequest,
  type SessionRequest,
  type StartRequest as ArchiveStartRequest,
} from './archive_playback_replies';

/** A nested document or request an area builds and checks itself. */
type Document = object;
/** Arguments an area builds and checks itself. */
type Fields = Record<string, unknown>;

// ---------------------------------------------------------------------------------------------
// Replies read here

export const RECORD_TEXT_LIMIT = 20_971_520;

export interface RecordPair {
  catalog: string | null;
  preferences: string | null;
  health: string | null;
  catalogRevision: string;
  healthRevision: string;
}

/** The stored health with both revisions, as the health writers need it. */
export interface ScanHealth {
  health: string | null;
  catalogRevision: string;
  healthRevision: string;
}

/** What the program guide capture reads: both documents and the catalog revision. */
export interface GuideCapture {
  catalog: string | null;
  preferences: string | null;
  catalogRevision: string;
}

export interface WriteReceipt {
  committed: true;
  catalogRevision: string;
  healthRevision: string;
  checkpointRevision?: string;
}

export interface StoredCheckpoint {
  checkpoint: string | null;
  checkpointStatus: 'valid' | 'invalid' | 'absent';
  jobId: string | null;
  checkpointRevision: string;
  catalogRevision: string;
}

export interface CheckpointCapabilities {
  advance: boolean;
  packedReference: boolean;
}

export type BufferProfile = 'fast' | 'balanced' | 'smooth';

export interface ViewingSettings {
  schemaVersion: 1;
  hideAdult: boolean;
  accountBuffers: Record<string, BufferProfile>;
}

/** Whether the storage recovery view may offer a folder choice, and why the storage failed. */
export interface StorageRecoveryStatus {
  platform: string;
  available: boolean;
  state: 'healthy' | 'failed' | 'choosing';
  errorCategory: string | null;
  explicitEnvironment: boolean;
}

export interface VpnStatus {
  connected: boolean;
  name?: string;
}

/** A binary media frame: a little-endian header length, a JSON header, then the body. */
export type MediaBytes = ArrayBuffer | ArrayBufferView;

export interface RuntimeInfo {
  platform: 'windows' | 'android' | 'linux' | 'macos' | 'ios';
  dataMode: string;
}

export interface DeviceCapabilities {
  isTelevision: boolean;
  nativeEmbeddedPlayback: boolean;
}

/** This copy of the program as the core describes it. */
export interface AppIdentity {
  version: string;
  versionCode?: number;
  /** 'Linux' is this desktop build's platform, in place of 'Windows'. */
  platform: 'Windows' | 'Linux' | 'Android' | 'Other';
  architecture: string;
  build: 'release' | 'development';
  signers: string[];
  official: boolean;
  /** Installed as several packages that cannot be handed on as one file. */
  split: boolean;
}

/** The nearby download's state, as `nearby_start` and `nearby_status` answer it. */
export interface NearbyStatus {
  active: boolean;
  url: string | null;
  expiresInMs: number;
  visitors: number;
  downloads: number;
  completed: number;
  ended: 'guesses' | 'network' | null;
  checkIn: 'same' | 'different' | null;
}

/** The digest and size of the program's own file. */
export interface AppChecksum {
  sha256: string;
  bytes: number;
}

/** The core's answer to a screen wake request. */
export interface WakeReceipt {
  schemaVersion: 1;
  adapterVersion: 'viewing-wake-v1';
  requestedActive: boolean;
  foreground: boolean;
  // This desktop build reports 'linux' where the Windows host reports 'windows'.
  platform: 'android' | 'windows' | 'linux' | 'unsupported';
  windowKeepScreenOn: boolean | null;
  webViewKeepScreenOn: boolean | null;
  decorKeepScreenOn: boolean | null;
}

// ---------------------------------------------------------------------------------------------
// The map

type Durable = { requestId?: string };

/** Each command's arguments (as the caller passes them) and its checked reply. */
export interface Commands {
  // The shell's own calls.
  'plugin:app|version': { args: Record<string, never>; reply: string };
  'plugin:event|listen': { args: { event: string; target: { kind: 'Any' } | { kind: 'AnyLabel'; label: string }; handler: number }; reply: number };
  'plugin:event|unlisten': { args: { event: string; eventId: unknown }; reply: null };
  'plugin:dialog|save': { args: { title: string; defaultPath: string; filters: Array<{ name: string; extensions: string[] }> }; reply: unknown };
  'plugin:fs|write_text_file': { args: { path: string; contents: string }; reply: null };

  // Shell, close and start-up.
  acknowledge_back: { args: { requestId: string }; reply: null };
  acknowledge_cleanup: { args: { requestId: string; generation: number; result: string }; reply: null };
  request_exit: { args: Record<string, never>; reply: null };
  force_exit: { args: Record<string, never>; reply: null };
  set_fullscreen: { args: { enabled: boolean }; reply: null };
  renderer_recovery_bootstrap: { args: Record<string, never>; reply: { schemaVersion: 1; recoveredRenderer: boolean } };
  retry_storage: { args: Record<string, never>; reply: { retryReady: true; dataMode: string } };
  storage_recovery_status: { args: Record<string, never>; reply: StorageRecoveryStatus };
  choose_storage_directory: { args: { path: string }; reply: { dataMode: 'explicit-directory'; restartPersistent: true } };
  device_capabilities: { args: Record<string, never>; reply: DeviceCapabilities };
  runtime_info: { args: Record<string, never>; reply: RuntimeInfo };
  app_identity: { args: Record<string, never>; reply: AppIdentity };
  app_checksum: { args: Record<string, never>; reply: AppChecksum };
  nearby_start: { args: Record<string, never>; reply: NearbyStatus };
  nearby_status: { args: Record<string, never>; reply: NearbyStatus };
  nearby_stop: { args: Record<string, never>; reply: null };
  share_text: { args: { title: string; text: string }; reply: { shown: boolean } };
  share_app_file: { args: { title: string; text: string }; reply: { shown: boolean } };
  take_incoming_link: { args: Record<string, never>; reply: string | null };
  open_donation: { args: { target: string }; reply: DonationOpen };
  update_check: { args: Record<string, never>; reply: UpdateCheckResult };
  update_download: { args: { version: string }; reply: UpdateDownloadResult };
  update_cancel: { args: Record<string, never>; reply: null };
  update_install: { args: { version: string }; reply: UpdateInstallResult };
  update_restart: { args: Record<string, never>; reply: null };
  vpn_status: { args: Record<string, never>; reply: VpnStatus };

  // Voice search.
  speech_capabilities: { args: Record<string, never>; reply: SpeechCapabilities };
  speech_request_permission: { args: { requestId: string }; reply: { granted: boolean } };
  speech_start: { args: { requestId: string; language: string; allowCloud: boolean }; reply: SpeechResult };
  speech_end: { args: { requestId: string }; reply: null };
  speech_cancel: { args: { requestId: string }; reply: null };

  // Diagnostics.
  append_diagnostic_event: { args: { event: Document }; reply: StoredEvent };
  read_diagnostic_events: { args: Record<string, never>; reply: EventPage };
  clear_diagnostic_events: { args: Record<string, never>; reply: { cleared: true } };
  playback_trace: { args: { request: { action: string; record?: Document } }; reply: TraceReport | RecordedTrace };

  // Records.
  read_record: { args: { name: string }; reply: string | null };
  read_record_pair: { args: Record<string, never>; reply: RecordPair };
  read_scan_health: { args: Record<string, never>; reply: ScanHealth };
  read_guide_capture: { args: Record<string, never>; reply: GuideCapture };
  write_record_receipt: { args: Durable & { name: string; contents: string; expectedCatalogRevision?: string }; reply: WriteReceipt };
  write_record_pair: {
    args: Durable & {
      catalog: string; preferences: string; health?: string; scanCheckpoint?: Document;
      expectedCatalogRevision?: string; expectedHealthRevision?: string; expectedCheckpointRevision?: string;
    };
    reply: WriteReceipt;
  };
  write_health: { args: Durable & { health: string; expectedCatalogRevision: string; expectedHealthRevision: string }; reply: WriteReceipt };

  // The scan checkpoint.
  scan_checkpoint_capabilities: { args: Record<string, never>; reply: CheckpointCapabilities };
  read_scan_checkpoint: { args: Record<string, never>; reply: StoredCheckpoint };
  read_scan_checkpoint_summary: { args: { requestId: string }; reply: ScanSummary };
  write_scan_checkpoint: { args: Durable & { checkpoint: string; expectedCatalogRevision: string; expectedCheckpointRevision: string }; reply: WriteReceipt };
  discard_scan_checkpoint: { args: Durable & { jobId: string; expectedCatalogRevision: string; expectedCheckpointRevision: string }; reply: WriteReceipt };
  advance_scan_checkpoint: { args: Durable & { mutation: Document; expectedCatalogRevision: string; expectedCheckpointRevision: string }; reply: WriteReceipt };

  // Scan commits and candidate manifests.
  scan_batch_capabilities: { args: Record<string, never>; reply: typeof BATCH_CAPABILITIES | null };
  scan_window_capabilities: { args: Record<string, never>; reply: typeof WINDOW_CAPABILITIES | null };
  read_scan_commit_revisions: { args: Durable; reply: ScanCommitRevisions };
  commit_scan_batch: { args: Durable & { batch: Document }; reply: CommitRevisions };
  commit_scan_window: { args: Durable & { window: Document }; reply: CommitRevisions };
  scan_candidate_manifest_capabilities: { args: Record<string, never>; reply: boolean };
  begin_scan_candidate_manifest: { args: Durable & { request: Document }; reply: ManifestDescriptor };
  append_scan_candidate_manifest_page: { args: Durable & { request: Document }; reply: ManifestDescriptor };
  seal_scan_candidate_manifest: { args: Durable & { request: Document }; reply: WriteReceipt };
  find_scan_candidate_manifest: { args: Durable & { request: Document }; reply: ManifestDescriptor | null };
  read_scan_candidate_manifest_page: { args: Durable & { request: Document }; reply: ManifestPage };

  // Bounded resume.
  scan_resume_capabilities: { args: Durable & { windowVersion: number; takeTimingVersion: number }; reply: ResumeCapabilities };
  open_scan_resume_plan: { args: Durable & { request: Document }; reply: AdmittedPlan };
  take_scan_resume_candidates: { args: Durable & { request: Document }; reply: TakeReply };
  probe_scan_resume_candidate: { args: Durable & { request: Document }; reply: Observation };
  commit_scan_resume_candidates: { args: Durable & { request: Document }; reply: ResumeReceipt };
  defer_scan_resume_candidates: { args: Durable & { request: Document }; reply: null };
  release_scan_resume_candidates: { args: Durable & { request: Document }; reply: null };
  close_scan_resume_plan: { args: Durable & { request: Document }; reply: null };
  close_scan_resume_open: { args: { openingRequestId: string }; reply: null };
  read_scan_resume_publication_projection: { args: Durable & { request: Document }; reply: ProjectionReply };

  // Sources: snapshots, activation, cleanup, discovery.
  source_snapshot_status: { args: Durable & { request: Document }; reply: SnapshotStatus };
  begin_source_snapshot: { args: Durable & { request: Document }; reply: SnapshotReceipt };
  append_source_snapshot: { args: Durable & { request: Document }; reply: SnapshotReceipt };
  promote_source_snapshot: { args: Durable & { request: Document }; reply: PromotionReceipt };
  list_source_snapshot_checks: { args: Durable & { request: Document }; reply: SnapshotListing };
  activate_source_snapshot_checks: { args: Durable & { request: Document }; reply: ActivationReply };
  begin_source_cleanup: { args: Durable & { request: Document }; reply: RoundReceipt };
  finish_source_cleanup: { args: Durable & { request: Document }; reply: CleanupReceipt };
  cancel_source_cleanup: { args: Durable & { request: Document }; reply: null };
  read_discovery_unavailable: { args: Record<string, never>; reply: unknown };
  record_discovery_unavailable: { args: { entries: Array<{ location: string; reason: string }> }; reply: number };
  inspect_source_directory: { args: Durable & { url: string }; reply: Record<string, unknown> };
  inspect_discovery_page: { args: Durable & { url: string; allowHttp: boolean; publicListing?: boolean }; reply: InspectedPage };
  inspect_source: { args: Durable & { url: string; allowHttp: boolean }; reply: SourceInspection };
  inspect_health_source: { args: Durable & { url: string; allowHttp: boolean; budgetMs: number }; reply: HealthInspection };
  inspect_media_resources: { args: Durable & { url: string; allowHttp: boolean; budgetMs: number }; reply: MediaReceipt };
  fetch_playlist: { args: Durable & { url: string; allowHttp: boolean }; reply: string };
  cancel_playlist: { args: { requestId: string }; reply: null };

  // Channel checks.
  read_channel_checks: { args: Durable; reply: CheckMarks };
  record_channel_checks: { args: Durable & { request: Document }; reply: number };
  record_scan_channel_checks: { args: Durable & { sinceMs: number; slowPass?: true }; reply: number };
  record_channel_start: { args: Durable & { channelId: string; startMs: number }; reply: boolean | null };

  // The library.
  query_catalog_page: { args: { query: Document }; reply: CatalogPage };
  cancel_catalog_query: { args: { requestId: string }; reply: null };
  mutate_catalog_group: { args: Durable & { request: Document }; reply: GroupReceipt };
  channel_logos: { args: Durable & { request: Document }; reply: LogoReply };
  read_viewing_settings: { args: Durable; reply: ViewingSettings };
  write_viewing_settings: { args: Durable & { request: Document }; reply: ViewingSettings };

  // Playback. The media commands answer binary frames.
  set_viewing_active: { args: { active: boolean }; reply: WakeReceipt };
  equivalent_live_channels: { args: { query: { channelId: string; catalogRevision: string } }; reply: EquivalentSet };
  open_media_session: { args: { sessionId: string }; reply: null };
  close_media_session: { args: { sessionId: string }; reply: null };
  fetch_media_bytes: { args: Fields; reply: MediaBytes };
  open_media_stream: { args: Fields; reply: MediaBytes };
  read_media_stream: { args: Fields; reply: MediaBytes };
  close_media_stream: { args: Fields; reply: null };

  // The programme guide. Guide commands send their fields at the top level.
  guide_sources: { args: Record<string, never>; reply: readonly GuideSource[] };
  guide_save_source: { args: { source: Omit<GuideSource, 'revision'> & { revision: number }; expectedRevision: number }; reply: GuideSource };
  guide_remove_source: { args: { id: string; expectedRevision: number }; reply: null };
  guide_mappings: { args: Record<string, never>; reply: readonly unknown[] };
  guide_coverage: { args: { sourceId: string }; reply: GuideCoverage };
  guide_pack_suggestions: { args: Record<string, never>; reply: readonly FeedPack[] };
  guide_suggest_mapping: { args: { query: Document }; reply: Readonly<Record<string, unknown>> };
  guide_save_mapping: { args: { mapping: GuideMapping }; reply: null };
  guide_remove_mapping: { args: { catalogSourceId: string; appChannelId: string }; reply: null };
  guide_channels: { args: { sourceId: string; search: string; afterId: unknown; pageSize: number }; reply: Readonly<Record<string, unknown>> };
  guide_programs: { args: { query: Document }; reply: Readonly<Record<string, unknown>> };
  guide_commit: { args: Durable & { ticket: string; expectedRevision: number; allowEmpty: boolean }; reply: number };
  guide_commit_and_match: { args: { ticket: string; expectedRevision: number; allowEmpty: false }; reply: CommitMatchReceipt };
  guide_commit_if_matched: {
    args: { ticket: string; expectedGuideRevision: number; expectedCatalogRevision: string; aliases?: Document };
    reply: ConditionalCommitReceipt;
  };
  guide_discard: { args: { ticket: string }; reply: null };
  guide_connect_cached_catalog: {
    args: { expectedCatalogRevision: string; sources: Document[]; aliases: Document[]; requestId: string; cacheOnly: boolean };
    reply: ConnectionReceipt;
  };
  guide_preview_proposed_source: { args: { source: GuideSource | (Omit<GuideSource, 'revision'> & { revision: 0 }); requestId: string }; reply: PreviewReceipt };
  guide_preview: { args: { sourceId: string; requestId: string }; reply: PreviewReceipt };
  // Sent with the file as the raw body; the two ids travel as headers.
  guide_preview_file: { args: { sourceId: string; requestId: string }; reply: PreviewReceipt };
  guide_file_begin: { args: { sourceId: string; requestId: string; totalBytes: number }; reply: { uploadId: string; chunkBytes: number } };
  guide_file_append: { args: { uploadId: string; offset: number; bytes: number[] }; reply: number };
  guide_file_finish: { args: { uploadId: string }; reply: PreviewReceipt };
  guide_file_discard: { args: { uploadId: string }; reply: null };
  guide_selected_summary: { args: SummaryRequest; reply: GuideSummary };
  guide_visible_summaries: { args: { channels: VisibleChannel[]; atMs: number; requestId: string }; reply: VisibleSummaries };
  guide_channel_coverage: { args: { query: CoverageQuery; requestId: string }; reply: ChannelCoverage };
  guide_refresh_plan: { args: Record<string, never>; reply: RefreshPlan };
  guide_refresh_due: { args: { sourceId: string; expectedRevision: number; requestId: string }; reply: RefreshReceipt };
  guide_retention_cleanup: { args: { requestId: string }; reply: MaintenanceValue };
  guide_save_mapping_receipt: { args: { mapping: GuideMapping; requestId: string }; reply: MappingReceipt };
  guide_mapped_schedule_status: {
    args: { receipt: MappingReceipt; expectedSourceRevision: number; requestId: string };
    reply: { kind: 'url' | 'file'; listed: boolean };
  };
  guide_preview_mapped: { args: { receipt: MappingReceipt; requestId: string }; reply: PreviewReceipt };
  guide_listed_channels: { args: { query: Document & { startMs: number; endMs: number }; requestId: string }; reply: ListedPage };
  guide_grabber_channels: { args: { requestId: string }; reply: GrabberChannelList };
  // Local stations and the station page.
  local_streams_scan: { args: { areaCode: string }; reply: LocalScan };
  favorites_discover: { args: Record<string, never>; reply: FavoritesPeer[] };
  favorites_receive: { args: { id: string }; reply: FavoritesPeer };
  favorites_send: { args: { id: string; address: string; payload: string }; reply: null };
  favorites_status: { args: { id: string }; reply: FavoritesStatus };
  favorites_approve: { args: { id: string; code: string }; reply: null };
  favorites_take: { args: { id: string }; reply: string | null };
  favorites_stop: { args: { id: string }; reply: null };
  local_favorites_read: { args: Record<string, never>; reply: LocalFavorites };
  local_favorites_save: { args: { favorites: LocalFavorites }; reply: LocalFavorites };
  web_page: {
    args: { action: string; url: string | null; rect: WebPageRectArgument | null };
    reply: WebPageStatus | null;
  };

  // Provider accounts.
  list_iptv_accounts: { args: Durable; reply: AccountMetadata[] };
  save_iptv_account: { args: Durable & { request: AccountSaveRequest }; reply: AccountSaveReceipt };
  remove_iptv_account: { args: Durable & { request: AccountReference }; reply: AccountRemoveReceipt };
  refresh_iptv_account: { args: Durable & { request: AccountReference }; reply: AccountRefreshReceipt };
  // On-demand titles of an account.
  account_vod_list: { args: Durable & { request: VodRequest }; reply: VodList };
  account_vod_details: { args: Durable & { request: VodRequest }; reply: VodDetailsReply };
  account_series_info: { args: Durable & { request: VodRequest }; reply: VodEpisodes };
  // Channels of an account.
  query_iptv_account_channels: { args: Durable & { request: AccountChannelQuery }; reply: AccountChannelPage };
  list_iptv_account_countries: {
    args: Durable & { request: { schemaVersion: 1; accountId: string; expectedAccountRevision: string; hideAdult: boolean } };
    reply: AccountCountries;
  };
  write_iptv_account_preferences: { args: Durable & { request: AccountPreferenceWrite }; reply: AccountPreferenceReceipt };
  // The guide of an account.
  refresh_iptv_account_guide: { args: Durable & { request: AccountGuideRequest }; reply: AccountGuideStatus };
  read_iptv_account_guide_status: { args: Durable & { request: AccountGuideRequest }; reply: AccountGuideStatus | null };
  read_iptv_account_guide_channels: { args: Durable & { request: AccountGuideRequest }; reply: AccountGuideChannel[] };
  read_iptv_account_guide_listed: { args: Durable & { request: AccountGuideRequest }; reply: AccountGuideListed };
  read_iptv_account_guide_programs: { args: Durable & { request: AccountGuideRequest }; reply: AccountGuidePrograms };
  // Account playback through the core's local proxy.
  start_iptv_playback: { args: Durable & { request: LiveStartRequest; alternate?: true }; reply: PlaybackStartReply };
  start_iptv_vod_playback: { args: Durable & { request: VodStartRequest }; reply: PlaybackStartReply };
  stop_iptv_playback: { args: { sessionGeneration: string }; reply: PlaybackStopReply };
  equivalent_paid_channels: { args: { query: PaidEquivalentQuery }; reply: PaidEquivalents };
  account_playback_start_timing: { args: Record<string, never>; reply: ProxyStartTiming | null };
  // The archive library. Its requests carry their requestId inside `request` too.
  archive_query_catalog: { args: Durable & { request: QueryRequest & { requestId: string } }; reply: ArchiveCatalogPage };
  archive_title_files: { args: Durable & { request: FilesRequest & { requestId: string } }; reply: FilesPage };
  archive_title_artwork: { args: Durable & { request: ArtworkRequest & { requestId: string } }; reply: Artwork | null };
  archive_set_favorite: { args: Durable & { request: FavoriteRequest & { requestId: string } }; reply: FavoriteReceipt };
  archive_clear_library: { args: Durable & { request: ArchiveRemoveRequest & { requestId: string } }; reply: ArchiveRemoveReceipt };
  archive_remove_title: { args: Durable & { request: ArchiveRemoveRequest & { requestId: string } }; reply: ArchiveRemoveReceipt };
  archive_remove_file: { args: Durable & { request: ArchiveRemoveRequest & { requestId: string } }; reply: ArchiveRemoveReceipt };
  archive_discover_step: { args: Durable & { request: DiscoverRequest & { requestId: string } }; reply: DiscoverStep };
  archive_discovery_progress: { args: Durable & { request: ProgressRequest & { requestId: string } }; reply: DiscoveryProgress };
  archive_item_files_progress: { args: Durable & { request: ItemFilesProgressRequest & { requestId: string } }; reply: ProgressPage };
  archive_item_files_step: { args: Durable & { request: ItemFilesStepRequest & { requestId: string } }; reply: FilesStep };
  public_archive_discover_step: { args: Durable & { request: PublicStepRequest & { requestId: string } }; reply: PublicStep };
  // Archive downloads.
  list_archive_downloads: { args: Durable; reply: DownloadList };
  archive_download_status: { args: Durable; reply: DownloadProgress | null };
  start_archive_download: { args: Durable & { request: DownloadStartRequest }; reply: DownloadStartReceipt };
  remove_archive_download: { args: Durable & { request: DownloadRemoveRequest }; reply: DownloadRemoveReceipt };
  stop_archive_downloads: { args: Record<string, never>; reply: DownloadsStopped };
  // Archive playback and bookmarks.
  start_archive_playback: { args: Durable & { request: ArchiveStartRequest }; reply: PlaybackStart };
  start_archive_download_playback: { args: Durable & { request: SavedStartRequest }; reply: PlaybackStart };
  renew_archive_playback: { args: Durable & { request: SessionRequest }; reply: PlaybackRenewed };
  stop_archive_playback: { args: Durable & { request: SessionRequest }; reply: PlaybackStopped };
  read_archive_bookmark: { args: Durable & { request: SessionRequest }; reply: BookmarkRead };
  save_archive_bookmark: { args: Durable & { request: BookmarkSaveRequest }; reply: BookmarkSaved };
  // Show names for a search, from the series service.
  series_identity_lookup: { args: Durable & { query: string }; reply: SeriesSuggestions };
  // LAN sharing and the remote control of playback from paired devices.
  start_server: {
    args: { bindAddress: string; port: number; certPath: string; keyPath: string; allowHttp: boolean };
    reply: SharingServer;
  };
  stop_server: { args: Record<string, never>; reply: null };
  sharing_invite: { args: { controller: boolean; channelIds: string[]; channelLabels: ControllerLabel[] }; reply: string };
  sharing_publish: { args: { url: string; generation: number }; reply: SharedMedia };
  sharing_selection_changed: {
    args: { generation: number; commandId?: string; preservePublication?: true };
    reply: SharingSelection | null;
  };
  sharing_viewers: { args: Record<string, never>; reply: string[] };
  sharing_revoke: { args: { viewerId: string }; reply: null };
  next_remote_control: { args: Record<string, never>; reply: QueuedRemoteCommand | null };
  remote_control_active: { args: { commandId: string }; reply: boolean };
  remote_control_allows: { args: { commandId: string; channelId: string }; reply: boolean };
  sharing_control_allows: { args: { commandId: string; channelId: string }; reply: boolean };
  acknowledge_remote_control: { args: { commandId: string; applied: boolean }; reply: null };

  cast_network_scope: { args: Record<string, never>; reply: NetworkScope };
  cast_discover: { args: { requestId: string }; reply: CastReceiver[] };
  cast_cancel_discovery: { args: { requestId: string }; reply: null };
  cast_discovery_warnings: { args: Record<string, never>; reply: string[] };
  cast_register_receiver: { args: { address: string; name: string }; reply: CastReceiver };
  cast_validate_receiver: {
    args: { deviceId: string; expectedNetwork: NetworkScope; allowUnverifiedIdentity: boolean };
    reply: ReceiverValidation;
  };
  cast_start: {
    args: {
      deviceId: string;
      sessionId: string;
      selection: { id: string; name: string; url: string; contentType: string };
      allowHttp: boolean;
      allowHttpReceiver?: boolean;
    };
    reply: CastStatusReply;
  };
  cast_status: { args: { sessionId: string }; reply: CastStatusReply };
  cast_stop: { args: { sessionId: string }; reply: boolean };
  // The companion-television commands answer errors only on this build ("tv-unavailable" and their
  // checks' codes); `tv_disconnect` answers null. A build with a television bridge answers these.
  tv_find: { args: Record<string, never>; reply: TvFound[] };
  tv_forget: { args: Record<string, never>; reply: null };
  tv_disconnect: { args: Record<string, never>; reply: null };
  tv_connect: { args: { host: string }; reply: TvStatus };
  tv_pair_start: { args: { host: string; name: string }; reply: null };
  tv_pair_finish: { args: { code: string }; reply: null };
  tv_status: { args: Record<string, never>; reply: TvStatus };
  tv_get_helper: { args: Record<string, never>; reply: TvStatus };
  tv_send_zorv: { args: Record<string, never>; reply: TvStatus };
  tv_open_zorv: { args: Record<string, never>; reply: TvStatus };
}

/** The rectangle as the core reads it: [left, top, width, height]. */
export type WebPageRectArgument = [number, number, number, number];

/** A rectangle of the page in device pixels: left, top, width and height. */
export interface WebPageRect {
  left: number;
  top: number;
  width: number;
  height: number;
}

export type CommandName = keyof Commands;
export type CommandArgs<K extends CommandName> = Commands[K]['args'];
export type CommandReply<K extends CommandName> = Commands[K]['reply'];

/** Takes a reply with the arguments that were sent, and returns it checked or throws the owner's error. */
export type ReplyCheck<K extends CommandName> = (reply: unknown, args: CommandArgs<K>) => CommandReply<K>;

/** Record writes whose refusal before publication the caller must be able to tell apart. */
export const RECORD_WRITES: ReadonlySet<CommandName> = new Set<CommandName>(['write_record_receipt', 'write_record_pair']);

/** The canceller of every request the core registers by `requestId`. */
export const CANCEL_COMMAND = 'cancel_playlist' satisfies CommandName;

// ---------------------------------------------------------------------------------------------
// The checks

/**
 * Lets the reply through for its owner's lenient reader, on purpose: the save dialog's answer is
 * the shell's (a path, or null or nothing when cancelled, which the export tells apart from an
 * unusable path), and the unavailable discovery list is advice whose every unreadable entry is
 * skipped rather than failing the read.
 */
const owned = (reply: unknown): unknown => reply;

export const ACKNOWLEDGEMENT_INVALID = 'The core answered a command with an unexpected reply.';

/** The core answers these with JSON null once done; the page reads nothing more. */
function acknowledged(reply: unknown): null {
  if (reply !== null) throw new Error(ACKNOWLEDGEMENT_INVALID);
  return null;
}

/** A count or an identifier the core hands out: a non-negative safe integer. */
function counted(reply: unknown): number {
  if (typeof reply !== 'number' || !Number.isSafeInteger(reply) || reply < 0) throw new Error(ACKNOWLEDGEMENT_INVALID);
  return reply;
}

const nullOrRecordText = (value: unknown) => value === null || boundedText(value, RECORD_TEXT_LIMIT, true);

/** An object of exactly these members: texts (or null) within the record bound, and revisions. */
function checkRecordShape<T>(value: unknown, texts: readonly string[], revisions: readonly string[], message: string): T {
  if (
    !exactRecord(value, [...texts, ...revisions]) ||
    !texts.every((key) => nullOrRecordText(value[key])) ||
    !revisions.every((key) => isRevisionText(value[key]))
  ) {
    throw new Error(message);
  }
  return { ...value } as T;
}

export function checkRecordPair(value: unknown): RecordPair {
  return checkRecordShape(value, ['catalog', 'preferences', 'health'], ['catalogRevision', 'healthRevision'], 'Saved record state is invalid.');
}

export function checkScanHealth(value: unknown): ScanHealth {
  return checkRecordShape(value, ['health'], ['catalogRevision', 'healthRevision'], 'Saved scan health snapshot is invalid.');
}

export function checkGuideCapture(value: unknown): GuideCapture {
  return checkRecordShape(value, ['catalog', 'preferences'], ['catalogRevision'], 'Saved program guide snapshot is invalid.');
}

/** Validates a durable write's receipt; `checkpoint` says whether the write carried one. */
export function checkReceipt(value: unknown, checkpoint: boolean): WriteReceipt {
  const required = ['committed', 'catalogRevision', 'healthRevision', ...(checkpoint ? ['checkpointRevision'] : [])];
  if (!exactRecord(value, required) || value['committed'] !== true) {
    throw new Error('Storage did not return a durable commit receipt.');
  }
  if (required.slice(1).some((key) => !isRevisionText(value[key]))) throw new Error('Saved revision is invalid.');
  return { ...(value as unknown as WriteReceipt) };
}

// A stored checkpoint is one record text.
const MAX_SCAN_CHECKPOINT_BYTES = RECORD_TEXT_LIMIT;
const CHECKPOINT_READ_FAILED = 'Saved scan checkpoint could not be read.';
export const RESET_UNCONFIRMED = 'Scan progress reset was not confirmed.';

export function checkStoredCheckpoint(value: unknown): StoredCheckpoint {
  if (!exactRecord(value, ['checkpoint', 'checkpointStatus', 'jobId', 'checkpointRevision', 'catalogRevision'])) {
    throw new Error(CHECKPOINT_READ_FAILED);
  }
  const { checkpoint, checkpointStatus: status, jobId, checkpointRevision, catalogRevision } = value;
  const checkpointOk = checkpoint === null || boundedText(checkpoint, MAX_SCAN_CHECKPOINT_BYTES);
  const jobOk = jobId === null || (boundedText(jobId, 256) && !/https?:\/\//i.test(jobId));
  const shapeOk = status === 'valid' ? checkpoint !== null && jobId !== null
    : (status === 'invalid' || status === 'absent') && checkpoint === null && (status === 'invalid' || jobId === null);
  if (!checkpointOk || !jobOk || !shapeOk || !isRevisionText(checkpointRevision) || !isRevisionText(catalogRevision)) {
    throw new Error(CHECKPOINT_READ_FAILED);
  }
  return { ...(value as unknown as StoredCheckpoint) };
}

const CHECKPOINT_OFF: CheckpointCapabilities = Object.freeze({ advance: false, packedReference: false });

/** The core's checkpoint capabilities; anything unexpected switches both off. */
function checkCheckpointCapabilities(reply: unknown): CheckpointCapabilities {
  const packed = exactRecord(reply, ['schemaVersion', 'advance', 'packedReference']);
  if (!packed && !exactRecord(reply, ['schemaVersion', 'advance'])) return CHECKPOINT_OFF;
  const record = reply as Record<string, unknown>;
  if (record['schemaVersion'] !== 1 || record['advance'] !== 1) return CHECKPOINT_OFF;
  if (packed && record['packedReference'] !== 3) return CHECKPOINT_OFF;
  return { advance: true, packedReference: packed };
}

// A discard's committed reply without the new checkpoint revision fences nothing that follows.
function checkDiscardReceipt(value: unknown): WriteReceipt {
  if (exactRecord(value, ['committed', 'catalogRevision', 'healthRevision']) && value['committed'] === true) {
    throw new Error(RESET_UNCONFIRMED);
  }
  return checkReceipt(value, true);
}

const CONTROL = /[\u0000-\u001f\u007f-\u009f]/;

export function readVpnStatus(value: unknown): VpnStatus {
  const invalid = () => new Error('VPN status reply is invalid.');
  if (typeof value !== 'object' || value === null || Array.isArray(value)) throw invalid();
  const record = value as Record<string, unknown>;
  const keys = Object.keys(record);
  if (typeof record['connected'] !== 'boolean' || keys.some((key) => key !== 'connected' && key !== 'name')) throw invalid();
  const name = record['name'];
  if (name === undefined) return { connected: record['connected'] };
  if (typeof name !== 'string' || name.trim() === '' || [...name].length > 64 || CONTROL.test(name)) throw invalid();
  return { connected: record['connected'], name };
}

export interface SpeechCapabilities {
  /** A desktop core ('windows', or 'linux' for this build) offers only on-device recognition. */
  platform: 'android' | 'windows' | 'linux';
  onDeviceAvailable: boolean;
  serviceAvailable: boolean;
  permissionGranted: boolean;
  cloudConsentRequired: true;
}

export interface SpeechResult {
  requestId: string;
  text: string;
  provider: string;
  cloudPossible: boolean;
}

const speechUnavailable = () => new Error('speech-provider-unavailable');

function speechRecord(value: unknown, keys: readonly string[]): Record<string, unknown> {
  if (typeof value !== 'object' || value === null || Array.isArray(value)) throw speechUnavailable();
  const record = value as Record<string, unknown>;
  if (Object.keys(record).some((key) => !keys.includes(key))) throw speechUnavailable();
  return record;
}

/** The core's recognizer capabilities; a desktop core never offers a speech service. */
export function readSpeechCapabilities(value: unknown): SpeechCapabilities {
  const record = speechRecord(value, ['platform', 'onDeviceAvailable', 'serviceAvailable', 'permissionGranted', 'cloudConsentRequired']);
  const { platform, onDeviceAvailable, serviceAvailable, permissionGranted, cloudConsentRequired } = record;
  if (platform !== 'android' && platform !== 'windows' && platform !== 'linux') throw speechUnavailable();
  if (typeof onDeviceAvailable !== 'boolean' || typeof serviceAvailable !== 'boolean' || typeof permissionGranted !== 'boolean') {
    throw speechUnavailable();
  }
  if (cloudConsentRequired !== true || (platform !== 'android' && serviceAvailable)) throw speechUnavailable();
  return { platform, onDeviceAvailable, serviceAvailable, permissionGranted, cloudConsentRequired };
}

function readSpeechPermission(value: unknown): { granted: boolean } {
  const record = speechRecord(value, ['granted']);
  if (typeof record['granted'] !== 'boolean') throw speechUnavailable();
  return { granted: record['granted'] };
}

/** A final transcript of the request `requestId`: non-blank, at most 512 characters, no control characters. */
export function readSpeechResult(value: unknown, requestId: string, allowCloud: boolean): SpeechResult {
  const record = speechRecord(value, ['requestId', 'text', 'provider', 'cloudPossible']);
  const { text, provider, cloudPossible } = record;
  if (record['requestId'] !== requestId || typeof text !== 'string' || typeof cloudPossible !== 'boolean') throw speechUnavailable();
  if (text.trim() === '' || [...text].length > 512 || CONTROL.test(text)) throw speechUnavailable();
  const known =
    (provider === 'windows-sapi-local' && !cloudPossible) ||
    (provider === 'android-on-device' && !cloudPossible) ||
    (provider === 'android-system-service' && allowCloud);
  if (!known) throw speechUnavailable();
  return { requestId, text, provider: provider as string, cloudPossible };
}

function checkRendererRecovery(reply: unknown): CommandReply<'renderer_recovery_bootstrap'> {
  if (
    !exactRecord(reply, ['schemaVersion', 'recoveredRenderer']) ||
    reply['schemaVersion'] !== 1 ||
    typeof reply['recoveredRenderer'] !== 'boolean'
  ) {
    throw new Error('Renderer recovery status is unavailable.');
  }
  return { schemaVersion: 1, recoveredRenderer: reply['recoveredRenderer'] };
}

function checkStorageRetry(reply: unknown): CommandReply<'retry_storage'> {
  if (!exactRecord(reply, ['dataMode', 'retryReady']) || reply['retryReady'] !== true || typeof reply['dataMode'] !== 'string') {
    throw new Error('Storage retry was not confirmed.');
  }
  return { retryReady: true, dataMode: reply['dataMode'] };
}

// The desktop builds report "linux" (this one) or "windows"; the phone build "android".
const STORAGE_PLATFORMS: readonly string[] = ['windows', 'linux', 'android'];

function checkRecoveryStatus(reply: unknown): StorageRecoveryStatus {
  if (
    !exactRecord(reply, ['platform', 'available', 'state', 'errorCategory', 'explicitEnvironment']) ||
    !STORAGE_PLATFORMS.includes(reply['platform'] as string) || typeof reply['available'] !== 'boolean' ||
    !['healthy', 'failed', 'choosing'].includes(reply['state'] as string) ||
    (reply['errorCategory'] !== null && typeof reply['errorCategory'] !== 'string') || typeof reply['explicitEnvironment'] !== 'boolean'
  ) {
    throw new Error('Storage recovery status is unavailable.');
  }
  return { ...(reply as unknown as StorageRecoveryStatus) };
}

function checkDeviceCapabilities(reply: unknown): DeviceCapabilities {
  if (!exactRecord(reply, ['isTelevision', 'nativeEmbeddedPlayback']) || typeof reply['isTelevision'] !== 'boolean' ||
    typeof reply['nativeEmbeddedPlayback'] !== 'boolean') {
    throw new Error('Device capabilities are unavailable.');
  }
  return { isTelevision: reply['isTelevision'], nativeEmbeddedPlayback: reply['nativeEmbeddedPlayback'] };
}

const PLATFORMS: readonly string[] = ['windows', 'android', 'linux', 'macos', 'ios'];

function checkRuntimeInfo(reply: unknown): RuntimeInfo {
  if (!exactRecord(reply, ['platform', 'dataMode']) || !PLATFORMS.includes(reply['platform'] as string) ||
    typeof reply['dataMode'] !== 'string') {
    throw new Error('The native platform is unavailable.');
  }
  return { platform: reply['platform'] as RuntimeInfo['platform'], dataMode: reply['dataMode'] };
}

function checkVersion(reply: unknown): string {
  if (typeof reply !== 'string') throw new Error('invalid');
  return reply;
}

function checkCleared(reply: unknown): { cleared: true } {
  const plain = typeof reply === 'object' && reply !== null && !Array.isArray(reply) && Object.getPrototypeOf(reply) === Object.prototype;
  if (!plain || Object.keys(reply).length !== 1 || (reply as Record<string, unknown>)['cleared'] !== true) {
    throw new Error('Event history could not be cleared. Retry when ready.');
  }
  return { cleared: true };
}

const HEX64 = /^[0-9a-fA-F]{64}$/;

function checkAppIdentity(reply: unknown): AppIdentity {
  const r = (typeof reply === 'object' && reply !== null ? reply : {}) as Record<string, unknown>;
  const { version, versionCode, platform, architecture, build, signers } = r;
  if (typeof version !== 'string' || typeof architecture !== 'string' ||
      (versionCode !== undefined && (!Number.isSafeInteger(versionCode) || (versionCode as number) < 1)) ||
      !['Windows', 'Linux', 'Android', 'Other'].includes(platform as string) || !['release', 'development'].includes(build as string) ||
      !Array.isArray(signers) || !signers.every((signer) => typeof signer === 'string' && HEX64.test(signer))) {
    throw new Error('identity-unavailable');
  }
  return {
    version, ...(versionCode !== undefined ? { versionCode: versionCode as number } : {}), platform: platform as AppIdentity['platform'],
    architecture, build: build as AppIdentity['build'], signers: [...signers as string[]], official: r['official'] === true,
    split: r['split'] === true,
  };
}

const NEARBY_URL = /^http:\/\/[0-9.]{7,15}:[0-9]{1,5}\/[0-9]{6}$/;
const count = (value: unknown): number => (Number.isSafeInteger(value) && (value as number) >= 0 ? (value as number) : 0);

/** The nearby share's state: active only with a well-formed address; anything else reads as none or 0. */
export function readNearbyStatus(reply: unknown): NearbyStatus {
  const r = (typeof reply === 'object' && reply !== null ? reply : {}) as Record<string, unknown>;
  const url = typeof r['url'] === 'string' && NEARBY_URL.test(r['url']) ? r['url'] : null;
  const ended = r['ended'] === 'guesses' || r['ended'] === 'network' ? r['ended'] : null;
  const checkIn = r['checkIn'] === 'same' || r['checkIn'] === 'different' ? r['checkIn'] : null;
  return {
    active: r['active'] === true && url !== null, url, expiresInMs: count(r['expiresInMs']), visitors: count(r['visitors']),
    downloads: count(r['downloads']), completed: count(r['completed']), ended, checkIn,
  };
}

function checkShown(reply: unknown): { shown: boolean } {
  if (!exactRecord(reply, ['shown']) || typeof reply['shown'] !== 'boolean') throw new Error('share-unavailable');
  return { shown: reply['shown'] };
}

function checkIncomingLink(reply: unknown): string | null {
  if (reply !== null && (typeof reply !== 'string' || reply.length > 6000)) throw new Error('share-link-invalid');
  return reply;
}

function checkAppChecksum(reply: unknown): AppChecksum {
  const r = (typeof reply === 'object' && reply !== null ? reply : {}) as Record<string, unknown>;
  if (typeof r['sha256'] !== 'string' || !HEX64.test(r['sha256']) || !Number.isSafeInteger(r['bytes'])) {
    throw new Error('checksum-unavailable');
  }
  return { sha256: r['sha256'], bytes: r['bytes'] as number };
}

const WAKE_INVALID = 'Screen wake acknowledgement was invalid.';
const RECEIPT_KEYS = [
  'schemaVersion',
  'adapterVersion',
  'requestedActive',
  'foreground',
  'platform',
  'windowKeepScreenOn',
  'webViewKeepScreenOn',
  'decorKeepScreenOn',
];

const flag = (value: unknown) => value === null || typeof value === 'boolean';

/** The receipt of a request for `active`, or an error naming what is wrong with it. */
function checkedWakeReceipt(value: unknown, active: boolean): WakeReceipt {
  if (typeof value !== 'object' || value === null || Array.isArray(value)) throw new Error(WAKE_INVALID);
  const record = value as Record<string, unknown>;
  const keys = Object.keys(record);
  if (keys.length !== RECEIPT_KEYS.length || !RECEIPT_KEYS.every((key) => key in record)) throw new Error(WAKE_INVALID);
  if (
    record['schemaVersion'] !== 1 ||
    record['adapterVersion'] !== 'viewing-wake-v1' ||
    record['requestedActive'] !== active ||
    typeof record['foreground'] !== 'boolean' ||
    !['android', 'windows', 'linux', 'unsupported'].includes(record['platform'] as string) ||
    !flag(record['windowKeepScreenOn']) ||
    !flag(record['webViewKeepScreenOn']) ||
    !flag(record['decorKeepScreenOn']) ||
    (record['platform'] === 'android' && typeof record['windowKeepScreenOn'] !== 'boolean')
  ) {
    throw new Error(WAKE_INVALID);
  }
  const receipt = record as unknown as WakeReceipt;
  if (receipt.platform === 'android') {
    const on = [receipt.windowKeepScreenOn, receipt.webViewKeepScreenOn, receipt.decorKeepScreenOn].some((f) => f === true);
    if ((!active || !receipt.foreground) && on) throw new Error('Screen wake disable could not be confirmed.');
    if (active && (!receipt.foreground || receipt.windowKeepScreenOn !== true)) {
      throw new Error('Screen wake enable could not be confirmed.');
    }
  }
  return receipt;
}

const FRAME_INVALID = 'media-frame-invalid';

function checkMediaBytes(reply: unknown): MediaBytes {
  if (reply instanceof ArrayBuffer || ArrayBuffer.isView(reply)) return reply;
  throw new Error(FRAME_INVALID);
}

export const VIEWING_READ_FAILED = 'Viewing settings could not be read.';
export const VIEWING_BUFFERS: readonly string[] = ['fast', 'balanced', 'smooth'];
export const VIEWING_ACCOUNT_ID = /^[0-9a-f]{32}$/;

const isObject = (value: unknown): value is Record<string, unknown> =>
  typeof value === 'object' && value !== null && !Array.isArray(value);

/** The core's reply, checked member by member; anything else is a failed read. */
export function readViewingSettings(value: unknown): ViewingSettings {
  if (!isObject(value)) throw new Error(VIEWING_READ_FAILED);
  const keys = Object.keys(value);
  if (keys.length !== 3 || value['schemaVersion'] !== 1 || typeof value['hideAdult'] !== 'boolean') {
    throw new Error(VIEWING_READ_FAILED);
  }
  const buffers = value['accountBuffers'];
  if (!isObject(buffers)) throw new Error(VIEWING_READ_FAILED);
  const accountBuffers: Record<string, BufferProfile> = {};
  for (const [account, buffer] of Object.entries(buffers)) {
    if (!VIEWING_ACCOUNT_ID.test(account) || typeof buffer !== 'string' || !VIEWING_BUFFERS.includes(buffer)) {
      throw new Error(VIEWING_READ_FAILED);
    }
    accountBuffers[account] = buffer as BufferProfile;
  }
  return { schemaVersion: 1, hideAdult: value['hideAdult'], accountBuffers };
}

export const DIRECTORY_RESPONSE_INVALID = 'Source directory response is invalid.';

/** `inspect_source_directory` answers {httpStatus 200, json}; the caller gets the JSON object. */
function checkDirectoryReply(value: unknown): Record<string, unknown> {
  if (!exactRecord(value, ['httpStatus', 'json'], ['cache']) || value['httpStatus'] !== 200) throw new Error(DIRECTORY_RESPONSE_INVALID);
  const json = value['json'];
  if (typeof json !== 'object' || json === null || Array.isArray(json)) throw new Error(DIRECTORY_RESPONSE_INVALID);
  return json as Record<string, unknown>;
}

export const START_RECEIPT_INVALID = 'Channel start receipt is invalid.';

/** Whether the channel is slow to start now; null when the start was not saved. */
function checkStartReceipt(value: unknown): boolean | null {
  if (!exactRecord(value, ['schemaVersion', 'slow']) || value['schemaVersion'] !== 1 ||
    (value['slow'] !== null && typeof value['slow'] !== 'boolean')) {
    throw new Error(START_RECEIPT_INVALID);
  }
  return value['slow'] as boolean | null;
}

// The scan commit capabilities this page speaks; any other answer keeps the feature off.
export const BATCH_CAPABILITIES = Object.freeze({ schemaVersion: 1, scanBatch: 1 } as const);
export const WINDOW_CAPABILITIES = Object.freeze({ schemaVersion: 1, scanWindow: 1, maxChunks: 4 } as const);

const sameRecord = (value: unknown, expected: Readonly<Record<string, number>>) =>
  exactRecord(value, Object.keys(expected)) && Object.entries(expected).every(([key, v]) => value[key] === v);

const writeReceipt = (reply: unknown) => checkReceipt(reply, false);
const checkpointReceipt = (reply: unknown) => checkReceipt(reply, true);

/** One check per command; tsc refuses a command without one. */
export const REPLY_CHECKS: { readonly [K in CommandName]: ReplyCheck<K> } = {
  'plugin:app|version': checkVersion,
  'plugin:event|listen': counted,
  'plugin:event|unlisten': acknowledged,
  'plugin:dialog|save': owned,
  'plugin:fs|write_text_file': acknowledged,

  acknowledge_back: acknowledged,
  acknowledge_cleanup: acknowledged,
  request_exit: acknowledged,
  force_exit: acknowledged,
  set_fullscreen: acknowledged,
  renderer_recovery_bootstrap: checkRendererRecovery,
  retry_storage: checkStorageRetry,
  storage_recovery_status: checkRecoveryStatus,
  choose_storage_directory: (reply) => {
    if (!exactRecord(reply, ['dataMode', 'restartPersistent']) || reply['dataMode'] !== 'explicit-directory' || reply['restartPersistent'] !== true) {
      throw new Error('Storage choice was not committed');
    }
    return { dataMode: 'explicit-directory', restartPersistent: true };
  },
  device_capabilities: checkDeviceCapabilities,
  runtime_info: checkRuntimeInfo,
  app_identity: checkAppIdentity,
  app_checksum: checkAppChecksum,
  nearby_start: readNearbyStatus,
  nearby_status: readNearbyStatus,
  nearby_stop: acknowledged,
  share_text: checkShown,
  share_app_file: checkShown,
  take_incoming_link: checkIncomingLink,
  open_donation: (reply, args) => readDonationOpen(reply, args.target, ACKNOWLEDGEMENT_INVALID),
  update_check: readUpdateCheck,
  update_download: readUpdateDownload,
  update_cancel: acknowledged,
  update_install: readUpdateInstall,
  update_restart: acknowledged,
  vpn_status: readVpnStatus,
  speech_capabilities: readSpeechCapabilities,
  speech_request_permission: readSpeechPermission,
  speech_start: (reply, args) => readSpeechResult(reply, args.requestId, args.allowCloud),
  speech_end: acknowledged,
  speech_cancel: acknowledged,

  append_diagnostic_event: (reply, args) => readEventReceipt(reply, args.event),
  read_diagnostic_events: readEventPage,
  clear_diagnostic_events: checkCleared,
  playback_trace: (reply, args) => readTraceReply(reply, args.request.action),

  read_record: (reply) => {
    if (!nullOrRecordText(reply)) throw new Error('Saved record state is invalid.');
    return reply as string | null;
  },
  read_record_pair: checkRecordPair,
  read_scan_health: checkScanHealth,
  read_guide_capture: checkGuideCapture,
  write_record_receipt: writeReceipt,
  write_record_pair: (reply, args) => checkReceipt(reply, args.scanCheckpoint !== undefined),
  write_health: writeReceipt,

  scan_checkpoint_capabilities: checkCheckpointCapabilities,
  read_scan_checkpoint: checkStoredCheckpoint,
  read_scan_checkpoint_summary: readScanSummary,
  write_scan_checkpoint: checkpointReceipt,
  discard_scan_checkpoint: checkDiscardReceipt,
  advance_scan_checkpoint: checkpointReceipt,

  scan_batch_capabilities: (reply) => (sameRecord(reply, BATCH_CAPABILITIES) ? BATCH_CAPABILITIES : null),
  scan_window_capabilities: (reply) => (sameRecord(reply, WINDOW_CAPABILITIES) ? WINDOW_CAPABILITIES : null),
  read_scan_commit_revisions: readCommitRevisions,
  commit_scan_batch: (reply, args) => readBatchReceipt(reply, args.batch),
  commit_scan_window: (reply, args) => readWindowReceipt(reply, args.window),
  scan_candidate_manifest_capabilities: (reply) =>
    exactRecord(reply, ['schemaVersion', 'candidateManifest']) && reply['schemaVersion'] === 1 && reply['candidateManifest'] === 1,
  begin_scan_candidate_manifest: readDescriptor,
  append_scan_candidate_manifest_page: readDescriptor,
  // Sealing stores the checkpoint in the same transaction, so its revision comes back.
  seal_scan_candidate_manifest: checkpointReceipt,
  find_scan_candidate_manifest: readLookupReply,
  read_scan_candidate_manifest_page: readPage,

  scan_resume_capabilities: readResumeCapabilities,
  open_scan_resume_plan: readAdmittedPlan,
  take_scan_resume_candidates: readTakeReply,
  probe_scan_resume_candidate: readProbeReply,
  commit_scan_resume_candidates: readResumeReceipt,
  defer_scan_resume_candidates: readSettled,
  release_scan_resume_candidates: readSettled,
  close_scan_resume_plan: readSettled,
  close_scan_resume_open: acknowledged,
  read_scan_resume_publication_projection: readProjectionReply,

  source_snapshot_status: checkSnapshotStatus,
  begin_source_snapshot: checkSnapshotReceipt,
  append_source_snapshot: checkSnapshotReceipt,
  promote_source_snapshot: checkPromotionReceipt,
  list_source_snapshot_checks: checkListing,
  activate_source_snapshot_checks: checkActivationReply,
  begin_source_cleanup: checkRoundReceipt,
  finish_source_cleanup: checkCleanupReceipt,
  cancel_source_cleanup: checkCancelReply,
  read_discovery_unavailable: owned,
  record_discovery_unavailable: counted,
  inspect_source_directory: checkDirectoryReply,
  inspect_discovery_page: readInspectedPage,
  inspect_source: readSourceInspection,
  inspect_health_source: readHealthReply,
  inspect_media_resources: readMediaReceipt,
  fetch_playlist: readDownloadedText,
  cancel_playlist: acknowledged,

  read_channel_checks: readCheckMarks,
  record_channel_checks: readChecksReceipt,
  record_scan_channel_checks: readScanChecksReceipt,
  record_channel_start: checkStartReceipt,

  query_catalog_page: readCatalogPage,
  cancel_catalog_query: acknowledged,
  mutate_catalog_group: checkGroupReceipt,
  channel_logos: readLogoReply,
  read_viewing_settings: readViewingSettings,
  write_viewing_settings: readViewingSettings,

  set_viewing_active: (reply, args) => checkedWakeReceipt(reply, args.active),
  equivalent_live_channels: readEquivalentSet,
  open_media_session: acknowledged,
  close_media_session: acknowledged,
  fetch_media_bytes: checkMediaBytes,
  open_media_stream: checkMediaBytes,
  read_media_stream: checkMediaBytes,
  close_media_stream: acknowledged,

  guide_sources: (reply) => readGuideSources(reply, SOURCES_INVALID),
  guide_save_source: (reply) => readGuideSources([reply], SOURCES_INVALID)[0]!,
  guide_remove_source: acknowledged,
  guide_mappings: readListReply('The program guide mappings are invalid.'),
  guide_coverage: readObjectReply('The program guide coverage is invalid.'),
  guide_pack_suggestions: readFeedPacks,
  guide_suggest_mapping: readObjectReply('The program guide suggestions are invalid.'),
  guide_save_mapping: acknowledged,
  guide_remove_mapping: acknowledged,
  guide_channels: readObjectReply('The program guide channel page is invalid.'),
  guide_programs: readProgramPage,
  guide_commit: readNewRevision,
  guide_commit_and_match: readCommitMatch,
  guide_commit_if_matched: readConditionalCommit,
  guide_discard: acknowledged,
  guide_connect_cached_catalog: readConnectionReceipt,
  guide_preview_proposed_source: (reply, args) => readProposedReceipt(reply, args.source.id),
  guide_preview: (reply) => readPreviewReceipt(reply),
  guide_preview_file: (reply) => readPreviewReceipt(reply),
  guide_file_begin: readUploadAdmission,
  guide_file_append: readUploadAck,
  guide_file_finish: (reply) => readPreviewReceipt(reply),
  guide_file_discard: acknowledged,
  guide_selected_summary: (reply, args) => readGuideSummary(reply, args),
  guide_visible_summaries: readVisibleSummaries,
  guide_channel_coverage: (reply, args) => readChannelCoverage(reply, args.query),
  guide_refresh_plan: readRefreshPlan,
  guide_refresh_due: readRefreshReceipt,
  guide_retention_cleanup: readRetentionReceipt,
  guide_save_mapping_receipt: (reply, args) => readMappingReceipt(reply, args.mapping),
  guide_mapped_schedule_status: readScheduleStatus,
  guide_preview_mapped: (reply, args) => readMappedPreview(reply, args.receipt),
  guide_listed_channels: (reply, args) => readListedPage(reply, args.query),
  guide_grabber_channels: readGrabberChannels,
  local_streams_scan: readLocalScan,
  favorites_discover: readFavoritesPeers,
  favorites_receive: readFavoritesPeer,
  favorites_send: acknowledged,
  favorites_status: readFavoritesStatus,
  favorites_approve: acknowledged,
  favorites_take: readFavoritesList,
  favorites_stop: acknowledged,
  local_favorites_read: readLocalFavorites,
  local_favorites_save: readLocalFavorites,
  web_page: (reply, args) => readWebPageReply(reply, args.action),

  list_iptv_accounts: readAccountList,
  save_iptv_account: readAccountSaveReceipt,
  remove_iptv_account: readAccountRemoveReceipt,
  refresh_iptv_account: (reply, args) => readAccountRefreshReceipt(reply, args.request),
  account_vod_list: (reply, args) => readVodList(reply, args.request),
  account_vod_details: (reply, args) => readVodDetails(reply, args.request),
  account_series_info: (reply, args) => readVodEpisodes(reply, args.request),
  query_iptv_account_channels: (reply, args) => readAccountChannelPage(reply, args.request),
  list_iptv_account_countries: (reply, args) => readAccountCountries(reply, args.request),
  write_iptv_account_preferences: (reply, args) => readPreferenceReceipt(reply, args.request),
  refresh_iptv_account_guide: readAccountGuideRefresh,
  read_iptv_account_guide_status: readAccountGuideStatus,
  read_iptv_account_guide_channels: (reply, args) => readAccountGuideChannels(reply, args.request),
  read_iptv_account_guide_listed: (reply, args) => readAccountGuideListed(reply, args.request),
  read_iptv_account_guide_programs: (reply, args) => readAccountGuidePrograms(reply, args.request),
  start_iptv_playback: (reply) => readStartReply(reply),
  start_iptv_vod_playback: (reply) => readStartReply(reply),
  stop_iptv_playback: (reply, args) => readStopReply(reply, args.sessionGeneration),
  equivalent_paid_channels: (reply, args) => readPaidEquivalents(reply, args.query),
  account_playback_start_timing: readStartTiming,

  archive_query_catalog: (reply, args) => readArchiveCatalogPage(reply, args.request),
  archive_title_files: (reply, args) => readFilesPage(reply, args.request),
  archive_title_artwork: (reply, args) => readArtwork(reply, args.request),
  archive_set_favorite: (reply, args) => readFavoriteReceipt(reply, args.request),
  archive_clear_library: (reply, args) => readArchiveRemoveReceipt(reply, args.request, true),
  archive_remove_title: (reply, args) => readArchiveRemoveReceipt(reply, args.request, false),
  archive_remove_file: (reply, args) => readArchiveRemoveReceipt(reply, args.request, false),
  archive_discover_step: (reply, args) => readDiscoverStep(reply, args.request),
  archive_discovery_progress: (reply, args) => readDiscoveryProgress(reply, args.request),
  archive_item_files_progress: (reply, args) => readProgressPage(reply, args.request),
  archive_item_files_step: (reply, args) => readFilesStep(reply, args.request),
  public_archive_discover_step: (reply, args) => readPublicStep(reply, args.request),
  list_archive_downloads: readDownloadList,
  archive_download_status: readDownloadStatus,
  start_archive_download: (reply, args) => readDownloadStart(reply, args.request),
  remove_archive_download: (reply, args) => readDownloadRemove(reply, args.request),
  stop_archive_downloads: readDownloadsStopped,
  start_archive_playback: (reply, args) => readPlaybackStart(reply, args.request.expectedRevision),
  start_archive_download_playback: (reply, args) => readPlaybackStart(reply, args.request.expectedRevision),
  renew_archive_playback: (reply, args) => readPlaybackRenewed(reply, args.request),
  stop_archive_playback: (reply, args) => readPlaybackStopped(reply, args.request),
  read_archive_bookmark: (reply, args) => readBookmark(reply, args.request),
  save_archive_bookmark: (reply, args) => readBookmarkSaved(reply, args.request),
  series_identity_lookup: (reply) => readSeriesSuggestions(reply),

  start_server: readSharingServer,
  stop_server: acknowledged,
  sharing_invite: readInvitation,
  sharing_publish: readSharedMedia,
  sharing_selection_changed: (reply, args) => readSharingSelection(reply, args.generation),
  sharing_viewers: readViewers,
  sharing_revoke: acknowledged,
  next_remote_control: readQueuedCommand,
  remote_control_active: readAnswer,
  remote_control_allows: readAnswer,
  sharing_control_allows: readAnswer,
  acknowledge_remote_control: acknowledged,

  cast_network_scope: readNetworkScope,
  cast_discover: readReceivers,
  cast_cancel_discovery: acknowledged,
  cast_discovery_warnings: readWarnings,
  cast_register_receiver: readReceiver,
  cast_validate_receiver: readValidation,
  cast_start: (reply, args) => readCastStatus(reply, args.sessionId),
  cast_status: (reply, args) => readCastStatus(reply, args.sessionId),
  cast_stop: readConfirmation,
  tv_find: readTvFound,
  tv_forget: acknowledged,
  tv_disconnect: acknowledged,
  tv_connect: readTvStatus,
  tv_pair_start: acknowledged,
  tv_pair_finish: acknowledged,
  tv_status: readTvStatus,
  tv_get_helper: readTvStatus,
  tv_send_zorv: readTvStatus,
  tv_open_zorv: readTvStatus,
};
