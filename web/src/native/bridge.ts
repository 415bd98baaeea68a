// The front end's only way to the core: commands, core events, the request wrapper for
// cancellable and state-changing commands, and the checks applied to every reply.
//
// The application shell injects `window.__ZORVEX_SHELL__` (and sets `__ZORVEX_INSTALLED__`)
// before the bundle runs; without them the page is the browser preview and no command is called.
import {
  CANCEL_COMMAND,
  RECORD_WRITES,
  REPLY_CHECKS,
  type CommandArgs,
  type CommandName,
  type CommandReply,
  type ReplyCheck,
} from './commands';

export { boundedText, exactRecord, isReferenceText, isRevisionText } from './reply_checks';
export type { CommandArgs, CommandName, CommandReply } from './commands';

export interface ShellApi {
  invoke(command: string, args: Record<string, unknown>): Promise<unknown>;
  /** A command whose body is raw bytes; its fields travel as headers. */
  invokeRaw?(command: string, headers: Record<string, string>, body: Uint8Array): Promise<unknown>;
  transformCallback(callback: (message: unknown) => void): number;
  unregisterCallback(id: number): void;
}

declare global {
  interface Window {
    __ZORVEX_SHELL__?: ShellApi;
    __ZORVEX_INSTALLED__?: boolean;
  }
}

function shellApi(): ShellApi | undefined {
  return typeof window === 'undefined' ? undefined : window.__ZORVEX_SHELL__;
}

/** True when the page is hosted by the application shell. */
export function installed(): boolean {
  return typeof window !== 'undefined' && window.__ZORVEX_INSTALLED__ === true && !!shellApi();
}

/**
 * Carries one command to the core and answers its raw result: the shell's, or a test's double.
 * Only `callNative` and `requestNative` call it, with arguments typed by the command map.
 */
export type Invoke = (command: CommandName, args: Record<string, unknown>) => Promise<unknown>;

/** A way to the core. Callers hand it to `callNative` or `requestNative`, which check the reply. */
export interface NativeBridge {
  invoke: Invoke;
  idFactory?: () => string;
}

const shellInvoke: Invoke = (command, args) => {
  const shell = shellApi();
  if (!shell) return Promise.reject(new Error('The installed application is not available.'));
  return watched(shell.invoke(command, args));
};

/** The shell's own way to the core. */
export const shellBridge: NativeBridge = Object.freeze({ invoke: shellInvoke });

/** Carries one command whose body is raw bytes and answers its raw result. */
export type InvokeRaw = (command: CommandName, headers: Record<string, string>, body: Uint8Array) => Promise<unknown>;

/** The shell's way to the core for a raw body. */
export const shellInvokeRaw: InvokeRaw = (command, headers, body) => {
  const shell = shellApi();
  if (!shell?.invokeRaw) return Promise.reject(new Error('The installed application is not available.'));
  return watched(shell.invokeRaw(command, headers, body));
};

const replyRefusals = new WeakSet<object>();

/** True for the error a command's reply check threw: the core answered, but not as agreed. */
export function isReplyRefusal(error: unknown): boolean {
  return typeof error === 'object' && error !== null && replyRefusals.has(error);
}

function checkedReply<K extends CommandName>(command: K, reply: unknown, args: CommandArgs<K>): CommandReply<K> {
  try {
    return (REPLY_CHECKS[command] as ReplyCheck<K>)(reply, args);
  } catch (error) {
    if (typeof error === 'object' && error !== null) replyRefusals.add(error);
    throw error;
  }
}

/** A command without arguments may leave them out. */
type ArgsParameter<K extends CommandName> = Record<string, never> extends CommandArgs<K>
  ? [args?: CommandArgs<K>]
  : [args: CommandArgs<K>];

/** Calls a command through `bridge`; resolves with its checked reply or rejects with its error value. */
export async function callNative<K extends CommandName>(
  bridge: Pick<NativeBridge, 'invoke'>,
  command: K,
  ...rest: ArgsParameter<K>
): Promise<CommandReply<K>> {
  const args = (rest[0] ?? {}) as CommandArgs<K>;
  return checkedReply(command, await bridge.invoke(command, args as Record<string, unknown>), args);
}

/** Calls a command through the shell; resolves with its checked reply or rejects with its error value. */
export function invoke<K extends CommandName>(command: K, ...rest: ArgsParameter<K>): Promise<CommandReply<K>> {
  return callNative(shellBridge, command, ...rest);
}

