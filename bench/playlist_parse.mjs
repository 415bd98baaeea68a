// Playlist parse benchmark: the parser worker's own code against the iptv-playlist-parser
// package on the same generated ~20 MB playlist. Each parser runs in its own child process so
// that peak memory (the kernel's peak resident set, Linux only) is measured for that parser alone.
//
//   node bench/playlist_parse.mjs [--entries 85000] [--runs 3]
//
// CTest runs it once at 200 entries as a smoke run (label "bench"); no time is asserted there.
//
// Prints the median parse time and peak memory of each, their ratios, and whether both found
// the same channels (name and normalised address).
import { execFileSync, spawnSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const root = join(dirname(fileURLToPath(import.meta.url)), '..');
const option = (name, fallback) => {
  const at = process.argv.indexOf(name);
  return at > 0 ? Number(process.argv[at + 1]) : fallback;
};

// Peak resident size of this process alone, from the kernel's high-water mark. The maximum that
// getrusage reports also counts the parent's size at the fork that started this child, which
// can be larger than either parse. The mark is reset right before the parse, so that reading
// the file (its bytes and the decoded text side by side) does not count as the parse's either.
const resetPeak = () => writeFileSync('/proc/self/clear_refs', '5');
const peakKiB = () => Number(/VmHWM:\s+(\d+)/.exec(readFileSync('/proc/self/status', 'utf8'))[1]);

// Child mode: parse once with one parser, report time, memory and a digest of the channels.
async function child(kind, playlist, module) {
  const text = readFileSync(playlist, 'utf8');
  // Both parsers are loaded before the measured part: it covers the parse alone.
  const parse =
    kind === 'zorvex'
      ? (await import(pathToFileURL(module).href)).handleParseRequest
      : createRequire(join(root, 'package.json'))('iptv-playlist-parser').parse;
  // The text is the same input for both parsers; what each parser adds on top of it is the
  // parse's own memory, so the resident size right before the parse is the baseline.
  globalThis.gc();
  const baselineKiB = process.memoryUsage().rss / 1024;
  resetPeak();
  const started = process.hrtime.bigint();
  const cpuStarted = process.cpuUsage();
  const result = kind === 'zorvex' ? parse({ text, sourceId: 'bench' }) : parse(text);
  const elapsedMs = Number(process.hrtime.bigint() - started) / 1e6;
  // Processor time as well: on a shared machine wall time also measures the neighbours.
  const cpu = process.cpuUsage(cpuStarted);
  const cpuMs = (cpu.user + cpu.system) / 1000;
  // Read before the comparison below builds its own strings, which are not the parse's.
  const maxRssKiB = peakKiB();
  let channels;
  if (kind === 'zorvex') {
    if (!result.ok) throw new Error(result.message);
    channels = result.result.channels.map((c) => `${c.name}\t${c.urls[0]}`);
  } else {
    channels = result.items.map((item) => `${item.name}\t${item.url}`);
  }
  // Outside the timed part: the other parser keeps addresses as written, so compare normalised.
  // Every channel counts, repeats included: the generated playlist has no two entries alike, so
  // a channel found twice or not at all must change the digest.
  const normalised = channels.map((line) => {
    const [name, url] = line.split('\t');
    return `${name.trim()}\t${new URL(url.trim()).href}`;
  });
  normalised.sort();
  const digest = createHash('sha256').update(normalised.join('\n')).digest('hex');
  process.stdout.write(JSON.stringify({ elapsedMs, cpuMs, maxRssKiB, baselineKiB, count: normalised.length, digest }));
}

function run(kind, playlist, module) {
  const args = ['--expose-gc', fileURLToPath(import.meta.url), '--child', kind, playlist, module];
  const result = spawnSync(process.execPath, args, {
    encoding: 'utf8',
    maxBuffer: 1 << 20,
  });
  if (result.status !== 0) throw new Error(`${kind} child failed: ${result.stderr}`);
  return JSON.parse(result.stdout);
}

// The generator beside the shared data; ZORVEX_PLAYLIST_GENERATOR names it where the checkout has
// no shared/ beside it.
const generator = process.env.ZORVEX_PLAYLIST_GENERATOR || join(root, '..', 'shared', 'tools', 'gen-playlist.py');

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

async function main() {
  const entries = option('--entries', 85_000);
  const runs = option('--runs', 3);
  const work = mkdtempSync(join(tmpdir(), 'zorvex-playlist-bench-'));
  try {
    const playlist = join(work, 'playlist.m3u');
    writeFileSync(
      playlist,
      execFileSync('python3', [generator, '--entries', String(entries)], {
        maxBuffer: 64 << 20,
      }),
    );
    // The parser's code as the build bundles it, without the worker entry's side effects.
    const { build } = await import(pathToFileURL(createRequire(join(root, 'package.json')).resolve('rolldown')).href);
    const module = join(work, 'parser-worker.mjs');
    await build({
      input: join(root, 'web', 'src', 'sources', 'parser_worker.ts'),
      output: { file: module, format: 'esm' },
      logLevel: 'silent',
    });
    const size = readFileSync(playlist).length;
    const samples = { zorvex: [], package: [] };
    for (let i = 0; i < runs; i += 1) {
      for (const kind of ['zorvex', 'package']) samples[kind].push(run(kind, playlist, module));
    }
    const summary = (kind) => ({
      ms: median(samples[kind].map((s) => s.elapsedMs)),
      cpuMs: median(samples[kind].map((s) => s.cpuMs)),
      rssMiB: median(samples[kind].map((s) => s.maxRssKiB)) / 1024,
      addedMiB: median(samples[kind].map((s) => s.maxRssKiB - s.baselineKiB)) / 1024,
      count: samples[kind][0].count,
      // One digest for every run, or none: a parse that finds different channels from run to run fails the check.
      digest: samples[kind].every((s) => s.digest === samples[kind][0].digest) ? samples[kind][0].digest : undefined,
    });
    const ours = summary('zorvex');
    const theirs = summary('package');
    console.log(`playlist: ${entries} entries, ${(size / 1048576).toFixed(1)} MiB, ${runs} runs each (median)`);
    const line = (label, s) =>
      console.log(`${label} ${s.ms.toFixed(0)} ms (${s.cpuMs.toFixed(0)} ms processor), peak RSS ${s.rssMiB.toFixed(0)} MiB ` +
        `(${s.addedMiB.toFixed(0)} MiB above the loaded text), ${s.count} channels`);
    line('parser worker code:  ', ours);
    line('iptv-playlist-parser:', theirs);
    console.log(`speed ratio (package time / ours): ${(theirs.ms / ours.ms).toFixed(2)}x wall, ` +
      `${(theirs.cpuMs / ours.cpuMs).toFixed(2)}x processor (goal >= 3x)`);
    console.log(`peak memory ratio (ours / package), parse's own: ${(ours.addedMiB / theirs.addedMiB).toFixed(2)}x ` +
      `(goal <= 0.5x); whole process: ${(ours.rssMiB / theirs.rssMiB).toFixed(2)}x`);
    const same = ours.digest !== undefined && ours.digest === theirs.digest && ours.count === entries;
    console.log(`same channels: ${same ? 'yes' : 'NO'} (${ours.count} and ${theirs.count} of ${entries} entries)`);
    if (!same) process.exitCode = 1;
  } finally {
    rmSync(work, { recursive: true, force: true });
  }
}

if (process.argv[2] === '--child') await child(process.argv[3], process.argv[4], process.argv[5]);
else await main();
