// The "Install on TV" panel of the send-app dialog: its elements over the run of tv_install.ts.
// It stays hidden, and sends no television command, until the dialog activates it, which the
// dialog does only on a phone platform that has a television bridge.
import { shellBridge, type NativeBridge } from '../../native/bridge';
import type { TvFound } from '../../native/tv_replies';
import type { AppContext } from '../types';
import { createTvInstall, type TvPhase } from './tv_install';

const MAIN_BUTTON_TEXTS: Readonly<Record<Exclude<TvPhase, 'running'>, string>> = {
  idle: 'Install on TV',
  failed: 'Try Again',
  done: 'Done',
};

export function createTvPanel(context: Pick<AppContext, 'element'>, bridge: Pick<NativeBridge, 'invoke'> = shellBridge) {
  const panel = context.element('tv-panel');
  const steps = context.element('tv-steps');
  const status = context.element('tv-status');
  const list = context.element('tv-list');
  const form = context.element('tv-code-form') as HTMLFormElement;
  const code = context.element('tv-code') as HTMLInputElement;
  const main = context.element('tv-install') as HTMLButtonElement;
  const stop = context.element('tv-stop') as HTMLButtonElement;
  const forget = context.element('tv-forget') as HTMLButtonElement;
  let phase: TvPhase = 'idle';

  const televisionButton = (television: TvFound) => {
    const item = document.createElement('li');
    const button = document.createElement('button');
    button.type = 'button';
    button.textContent = television.name;
    button.title = television.host;
    button.addEventListener('click', () => void install.pick(television));
    item.append(button);
    return item;
  };
  const install = createTvInstall(bridge, {
    status: (text) => void (status.textContent = text),
    televisions(found) {
      list.replaceChildren(...found.map(televisionButton));
      list.hidden = found.length === 0;
    },
    codeForm(state) {
      form.hidden = state === 'hidden';
      if (state === 'shown') {
        code.value = '';
        code.focus();
      } else if (state === 'retry') {
        code.focus();
        code.select();
      }
    },
    phase(next) {
      phase = next;
      steps.hidden = next !== 'idle';
      forget.hidden = next !== 'idle';
      stop.hidden = next !== 'running';
      main.hidden = next === 'running';
      if (next !== 'running') main.textContent = MAIN_BUTTON_TEXTS[next];
    },
  });

  const onMain = () => {
    if (phase === 'done') install.reset();
    else void install.start();
  };
  const onStop = () => void install.stop();
  const onCode = () => void (code.value = code.value.toUpperCase());
  const onPair = (event: Event) => {
    event.preventDefault();
    void install.pair(code.value.trim().toUpperCase());
  };
  const onForget = async () => {
    forget.disabled = true;
    if (await install.forget()) forget.textContent = 'Paired TVs forgotten';
    else forget.disabled = false;
  };
  const onForgetClick = () => void onForget();
  main.addEventListener('click', onMain);
  stop.addEventListener('click', onStop);
  code.addEventListener('input', onCode);
  form.addEventListener('submit', onPair);
  forget.addEventListener('click', onForgetClick);

  return {
    /** Shows the panel when this copy can be sent. */
    activate(canSendFile: boolean) {
      panel.hidden = !canSendFile;
    },
    dispose() {
      main.removeEventListener('click', onMain);
      stop.removeEventListener('click', onStop);
      code.removeEventListener('input', onCode);
      form.removeEventListener('submit', onPair);
      forget.removeEventListener('click', onForgetClick);
      return install.dispose();
    },
  };
}
