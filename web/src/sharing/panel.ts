// The settings panel "Encrypted LAN sharing": the connection setup, start and stop, the address
// and invitation to show on the other device, the phone controller's channel scope and the
// connected devices. Every action goes through the sharing service; a failure is said in the alert
// line.
import type { SharingService, SharingSettings, SharingState } from './service';
import './panel.css';

const SHOWN_CHANNELS = 50;

const MARKUP = `
<section class="lan-sharing" aria-label="Encrypted LAN sharing">
  <h4>Watch on another device</h4>
  <p class="lan-sharing-status" role="status"></p>
  <p class="lan-sharing-alert" role="alert"></p>
  <details class="lan-sharing-setup" open>
    <summary>Connection setup</summary>
    <form class="lan-sharing-form">
      <label>Private interface IPv4 address <input name="bindAddress" required autocomplete="off" inputmode="decimal"></label>
      <label>Port <input name="port" type="number" min="1" max="65535" required autocomplete="off"></label>
      <label>Trusted certificate file <input name="certPath" required autocomplete="off"></label>
      <label>Certificate private key file <input name="keyPath" required autocomplete="off"></label>
      <label class="lan-sharing-check"><input name="allowHttp" type="checkbox"> Allow HTTP upstream streams for this sharing session</label>
      <p class="lan-sharing-note">Your other device must trust this certificate. Sharing stays encrypted; no browser trust checks are bypassed.</p>
      <button type="submit" data-sharing="start">Start sharing</button>
    </form>
  </details>
  <button type="button" data-sharing="stop">Stop sharing</button>
  <div class="lan-sharing-live" hidden>
    <p class="lan-sharing-address"></p>
    <p class="lan-sharing-invitation"></p>
    <button type="button" data-sharing="invite-viewer">New view-only invitation</button>
    <fieldset class="lan-sharing-scope">
      <legend>Phone control channel scope</legend>
      <label>Search channels for phone scope <input type="search" name="scopeSearch" autocomplete="off"></label>
      <p class="lan-sharing-scope-status" aria-live="polite"></p>
      <label>Channels allowed for phone control <select name="scope" multiple size="6"></select></label>
      <button type="button" data-sharing="invite-controller">Invite scoped phone controller</button>
    </fieldset>
    <button type="button" data-sharing="refresh">Refresh connected devices</button>
    <ul class="lan-sharing-viewers" aria-label="Connected devices"></ul>
  </div>
</section>`;

/** The status line of a service state. */
export function statusText(state: SharingState['state']): string {
  if (state === 'sharing') return 'Sharing is on';
  if (state === 'stopped') return 'Sharing is off';
  return `Sharing: ${state}`;
}

export function invitationText(invitation: SharingState['invitation']): string {
  if (!invitation) return '';
  const kind = invitation.role === 'controller' ? 'Phone controller invitation' : 'View-only invitation';
  return `${kind}: ${invitation.secret} (single use; expires in two minutes)`;
}

/** The scope list: the first 50 host channels whose names hold the search text, ignoring case. */
export function scopeChoices<T extends { name: string }>(channels: readonly T[], search: string): { shown: T[]; matches: number } {
  const needle = search.toLocaleLowerCase();
  const found = channels.filter((channel) => channel.name.toLocaleLowerCase().includes(needle));
  return { shown: found.slice(0, SHOWN_CHANNELS), matches: found.length };
}

export class SharingPanel {
  readonly #root: HTMLElement;
  readonly #selected = new Set<string>();
  #failure: string | null = null;
  readonly #unsubscribe: () => void;
  #disposed = false;

