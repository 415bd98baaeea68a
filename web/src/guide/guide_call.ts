// One cancellable guide command: the abort sends `cancel_playlist` once for the request id, the
// call's outcome waits for that cancel, and each failure becomes the sentence its caller names.
import { callNative, isReplyRefusal, type CommandArgs, type CommandName, type CommandReply, type Invoke } from '../native/bridge';

/** The way to the core the guide area is given: the shell's, or a test's fake core. */
export interface GuideTransport {
  invoke: Invoke;
  /** Sends a command whose body is raw bytes; absent where the shell carries JSON calls only. */
  invokeRaw?: (command: CommandName, headers: Record<string, string>, body: Uint8Array) => Promise<unknown>;
  /** Whether this page is the installed application. */
  installed(): boolean;
  /** Fresh request ids and tokens; a random UUID by default. */
  uuid?: () => string;
}

export const freshId = (transport: GuideTransport): string => (transport.uuid ?? (() => crypto.randomUUID()))();

export function abortError(message: string): DOMException {
  return new DOMException(message, 'AbortError');
}

export const isAbortError = (error: unknown): boolean =>
  typeof error === 'object' && error !== null && (error as { name?: unknown }).name === 'AbortError';

/** What replaces a failure: undefined keeps it as it came. */
export interface CallFailures {
  /** A cancel the core did not confirm: the sentence, or the error to raise. */
  cancelUnconfirmed?: string | (() => Error);
  /** An abort during the call: the cancellation with this message. */
  canceled?: string;
  /** A failed call (not a refused reply) that was not aborted. */
  failed?: string;
  /** Whether a failed cancel is ignored. */
  ignoreCancel?: boolean;
}

/** Sends `cancel_playlist` for one request id at most once; `sent` answers whether the core confirmed it. */
export interface Canceller {
  cancel(): Promise<boolean>;
  sent(): Promise<boolean> | undefined;
}

export function onceCanceller(transport: GuideTransport, requestId: string): Canceller {
  let sent: Promise<boolean> | undefined;
  return {
    cancel: () => (sent ??= transport.invoke('cancel_playlist', { requestId }).then(() => true, () => false)),
    sent: () => sent,
  };
}

export interface GuideCallOptions {
  signal?: AbortSignal | undefined;
  failures?: CallFailures;
  /** Sees the raw reply before it is checked (to own a ticket the check may then refuse). */
  onRaw?: (reply: unknown) => void;
  /** Sends through this invoker instead of the transport's (a raw-body call). */
  invoke?: Invoke;
  /** Answers a reply that arrived even when the signal was aborted meanwhile (the caller owns it). */
  keepLateReply?: boolean;
  /** The request's canceller when several calls share one request id. */
  canceller?: Canceller;
  /** Cancels the request after any failure too, not only after an abort. */
  cancelOnFailure?: boolean;
}

/**
 * Sends `command` with `args` (which carry their `requestId`), cancelling it by that id on abort.
 * The reply is the command map's checked reply.
 */
export async function guideCall<K extends CommandName>(
  transport: GuideTransport,
  command: K,
  args: CommandArgs<K> & { requestId: string },
  options: GuideCallOptions = {},
): Promise<CommandReply<K>> {
  const { signal, failures = {} } = options;
  if (signal?.aborted) throw failures.canceled ? abortError(failures.canceled) : signal.reason;
  const canceller = options.canceller ?? onceCanceller(transport, args.requestId);
  const cancel = () => void canceller.cancel();
  signal?.addEventListener('abort', cancel, { once: true });
  const send = options.invoke ?? transport.invoke;
  const tapped: Invoke = async (name, sent) => {
    const reply = await send(name, sent);
    options.onRaw?.(reply);
    return reply;
  };
  let outcome: { ok: true; value: CommandReply<K> } | { ok: false; error: unknown };
  try {
    outcome = { ok: true, value: await (callNative as (b: { invoke: Invoke }, c: K, a: unknown) => Promise<CommandReply<K>>)({ invoke: tapped }, command, args) };
  } catch (error) {
    outcome = { ok: false, error };
  } finally {
    signal?.removeEventListener('abort', cancel);
  }
  if (!outcome.ok && options.cancelOnFailure) cancel();
  const pending = canceller.sent();
  if (pending && !(await pending) && !failures.ignoreCancel) {
    const unconfirmed = failures.cancelUnconfirmed ?? 'Program guide cancellation could not be confirmed.';
    throw typeof unconfirmed === 'string' ? new Error(unconfirmed) : unconfirmed();
  }
  if (outcome.ok && options.keepLateReply) return outcome.value;
  if (signal?.aborted) throw failures.canceled ? abortError(failures.canceled) : signal.reason;
  if (outcome.ok) return outcome.value;
  if (failures.failed && !isReplyRefusal(outcome.error)) throw new Error(failures.failed, { cause: outcome.error });
  throw outcome.error;
}

/** The core's error code behind a failure: the rejected text itself, or the cause of a wrapped one. */
export function coreCode(error: unknown): string | undefined {
  for (let at = error, depth = 0; at !== undefined && depth < 4; depth += 1) {
    if (typeof at === 'string') return at;
    if (!(at instanceof Error)) return undefined;
    at = at.cause;
  }
  return undefined;
}
