// The desktop window under Xvfb: it opens at 1280 x 800, loads the page with its style sheet
// from the embedded assets, and a close request ends it with exit code 0. Runs under xvfb-run.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { once } from 'node:events';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { it } from 'node:test';
import { bins, outputDir } from './support.mjs';

const BACKGROUND = [0x10, 0x15, 0x1d]; // the page's theme colour, set by the style sheet

function screenshot() {
  const ppm = execFileSync('sh', ['-c', 'xwd -root -silent | xwdtopnm 2>/dev/null'], {
    maxBuffer: 64 * 1024 * 1024,
  });
  // "P6 <width> <height> <maxval>" and one whitespace byte, then RGB samples: one byte each,
  // or two (big-endian) when maxval is above 255, as xwdtopnm writes for a 24-bit screen.
  const header = ppm.subarray(0, 64).toString('latin1').match(/^P6\s+(\d+)\s+(\d+)\s+(\d+)\s/);
  assert.ok(header, 'xwdtopnm wrote a binary PPM');
  const sampleBytes = Number(header[3]) > 255 ? 2 : 1;
  return { ppm, width: Number(header[1]), height: Number(header[2]), offset: header[0].length, sampleBytes };
}

// The box covered by the page background and the bands of rows that hold bright text.
function analyse({ ppm, width, height, offset, sampleBytes }) {
  let minX = width, minY = height, maxX = -1, maxY = -1;
  const textRows = new Set();
  for (let y = 0; y < height; y += 1) {
    for (let x = 0; x < width; x += 1) {
      // The high byte of each sample is its 8-bit value.
      const at = offset + (y * width + x) * 3 * sampleBytes;
      const [r, g, b] = [ppm[at], ppm[at + sampleBytes], ppm[at + 2 * sampleBytes]];
      if (r === BACKGROUND[0] && g === BACKGROUND[1] && b === BACKGROUND[2]) {
        minX = Math.min(minX, x); maxX = Math.max(maxX, x);
        minY = Math.min(minY, y); maxY = Math.max(maxY, y);
      } else if (r + g + b > 3 * 150) {
        textRows.add(y);
      }
    }
  }
  const rows = [...textRows].sort((a, b) => a - b);
  const bands = rows.filter((row, i) => i === 0 || row - rows[i - 1] > 1).length;
  return { box: { width: maxX - minX + 1, height: maxY - minY + 1 }, bands };
}

it('opens the window, renders the page and closes on request', async () => {
  assert.ok(process.env.DISPLAY, 'runs under xvfb-run');
  const home = mkdtempSync(join(tmpdir(), 'zorvex-desktop-'));
  const child = spawn(bins.zorvex, [], { env: { ...process.env, HOME: home }, stdio: 'inherit' });
  const exited = once(child, 'exit');
  try {
    let result;
    let shot;
    const deadline = Date.now() + 60000;
    while (Date.now() < deadline) {
      await new Promise((resolve) => setTimeout(resolve, 500));
      shot = screenshot();
      result = analyse(shot);
      // The first frames can show the page before its layout fills the window.
      if (result.box.width >= 1280 && result.box.height >= 800 && result.bands >= 2) break;
    }
    execFileSync('sh', ['-c', `xwd -root -silent | xwdtopnm 2>/dev/null | pnmtopng > ${join(outputDir, 'desktop.png')}`]);
    assert.equal(result.box.width, 1280, 'the window is 1280 pixels wide');
    assert.equal(result.box.height, 800, 'and 800 high');
    assert.ok(result.bands >= 2, 'the shell\'s text is drawn');
    // The page answers the close protocol and the first signal ends the process; a second one
    // ends it should the close be blocked.
    child.kill('SIGTERM');
    const again = setTimeout(() => child.kill('SIGTERM'), 2000);
    const [code] = await exited;
    clearTimeout(again);
    assert.equal(code, 0);
  } finally {
    if (child.exitCode === null) child.kill('SIGKILL');
    rmSync(home, { recursive: true, force: true });
  }
});

writeFileSync(join(outputDir, '.keep'), '');
