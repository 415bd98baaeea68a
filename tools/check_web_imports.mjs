// Fails when a front-end file imports a folder its folder may not import (web/src/README.md), when
// an import names no file, when a worker is started from outside `workers/`, when a view's markup
// or style sheet is imported from outside its own folder, or when files import each other in a
// cycle. Reads static imports and re-exports, dynamic import(), vi.mock() and the
// `new URL('…', import.meta.url)` references that start workers. A worker reference starts a
// module graph of its own rather than joining the page's, so it closes no cycle.
// Run: node tools/check_web_imports.mjs [web/src directory]   (--graph prints the folder edges)
import { existsSync, readdirSync, readFileSync, statSync } from 'node:fs';
import { dirname, join, relative, resolve, sep } from 'node:path';
import { fileURLToPath } from 'node:url';

const args = process.argv.slice(2);
const printGraph = args.includes('--graph');
const root = resolve(args.find((a) => !a.startsWith('--')) ?? join(dirname(fileURLToPath(import.meta.url)), '../web/src'));

// README lines: "- `folder/`: what it owns. May import: `a/`, `b/`." (or "nothing", or "every folder"),
// bottom first; a folder may name only folders above its own line. "- `folder/` tests: may also
// import `c/`." widens what the folder's tests and test support may import.
const readRules = () => {
  const rules = new Map();
  const testRules = new Map();
  const problems = [];
  for (const line of readFileSync(join(root, 'README.md'), 'utf8').split('\n')) {
    const tests = /^- `([a-z_]+)\/` tests: [Mm]ay also import:?(.*)$/.exec(line);
    if (tests !== null) {
      testRules.set(tests[1], new Set([...tests[2].matchAll(/`([a-z_]+)\/`/g)].map((n) => n[1])));
      continue;
    }
    const m = /^- `([a-z_]+\/|\.\/)`.*[Mm]ay import:(.*)$/.exec(line);
    if (m === null) continue;
    const folder = m[1] === './' ? '' : m[1].slice(0, -1);
    const names = [...m[2].matchAll(/`([a-z_]+)\/`/g)].map((n) => n[1]);
    const every = /every folder/.test(m[2]);
    for (const name of names) {
      if (!rules.has(name)) problems.push(`README.md: ${m[1]} may import ${name}/, which is not listed above it`);
    }
    rules.set(folder, { allowed: new Set(names), every });
  }
  for (const folder of testRules.keys()) {
    if (!rules.has(folder)) problems.push(`README.md: tests of ${folder}/, which has no line of its own`);
  }
  return { rules, testRules, problems };
};

// Tests and what only tests use: *.test.ts, *_fixture.ts, *_double.ts and fake_*.ts.
const isTest = (path) => /(\.test|_fixture|_double)\.ts$|(^|\/)fake_[^/]*\.ts$/.test(path);

const walk = (dir) =>
  readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) return walk(path);
    return name.endsWith('.ts') ? [path] : [];
  });

