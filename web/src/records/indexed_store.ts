// The browser preview's records: the page's indexed database "vyt-tv", one object store
// "records" keyed by record name. Opened once per page and reused; a connection closed by
// another page's upgrade is opened again on the next use.
import type { KeyValueStore } from './records_client';

const DATABASE = 'vyt-tv';
const STORE = 'records';

let connection: Promise<IDBDatabase> | undefined;

function open(): Promise<IDBDatabase> {
  connection ??= new Promise<IDBDatabase>((resolve, reject) => {
    let request: IDBOpenDBRequest;
    try {
      request = indexedDB.open(DATABASE, 1);
    } catch {
      reject(new Error('Browser storage could not open.'));
      return;
    }
    request.onupgradeneeded = () => {
      if (!request.result.objectStoreNames.contains(STORE)) request.result.createObjectStore(STORE);
    };
    request.onblocked = () => reject(new Error('Close other Zorvex tabs to update storage.'));
    request.onerror = () => reject(new Error('Browser storage could not open.'));
    request.onsuccess = () => {
      const database = request.result;
      database.onversionchange = () => {
        database.close();
        connection = undefined;
      };
      resolve(database);
    };
  }).catch((error: unknown) => {
    connection = undefined;
    throw error;
  });
  return connection;
}

function readAll(store: IDBObjectStore, keys: readonly string[]): Promise<Map<string, unknown>> {
  return new Promise((resolve, reject) => {
    const values = new Map<string, unknown>();
    let left = keys.length;
    if (left === 0) resolve(values);
    for (const key of keys) {
      const request = store.get(key);
      request.onerror = () => reject(request.error);
      request.onsuccess = () => {
        if (request.result !== undefined) values.set(key, request.result);
        left -= 1;
        if (left === 0) resolve(values);
      };
    }
  });
}

export const indexedRecordStore: KeyValueStore = {
  async read(keys) {
    const database = await open();
    return readAll(database.transaction(STORE, 'readonly').objectStore(STORE), keys);
  },
  async update(keys, change) {
    const database = await open();
    const transaction = database.transaction(STORE, 'readwrite', { durability: 'strict' });
    const store = transaction.objectStore(STORE);
    const done = new Promise<void>((resolve, reject) => {
      transaction.oncomplete = () => resolve();
      transaction.onabort = () => reject(transaction.error ?? new Error('aborted'));
    });
    let failure: unknown;
    try {
      const puts = change(await readAll(store, keys));
      for (const [key, value] of puts) {
        if (value === null) store.delete(key);
        else store.put(value, key);
      }
    } catch (error) {
      failure = error;
      transaction.abort();
    }
    await done.catch((error: unknown) => {
      throw failure ?? error;
    });
    if (failure) throw failure;
  },
};
