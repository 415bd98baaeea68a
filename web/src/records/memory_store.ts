// The browser preview's record store held in a map, for tests: the same reads and read-write
// transactions as the page's indexed database. `beforeCommit` runs between a write's outer read
// and its transaction, as another page of the preview would.
import type { KeyValueStore } from './records_client';

export function memoryStore(beforeCommit?: (values: Map<string, unknown>) => void) {
  const values = new Map<string, unknown>();
  const store: KeyValueStore = {
    async read(keys) {
      return new Map(keys.filter((key) => values.has(key)).map((key) => [key, values.get(key)]));
    },
    async update(keys, change) {
      beforeCommit?.(values);
      const puts = change(new Map(keys.filter((key) => values.has(key)).map((key) => [key, values.get(key)])));
      for (const [key, value] of puts) {
        if (value === null) values.delete(key);
        else values.set(key, value);
      }
    },
  };
  return { values, store };
}
