// What the page says when it has no program behind it: opened with the address of an earlier
// launch (the program refuses it), or left open while the program closed or restarted. Neither is
// a problem with the saved library, so nothing here offers to repair storage or writes anything.
import type { NativeConnectionLoss } from '../native/bridge';

export const CONNECTION_LOST_COPY: Readonly<Record<NativeConnectionLoss, { heading: string; text: string }>> = {
  refused: {
    heading: 'This page is from an earlier Zorvex launch',
    text:
      'Zorvex was closed or restarted since this address was printed, so it no longer answers this page. ' +
      'Open the address Zorvex printed when it last started. Your saved library was not changed.',
  },
  closed: {
    heading: 'Zorvex was closed',
    text:
      'Zorvex was closed or restarted, so this page can no longer reach it. ' +
      'Start Zorvex again if it is not running, then open the address it prints.',
  },
};

/** Shows the loss in a modal dialog that stays: the page has nothing left to offer. */
export function showConnectionLost(loss: NativeConnectionLoss): HTMLDialogElement {
  const copy = CONNECTION_LOST_COPY[loss];
  const dialog = document.createElement('dialog');
  dialog.className = 'connection-lost-dialog';
  dialog.dataset['connectionLost'] = loss;
  dialog.setAttribute('role', 'alertdialog');
  dialog.setAttribute('aria-label', copy.heading);
  const heading = document.createElement('h2');
  heading.textContent = copy.heading;
  const text = document.createElement('p');
  text.textContent = copy.text;
  dialog.append(heading, text);
  dialog.addEventListener('cancel', (event) => event.preventDefault());
  document.body.append(dialog);
  dialog.showModal();
  return dialog;
}
