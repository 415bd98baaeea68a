import { describe, expect, it } from 'vitest';
import { browserInformationFetch, InformationTooLargeError, nativeInformationFetch } from './information_fetch';

describe('information fetch in the browser preview', () => {
  const answering = (response: () => Response): typeof fetch => async () => response();

  it('reads the body as text within the limit', async () => {
    const read = browserInformationFetch(answering(() => new Response('{"a":"é"}')));
    await expect(read('https://info.example/a', undefined, 10)).resolves.toBe('{"a":"é"}');
  });

  it.each<[string, () => Response, number, string]>([
    ['a failure status', () => new Response('gone', { status: 404 }), 100, 'Information unavailable.'],
    ['no body', () => new Response(null, { status: 204 }), 100, 'Information unavailable.'],
    ['a body past the limit', () => new Response('x'.repeat(11)), 10, 'Information exceeds its size limit.'],
    ['a body that is not UTF-8', () => new Response(new Uint8Array([0x7b, 0xff, 0x7d])), 100, 'Information unavailable.'],
  ])('fails on %s', async (_name, response, limit, message) => {
    await expect(browserInformationFetch(answering(response))('https://info.example/a', undefined, limit)).rejects.toThrow(message);
  });

  it('words a network failure and keeps an abort', async () => {
    await expect(browserInformationFetch(async () => {
      throw new TypeError('Failed to fetch');
    })('https://info.example/a')).rejects.toThrow('Information unavailable.');
    const controller = new AbortController();
    controller.abort(new DOMException('stop', 'AbortError'));
    const aborting: typeof fetch = async (_input, init) => {
      throw init?.signal?.reason;
    };
    await expect(browserInformationFetch(aborting)('https://info.example/a', controller.signal)).rejects.toMatchObject({ name: 'AbortError' });
  });
});

describe('information fetch in the installed application', () => {
  const bridge = (reply: (args: Record<string, unknown>) => Promise<unknown>) => {
    const calls: Array<{ command: string; args: Record<string, unknown> }> = [];
    return {
      calls,
      invoke: async (command: string, args: Record<string, unknown>) => {
        calls.push({ command, args });
        return command === 'cancel_playlist' ? null : reply(args);
      },
    };
  };

  it('downloads through the core under a metadata request without HTTP permission', async () => {
    const core = bridge(async () => '[]');
    await expect(nativeInformationFetch(core)('https://db.example/api/feeds.json', undefined, 2)).resolves.toBe('[]');
    expect(core.calls).toHaveLength(1);
    const { command, args } = core.calls[0]!;
    expect(command).toBe('fetch_playlist');
    expect(args).toMatchObject({ url: 'https://db.example/api/feeds.json', allowHttp: false });
    expect(args['requestId']).toMatch(/^metadata-[0-9a-f-]{36}$/);
  });

  it.each<[string, unknown, number, string]>([
    ['a text past the limit', 'ééé', 5, 'Information exceeds its size limit.'],
    ['a reply that is not text', { text: '[]' }, 100, 'Information unavailable.'],
  ])('fails on %s', async (_name, reply, limit, message) => {
    const run = nativeInformationFetch(bridge(async () => reply))('https://db.example/a', undefined, limit);
    await expect(run).rejects.toThrow(message);
  });

  it('words a core failure and cancels an aborted download', async () => {
    await expect(nativeInformationFetch(bridge(async () => {
      throw 'http-404';
    }))('https://db.example/a')).rejects.toThrow('Information unavailable.');
    let fail!: (reason: unknown) => void;
    const core = bridge(() => new Promise((_resolve, reject) => (fail = reject)));
    const controller = new AbortController();
    const run = nativeInformationFetch(core)('https://db.example/a', controller.signal);
    controller.abort();
    fail('canceled');
    await expect(run).rejects.toMatchObject({ name: 'AbortError' });
    const requestId = core.calls[0]!.args['requestId'];
    expect(core.calls[1]).toEqual({ command: 'cancel_playlist', args: { requestId } });
  });

  it('marks the size failure so a caller can tell it apart', async () => {
    await expect(nativeInformationFetch(bridge(async () => 'xx'))('https://db.example/a', undefined, 1)).rejects.toBeInstanceOf(InformationTooLargeError);
  });
});