// ---------------------------------------------------------------------------------------------
// The connection to the core

/**
 * Why the page has no core to talk to: "refused" when the program does not take this page as its
 * window (in a browser, a page opened with the address of an earlier launch), "closed" when the
 * program behind the page has ended. Neither says anything about the saved library.
 */
export type NativeConnectionLoss = 'refused' | 'closed';

/** Dispatched on the window by the browser bridge's transport when its connection closes. */
export const CONNECTION_CLOSED_EVENT = 'native-connection-closed';

// The window "main" is granted every command and plugin call the page makes, so a refusal of the
// caller (not of the call) means the program does not know this page.
const LOSS_BY_ERROR: Readonly<Record<string, NativeConnectionLoss>> = {
  'native-command-origin-refused': 'refused',
  'shell-command-refused': 'refused',
  'shell-disconnected': 'closed',
};

let connectionLoss: NativeConnectionLoss | undefined;
const lossListeners = new Set<(loss: NativeConnectionLoss) => void>();

function noteConnectionLoss(loss: NativeConnectionLoss): void {
  if (connectionLoss) return; // the first cause is the one to tell
  connectionLoss = loss;
  for (const listener of [...lossListeners]) listener(loss);
}

function watched(call: Promise<unknown>): Promise<unknown> {
  return call.catch((error: unknown) => {
    const loss = typeof error === 'string' ? LOSS_BY_ERROR[error] : undefined;
    if (loss) noteConnectionLoss(loss);
    throw error;
  });
}

/** The loss noted so far, if any; once lost, the page stays without a core. */
export function nativeConnectionLoss(): NativeConnectionLoss | undefined {
  return connectionLoss;
}

/**
 * Calls `listener` once the page loses its core (at once when it already has), from a refused or
 * disconnected call or from the transport's close event on `target`. Returns the remover.
 */
export function watchNativeConnection(
  listener: (loss: NativeConnectionLoss) => void,
  target: Pick<Window, 'addEventListener' | 'removeEventListener'> = window,
): () => void {
  const closed = () => noteConnectionLoss('closed');
  target.addEventListener(CONNECTION_CLOSED_EVENT, closed);
  lossListeners.add(listener);
  if (connectionLoss) listener(connectionLoss);
  return () => {
    target.removeEventListener(CONNECTION_CLOSED_EVENT, closed);
    lossListeners.delete(listener);
  };
}

export type EventTarget = { kind: 'Any' } | { kind: 'AnyLabel'; label: string };

export interface CoreEvent<T = unknown> {
  event: string;
  id: number;
  payload: T;
}

export interface ListenOptions {
  target?: string | EventTarget;
}

export type Unlisten = () => Promise<void>;

/** Registers `handler` for a core event; resolves with the function that removes it. */
export async function listen<T = unknown>(
  event: string,
  handler: (event: CoreEvent<T>) => void,
  options: ListenOptions = {},
): Promise<Unlisten> {
  const shell = shellApi();
  if (!shell) throw new Error('The installed application is not available.');
  const target: EventTarget =
    typeof options.target === 'string'
      ? { kind: 'AnyLabel', label: options.target }
      : (options.target ?? { kind: 'Any' });
  const handlerId = shell.transformCallback((message) => handler(message as CoreEvent<T>));
  let eventId: unknown;
  try {
    eventId = await callNative(shellBridge, 'plugin:event|listen', { event, target, handler: handlerId });
  } catch (error) {
    shell.unregisterCallback(handlerId);
    throw error;
  }
  return async () => {
    shell.unregisterCallback(handlerId);
    await callNative(shellBridge, 'plugin:event|unlisten', { event, eventId });
  };
}

// ---------------------------------------------------------------------------------------------
// The request wrapper

export interface RequestOptions<T, R = unknown> {
  signal?: AbortSignal;
  /** Reads the checked reply further, with what only the caller knows; the checked reply by default. */
  validate?: (reply: R) => T;
  durable?: boolean;
  failure?: (failure: unknown) => T;
  ignoreCancellationFailure?: boolean;
  abortMessage?: string;
  /** Told once the bridge took the request, while its answer is still to come. */
  onSent?: () => void;
}

