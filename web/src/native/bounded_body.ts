// A response body read whole but never past a byte bound: the stream is cancelled as soon as
// the bound is passed, so a large answer costs at most the bound in memory. A reader that can
// tell what a body is from its start says `enough`, and the rest is never downloaded.
export async function readBoundedBody(
  body: ReadableStream<Uint8Array>,
  limit: number,
  tooLarge: () => Error,
  enough?: (chunks: readonly Uint8Array[], size: number) => boolean,
): Promise<Uint8Array> {
  const reader = body.getReader();
  const chunks: Uint8Array[] = [];
  let size = 0;
  try {
    for (;;) {
      const { done, value } = await reader.read();
      if (done) break;
      size += value.byteLength;
      if (size > limit) throw tooLarge();
      chunks.push(value);
      if (enough?.(chunks, size)) break;
    }
  } finally {
    // Also after the end or a failed read: the connection is released either way.
    await reader.cancel().catch(() => undefined);
  }
  return joinedBytes(chunks, size);
}

/** The first `limit` bytes of the chunks (all of them by default) as one array. */
export function joinedBytes(chunks: readonly Uint8Array[], size: number, limit = size): Uint8Array {
  const bytes = new Uint8Array(Math.min(size, limit));
  let at = 0;
  for (const chunk of chunks) {
    if (at >= bytes.length) break;
    const part = chunk.subarray(0, bytes.length - at);
    bytes.set(part, at);
    at += part.length;
  }
  return bytes;
}
