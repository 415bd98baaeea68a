import { describe, expect, it } from 'vitest';
import { CANCEL_UNCONFIRMED, FINISH_FAILED, SpeechRecognizerClient, capabilityOf, outcomeOfCode } from './voice_search';

const WINDOWS = { platform: 'windows', onDeviceAvailable: true, serviceAvailable: false, permissionGranted: true, cloudConsentRequired: true };

// A core that listens until speech_end or speech_cancel names the running request.
function fakeCore(options: { capabilities?: unknown; startError?: string; cancelError?: string; endError?: string; heard?: string } = {}) {
  const calls: Array<[string, Record<string, unknown>]> = [];
  let pending: { id: string; resolve: (value: unknown) => void; reject: (error: unknown) => void } | undefined;
  const invoke = async (command: string, args: Record<string, unknown>): Promise<unknown> => {
    calls.push([command, args]);
    switch (command) {
      case 'speech_capabilities':
        return options.capabilities ?? WINDOWS;
      case 'speech_request_permission':
        return { granted: true };
      case 'speech_start':
        if (options.startError) throw options.startError;
        return new Promise((resolve, reject) => {
          pending = { id: args['requestId'] as string, resolve, reject };
        });
      case 'speech_end':
        if (options.endError) throw options.endError;
      {
        const running = pending;
        running?.resolve({ cloudPossible: false, provider: 'windows-sapi-local', requestId: running.id, text: options.heard ?? ' news ' });
      }
        return null;
      case 'speech_cancel':
        if (options.cancelError) throw options.cancelError;
      {
        const running = pending;
        if (running && running.id === args['requestId']) running.reject('speech-canceled');
      }
        return null;
      default:
        throw new Error(`unexpected ${command}`);
    }
  };
  const started = async () => {
    for (let i = 0; i < 50 && !pending; i++) await new Promise((resolve) => setTimeout(resolve, 1));
  };
  return { bridge: { invoke: invoke as never }, invoke, calls, started };
}

const request = (extra: Partial<{ deadlineMs: number; language: string; signal: AbortSignal }> = {}) => ({
  language: 'en-US', deadlineMs: Date.now() + 10_000, allowCloud: false, ...extra,
});

describe('speech recognizer client', () => {
  it('delivers the trimmed transcript of the request it started, and cancels nothing else', async () => {
    const core = fakeCore();
    const recognizer = new SpeechRecognizerClient(core.bridge, () => true);
    const outcome = recognizer.recognize(request());
    await core.started();
    expect(await recognizer.recognize(request())).toEqual({ status: 'failed', reason: 'service-unavailable' }); // one at a time
    await recognizer.finish();
    expect(await outcome).toEqual({ status: 'final', transcript: 'news' });
    const start = core.calls.find(([command]) => command === 'speech_start')?.[1];
    expect(start).toMatchObject({ language: 'en-US', allowCloud: false });
    expect(String(start?.['requestId'])).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-[1-5][0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    expect(core.calls.filter(([command]) => command === 'speech_cancel')).toEqual([]);
  });

  it('maps the core codes and refuses bad requests before calling the core', async () => {
    const table: Array<[string, unknown]> = [
      ['speech-background', { status: 'canceled' }],
      ['speech-no-match', { status: 'no-match' }],
      ['speech-permission-denied', { status: 'failed', reason: 'permission-denied' }],
      ['speech-microphone-unavailable', { status: 'failed', reason: 'microphone-unavailable' }],
      ['speech-language-unavailable', { status: 'failed', reason: 'language-unavailable' }],
      ['speech-timeout', { status: 'failed', reason: 'timeout' }],
      ['speech-busy', { status: 'failed', reason: 'service-unavailable' }],
    ];
    for (const [code, outcome] of table) {
      expect(outcomeOfCode(code)).toEqual(outcome);
      const core = fakeCore({ startError: code });
      expect(await new SpeechRecognizerClient(core.bridge, () => true).recognize(request())).toEqual(outcome);
    }
    const core = fakeCore();
    const recognizer = new SpeechRecognizerClient(core.bridge, () => true);
    expect(await recognizer.recognize(request({ language: 'e' }))).toEqual({ status: 'failed', reason: 'language-unavailable' });
    expect(await recognizer.recognize(request({ deadlineMs: Date.now() - 1 }))).toEqual({ status: 'failed', reason: 'timeout' });
    expect(await new SpeechRecognizerClient(core.bridge, () => false).recognize(request())).toEqual({
      status: 'failed', reason: 'service-unavailable',
    });
    expect(core.calls).toEqual([]);
  });

  it('a Windows core offering a service, or none on the device, is unavailable', async () => {
    const offering = fakeCore({ capabilities: { ...WINDOWS, serviceAvailable: true } });
    expect((await new SpeechRecognizerClient(offering.bridge, () => true).capability()).available).toBe(false);
    expect(capabilityOf({ ...WINDOWS, onDeviceAvailable: false } as never)).toEqual({
      available: false, mode: 'unknown', reason: 'unsupported', languages: [],
    });
  });

  it('an abort cancels once; an unconfirmed cancel keeps the recognizer busy', async () => {
    const core = fakeCore();
    const recognizer = new SpeechRecognizerClient(core.bridge, () => true);
    const abort = new AbortController();
    const outcome = recognizer.recognize(request({ signal: abort.signal }));
    await core.started();
    abort.abort();
    await recognizer.cancel();
    expect(await outcome).toEqual({ status: 'canceled' });
    expect(core.calls.filter(([command]) => command === 'speech_cancel')).toHaveLength(1);

    const stuck = fakeCore({ cancelError: 'speech-stop-unconfirmed' });
    const busy = new SpeechRecognizerClient(stuck.bridge, () => true);
    const running = busy.recognize(request());
    await stuck.started();
    await expect(busy.cancel()).rejects.toThrow(CANCEL_UNCONFIRMED);
    await stuck.invoke('speech_end', {}); // the core answers the start at last
    expect(await running).toEqual({ status: 'failed', reason: 'service-unavailable' });
    expect(await busy.recognize(request())).toEqual({ status: 'failed', reason: 'service-unavailable' });
  });

  it('a failed end cancels and says so', async () => {
    const core = fakeCore({ endError: 'speech-owner-mismatch' });
    const recognizer = new SpeechRecognizerClient(core.bridge, () => true);
    const outcome = recognizer.recognize(request());
    await core.started();
    await expect(recognizer.finish()).rejects.toThrow(FINISH_FAILED);
    expect(await outcome).toEqual({ status: 'canceled' });
  });
});
