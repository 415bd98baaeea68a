// Reading a small information document (the channel database's JSON, a region lookup answer)
// by address: through the core's playlist download in the installed application, with the
// page's own fetch in the browser preview. The text is strict UTF-8 within a byte limit.
import { requestNative, type NativeBridge } from '../native/bridge';
import { readBoundedBody } from '../native/bounded_body';
import { INFORMATION_UNAVAILABLE } from '../native/address_reading_replies';

export const INFORMATION_BYTES = 32_768;
export { INFORMATION_UNAVAILABLE } from '../native/address_reading_replies';
export const INFORMATION_TOO_LARGE = 'Information exceeds its size limit.';

export type FetchText = (address: string, signal?: AbortSignal, limit?: number) => Promise<string>;

const UNAVAILABLE = INFORMATION_UNAVAILABLE;

/** The text was longer than the caller allowed. */
export class InformationTooLargeError extends Error {
  constructor() {
    super(INFORMATION_TOO_LARGE);
    this.name = 'InformationTooLargeError';
  }
}

const byteLength = (text: string) => new TextEncoder().encode(text).length;

/** Downloads through `fetch_playlist` under a "metadata-" request identity; an abort cancels it. */
export function nativeInformationFetch(bridge: NativeBridge): FetchText {
  const metadata: NativeBridge = {
    invoke: (command, args) => bridge.invoke(command, args),
    idFactory: () => `metadata-${crypto.randomUUID()}`,
  };
  return (address, signal, limit = INFORMATION_BYTES) =>
    requestNative(metadata, 'fetch_playlist', { url: address, allowHttp: false }, {
      ...(signal ? { signal } : {}),
      validate: (text) => {
        if (text.length > limit || byteLength(text) > limit) throw new InformationTooLargeError();
        return text;
      },
      failure: () => {
        throw new Error(UNAVAILABLE);
      },
    });
}

/** Reads a body as strict UTF-8, cancelling it as soon as it passes `limit` bytes. */
export async function readBoundedUtf8(body: ReadableStream<Uint8Array>, limit: number, tooLarge: () => Error): Promise<string> {
  return new TextDecoder('utf-8', { fatal: true }).decode(await readBoundedBody(body, limit, tooLarge));
}

/** The browser preview's form: the page's fetch, without credentials. */
export function browserInformationFetch(fetcher: typeof fetch = (...args) => fetch(...args)): FetchText {
  return async (address, signal, limit = INFORMATION_BYTES) => {
    let response: Response;
    try {
      response = await fetcher(address, { credentials: 'omit', ...(signal ? { signal } : {}) });
    } catch (error) {
      if (signal?.aborted) throw error;
      throw new Error(UNAVAILABLE);
    }
    if (!response.ok || !response.body) throw new Error(UNAVAILABLE);
    try {
      return await readBoundedUtf8(response.body, limit, () => new InformationTooLargeError());
    } catch (error) {
      if (error instanceof InformationTooLargeError || signal?.aborted) throw error;
      throw new Error(UNAVAILABLE);
    }
  };
}
