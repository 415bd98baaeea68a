// The application context: one object of named accessors through which every controller
// reaches every other. It owns nothing; each accessor reads the current value of a binding at
// the moment it is read, so a controller built early can reach one built later.

/** The next value of one of the context's counters (intents, generations); it stops at 2^53 - 1. */
export const bump = (value: number): number => Math.min(Number.MAX_SAFE_INTEGER, value + 1);

/** Readers and writers by name; names without a writer cannot be assigned. */
export function makeContext<T extends object>(
  readers: { [K in keyof T]: () => T[K] },
  writers: { [K in keyof T]?: (value: T[K]) => void },
): T {
  const context = {} as T;
  for (const name of Object.keys(readers) as Array<keyof T & string>) {
    const write = writers[name];
    Object.defineProperty(context, name, {
      enumerable: true,
      get: readers[name],
      ...(write
        ? { set: write }
        : {
            set() {
              throw new TypeError(`${name} cannot be assigned.`);
            },
          }),
    });
  }
  return Object.freeze(context);
}
