// The health inspection runner: one budgeted look at an address, whether the page reads it
// (browser mode) or the core does (installed application). The runner owns what both share:
// the budget and address admission, the budget timer, and how a failure reaches the caller.
// A core request that was aborted after it was sent is cancelled, and the inspection settles
// only once the core took that cancellation, so no request outlives its inspection unseen.
import { requestNative, type CommandArgs, type CommandReply, type NativeBridge } from '../native/bridge';
import { HealthRefusal } from '../native/address_reading_replies';
import { isCheckBudget } from '../records/health_record';
import { FAILURE_CODES, InspectionFailure, type HealthInspection } from './probe_reply';

export { HEALTH_REPLY_INVALID, HealthRefusal, readHealthReply } from '../native/address_reading_replies';

export const BUDGET_INVALID = 'Choose a 20, 45 or 60 second health check budget.';
export const ADDRESS_INCOMPLETE = 'Enter a complete source URL.';
export const ADDRESS_REFUSED = 'Use HTTPS or explicitly allow HTTP, without embedded credentials.';
export const HEALTH_FAILED = 'The source health check failed. Check connectivity and access restrictions.';
export const HEALTH_CANCELED = 'Health check canceled.';

const ADDRESS_LIMIT = 16_384;

/** An https (or, with permission, http) address without credentials; its fragment removed. */
export function healthAddress(location: string, allowHttp: boolean, base?: URL): URL {
  let url: URL;
  try {
    url = new URL(location, base);
  } catch {
    throw new HealthRefusal(ADDRESS_INCOMPLETE);
  }
  const scheme = url.protocol === 'https:' || (url.protocol === 'http:' && allowHttp);
  if (location.length > ADDRESS_LIMIT || !scheme || url.username !== '' || url.password !== '') throw new HealthRefusal(ADDRESS_REFUSED);
  url.hash = '';
  return url;
}

/** Reads one admitted address; `signal` ends with the budget or the caller's abort. */
export type HealthRead<T> = (url: URL, allowHttp: boolean, signal: AbortSignal) => Promise<T>;

/**
 * Runs `read` on the admitted address within the budget. Fails with the code "timeout" when
 * the budget ran out, with an abort error when the caller aborted, with an inspection's own
 * refusal or one of the network codes as they are, and with the general health failure otherwise.
 */
export async function runHealthInspection<T>(
  address: string,
  allowHttp: boolean,
  signal: AbortSignal | undefined,
  budgetMs: number,
  read: HealthRead<T>,
): Promise<T> {
  if (!isCheckBudget(budgetMs)) throw new HealthRefusal(BUDGET_INVALID);
  const url = healthAddress(address, allowHttp);
  const budget = new AbortController();
  let timedOut = false;
  const timer = setTimeout(() => {
    timedOut = true;
    budget.abort(new DOMException('Health check timed out.', 'TimeoutError'));
  }, budgetMs);
  try {
    return await read(url, allowHttp, signal ? AbortSignal.any([signal, budget.signal]) : budget.signal);
  } catch (error) {
    if (timedOut) throw new InspectionFailure('timeout');
    if (signal?.aborted) throw new DOMException(HEALTH_CANCELED, 'AbortError');
    if (error instanceof HealthRefusal) throw error;
    if (error instanceof InspectionFailure && FAILURE_CODES.has(error.code)) throw error;
    throw new Error(HEALTH_FAILED);
  } finally {
    clearTimeout(timer);
  }
}

/** A budgeted inspection of one address, as the runner runs it. */
export type HealthInspector<T = HealthInspection> = (address: string, allowHttp: boolean, signal: AbortSignal | undefined, budgetMs: number) => Promise<T>;

/**
 * A core inspection command (`inspect_health_source`, `inspect_media_resources`) run through
 * the runner: sent with `url`, `allowHttp`, a fresh `requestId` and `budgetMs`, cancelled with
 * `cancel_playlist` and that `requestId` on an abort, its reply read against the request.
 */
export function nativeHealthCommand<K extends 'inspect_health_source' | 'inspect_media_resources', T>(
  bridge: NativeBridge, command: K, readReply: (reply: CommandReply<K>, requestId: string) => T,
): HealthInspector<T> {
  return (address, allowHttp, signal, budgetMs) =>
    runHealthInspection(address, allowHttp, signal, budgetMs, (url, admitted, linked) => {
      let requestId = '';
      const identified: NativeBridge = {
        invoke: (name, args) => bridge.invoke(name, args),
        idFactory: () => (requestId = bridge.idFactory?.() ?? crypto.randomUUID()),
      };
      return requestNative<K, T>(identified, command, { url: url.href, allowHttp: admitted, budgetMs } as Omit<CommandArgs<K>, 'requestId'>, {
        signal: linked,
        validate: (reply) => readReply(reply, requestId),
        failure: (failure) => {
          throw typeof failure === 'string' ? new InspectionFailure(failure) : new Error(HEALTH_FAILED);
        },
        abortMessage: HEALTH_CANCELED,
      });
    });
}

/** Health inspection in the installed application: `inspect_health_source` through the runner. */
export function nativeHealthInspector(bridge: NativeBridge): HealthInspector {
  return nativeHealthCommand(bridge, 'inspect_health_source', (inspection) => inspection);
}
