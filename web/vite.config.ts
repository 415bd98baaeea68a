import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { defineConfig } from 'vitest/config';

const webRoot = fileURLToPath(new URL('.', import.meta.url));

// The public playlist collection's base address is a setting of the core; the front end takes
// the very same value, so the scan drops exactly the playlists the core's cleanup drops.
const cleanupRound = readFileSync(new URL('../src/sources/cleanup_round.h', import.meta.url), 'utf8');
const publicPlaylistBase = /kPublicPlaylistBase = "(https:\/\/[^"]+\/)";/.exec(cleanupRound)?.[1];
if (publicPlaylistBase === undefined) throw new Error('The public playlist base address is missing from the core.');

// The reviewed guide aliases name the core's own fixed guide and provenance values; the core
// refuses a document with any other, so the page reads them from the same settings.
const coreSettings = readFileSync(new URL('../src/common/settings.h', import.meta.url), 'utf8');
const coreSetting = (name: string): string => {
  const value = new RegExp(`${name} =\\s*"([^"]+)";`).exec(coreSettings)?.[1];
  if (value === undefined) throw new Error(`The core setting ${name} is missing.`);
  return value;
};
const reviewedAliasSettings = {
  guideLocation: coreSetting('kAliasGuideAddress'),
  provenanceLocation: coreSetting('kCrosswalkProvenanceAddress'),
  provenanceSha256: coreSetting('kCrosswalkProvenanceSha256'),
};

// Share links' web form opens the core's public watch page, so both read the one host setting.
const publicWatchHost = coreSetting('kPublicWatchHost');

// Unit test files that replace a module of the page with vi.mock.
const moduleMockingTests = ['src/scan/installed_refresh.test.ts'];

// The build output is embedded into the core (tools/embed_assets.cpp); file names carry a
// content hash so the page and bundle refer to exact keys.
export default defineConfig({
  root: webRoot,
  base: '/',
  define: {
    __ZORVEX_PUBLIC_PLAYLIST_BASE__: JSON.stringify(publicPlaylistBase),
    __ZORVEX_REVIEWED_ALIAS_SETTINGS__: JSON.stringify(reviewedAliasSettings),
    __ZORVEX_PUBLIC_WATCH_HOST__: JSON.stringify(publicWatchHost),
  },
  build: {
    outDir: fileURLToPath(new URL('../dist', import.meta.url)),
    emptyOutDir: true,
    target: 'es2022',
    modulePreload: { polyfill: false },
    reportCompressedSize: false,
    // The HLS playback library (about 580 kB) is its own chunk, loaded only when a stream needs
    // it, as is the MPEG-TS library. The page's own code (about 1.45 MB with the account,
    // on-demand and archive views, a sixth of it the built-in country and subdivision tables) is
    // one chunk, read from the embedded assets rather than over a network; the limit warns well
    // before it would slow the start.
    chunkSizeWarningLimit: 1600,
  },
  // Worker entries export their handlers for the unit tests; in the built worker the exports
  // land on one named global of the worker's own scope.
  worker: {
    rollupOptions: { output: { name: 'zorvexWorker' } },
  },
  test: {
    root: webRoot,
    environment: 'node',
    setupFiles: ['src/unit_test_network.ts'],
    // The suite runs beside the end-to-end tests on a busy machine; the limit only catches a
    // test that hangs, so it is well above what any test takes alone.
    testTimeout: 30_000,
    hookTimeout: 30_000,
    // The test files share their workers' module graph: a fresh graph per file took two thirds of
    // the suite's time on two cores. A file that replaces a module with vi.mock needs a graph of
    // its own, or the module its neighbours loaded first would stay in place.
    projects: [
      { extends: true, test: { name: 'shared', isolate: false, include: ['src/**/*.test.ts'], exclude: moduleMockingTests } },
      { extends: true, test: { name: 'own-modules', include: moduleMockingTests } },
    ],
  },
});
