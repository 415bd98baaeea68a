// Guide channel set benchmark: the channel list's programme lines keep the set of catalog
// channels that are not removed (the page's own VisibleGuide, bundled from web/src/guide). This
// measures what one more removed channel costs on the page's main thread at 100,000 channels with
// 5,000 already removed, against the goal of 20 ms and against one build of the whole set from
// the catalog in the same run.
//
//   node bench/guide_channel_set.mjs [--channels 100000] [--removed 5000] [--runs 25]
//
// CTest runs it once at 2,000 channels and 100 removed as a smoke run (label "bench"); no time is
// asserted there. It fails when the set is wrong after a removal or a restore.
import { mkdtempSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const root = join(dirname(fileURLToPath(import.meta.url)), '..');
const option = (name, fallback) => {
  const at = process.argv.indexOf(name);
  return at > 0 ? Number(process.argv[at + 1]) : fallback;
};
const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const elapsed = (work) => {
  const started = process.hrtime.bigint();
  work();
  return Number(process.hrtime.bigint() - started) / 1e6;
};

async function main() {
  const count = option('--channels', 100_000);
  const removedCount = option('--removed', 5_000);
  const runs = option('--runs', 25);
  const work = mkdtempSync(join(tmpdir(), 'zorvex-guide-set-bench-'));
  try {
    const { build } = await import(pathToFileURL(createRequire(join(root, 'package.json')).resolve('rolldown')).href);
    const module = join(work, 'summaries.mjs');
    await build({ input: join(root, 'web', 'src', 'guide', 'summaries.ts'), output: { file: module, format: 'esm' }, logLevel: 'silent' });
    const { VisibleGuide } = await import(pathToFileURL(module).href);

    // Ids as long as a playlist's: the source's address and the channel's own name.
    const channels = Array.from({ length: count }, (_, i) => ({
      id: `https://lists.example/tv.m3u#channel-${i}-${'x'.repeat(24)}`, sourceId: `source-${i % 40}`,
    }));
    let removed = channels.slice(0, removedCount).map((c) => c.id);
    const guide = (catalog) => new VisibleGuide({
      transport: { invoke: async () => null, installed: () => false },
      catalogRevision: () => '1', ready: () => true, closing: () => false,
      // The list is not laid out: nothing is asked of the core, only the set is kept.
      listShown: () => false,
      catalog, removedId: (entry) => (typeof entry === 'string' ? entry : undefined), draw: () => undefined,
    });

    const builds = [];
    for (let i = 0; i < 3; i += 1) {
      const fresh = guide(() => ({ channels: [...channels], removed }));
      builds.push(elapsed(() => fresh.update([])));
    }
    const kept = guide(() => ({ channels, removed }));
    kept.update([]);
    const removals = [];
    const restores = [];
    for (let i = 0; i < runs; i += 1) {
      const next = channels[removedCount + i].id;
      // The preferences hand out a new removed list with the one channel more.
      removed = [...removed, next];
      removals.push(elapsed(() => kept.update([])));
      if (kept.visibleGuideIdentities.size !== count - removedCount - 1) throw new Error('the removal left the wrong set');
      removed = removed.filter((id) => id !== next);
      restores.push(elapsed(() => kept.update([])));
      if (kept.visibleGuideIdentities.size !== count - removedCount) throw new Error('the restore left the wrong set');
    }
    const removal = median(removals);
    const full = median(builds);
    console.log(`channel set: ${count} channels, ${removedCount} removed, ${runs} removals (median)`);
    console.log(`one removal: ${removal.toFixed(2)} ms; one restore: ${median(restores).toFixed(2)} ms; one build from the catalog: ${full.toFixed(2)} ms`);
    console.log(`removal / goal of 20 ms: ${(removal / 20).toFixed(3)}x (goal <= 1x); removal / full build: ${(removal / full).toFixed(3)}x`);
  } finally {
    rmSync(work, { recursive: true, force: true });
  }
}

await main();
