// The resume choice when a file starts with a saved position: resume, start over, or cancel.
import type { BookmarkPosition } from './playback_client';
import type { ArchiveSelection, ResumeChoice } from './archive_player';

function clock(ms: number): string {
  const seconds = Math.floor(ms / 1000);
  return `${Math.floor(seconds / 60)}:${String(seconds % 60).padStart(2, '0')}`;
}

/** Opens the modal dialog; Escape, closing it or an abort answer "cancel". */
export function chooseResume(selection: ArchiveSelection, position: BookmarkPosition, signal: AbortSignal): Promise<ResumeChoice> {
  const previous = document.activeElement instanceof HTMLElement ? document.activeElement : null;
  const dialog = document.createElement('dialog');
  dialog.className = 'archive-resume-dialog';
  dialog.setAttribute('aria-label', 'Resume this video');
  const heading = document.createElement('h2');
  heading.textContent = position.completed ? 'Watch this video again?' : 'Pick up where you left off?';
  const name = document.createElement('p');
  name.textContent = selection.fileTitle;
  const choices: Array<[ResumeChoice, string]> = position.completed
    ? [['restart', 'Watch again'], ['cancel', 'Cancel']]
    : [['resume', `Resume from ${clock(position.positionMs)}`], ['restart', 'Start over'], ['cancel', 'Cancel']];
  const buttons = choices.map(([choice, label]) => {
    const button = document.createElement('button');
    button.type = 'button';
    button.dataset['resumeChoice'] = choice;
    button.textContent = label;
    return button;
  });
  dialog.append(heading, name, ...buttons);
  document.body.append(dialog);
  return new Promise<ResumeChoice>((resolve) => {
    let answered = false;
    const answer = (choice: ResumeChoice) => {
      if (answered) return;
      answered = true;
      signal.removeEventListener('abort', onAbort);
      if (dialog.open) dialog.close();
      dialog.remove();
      if (previous?.isConnected && previous.offsetParent !== null) previous.focus();
      resolve(choice);
    };
    const onAbort = () => answer('cancel');
    signal.addEventListener('abort', onAbort, { once: true });
    dialog.addEventListener('cancel', (event) => {
      event.preventDefault();
      answer('cancel');
    });
    dialog.addEventListener('close', () => answer('cancel'));
    for (const button of buttons) button.addEventListener('click', () => answer(button.dataset['resumeChoice'] as ResumeChoice));
    if (signal.aborted) return answer('cancel');
    dialog.showModal();
    buttons[0]!.focus();
  });
}