  constructor(
    readonly service: SharingService,
    container: HTMLElement,
  ) {
    container.innerHTML = MARKUP;
    this.#root = container.querySelector('.lan-sharing') as HTMLElement;
    this.#form().addEventListener('submit', (event) => {
      event.preventDefault();
      this.#act(() => this.service.start(this.#settings()));
    });
    this.#root.addEventListener('click', (event) => {
      const action = (event.target as HTMLElement).closest<HTMLElement>('[data-sharing]')?.dataset['sharing'];
      if (action === 'stop') this.#act(() => this.service.stop());
      else if (action === 'invite-viewer') this.#act(() => this.service.invite('viewer'));
      else if (action === 'invite-controller') this.#act(() => this.service.invite('controller', [...this.#selected]));
      else if (action === 'refresh') {
        this.#renderScope();
        this.#act(() => this.service.refreshViewers());
      } else if (action === 'revoke') {
        const viewer = (event.target as HTMLElement).closest<HTMLElement>('[data-viewer]')?.dataset['viewer'];
        if (viewer) this.#act(() => this.service.revoke(viewer));
      }
    });
    this.#input('scopeSearch').addEventListener('input', () => this.#renderScope());
    this.#scopeList().addEventListener('change', () => {
      for (const option of this.#scopeList().options) {
        if (option.selected) this.#selected.add(option.value);
        else this.#selected.delete(option.value);
      }
      this.#renderScopeStatus();
    });
    this.#unsubscribe = service.subscribe((state) => this.#render(state));
    void this.#fillSaved();
  }

  #form = () => this.#root.querySelector('.lan-sharing-form') as HTMLFormElement;
  #input = (name: string) => this.#root.querySelector(`[name="${name}"]`) as HTMLInputElement;
  #scopeList = () => this.#root.querySelector('[name="scope"]') as HTMLSelectElement;
  #part = (name: string) => this.#root.querySelector(`.lan-sharing-${name}`) as HTMLElement;
  #button = (name: string) => this.#root.querySelector(`[data-sharing="${name}"]`) as HTMLButtonElement;

  #settings(): SharingSettings {
    return {
      bindAddress: this.#input('bindAddress').value.trim(),
      port: Number(this.#input('port').value),
      certPath: this.#input('certPath').value.trim(),
      keyPath: this.#input('keyPath').value.trim(),
      allowHttp: this.#input('allowHttp').checked,
    };
  }

  /** Saved settings fill the fields the user left empty. */
  async #fillSaved(): Promise<void> {
    const saved = await this.service.host.loadSettings?.().catch(() => null);
    if (!saved || this.#disposed) return;
    const fill = (name: string, value: string) => {
      if (this.#input(name).value === '') this.#input(name).value = value;
    };
    fill('bindAddress', saved.bindAddress);
    fill('port', String(saved.port));
    fill('certPath', saved.certPath);
    fill('keyPath', saved.keyPath);
    this.#input('allowHttp').checked ||= saved.allowHttp;
  }

  #act(action: () => Promise<void>): void {
    this.#failure = null;
    this.#render(this.service.snapshot());
    action().then(
      () => undefined,
      (error: unknown) => {
        if (this.#disposed) return;
        this.#failure = error instanceof Error && error.message ? error.message : 'Sharing action failed.';
        this.#render(this.service.snapshot());
      },
    );
  }

  #render(state: SharingState): void {
    if (this.#disposed) return;
    const sharing = state.state === 'sharing';
    this.#part('status').textContent = statusText(state.state);
    this.#part('alert').textContent = this.#failure ?? state.error ?? '';
    this.#button('start').disabled = state.state !== 'stopped' && state.state !== 'failed';
    this.#button('stop').disabled = state.state === 'stopped' || state.state === 'stopping';
    const setup = this.#part('setup') as HTMLDetailsElement;
    const live = this.#part('live');
    if (sharing && live.hidden) {
      setup.open = false;
      this.#renderScope();
    }
    live.hidden = !sharing;
    this.#part('address').textContent = state.address ? `Open ${state.address} on your device` : '';
    this.#part('invitation').textContent = invitationText(state.invitation);
    this.#part('viewers').replaceChildren(
      ...state.viewers.map((viewer) => {
        const item = document.createElement('li');
        item.dataset['viewer'] = viewer;
        const name = document.createElement('span');
        name.textContent = viewer.slice(0, 12);
        name.title = viewer;
        const button = document.createElement('button');
        button.type = 'button';
        button.dataset['sharing'] = 'revoke';
        button.textContent = 'Disconnect';
        item.append(name, button);
        return item;
      }),
    );
  }

  #renderScope(): void {
    const { shown, matches } = this.#scopeChoices();
    this.#scopeList().replaceChildren(
      ...shown.map((channel) => {
        const option = document.createElement('option');
        option.value = channel.id;
        option.textContent = channel.name;
        option.selected = this.#selected.has(channel.id);
        return option;
      }),
    );
    this.#renderScopeStatus(matches);
  }

  #scopeChoices = () => scopeChoices(this.service.host.channels(), this.#input('scopeSearch').value);

  #renderScopeStatus(matches = this.#scopeChoices().matches): void {
    this.#part('scope-status').textContent = `${matches} matches; showing up to ${SHOWN_CHANNELS}. ${this.#selected.size} channels selected.`;
  }

  async dispose(): Promise<void> {
    if (this.#disposed) return;
    this.#disposed = true;
    this.#unsubscribe();
    await this.service.dispose();
  }
}
