// The elements of the account section of Settings: the list of saved accounts with their
// controls, the removal question and the sign-in form. The form's typed values go straight into
// one save request and the fields are emptied at once; nothing of them is stored by the page.
import { addressMessage, FORM_TEXT, initialValues, looksLikePlaylistLink, type FormKind, type FormValues } from './account_form';
import {
  accountSummary, AccountSection, BUFFER_CHOICES, SECTION_TEXT, type FocusTarget, type SectionNeeds, type SectionSnapshot,
} from './account_section';
import type { AccountMetadata } from './accounts_client';
import type { BufferProfile } from '../native/commands';

const SERVER_PLACEHOLDER = 'http://provider.example:8080';
const PLAYLIST_PLACEHOLDER = 'https://provider.example/playlist';

function make<K extends keyof HTMLElementTagNameMap>(tag: K, props: Partial<HTMLElementTagNameMap[K]> = {}, ...children: Array<Node | string>) {
  const element = document.createElement(tag);
  Object.assign(element, props);
  element.append(...children);
  return element;
}

function field(label: string, input: HTMLInputElement | HTMLSelectElement): HTMLLabelElement {
  return make('label', { className: 'account-field' }, make('span', { textContent: label }), input);
}

function textInput(name: string, maxLength: number, type = 'text'): HTMLInputElement {
  const input = make('input', { type, name, maxLength, required: true, autocomplete: 'off', spellcheck: false });
  input.setAttribute('autocapitalize', 'off');
  return input;
}

export interface AccountSettings {
  update(): Promise<void>;
  suspend(): void;
  dispose(): void;
  readonly section: AccountSection;
}