// Only a script file can be a worker: a URL of a folder (a test finding its sources) is none.
const WORKER_REFERENCE = /\bnew URL\(\s*['"]([^'"]+\.[cm]?[jt]s)['"]\s*,\s*import\.meta\.url\s*\)/g;
const PATTERNS = [
  /^[ \t]*(?:import|export)\b[^;'"`]*?\bfrom[ \t]*['"]([^'"]+)['"]/gm,
  /^[ \t]*import[ \t]*['"]([^'"]+)['"]/gm,
  /\bimport\(\s*['"]([^'"]+)['"]\s*\)/g,
  /\bvi\.(?:mock|doMock|importActual)\(\s*['"]([^'"]+)['"]/g,
  WORKER_REFERENCE,
];
const WORKERS = 'workers';

const resolveImport = (from, spec) => {
  const base = resolve(dirname(from), spec);
  for (const candidate of [base, `${base}.ts`, join(base, 'index.ts')]) {
    if (existsSync(candidate) && statSync(candidate).isFile()) return candidate;
  }
  return null;
};

const name = (path) => relative(root, path).split(sep).join('/');
const folderOf = (path) => {
  const parts = name(path).split('/');
  return parts.length === 1 ? '' : parts[0];
};
const shown = (folder) => (folder === '' ? './' : `${folder}/`);

const { rules, testRules, problems } = readRules();
const files = walk(root).sort();
const edges = new Map(files.map((f) => [f, new Set()]));
const folderEdges = new Map();
const unlisted = new Set();
for (const file of files) {
  const text = readFileSync(file, 'utf8');
  const from = folderOf(file);
  const rule = rules.get(from);
  if (rule === undefined && !unlisted.has(from)) {
    unlisted.add(from);
    problems.push(`${name(file)}: folder ${shown(from)} has no line in README.md`);
  }
  for (const pattern of PATTERNS) {
    for (const match of text.matchAll(pattern)) {
      // A bundler query (`./view.html?raw`) names the file before it.
      const spec = match[1].replace(/\?.*$/, '');
      if (!spec.startsWith('.')) continue;
      const target = resolveImport(file, spec);
      const inside = !relative(root, resolve(dirname(file), spec)).startsWith('..');
      if (target === null) {
        if (inside) problems.push(`${name(file)}: imports '${spec}', which names no file`);
        continue;
      }
      // A view's markup and style sheet come with the module beside them, never from afar.
      if (inside && /\.(html|css)$/.test(target) && dirname(target) !== dirname(file)) {
        problems.push(`${name(file)}: imports '${spec}' (${name(target)}), markup or style of another folder`);
      }
      if (!inside || !target.endsWith('.ts')) continue;
      const to = folderOf(target);
      if (pattern === WORKER_REFERENCE) {
        if (to !== WORKERS) problems.push(`${name(file)}: starts '${spec}' (${name(target)}) as a worker, but worker entries live in ${WORKERS}/`);
        continue;
      }
      if (target !== file) edges.get(file).add(target);
      if (to !== from) {
        const key = `${shown(from)} -> ${shown(to)}`;
        folderEdges.set(key, (folderEdges.get(key) ?? 0) + 1);
      }
      const testAllowed = isTest(name(file)) && (testRules.get(from)?.has(to) ?? false);
      if (rule !== undefined && to !== from && !rule.every && !rule.allowed.has(to) && !testAllowed) {
        problems.push(`${name(file)}: imports '${spec}' (${name(target)}), but ${shown(from)} may not import ${shown(to)}`);
      }
    }
  }
}

// Cycles between files: Tarjan's strongly connected components, each shown as one closed path.
const cycles = [];
{
  let counter = 0;
  const index = new Map();
  const low = new Map();
  const stack = [];
  const onStack = new Set();
  const connect = (v) => {
    index.set(v, counter);
    low.set(v, counter);
    counter += 1;
    stack.push(v);
    onStack.add(v);
    for (const w of edges.get(v)) {
      if (!index.has(w)) {
        connect(w);
        low.set(v, Math.min(low.get(v), low.get(w)));
      } else if (onStack.has(w)) {
        low.set(v, Math.min(low.get(v), index.get(w)));
      }
    }
    if (low.get(v) === index.get(v)) {
      const component = [];
      let w;
      do {
        w = stack.pop();
        onStack.delete(w);
        component.push(w);
      } while (w !== v);
      if (component.length > 1) cycles.push(component);
    }
  };
  for (const file of files) if (!index.has(file)) connect(file);
}
// A shortest way back to the start inside the component names the cycle.
const closedPath = (component) => {
  const members = new Set(component);
  const start = [...component].sort()[0];
  const previous = new Map([[start, null]]);
  const queue = [start];
  while (queue.length > 0) {
    const v = queue.shift();
    for (const w of edges.get(v)) {
      if (!members.has(w)) continue;
      if (w === start) {
        const path = [start];
        for (let at = v; at !== start; at = previous.get(at)) path.splice(1, 0, at);
        return [...path, start].map(name).join(' -> ');
      }
      if (!previous.has(w)) {
        previous.set(w, v);
        queue.push(w);
      }
    }
  }
  return component.map(name).join(', ');
};
for (const component of cycles) {
  problems.push(`import cycle among ${component.length} files: ${closedPath(component)}`);
}

if (printGraph) {
  for (const [key, count] of [...folderEdges].sort()) console.log(`${key}: ${count}`);
}
for (const problem of problems) console.error(problem);
console.log(`${files.length} files, ${[...edges.values()].reduce((n, s) => n + s.size, 0)} imports, ${cycles.length} cycles`);
if (problems.length > 0) {
  console.error(`${problems.length} problem(s) against the front end's import direction`);
  process.exit(1);
}
console.log('every import goes down the folder list and no files import each other in a cycle');
