// The voice search e2e's sound: a PulseAudio daemon of the test's own (a null sink whose
// monitor is the default source) and phrases spoken by espeak-ng, resampled by sox.
import { execFileSync, spawn, spawnSync } from 'node:child_process';
import { existsSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

const TOOLS = ['pulseaudio', 'pactl', 'paplay', 'espeak-ng', 'sox'];
const lacking = TOOLS.find((tool) => spawnSync('sh', ['-c', `command -v ${tool}`]).status !== 0)
  ?? (existsSync('/usr/share/pocketsphinx/model/en-us/en-us/mdef') ? undefined : 'the en-us speech model');
export const skip = lacking ? `cannot run: ${lacking} is not installed` : false;

// The test's own sound server.
export function startSoundServer(dir) {
  const socket = join(dir, 'native');
  writeFileSync(join(dir, 'server.pa'), `load-module module-native-protocol-unix socket=${socket} auth-anonymous=1\n`
    + 'load-module module-null-sink sink_name=voice rate=16000 channels=1\nset-default-sink voice\nset-default-source voice.monitor\n');
  const env = { ...process.env, HOME: dir, XDG_RUNTIME_DIR: dir, PULSE_RUNTIME_PATH: dir };
  const daemon = spawn('pulseaudio', ['-n', '--daemonize=no', '--exit-idle-time=-1', '--use-pid-file=no', '--disable-shm=yes',
    '-F', join(dir, 'server.pa')], { env, stdio: 'ignore' });
  const server = `unix:${socket}`;
  const pactl = (...args) => spawnSync('pactl', ['--server', server, ...args], { encoding: 'utf8' });
  return {
    server,
    async ready() {
      for (const deadline = Date.now() + 10_000; Date.now() < deadline;) {
        if (pactl('info').status === 0) return;
        await new Promise((resolve) => setTimeout(resolve, 50));
      }
      throw new Error('the test sound server did not start');
    },
    // Whether a recording stream is open on the server (the recognizer's capture).
    capturing: () => pactl('list', 'short', 'source-outputs').stdout.trim() !== '',
    play: (wav) => execFileSync('paplay', ['--server', server, wav]),
    stop: () => daemon.kill('SIGKILL'),
  };
}

export function speak(dir, phrase) {
  const raw = join(dir, `${phrase}.raw.wav`), wav = join(dir, `${phrase}.wav`);
  execFileSync('espeak-ng', ['-w', raw, phrase]);
  execFileSync('sox', [raw, '-r', '16000', '-c', '1', wav]);
  return wav;
}

// The list's count and rows once they have stayed the same for half a second.
export async function settledList(page) {
  const read = () => page.evaluate(() => JSON.stringify({
    busy: document.getElementById('channel-list').getAttribute('aria-busy') === 'true',
    count: document.getElementById('channel-count').textContent,
    rows: [...document.querySelectorAll('#channel-rows button.channel')].map((row) => row.dataset.channel),
  }));
  let last = await read();
  for (let same = 0, deadline = Date.now() + 20_000; same < 5 && Date.now() < deadline;) {
    await new Promise((resolve) => setTimeout(resolve, 100));
    const now = await read();
    same = now === last && !JSON.parse(now).busy ? same + 1 : 0;
    last = now;
  }
  const { count, rows } = JSON.parse(last);
  return { count, rows };
}

