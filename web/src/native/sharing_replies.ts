// The replies of the LAN sharing and remote-control commands: the started server, a published
// stream, a selection change the server confirmed, invitations, the paired devices and the remote
// commands the server queued. Each is checked member by member; a queued command is returned as
// the server wrote it and checked in depth by the sharing service, which acknowledges one that does
// not hold as not applied instead of dropping it unanswered.
import { exactRecord, isReferenceText } from './reply_checks';

export const SHARING_REPLY_INVALID = 'The sharing service answered with an unexpected reply.';

export interface SharingServer {
  /** What viewers open: "https://" with the bound address and port. */
  address: string;
  /** The first one-time viewer code of this run. */
  pairingSecret: string;
}

export interface SharedMedia {
  revision: number;
  mediaId: string;
}

export interface SharingSelection {
  generation: number;
  publicationRevision: number;
}

/** A remote-control command as the server queued it; the sharing service checks it before acting. */
export type QueuedRemoteCommand = Readonly<Record<string, unknown>> & { commandId: string };

export interface ControllerLabel {
  id: string;
  name: string;
}

/** A safe integer of at least `least`. */
export const safeAtLeast = (value: unknown, least: number): value is number =>
  typeof value === 'number' && Number.isSafeInteger(value) && value >= least;

function invalid(): never {
  throw new Error(SHARING_REPLY_INVALID);
}

export function readSharingServer(reply: unknown): SharingServer {
  if (!exactRecord(reply, ['address', 'pairingSecret'])) invalid();
  const { address, pairingSecret } = reply;
  if (typeof address !== 'string' || !/^https:\/\/[0-9.]{7,15}:[1-9][0-9]{0,4}$/.test(address)) invalid();
  if (!isReferenceText(pairingSecret)) invalid();
  return { address, pairingSecret };
}

export function readSharedMedia(reply: unknown): SharedMedia {
  if (!exactRecord(reply, ['revision', 'mediaId'])) invalid();
  if (!safeAtLeast(reply['revision'], 1) || !isReferenceText(reply['mediaId'])) invalid();
  return { revision: reply['revision'], mediaId: reply['mediaId'] };
}

/** Nothing, or the generation the change applied to (the one sent) and the revision after it. */
export function readSharingSelection(reply: unknown, generation: number): SharingSelection | null {
  if (reply === null) return null;
  if (!exactRecord(reply, ['generation', 'publicationRevision'])) invalid();
  if (reply['generation'] !== generation || !safeAtLeast(reply['publicationRevision'], 0)) invalid();
  return { generation, publicationRevision: reply['publicationRevision'] };
}

/** An invitation code: 64 lower-case hexadecimal digits. */
export function readInvitation(reply: unknown): string {
  if (!isReferenceText(reply)) invalid();
  return reply;
}

const MAX_VIEWERS = 1_024;

export function readViewers(reply: unknown): string[] {
  if (!Array.isArray(reply) || reply.length > MAX_VIEWERS) invalid();
  const viewers = reply.map((viewer: unknown) => (isReferenceText(viewer) ? viewer : invalid()));
  if (new Set(viewers).size !== viewers.length) invalid();
  return viewers;
}

export function readAnswer(reply: unknown): boolean {
  if (typeof reply !== 'boolean') invalid();
  return reply;
}

/** Null, or an object naming its command; everything else is checked by the sharing service. */
export function readQueuedCommand(reply: unknown): QueuedRemoteCommand | null {
  if (reply === null) return null;
  if (typeof reply !== 'object' || Array.isArray(reply) || !isReferenceText((reply as Record<string, unknown>)['commandId'])) {
    invalid();
  }
  return { ...(reply as Record<string, unknown>) } as QueuedRemoteCommand;
}
