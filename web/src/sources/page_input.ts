// The page input of "Find sources": reads the one web page the user named (through the core's
// page inspection in the installed application, by a careful fetch of its own in the browser
// preview) and hands it to a page worker for its references. One inspection at a time: a new
// one aborts the running one and waits until it ended. Every failure is a `WebsiteScanError`
// whose text the dialog can show as it is.
import { exactRecord, requestNative, type NativeBridge } from '../native/bridge';
import { WEBSITE_TEXTS, WebsiteScanError, type InspectedPage } from '../native/address_reading_replies';
import { readBoundedBody } from '../native/bounded_body';
import {
  PAGE_BYTE_LIMIT, PAGE_CANDIDATE_LIMIT, PAGE_URL_LIMIT, PAGE_WORKER_FAILED, webAddress,
  type PageCandidate, type PageRequest, type PageResult,
} from './page_references';
import { callWorker, type OneShotWorker } from '../native/worker_call';

export const WEBSITE_DEADLINE_MS = 20_000;

export { WEBSITE_TEXTS, WebsiteScanError } from '../native/address_reading_replies';

/** The address as it is inspected: parsed, http(s) without credentials, http only when allowed, no fragment. */
export function websiteAddress(text: string, allowHttp: boolean): string {
  let url: URL;
  try {
    url = new URL(text.trim());
  } catch {
    throw new WebsiteScanError(WEBSITE_TEXTS.unparsable);
  }
  const address = webAddress(url.href);
  if (address === undefined || text.trim().length > PAGE_URL_LIMIT || address.length > PAGE_URL_LIMIT) {
    throw new WebsiteScanError(WEBSITE_TEXTS.scheme);
  }
  if (url.protocol === 'http:' && !allowHttp) throw new WebsiteScanError(WEBSITE_TEXTS.http);
  return address;
}

export type PageFetch = (input: string, init: RequestInit) => Promise<Response>;
export type PageExtract = (page: PageRequest, signal: AbortSignal) => Promise<PageResult>;

export interface PageInputOptions {
  /** The core, in the installed application; without it the page is fetched by the browser. */
  native?: Pick<NativeBridge, 'invoke'> | undefined;
  fetch?: PageFetch;
  extract?: PageExtract;
  deadlineMs?: number;
}

export interface PageInput {
  inspect(address: string, allowHttp: boolean, signal?: AbortSignal): Promise<PageResult>;
  cancel(): void;
}

const REDIRECTS = new Set([301, 302, 303, 307, 308]);
const MAX_REQUESTS = 6;
const HTML_TYPES = new Set(['text/html', 'application/xhtml+xml']);

/** The page's HTML test on the first characters of the decoded body. */
export function looksLikeHtml(text: string, contentType: string | null): boolean {
  const head = text.replace(/^[\ufeff\s]+/, '').slice(0, 512).toLowerCase();
  if (head.startsWith('<!doctype html') || head.startsWith('<html')) return true;
  const type = (contentType ?? '').split(';')[0]!.trim().toLowerCase();
  return head.startsWith('<') && HTML_TYPES.has(type);
}

async function boundedBody(response: Response): Promise<Uint8Array> {
  const length = response.headers.get('Content-Length');
  if (length !== null && (!/^[0-9]+$/.test(length) || Number(length) > PAGE_BYTE_LIMIT)) {
    throw new WebsiteScanError(WEBSITE_TEXTS.pageLimit);
  }
  if (!response.body) throw new WebsiteScanError(WEBSITE_TEXTS.empty);
  const body = await readBoundedBody(response.body, PAGE_BYTE_LIMIT, () => new WebsiteScanError(WEBSITE_TEXTS.pageLimit));
  if (body.byteLength === 0) throw new WebsiteScanError(WEBSITE_TEXTS.empty);
  return body;
}

/** The browser preview's read of one page: manual redirects, no credentials, no referrer. */
export async function fetchPage(fetcher: PageFetch, address: string, allowHttp: boolean, signal: AbortSignal): Promise<PageRequest> {
  let url = address;
  for (let request = 1; ; request += 1) {
    const response = await fetcher(url, {
      redirect: 'manual', credentials: 'omit', referrerPolicy: 'no-referrer', cache: 'no-store', signal,
      headers: { Accept: 'text/html, application/xhtml+xml' },
    });
    if (response.type === 'opaqueredirect') throw new WebsiteScanError(WEBSITE_TEXTS.opaqueRedirect);
    if (REDIRECTS.has(response.status)) {
      const location = response.headers.get('Location');
      if (location === null || request >= MAX_REQUESTS) throw new WebsiteScanError(WEBSITE_TEXTS.redirectLimit);
      let next: string;
      try {
        next = new URL(location, url).href;
      } catch {
        throw new WebsiteScanError(WEBSITE_TEXTS.unparsable);
      }
      url = websiteAddress(next, allowHttp);
      continue;
    }
    if (response.status < 200 || response.status > 299) throw new WebsiteScanError(`The website returned HTTP ${response.status}.`);
    const body = await boundedBody(response);
    let html: string;
    try {
      html = new TextDecoder('utf-8', { fatal: true }).decode(body);
    } catch {
      throw new WebsiteScanError(WEBSITE_TEXTS.encoding);
    }
    if (!looksLikeHtml(html, response.headers.get('Content-Type'))) throw new WebsiteScanError(WEBSITE_TEXTS.notHtml);
    return { pageUrl: address, responseUrl: url, html };
  }
}

