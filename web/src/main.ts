// The page's entry. The application's own screens attach here as they are built; for now it
// shows the product and the version that the shell reports.
import './styles.css';
import { installed, invoke } from './native/bridge';
import { installCloseBridge } from './shell/close_bridge';
import { mountPlayer } from './player';

function element(tag: string, className: string, text: string): HTMLElement {
  const node = document.createElement(tag);
  node.className = className;
  node.textContent = text;
  return node;
}

async function versionLine(): Promise<string> {
  if (!installed()) return 'Browser preview: the player needs the installed application.';
  try {
    const version = await invoke('plugin:app|version');
    return typeof version === 'string' ? `Version ${version}` : 'Version unknown';
  } catch {
    return 'Version unknown';
  }
}

async function mount(): Promise<void> {
  const root = document.getElementById('app');
  if (!root) return;
  const version = element('p', 'app-version', 'Opening…');
  version.id = 'app-version';
  root.replaceChildren(element('h1', 'app-title', 'Zorvex'), version);
  const watch = document.getElementById('watch-page');
  if (watch) mountPlayer(watch);
  version.textContent = await versionLine();
  await installCloseBridge().catch(() => undefined);
  document.documentElement.dataset['ready'] = 'true';
}

void mount();
