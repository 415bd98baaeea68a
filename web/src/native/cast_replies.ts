// The replies of the cast commands: the network scope, receiver records (from discovery, a
// receiver added by address and a validation), the validation with its issued handle, a cast
// session's status, a stop's confirmation and the warnings of the last discovery. Each is checked
// member by member against what the core writes.
import { exactRecord } from './reply_checks';

export const CAST_REPLY_INVALID = 'The casting service answered with an unexpected reply.';

export type Observation = 'interfaces-and-routes' | 'interfaces-only';

export interface NetworkScope {
  generation: number;
  scopeId: string;
  observation: Observation;
}

export interface CastReceiver {
  id: string;
  name: string;
  protocol: 'chromecast' | 'dlna';
  protocolReceiverId?: string;
  model?: string;
  identityStatus: 'protocol-reported' | 'unverified';
  cryptographicallyAttested: false;
}

export interface ReceiverValidation {
  device: CastReceiver;
  network: NetworkScope;
  issuedHandle: string | null;
  identityRecheck: 'matched' | 'unavailable';
}

export interface CastStatusReply {
  sessionId: string;
  selectionId: string;
  state: 'playing' | 'paused' | 'buffering' | 'ended';
  remoteSessionId: string | null;
  onScreen: boolean | null;
}

function invalid(): never {
  throw new Error(CAST_REPLY_INVALID);
}

/** 1..max characters, no surrounding white space, no control characters or DEL. */
export function boundedField(value: unknown, max: number): value is string {
  return (
    typeof value === 'string' &&
    value.length >= 1 &&
    value.length <= max &&
    value.trim() === value &&
    !/[\u0000-\u001f\u007f]/.test(value)
  );
}

export function readNetworkScope(reply: unknown): NetworkScope {
  if (!exactRecord(reply, ['generation', 'scopeId', 'observation'])) invalid();
  const { generation, scopeId, observation } = reply;
  if (typeof generation !== 'number' || !Number.isSafeInteger(generation) || generation < 0) invalid();
  if (!boundedField(scopeId, 128)) invalid();
  if (observation !== 'interfaces-and-routes' && observation !== 'interfaces-only') invalid();
  return { generation, scopeId, observation };
}

export function readReceiver(reply: unknown): CastReceiver {
  if (!exactRecord(reply, ['id', 'name', 'protocol', 'identityStatus', 'cryptographicallyAttested'], ['protocolReceiverId', 'model'])) {
    invalid();
  }
  const { id, name, protocol, protocolReceiverId, model, identityStatus, cryptographicallyAttested } = reply;
  if (!boundedField(id, 512) || !boundedField(name, 512)) invalid();
  if (protocol !== 'chromecast' && protocol !== 'dlna') invalid();
  if (protocolReceiverId !== undefined && !boundedField(protocolReceiverId, 512)) invalid();
  if (model !== undefined && !boundedField(model, 128)) invalid();
  if (cryptographicallyAttested !== false) invalid();
  const status = protocolReceiverId === undefined ? 'unverified' : 'protocol-reported';
  if (identityStatus !== status) invalid();
  const receiver: CastReceiver = { id, name, protocol, identityStatus: status, cryptographicallyAttested: false };
  if (protocolReceiverId !== undefined) receiver.protocolReceiverId = protocolReceiverId;
  if (model !== undefined) receiver.model = model;
  return receiver;
}

export function readReceivers(reply: unknown): CastReceiver[] {
  if (!Array.isArray(reply)) invalid();
  return reply.map(readReceiver);
}

export function readValidation(reply: unknown): ReceiverValidation {
  if (!exactRecord(reply, ['device', 'network', 'issuedHandle', 'identityRecheck'])) invalid();
  const { device, network, issuedHandle, identityRecheck } = reply;
  if (issuedHandle !== null && !boundedField(issuedHandle, 128)) invalid();
  if (identityRecheck !== 'matched' && identityRecheck !== 'unavailable') invalid();
  return { device: readReceiver(device), network: readNetworkScope(network), issuedHandle, identityRecheck };
}

export function readCastStatus(reply: unknown, sessionId: string): CastStatusReply {
  if (!exactRecord(reply, ['sessionId', 'selectionId', 'state', 'remoteSessionId', 'onScreen'])) invalid();
  const { selectionId, state, remoteSessionId, onScreen } = reply;
  if (reply['sessionId'] !== sessionId || typeof selectionId !== 'string') invalid();
  if (state !== 'playing' && state !== 'paused' && state !== 'buffering' && state !== 'ended') invalid();
  if (remoteSessionId !== null && typeof remoteSessionId !== 'string') invalid();
  if (state !== 'playing' && remoteSessionId !== null) invalid();
  if (onScreen !== null && typeof onScreen !== 'boolean') invalid();
  return { sessionId, selectionId, state, remoteSessionId, onScreen };
}

export function readConfirmation(reply: unknown): boolean {
  if (typeof reply !== 'boolean') invalid();
  return reply;
}

export function readWarnings(reply: unknown): string[] {
  if (!Array.isArray(reply) || reply.some((warning) => typeof warning !== 'string')) invalid();
  return reply as string[];
}