const CANCELLATION_UNCONFIRMED = 'Native command cancellation could not be confirmed.';
const NOT_COMMITTED_REASONS = new Set(['application-closing', 'canceled']);

const notCommittedErrors = new WeakSet<object>();

/** A durable record write that the core refused before publishing it. */
export class NativeWriteNotCommittedError extends Error {
  readonly reason: string;

  constructor(reason: string) {
    super('The settings write was refused before publication.');
    this.name = 'NativeWriteNotCommittedError';
    this.reason = reason;
  }
}

function createNativeWriteNotCommitted(reason: string): NativeWriteNotCommittedError {
  const error = Object.freeze(new NativeWriteNotCommittedError(reason));
  notCommittedErrors.add(error);
  return error;
}

/** Recognises the wrapper's own instances by identity, never by name. */
export function isNativeWriteNotCommitted(error: unknown): error is NativeWriteNotCommittedError {
  return typeof error === 'object' && error !== null && notCommittedErrors.has(error);
}

function abortError(message: string): DOMException {
  return new DOMException(message, 'AbortError');
}

type Outcome = { ok: true; value: unknown } | { ok: false; error: unknown };

// Whoever waits for the request to leave never changes how it ends.
function notifySent(onSent: (() => void) | undefined): void {
  try {
    onSent?.();
  } catch {
    // Nothing to report: the request is on its way.
  }
}

/**
 * Calls a cancellable or state-changing command with a fresh `requestId`. An abort during the
 * call cancels it once through `cancel_playlist`. A durable call returns its validated receipt
 * even when aborted meanwhile: the core committed the change and the caller must adopt it.
 */
export async function requestNative<K extends CommandName, T = CommandReply<K>>(
  bridge: NativeBridge,
  command: K,
  args: Omit<CommandArgs<K>, 'requestId'>,
  options: RequestOptions<T, CommandReply<K>>,
): Promise<T> {
  const { signal } = options;
  if (signal?.aborted) throw signal.reason;
  const requestId = bridge.idFactory ? bridge.idFactory() : crypto.randomUUID();

  let cancellation: Promise<void> | undefined;
  let cancellationFailed = false;
  const cancel = () => {
    cancellation ??= bridge.invoke(CANCEL_COMMAND, { requestId }).then(
      () => undefined,
      () => {
        cancellationFailed = true;
      },
    );
  };
  signal?.addEventListener('abort', cancel, { once: true });

  const sent = { ...args, requestId } as CommandArgs<K>;
  let outcome: Outcome;
  try {
    const answer = bridge.invoke(command, sent as Record<string, unknown>);
    notifySent(options.onSent);
    outcome = { ok: true, value: await answer };
  } catch (error) {
    outcome = { ok: false, error };
  } finally {
    signal?.removeEventListener('abort', cancel);
  }
  if (cancellation) await cancellation;
  const unconfirmed = cancellationFailed && !options.ignoreCancellationFailure;

  if (!outcome.ok) {
    if (unconfirmed) throw new Error(CANCELLATION_UNCONFIRMED);
    const reason = outcome.error;
    if (
      options.durable &&
      RECORD_WRITES.has(command) &&
      typeof reason === 'string' &&
      NOT_COMMITTED_REASONS.has(reason)
    ) {
      const notCommitted = createNativeWriteNotCommitted(reason);
      if (options.failure) return options.failure(notCommitted);
      throw notCommitted;
    }
    if (signal?.aborted) throw abortError(options.abortMessage ?? 'Native command canceled.');
    if (options.failure) return options.failure(reason);
    throw new Error('Native command could not finish.');
  }

  if (!options.durable) {
    // A late reply of a cancelled read is never used.
    if (unconfirmed) throw new Error(CANCELLATION_UNCONFIRMED);
    if (signal?.aborted) throw signal.reason;
  }
  const reply = checkedReply(command, outcome.value, sent);
  return options.validate ? options.validate(reply) : (reply as unknown as T);
}

const FALLBACK_FAILURE_TEXT =
  'The operation could not finish. Check the source, connection, or available storage.';

/** The text a notice shows for a failure: its own message, unless it names an address. */
export function friendlyFailureText(failure: unknown): string {
  if (!(failure instanceof Error)) return FALLBACK_FAILURE_TEXT;
  return /https?:\/\//i.test(failure.message) ? FALLBACK_FAILURE_TEXT : failure.message;
}
