// Channel logos for the rows on screen. The core fetches and verifies the images; this side asks
// only for visible rows, keeps a few verified images in memory and backs off channels that had
// none, so scrolling back and forth does not ask again.

import type { CommandArgs } from '../native/bridge';
import { LogoError, logoIdValid, MAX_LOGO_BYTES as MAX_BYTES, MAX_LOGO_IDS as MAX_IDS, type LogoImage, type LogoReply } from '../native/library_replies';
import { isRevision } from './catalog_query';

export { base64Length, LogoError, type LogoImage, type LogoReply } from '../native/library_replies';

const MAX_IMAGES = 32;
const MAX_BACKOFFS = 128;
const NO_LOGO_BACKOFF_MS = 300_000;
const FAILED_READ_BACKOFF_MS = 60_000;

// Sends one cancellable command; an abort cancels the core's batch.
export type LogoTransport = (command: 'channel_logos', args: CommandArgs<'channel_logos'>, signal: AbortSignal) => Promise<LogoReply>;

/** Checks a checked reply against the request that produced it; throws the artwork error on any breach. */
export function checkLogoReply(reply: LogoReply, asked: readonly string[], revision: string): LogoReply {
  const askedSet = new Set(asked);
  if (reply.catalogRevision !== revision || reply.images.length > asked.length || !reply.attemptedChannelIds.every((id) => askedSet.has(id))) {
    throw new LogoError();
  }
  return reply;
}

/** Asks the core for logos of these channels; refuses a request that breaks the rules before sending. */
export async function readLogos(
  transport: LogoTransport | undefined, channelIds: readonly string[], revision: string, signal: AbortSignal,
): Promise<LogoReply> {
  if (!transport || !isRevision(revision) || channelIds.length < 1 || channelIds.length > MAX_IDS ||
      new Set(channelIds).size !== channelIds.length || !channelIds.every(logoIdValid)) {
    throw new LogoError();
  }
  const request = { schemaVersion: 1, channelIds: [...channelIds], expectedRevision: revision };
  const reply = await transport('channel_logos', { request }, signal);
  return checkLogoReply(reply, channelIds, revision);
}

export interface LogoScope {
  key: string;
  revision: string;
}

export interface LogoRow {
  id: string;
  providerId?: string;
}

export interface LogoCacheOptions {
  /** The scope logos may be fetched in now, or null while they may not. */
  readyScope(): LogoScope | null;
  /** New images arrived or one was dropped: the list redraws. */
  changed(): void;
  transport?: LogoTransport;
  now?: () => number;
}

export class LogoCache {
  // Insertion order is recency: the first entry is the least recently stored.
  private readonly images = new Map<string, LogoImage>();
  private readonly backoff = new Map<string, number>();
  private visibleRows: LogoRow[] = [];
  private visibleKey = '';
  private scopeKey: string | null = null;
  private generation = 0;
  private running: Promise<void> | null = null;
  private pendingRead = false;
  private controller: AbortController | null = null;
  private disposed = false;
  private readonly now: () => number;

  constructor(private readonly options: LogoCacheOptions) {
    this.now = options.now ?? Date.now;
  }

  get(row: LogoRow): string | null {
    const scope = this.options.readyScope();
    if (!scope || scope.key !== this.scopeKey) return null;
    return this.images.get(row.id)?.dataUrl ?? null;
  }

  visible(rows: readonly LogoRow[]): void {
    if (this.disposed) return;
    const scope = this.options.readyScope();
    if (!scope) return;
    const kept = rows.slice(0, MAX_IDS).map((row) => ({ id: row.id, ...(row.providerId !== undefined ? { providerId: row.providerId } : {}) }));
    const key = JSON.stringify([scope.key, kept]);
    if (key === this.visibleKey) return;
    this.visibleKey = key;
    if (scope.key !== this.scopeKey) {
      this.images.clear();
      this.backoff.clear();
      this.scopeKey = scope.key;
    }
    this.visibleRows = kept;
    this.generation += 1;
    this.controller?.abort();
    this.trim();
    this.schedule();
  }

  /** The image failed to draw: drop it and leave the channel alone for a while. */
  rejected(row: LogoRow): void {
    if (!this.images.delete(row.id)) return;
    this.backOff([row.id], NO_LOGO_BACKOFF_MS);
    this.options.changed();
  }

  async suspend(): Promise<void> {
    this.generation += 1;
    this.visibleRows = [];
    this.visibleKey = '';
    this.controller?.abort();
    await this.running;
  }

  async dispose(): Promise<void> {
    this.disposed = true;
    await this.suspend();
    this.images.clear();
    this.backoff.clear();
    this.scopeKey = null;
  }

  snapshot(): { images: number; bytes: number; inFlight: boolean; visible: number } {
    return { images: this.images.size, bytes: this.bytes(), inFlight: this.running !== null, visible: this.visibleRows.length };
  }

  /** Waits until no read runs (tests and disposal). */
  async settled(): Promise<void> {
    while (this.running) await this.running;
  }

  private bytes(): number {
    let total = 0;
    for (const image of this.images.values()) total += image.byteLength;
    return total;
  }

  private schedule(): void {
    // One read at a time: a newer visible set waits for the running one and then reads.
    if (this.running) {
      this.pendingRead = true;
      return;
    }
    this.running = this.read().finally(() => {
      this.running = null;
      if (this.pendingRead && !this.disposed) {
        this.pendingRead = false;
        this.schedule();
      }
    });
  }

  private async read(): Promise<void> {
    const generation = this.generation;
    const scope = this.options.readyScope();
    if (!scope || scope.key !== this.scopeKey) return;
    const now = this.now();
    const asked = this.visibleRows
      .filter((row) => !this.images.has(row.id) && (this.backoff.get(row.id) ?? 0) <= now)
      .map((row) => row.id);
    if (asked.length === 0) return;
    const controller = new AbortController();
    this.controller = controller;
    const current = (): boolean => generation === this.generation && this.options.readyScope()?.key === scope.key && !this.disposed;
    try {
      const reply = await readLogos(this.options.transport, asked, scope.revision, controller.signal);
      if (!current()) return;
      this.backOff(reply.attemptedChannelIds, NO_LOGO_BACKOFF_MS);
      for (const image of reply.images) {
        this.images.delete(image.channelId);
        this.images.set(image.channelId, image);
        this.backoff.delete(image.channelId);
      }
      this.trim();
      this.options.changed();
    } catch {
      if (!current()) return;
      this.backOff(asked, FAILED_READ_BACKOFF_MS);
    } finally {
      if (this.controller === controller) this.controller = null;
    }
  }

  private backOff(ids: readonly string[], delay: number): void {
    const until = this.now() + delay;
    for (const id of ids) {
      this.backoff.delete(id);
      this.backoff.set(id, until);
    }
    while (this.backoff.size > MAX_BACKOFFS) this.backoff.delete(this.backoff.keys().next().value as string);
  }

  private trim(): void {
    const visible = new Set(this.visibleRows.map((row) => row.id));
    let bytes = this.bytes();
    for (const [id, image] of this.images) {
      if (this.images.size <= MAX_IMAGES && bytes <= MAX_BYTES) break;
      if (visible.has(id)) continue;
      this.images.delete(id);
      bytes -= image.byteLength;
    }
  }
}