/** The core's checked answer, when it belongs to the request: its final address admitted as the request allows. */
export function checkNativePage(inspected: InspectedPage, address: string, allowHttp: boolean): PageRequest {
  if (inspected.pageUrl !== address) throw new WebsiteScanError(WEBSITE_TEXTS.otherRequest);
  const page: PageRequest = { pageUrl: address, html: inspected.html };
  if (inspected.responseUrl !== undefined) page.responseUrl = websiteAddress(inspected.responseUrl, allowHttp);
  return page;
}

function isCandidate(value: unknown): value is PageCandidate {
  if (!exactRecord(value, ['key', 'url', 'role', 'label', 'provenance'], ['mime'])) return false;
  const { key, url, role, label, mime } = value;
  return typeof key === 'string' && typeof url === 'string' && webAddress(url) === url && (role === 'link' || role === 'media-candidate') &&
    typeof label === 'string' && (mime === undefined || typeof mime === 'string');
}

/** The page worker's reply as a result; its refusal's text, or the generic one, as the failure. */
export function checkPageReply(data: unknown): PageResult {
  if (exactRecord(data, ['ok', 'error']) && data['ok'] === false && typeof data['error'] === 'string') {
    throw new WebsiteScanError(data['error']);
  }
  if (!exactRecord(data, ['ok', 'result']) || data['ok'] !== true || !exactRecord(data['result'], ['candidates', 'unsupportedReason'])) {
    throw new WebsiteScanError(PAGE_WORKER_FAILED);
  }
  const { candidates, unsupportedReason } = data['result'];
  if (!Array.isArray(candidates) || candidates.length > PAGE_CANDIDATE_LIMIT || !candidates.every(isCandidate) ||
    (unsupportedReason !== null && typeof unsupportedReason !== 'string')) {
    throw new WebsiteScanError(PAGE_WORKER_FAILED);
  }
  return { candidates, unsupportedReason };
}

const startPageWorker = (): OneShotWorker =>
  new Worker(new URL('../workers/page-worker.ts', import.meta.url), { type: 'module', name: 'page-worker' });

/** Extracts the page's references in a worker of its own. */
export function workerExtract(factory: () => OneShotWorker = startPageWorker): PageExtract {
  return (page, signal) => callWorker(factory, { page }, {
    check: checkPageReply,
    signal,
    canceled: () => new WebsiteScanError(WEBSITE_TEXTS.canceled),
    failed: () => new WebsiteScanError(PAGE_WORKER_FAILED),
    unstarted: () => new WebsiteScanError(PAGE_WORKER_FAILED),
  });
}

const DEADLINE = Symbol('deadline');

export function createPageInput(options: PageInputOptions = {}): PageInput {
  const deadlineMs = options.deadlineMs ?? WEBSITE_DEADLINE_MS;
  const extract = options.extract ?? workerExtract();
  let counter = 0;
  let running: { controller: AbortController; ended: Promise<void> } | undefined;
  let restarting = false;

  const read = (address: string, allowHttp: boolean, signal: AbortSignal): Promise<PageRequest> => {
    const { native } = options;
    if (!native) {
      const fetcher = options.fetch ?? ((input: string, init: RequestInit) => fetch(input, init));
      return fetchPage(fetcher, address, allowHttp, signal).catch((error: unknown) => {
        throw error instanceof WebsiteScanError ? error : new WebsiteScanError(WEBSITE_TEXTS.unreadable);
      });
    }
    counter += 1;
    const requestId = `website-${crypto.randomUUID()}-${counter}`;
    return requestNative({ invoke: (command, args) => native.invoke(command, args), idFactory: () => requestId },
      'inspect_discovery_page', { url: address, allowHttp }, {
        signal,
        validate: (value) => checkNativePage(value, address, allowHttp),
        failure: () => {
          throw new WebsiteScanError(WEBSITE_TEXTS.native);
        },
      });
  };

  const run = async (address: string, allowHttp: boolean, controller: AbortController): Promise<PageResult> => {
    const { signal } = controller;
    const timer = setTimeout(() => controller.abort(DEADLINE), deadlineMs);
    try {
      const page = await read(address, allowHttp, signal);
      if (signal.aborted) throw signal.reason;
      return await extract(page, signal);
    } catch (error) {
      if (signal.aborted) {
        throw new WebsiteScanError(signal.reason === DEADLINE ? WEBSITE_TEXTS.deadline : WEBSITE_TEXTS.canceled);
      }
      throw error instanceof WebsiteScanError ? error : new WebsiteScanError(WEBSITE_TEXTS.failed);
    } finally {
      clearTimeout(timer);
    }
  };

  return {
    async inspect(text, allowHttp, signal) {
      const address = websiteAddress(text, allowHttp);
      if (restarting) throw new WebsiteScanError(WEBSITE_TEXTS.restarting);
      if (running) {
        restarting = true;
        const previous = running;
        previous.controller.abort();
        await previous.ended;
        restarting = false;
      }
      if (signal?.aborted) throw new WebsiteScanError(WEBSITE_TEXTS.canceled);
      const controller = new AbortController();
      const onAbort = () => controller.abort();
      signal?.addEventListener('abort', onAbort, { once: true });
      const work = run(address, allowHttp, controller);
      const current = { controller, ended: work.then(() => undefined, () => undefined) };
      running = current;
      try {
        return await work;
      } finally {
        signal?.removeEventListener('abort', onAbort);
        if (running === current) running = undefined;
      }
    },
    cancel() {
      running?.controller.abort();
    },
  };
}
