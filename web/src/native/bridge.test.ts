import { describe, expect, it } from 'vitest';
import {
  boundedText,
  exactRecord,
  friendlyFailureText,
  isNativeWriteNotCommitted,
  isReferenceText,
  isRevisionText,
  NativeWriteNotCommittedError,
  requestNative,
  type CommandName,
  type NativeBridge,
} from './bridge';

// Arguments of a shape the wrapper does not look at.
const noArgs = {} as never;

interface Call {
  command: string;
  args: Record<string, unknown>;
}

// A core stand-in: each command answers through a scripted function; every call is recorded.
function fakeBridge(
  answers: Record<string, (args: Record<string, unknown>) => Promise<unknown>>,
): NativeBridge & { calls: Call[] } {
  const calls: Call[] = [];
  return {
    calls,
    idFactory: () => 'req-1',
    invoke(command, args) {
      calls.push({ command, args });
      const answer = answers[command];
      return answer ? answer(args) : Promise.reject(`Command ${command} not found`);
    },
  };
}

function deferred<T>() {
  let resolve!: (value: T) => void;
  let reject!: (reason: unknown) => void;
  const promise = new Promise<T>((ok, fail) => {
    resolve = ok;
    reject = fail;
  });
  return { promise, resolve, reject };
}

const accept = (value: unknown) => value;

