// Installs the close protocol on the page: the core's close events, the cleanup drain, and the
// close dialog that offers "Retry closing" and "Force quit" when the core reports the close
// blocked. The page has no cleanup owners of its own yet; they join createCloseDrain's list as
// the screens that hold work are built.
import { installed, invoke, listen } from '../native/bridge';
import { createCloseDrain } from './close_drain';

let installation: Promise<void> | undefined;

function closeDialog(): HTMLDialogElement {
  const existing = document.getElementById('close-dialog');
  if (existing instanceof HTMLDialogElement) return existing;
  const dialog = document.createElement('dialog');
  dialog.id = 'close-dialog';
  const heading = document.createElement('h2');
  heading.textContent = 'Closing could not finish';
  const text = document.createElement('p');
  text.textContent =
    'The app is still open while cleanup is unconfirmed. Retry closing, or force quit. ' +
    'Force quit may leave a receiver playing or sharing connections unconfirmed.';
  const status = document.createElement('p');
  status.id = 'close-status';
  const retry = document.createElement('button');
  retry.id = 'close-retry';
  retry.textContent = 'Retry closing';
  retry.addEventListener('click', () => {
    dialog.close();
    invoke('request_exit').catch(() => {
      status.textContent = 'Closing could not finish.';
      if (!dialog.open) dialog.showModal();
    });
  });
  const force = document.createElement('button');
  force.id = 'close-force';
  force.textContent = 'Force quit';
  force.addEventListener('click', () => {
    invoke('force_exit').catch(() => {
      status.textContent = 'Force quit could not finish.';
    });
  });
  dialog.addEventListener('cancel', (event) => event.preventDefault()); // Escape does not close it
  dialog.append(heading, text, status, retry, force);
  document.body.append(dialog);
  return dialog;
}

/** Installs the listeners once; later calls share the same installation. */
export function installCloseBridge(): Promise<void> {
  if (!installed()) return Promise.resolve();
  installation ??= (async () => {
    const drain = createCloseDrain({
      owners: [],
      freeze: () => {
        document.documentElement.dataset['closing'] = 'true';
      },
      acknowledge: async (request, result) => {
        await invoke('acknowledge_cleanup', { requestId: request.requestId, generation: request.generation, result });
      },
    });
    await listen('native-close-starting', (event) => {
      drain.begin(event.payload).catch(() => undefined); // the core reports a failed close itself
    });
    await listen('native-close-blocked', () => {
      const dialog = closeDialog();
      if (!dialog.open) dialog.showModal();
    });
  })();
  return installation;
}
