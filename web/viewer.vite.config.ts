import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';
import { defineConfig, type Plugin } from 'vite';

// The LAN viewer page, built after the application into dist/lan/ under the fixed names its
// server's routes look up: "index.html" ("/"), "viewer.js", "viewer.css" and "hls.js", the HLS
// player library at the very version the application pins. The page is one classic script after
// the library's, so it is built as one self-contained function.
const require = createRequire(import.meta.url);
const hlsLibrary = require.resolve('hls.js/dist/hls.min.js');

function viewerFiles(): Plugin {
  return {
    name: 'zorvex-viewer-files',
    generateBundle() {
      const markup = readFileSync(new URL('src/lan/viewer.html', import.meta.url), 'utf8');
      // The source map comment would name a file the server does not serve.
      const library = readFileSync(hlsLibrary, 'utf8').replace(/\n\/\/# sourceMappingURL=\S+\s*$/, '\n');
      this.emitFile({ type: 'asset', fileName: 'index.html', source: markup });
      this.emitFile({ type: 'asset', fileName: 'hls.js', source: library });
    },
  };
}

export default defineConfig({
  root: fileURLToPath(new URL('.', import.meta.url)),
  publicDir: false,
  plugins: [viewerFiles()],
  build: {
    outDir: fileURLToPath(new URL('../dist/lan', import.meta.url)),
    emptyOutDir: true,
    target: 'es2020',
    reportCompressedSize: false,
    cssCodeSplit: false,
    lib: {
      entry: fileURLToPath(new URL('src/lan/viewer.ts', import.meta.url)),
      formats: ['iife'],
      name: 'zorvexViewer',
      fileName: () => 'viewer.js',
      cssFileName: 'viewer',
    },
  },
});