/** Builds the section inside `host` and loads the saved accounts. */
export function mountAccountSettings(host: HTMLElement, needs: SectionNeeds): AccountSettings {
  const status = make('p', { className: 'account-status' });
  status.setAttribute('role', 'status');
  status.setAttribute('aria-live', 'polite');
  const add = make('button', { type: 'button', id: 'account-add', textContent: 'Add account' });
  const reload = make('button', { type: 'button', id: 'account-reload', textContent: 'Reload accounts' });
  const cancel = make('button', { type: 'button', id: 'account-cancel', textContent: 'Cancel request', hidden: true });
  const list = make('ul', { className: 'account-list', id: 'account-list' });
  list.setAttribute('aria-label', 'Saved IPTV accounts');

  // The sign-in form.
  const title = make('h5', { id: 'account-form-title', textContent: FORM_TEXT.titleNew });
  const guidance = make('p', { className: 'account-guidance' });
  const name = textInput('account-name', 160);
  const kind = make('select', { name: 'account-kind', required: true },
    make('option', { value: 'xtream', textContent: 'Xtream login' }),
    make('option', { value: 'playlist', textContent: 'Private playlist link' }));
  const address = textInput('account-address', 12_288, 'url');
  const addressLabel = make('span', { textContent: 'Server address' });
  const username = textInput('account-username', 2048);
  const password = textInput('account-password', 2048, 'password');
  password.autocomplete = 'new-password';
  const allowHttp = make('input', { type: 'checkbox', name: 'account-allow-http' });
  const hint = make('p', { className: 'account-hint', textContent: FORM_TEXT.playlistHint, hidden: true });
  const usernameField = field('Username', username);
  const passwordField = field('Password', password);
  const submit = make('button', { type: 'submit', textContent: 'Save sign-in' });
  const close = make('button', { type: 'button', textContent: 'Cancel' });
  const form = make('form', { className: 'account-form', hidden: true, noValidate: false },
    title, guidance, field('Account name', name), field('Account type', kind),
    make('label', { className: 'account-field' }, addressLabel, address), hint,
    usernameField, passwordField,
    make('label', { className: 'settings-check' }, allowHttp, ` ${FORM_TEXT.httpBox}`),
    make('div', { className: 'account-form-actions' }, submit, close));
  form.setAttribute('aria-labelledby', title.id);
  form.setAttribute('aria-label', 'Account sign-in');
  form.autocomplete = 'off';

  const heading = make('h4', { id: 'account-settings-heading', textContent: SECTION_TEXT.heading });
  host.classList.add('account-settings');
  host.setAttribute('role', 'group');
  host.setAttribute('aria-labelledby', heading.id);
  host.replaceChildren(heading, make('p', { textContent: SECTION_TEXT.intro }),
    make('div', { className: 'account-actions' }, add, reload, cancel), status, list, form);

  let editing: AccountMetadata | undefined;
  let confirming: string | undefined;
  let last: SectionSnapshot | undefined;

  const clearSecrets = () => {
    address.value = '';
    username.value = '';
    password.value = '';
  };
  const syncKind = () => {
    const xtream = kind.value === 'xtream';
    addressLabel.textContent = xtream ? 'Server address' : 'Private playlist URL';
    address.placeholder = xtream ? SERVER_PLACEHOLDER : PLAYLIST_PLACEHOLDER;
    usernameField.hidden = passwordField.hidden = !xtream;
    username.required = password.required = xtream;
    address.setCustomValidity(addressMessage(address.value, allowHttp.checked));
    hint.hidden = !looksLikePlaylistLink(kind.value as FormKind, address.value);
  };
  const openForm = (account: AccountMetadata | undefined) => {
    editing = account;
    const values = initialValues(account);
    name.value = values.name;
    kind.value = values.kind;
    allowHttp.checked = values.allowHttp;
    clearSecrets();
    title.textContent = account ? FORM_TEXT.titleUpdate : FORM_TEXT.titleNew;
    guidance.textContent = account ? FORM_TEXT.guidanceUpdate : FORM_TEXT.guidanceNew;
    syncKind();
    form.hidden = false;
    name.focus();
  };
  const closeForm = () => {
    clearSecrets();
    form.hidden = true;
    editing = undefined;
  };

  const drawAccount = (account: AccountMetadata, snapshot: SectionSnapshot): HTMLLIElement => {
    const idle = snapshot.busy === undefined;
    const button = (text: string, control: string, run: () => void) => {
      const element = make('button', { type: 'button', textContent: text, disabled: !idle });
      element.dataset['account'] = account.id;
      element.dataset['control'] = control;
      element.addEventListener('click', run);
      return element;
    };
    const buffer = snapshot.buffers[account.id]!;
    const select = make('select', { disabled: !idle || buffer.saving },
      ...BUFFER_CHOICES.map(([value, text]) => make('option', { value, textContent: text, selected: value === buffer.value })));
    select.dataset['account'] = account.id;
    select.dataset['control'] = 'buffer';
    select.addEventListener('change', () => void section.setBuffer(account, select.value as BufferProfile));
    const controls = [
      button(account.requiresSignIn ? 'Sign in again' : 'Edit sign-in', 'edit', () => openForm(account)),
      ...(account.requiresSignIn ? [] : [
        button('Refresh channels', 'refresh', () => void section.refresh(account)),
        ...(needs.browse ? [button('Watch channels', 'watch', () => void section.watch(account))] : []),
      ]),
      button('Remove', 'remove', () => {
        confirming = account.id;
        draw(section.snapshot());
        host.querySelector<HTMLButtonElement>('[data-control="confirm-remove"]')?.focus();
      }),
    ];
    const item = make('li', { className: 'account-item' },
      make('strong', { textContent: account.name }), make('p', { textContent: accountSummary(account) }),
      make('label', { className: 'account-field' }, make('span', { textContent: 'Live buffer' }), select),
      make('p', { className: 'account-note', textContent: buffer.status || 'Applies from the next channel you start.' }),
      make('div', { className: 'account-actions' }, ...controls));
    if (confirming === account.id) {
      const yes = button('Remove sign-in', 'confirm-remove', () => {
        confirming = undefined;
        void section.remove(account);
      });
      const no = button('Keep account', 'keep', () => {
        confirming = undefined;
        draw(section.snapshot());
        focus({ account: account.id, control: 'remove' });
      });
      const question = make('div', { className: 'account-confirm' }, make('p', { textContent: SECTION_TEXT.removeQuestion }), yes, no);
      question.setAttribute('role', 'alertdialog');
      item.append(question);
    }
    return item;
  };

  function draw(snapshot: SectionSnapshot): void {
    last = snapshot;
    const idle = snapshot.busy === undefined;
    status.textContent = snapshot.status;
    add.disabled = reload.disabled = !idle;
    cancel.hidden = idle;
    host.toggleAttribute('aria-busy', !idle);
    for (const control of form.elements) (control as HTMLInputElement).disabled = !idle;
    close.disabled = false;
    list.replaceChildren(...(snapshot.loaded && snapshot.accounts.length === 0
      ? [make('li', { className: 'account-empty', textContent: SECTION_TEXT.empty })]
      : snapshot.accounts.map((account) => drawAccount(account, snapshot))));
  }

  function focus(target: FocusTarget): void {
    // A request that ends moves only a focus the section held (or lost with its redraw): the
    // list read when Settings opens must not pull the user's focus from elsewhere.
    const active = document.activeElement;
    if (active && active !== document.body && !host.contains(active)) return;
    const wanted = target === 'add' ? add : target === 'reload' ? reload
      : host.querySelector<HTMLElement>(`[data-account="${target.account}"][data-control="${target.control}"]`);
    // A control that vanished with its account hands focus to "Add account".
    (wanted && !wanted.hidden && !(wanted as HTMLButtonElement).disabled ? wanted : add).focus();
  }

  const section = new AccountSection(needs, { draw, focus });

  add.addEventListener('click', () => openForm(undefined));
  reload.addEventListener('click', () => void section.update());
  cancel.addEventListener('click', () => section.cancel());
  close.addEventListener('click', () => {
    closeForm();
    add.focus();
  });
  kind.addEventListener('change', syncKind);
  allowHttp.addEventListener('change', syncKind);
  address.addEventListener('input', syncKind);
  form.addEventListener('submit', (event) => {
    event.preventDefault();
    syncKind();
    if (!form.reportValidity()) return;
    const values: FormValues = {
      name: name.value, kind: kind.value as FormKind, address: address.value,
      username: username.value, password: password.value, allowHttp: allowHttp.checked,
    };
    const account = editing;
    closeForm();
    void section.save(values, account);
  });
  draw(section.snapshot());

  return {
    section,
    update: () => section.update(),
    suspend() {
      closeForm();
      confirming = undefined;
      section.suspend();
      if (last) draw(section.snapshot());
    },
    dispose() {
      closeForm();
      section.dispose();
    },
  };
}
