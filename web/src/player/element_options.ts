// What an element player is given: the page's video element, the policies of the addresses it
// may read, and how it loads the playback libraries, probes a source and reaches the core.
import type Hls from 'hls.js';
import type { ResourceLedger } from './ledger';
import type { Transport } from './loader';
import type { ProbeResult } from './source_probe';
import type { StreamTransport } from './stream_loader';

export interface ElementPlayerOptions {
  video: HTMLVideoElement;
  allowHttp(url: string): boolean;
  requestAllowed?(url: string): boolean;
  probe?(url: string, allowHttp: boolean, signal: AbortSignal): Promise<ProbeResult>;
  loadHls?(): Promise<typeof Hls>;
  loadMpegts?(): Promise<MpegtsModule>;
  nativeTransport?: Transport;
  streamTransport?: StreamTransport;
  ledger?: ResourceLedger;
  /** The monotonic clock in milliseconds (the page's by default). */
  now?(): number;
}

/** The part of the MPEG-TS library this player uses. */
export interface MpegtsPlayer {
  attachMediaElement(element: HTMLMediaElement): void;
  detachMediaElement(): void;
  load(): void;
  unload(): void;
  pause(): void;
  destroy(): void;
  on(event: string, listener: (...args: unknown[]) => void): void;
}

export interface MpegtsModule {
  isSupported(): boolean;
  getFeatureList(): { mseLivePlayback: boolean };
  createPlayer(source: Record<string, unknown>, config: Record<string, unknown>): MpegtsPlayer;
  Events: { ERROR: string; MEDIA_INFO: string; STATISTICS_INFO: string };
  ErrorTypes: { MEDIA_ERROR: string; NETWORK_ERROR: string };
  ErrorDetails: { MEDIA_CODEC_UNSUPPORTED: string; MEDIA_FORMAT_UNSUPPORTED: string };
}
