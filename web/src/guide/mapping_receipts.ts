// Saving one reviewed mapping and then loading that guide's schedule. Every ticket this client
// obtains is committed or discarded; while a discard or a cancel is unconfirmed it refuses new
// work, so that nothing it holds in the core is forgotten.
import { callNative } from '../native/bridge';
import type { GuideMapping, MappingReceipt, PreviewReceipt } from '../native/guide_replies';
import { freshId, guideCall, type GuideTransport } from './guide_call';

export const MAPPING_CLEANUP = 'Guide connection saved. Schedule cleanup could not be confirmed.';

export class MappedGuideCleanupError extends Error {
  readonly mappingSaved = true;

  constructor() {
    super(MAPPING_CLEANUP);
    this.name = 'MappedGuideCleanupError';
  }
}

export type HydrationStatus = 'ready' | 'no-listings' | 'file-required' | 'canceled' | 'saved-but-failed';

export interface HydrationOutcome {
  status: HydrationStatus;
  published: boolean;
  message: string;
}

export function hydrationMessage(status: HydrationStatus, published: boolean): string {
  switch (status) {
    case 'ready':
      return 'Program guide connected. Listings are ready.';
    case 'no-listings':
      return 'Guide connection saved. This source has no listings for this channel in the next seven days.';
    case 'file-required':
      return 'Guide connection saved. Choose the guide file again in Manage sources to load its listings.';
    case 'canceled':
      return published ? 'Guide connection and schedule saved.' : 'Guide connection saved. Schedule update canceled.';
    default:
      return 'Guide connection saved. Its schedule could not be updated. Retry from Manage sources.';
  }
}

const outcome = (status: HydrationStatus, published: boolean): HydrationOutcome =>
  Object.freeze({ status, published, message: hydrationMessage(status, published) });

const MAPPED_TICKET = /^[0-9a-f]{32}$/;

export class MappingReceipts {
  readonly #transport: GuideTransport;
  readonly #changed: () => void;
  readonly #tickets = new Map<string, string>();
  readonly #unconfirmed = new Set<string>();
  #poisoned = false;

  constructor(transport: GuideTransport, changed: () => void) {
    this.#transport = transport;
    this.#changed = changed;
  }

  /** Tickets held now, for the close's bookkeeping. */
  held(): number {
    return this.#tickets.size;
  }

  #call<K extends 'guide_save_mapping_receipt' | 'guide_mapped_schedule_status' | 'guide_preview_mapped' | 'guide_commit'>(
    command: K,
    args: Omit<Parameters<typeof guideCall<K>>[2], 'requestId'>,
    requestId: string,
    signal: AbortSignal | undefined,
    onRaw?: (reply: unknown) => void,
  ) {
    if (this.#poisoned || this.#unconfirmed.size > 0) throw new MappedGuideCleanupError();
    return guideCall(this.#transport, command, { ...args, requestId } as Parameters<typeof guideCall<K>>[2], {
      signal,
      ...(onRaw ? { onRaw } : {}),
      failures: {
        cancelUnconfirmed: () => {
          this.#unconfirmed.add(requestId);
          return new MappedGuideCleanupError();
        },
      },
    });
  }

  async discard(ticket: string): Promise<void> {
    try {
      await callNative(this.#transport, 'guide_discard', { ticket });
    } catch {
      this.#poisoned = true;
      throw new MappedGuideCleanupError();
    }
    this.#tickets.delete(ticket);
    if (this.#tickets.size === 0) this.#poisoned = false;
  }

  async save(mapping: GuideMapping, signal: AbortSignal | undefined, onSaved: (receipt: MappingReceipt) => void): Promise<MappingReceipt> {
    const receipt = await this.#call('guide_save_mapping_receipt', { mapping }, freshId(this.#transport), signal);
    onSaved(receipt);
    this.#changed();
    return receipt;
  }

  status(receipt: MappingReceipt, expectedSourceRevision: number, signal?: AbortSignal) {
    return this.#call('guide_mapped_schedule_status', { receipt, expectedSourceRevision }, freshId(this.#transport), signal);
  }

  async preview(receipt: MappingReceipt, signal?: AbortSignal): Promise<{ preview: PreviewReceipt; requestId: string }> {
    const requestId = freshId(this.#transport);
    let registered: string | undefined;
    try {
      const preview = await this.#call('guide_preview_mapped', { receipt }, requestId, signal, (reply) => {
        const ticket = typeof reply === 'object' && reply !== null ? (reply as { ticket?: unknown }).ticket : undefined;
        if (typeof ticket === 'string' && MAPPED_TICKET.test(ticket)) {
          registered = ticket;
          this.#tickets.set(ticket, requestId);
        }
      });
      return { preview, requestId };
    } catch (error) {
      if (registered !== undefined) await this.discard(registered);
      throw error;
    }
  }

  async publish(preview: PreviewReceipt, signal: AbortSignal | undefined, onPublished: () => void): Promise<number> {
    const requestId = this.#tickets.get(preview.ticket);
    if (requestId === undefined) throw new Error('Guide preview ownership missing.');
    const revision = await this.#call('guide_commit', {
      ticket: preview.ticket, expectedRevision: preview.sourceRevision, allowEmpty: false,
    }, requestId, signal);
    if (revision <= preview.sourceRevision) throw new Error('Guide publication receipt invalid.');
    this.#tickets.delete(preview.ticket);
    onPublished();
    this.#changed();
    return revision;
  }

  /** Discards every held ticket, then re-sends the cancels the core did not confirm. */
  async settle(): Promise<void> {
    for (const ticket of [...this.#tickets.keys()]) await this.discard(ticket);
    for (const requestId of [...this.#unconfirmed]) {
      await this.#transport.invoke('cancel_playlist', { requestId });
      this.#unconfirmed.delete(requestId);
    }
  }

  /** Saves a reviewed mapping and loads its schedule; a saved mapping is reported saved whatever follows. */
  async mapAndHydrate(mapping: GuideMapping, signal?: AbortSignal, onSaved?: (receipt: MappingReceipt) => void): Promise<HydrationOutcome> {
    let saved = false;
    let published = false;
    let ticket: string | undefined;
    try {
      const receipt = await this.save(mapping, signal, (r) => {
        saved = true;
        onSaved?.(r);
      });
      if (!saved) throw new Error('Guide mapping acknowledgment missing.');
      const before = await this.status(receipt, receipt.sourceRevision, signal);
      if (before.listed) return outcome('ready', false);
      if (before.kind === 'file') return outcome('file-required', false);
      const { preview } = await this.preview(receipt, signal);
      ticket = preview.ticket;
      const revision = await this.publish(preview, signal, () => {
        published = true;
        ticket = undefined;
      });
      if (!published) throw new Error('Guide publication acknowledgment missing.');
      if (signal?.aborted) return outcome('canceled', true);
      const after = await this.status(receipt, revision, signal);
      return outcome(after.listed ? 'ready' : 'no-listings', true);
    } catch (error) {
      if (ticket !== undefined && this.#tickets.has(ticket)) await this.discard(ticket);
      if (error instanceof MappedGuideCleanupError || !saved) throw error;
      return outcome(signal?.aborted ? 'canceled' : 'saved-but-failed', published);
    }
  }
}