describe('requestNative', () => {
  it('sends the request id, which wins over a caller key of that name', async () => {
    const bridge = fakeBridge({ read_record: async () => 'text' });
    const result = await requestNative(bridge, 'read_record', { name: 'catalog', requestId: 'x' } as never, {
      validate: accept,
    });
    expect(result).toBe('text');
    expect(bridge.calls).toEqual([
      { command: 'read_record', args: { name: 'catalog', requestId: 'req-1' } },
    ]);
  });

  it('throws the reason of a signal that is already aborted without calling', async () => {
    const bridge = fakeBridge({});
    const controller = new AbortController();
    controller.abort(new Error('gone'));
    await expect(
      requestNative(bridge, 'read_record', noArgs, { signal: controller.signal, validate: accept }),
    ).rejects.toThrow('gone');
    expect(bridge.calls).toEqual([]);
  });

  it('cancels an aborted call exactly once with its request id', async () => {
    const pending = deferred<unknown>();
    const bridge = fakeBridge({
      fetch_playlist: () => pending.promise,
      cancel_playlist: async () => null,
    });
    const controller = new AbortController();
    const call = requestNative(bridge, 'fetch_playlist', noArgs, {
      signal: controller.signal,
      validate: accept,
    });
    controller.abort(new Error('stop'));
    controller.abort(new Error('again'));
    pending.reject('canceled');
    await expect(call).rejects.toMatchObject({ name: 'AbortError', message: 'Native command canceled.' });
    expect(bridge.calls.filter((c) => c.command === 'cancel_playlist')).toEqual([
      { command: 'cancel_playlist', args: { requestId: 'req-1' } },
    ]);
  });

  it('uses the abort message when given', async () => {
    const pending = deferred<unknown>();
    const bridge = fakeBridge({ fetch_playlist: () => pending.promise, cancel_playlist: async () => null });
    const controller = new AbortController();
    const call = requestNative(bridge, 'fetch_playlist', noArgs, {
      signal: controller.signal,
      validate: accept,
      abortMessage: 'Scan stopped.',
    });
    controller.abort();
    pending.reject('canceled');
    await expect(call).rejects.toThrow('Scan stopped.');
  });

  it.each([
    { ignore: false, expected: 'Native command cancellation could not be confirmed.' },
    { ignore: true, expected: 'Native command canceled.' },
  ])('a failed cancellation with ignore=$ignore gives "$expected"', async ({ ignore, expected }) => {
    const pending = deferred<unknown>();
    const bridge = fakeBridge({
      fetch_playlist: () => pending.promise,
      cancel_playlist: async () => {
        throw 'request-lock';
      },
    });
    const controller = new AbortController();
    const call = requestNative(bridge, 'fetch_playlist', noArgs, {
      signal: controller.signal,
      validate: accept,
      ignoreCancellationFailure: ignore,
    });
    controller.abort();
    pending.reject('canceled');
    await expect(call).rejects.toThrow(expected);
  });

  it('a read aborted after the answer but before validation fails with the abort', async () => {
    const controller = new AbortController();
    let validated = false;
    const bridge = fakeBridge({
      read_record_pair: async () => {
        // The answer is already settled when the abort arrives.
        queueMicrotask(() => controller.abort(new Error('late abort')));
        return { catalog: null };
      },
      cancel_playlist: async () => null,
    });
    const call = requestNative(bridge, 'read_record_pair', noArgs, {
      signal: controller.signal,
      validate: (value) => {
        validated = true;
        return value;
      },
    });
    await expect(call).rejects.toThrow('late abort');
    expect(validated).toBe(false);
  });

  it('a durable write aborted after the answer returns its validated receipt', async () => {
    const controller = new AbortController();
    const receipt = { committed: true, catalogRevision: '4', healthRevision: '1' };
    const bridge = fakeBridge({
      write_record_receipt: async () => {
        queueMicrotask(() => controller.abort());
        return receipt;
      },
      cancel_playlist: async () => {
        throw 'request-lock';
      },
    });
    const result = await requestNative(bridge, 'write_record_receipt', noArgs, {
      signal: controller.signal,
      durable: true,
      validate: (value) => {
        if (!exactRecord(value, ['committed', 'catalogRevision', 'healthRevision'])) {
          throw new Error('receipt invalid');
        }
        return value;
      },
    });
    expect(result).toEqual(receipt);
  });

  it.each([
    { command: 'write_record_pair', error: 'application-closing', durable: true, notCommitted: true },
    { command: 'write_record_receipt', error: 'canceled', durable: true, notCommitted: true },
    { command: 'write_record_receipt', error: 'canceled', durable: false, notCommitted: false },
    { command: 'write_record', error: 'canceled', durable: true, notCommitted: false },
    { command: 'write_record_pair', error: 'catalog-revision-stale', durable: true, notCommitted: false },
  ])('$command failing with $error (durable=$durable)', async ({ command, error, durable, notCommitted }) => {
    const bridge = fakeBridge({
      [command]: async () => {
        throw error;
      },
    });
    const failure = await requestNative(bridge, command as CommandName, noArgs, { durable, validate: accept }).catch(
      (thrown: unknown) => thrown,
    );
    expect(isNativeWriteNotCommitted(failure)).toBe(notCommitted);
    if (notCommitted) {
      expect(failure).toMatchObject({ reason: error, message: 'The settings write was refused before publication.' });
      expect(Object.isFrozen(failure)).toBe(true);
    } else {
      expect(failure).toEqual(new Error('Native command could not finish.'));
    }
  });

  it('hands a not-committed write to the failure mapper when given', async () => {
    const bridge = fakeBridge({
      write_record_pair: async () => {
        throw 'application-closing';
      },
    });
    const result = await requestNative(bridge, 'write_record_pair', noArgs, {
      durable: true,
      validate: accept,
      failure: (failure) => (isNativeWriteNotCommitted(failure) ? `kept:${failure.reason}` : 'other'),
    });
    expect(result).toBe('kept:application-closing');
  });

  it('recognises not-committed errors by identity, not by name', () => {
    const lookalike = new NativeWriteNotCommittedError('canceled');
    expect(isNativeWriteNotCommitted(lookalike)).toBe(false);
    expect(isNativeWriteNotCommitted({ name: 'NativeWriteNotCommittedError', reason: 'canceled' })).toBe(false);
  });

  it('maps other failures through the failure mapper or to the generic text', async () => {
    const bridge = fakeBridge({
      query_catalog_page: async () => {
        throw 'catalog-revision-stale';
      },
    });
    await expect(
      requestNative(bridge, 'query_catalog_page', noArgs, {
        validate: accept,
        failure: (code) => {
          throw new Error(`mapped ${String(code)}`);
        },
      }),
    ).rejects.toThrow('mapped catalog-revision-stale');
    await expect(requestNative(bridge, 'unknown_command' as CommandName, noArgs, { validate: accept })).rejects.toThrow(
      'Native command could not finish.',
    );
  });

  it('refuses a reply that fails validation', async () => {
    const bridge = fakeBridge({ vpn_status: async () => ({ active: 'yes' }) });
    await expect(
      requestNative(bridge, 'vpn_status', noArgs, {
        validate: () => {
          throw new Error('VPN status reply is invalid.');
        },
      }),
    ).rejects.toThrow('VPN status reply is invalid.');
  });
});

describe('reply checks', () => {
  it.each([
    { value: 'é', max: 1, allowEmpty: false, ok: false },
    { value: 'é', max: 2, allowEmpty: false, ok: true },
    { value: '😀😀😀', max: 12, allowEmpty: false, ok: true },
    { value: '😀😀😀', max: 11, allowEmpty: false, ok: false },
    { value: 'a\uD800', max: 10, allowEmpty: false, ok: false },
    { value: '\uDC00b', max: 10, allowEmpty: false, ok: false },
    { value: '   ', max: 10, allowEmpty: false, ok: false },
    { value: '', max: 10, allowEmpty: true, ok: true },
    { value: '', max: 10, allowEmpty: false, ok: false },
    { value: 42, max: 10, allowEmpty: true, ok: false },
  ])('boundedText($value, $max, $allowEmpty) is $ok', ({ value, max, allowEmpty, ok }) => {
    expect(boundedText(value, max, allowEmpty)).toBe(ok);
  });

  class Receipt {
    committed = true;
  }
  const withGetter = Object.defineProperty({}, 'committed', { get: () => true, enumerable: true });
  it.each([
    { name: 'exact keys', value: { committed: true, catalogRevision: '1' }, ok: true },
    { name: 'optional key', value: { committed: true, catalogRevision: '1', checkpointRevision: '2' }, ok: true },
    { name: 'null prototype', value: Object.assign(Object.create(null), { committed: true, catalogRevision: '1' }), ok: true },
    { name: 'missing key', value: { committed: true }, ok: false },
    { name: 'extra key', value: { committed: true, catalogRevision: '1', extra: 1 }, ok: false },
    { name: 'class instance', value: new Receipt(), ok: false },
    { name: 'getter', value: withGetter, ok: false },
    { name: 'symbol key', value: { committed: true, catalogRevision: '1', [Symbol('x')]: 1 }, ok: false },
    { name: 'array', value: [], ok: false },
    { name: 'null', value: null, ok: false },
  ])('exactRecord: $name', ({ value, ok }) => {
    const required = value instanceof Receipt || value === withGetter ? ['committed'] : ['committed', 'catalogRevision'];
    expect(exactRecord(value, required, ['checkpointRevision'])).toBe(ok);
  });

  it.each([
    ['0', true],
    ['1', true],
    ['9223372036854775807', true],
    ['9223372036854775808', false],
    ['09', false],
    ['', false],
    ['-1', false],
    ['1.0', false],
    ['12345678901234567890', false],
    [7, false],
  ])('isRevisionText(%j) is %s', (value, ok) => {
    expect(isRevisionText(value)).toBe(ok);
  });

  it.each([
    ['a'.repeat(64), true],
    ['A'.repeat(64), false],
    ['a'.repeat(63), false],
    ['g'.repeat(64), false],
  ])('isReferenceText(%s) is %s', (value, ok) => {
    expect(isReferenceText(value)).toBe(ok);
  });

  it.each([
    [new Error('Storage is busy.'), 'Storage is busy.'],
    [new Error('Could not reach HTTPS://example.test/list.m3u'), 'The operation could not finish. Check the source, connection, or available storage.'],
    ['storage-busy', 'The operation could not finish. Check the source, connection, or available storage.'],
  ])('friendlyFailureText(%s)', (failure, text) => {
    expect(friendlyFailureText(failure)).toBe(text);
  });
});
