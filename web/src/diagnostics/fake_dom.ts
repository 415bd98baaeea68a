// A small stand-in for the page's elements in unit tests, which run without a browser: enough
// of an element, a dialog and the document for the diagnostics views.
type Listener = (event: { type: string; key?: string; preventDefault(): void; defaultPrevented?: boolean }) => void;

export class FakeElement {
  id = '';
  className = '';
  hidden = false;
  title = '';
  dateTime = '';
  disabled = false;
  open = false;
  scrollTop = 0;
  clientHeight = 100;
  scrollHeight = 1_000;
  offsetHeight = 50;
  children: FakeElement[] = [];
  parent: FakeElement | null = null;
  readonly dataset: Record<string, string> = {};
  readonly style: Record<string, string> = {};
  private text = '';
  private readonly attributes = new Map<string, string>();
  private readonly listeners = new Map<string, Set<Listener>>();
  focused = 0;

  constructor(readonly tagName = 'div') {}

  get textContent(): string {
    return this.children.length ? this.children.map((child) => child.textContent).join(' ') : this.text;
  }
  set textContent(value: string) {
    this.children = [];
    this.text = value;
  }
  get firstElementChild(): FakeElement | null {
    return this.children[0] ?? null;
  }
  setAttribute(name: string, value: string): void {
    this.attributes.set(name, value);
  }
  getAttribute(name: string): string | null {
    return this.attributes.get(name) ?? null;
  }
  append(...nodes: FakeElement[]): void {
    for (const node of nodes) {
      node.parent = this;
      this.children.push(node);
    }
  }
  replaceChildren(...nodes: FakeElement[]): void {
    this.children = [];
    this.append(...nodes);
  }
  remove(): void {
    if (this.parent) this.parent.children = this.parent.children.filter((child) => child !== this);
    this.parent = null;
  }
  addEventListener(type: string, listener: Listener): void {
    if (!this.listeners.has(type)) this.listeners.set(type, new Set());
    this.listeners.get(type)!.add(listener);
  }
  removeEventListener(type: string, listener: Listener): void {
    this.listeners.get(type)?.delete(listener);
  }
  listenerCount(): number {
    return [...this.listeners.values()].reduce((sum, set) => sum + set.size, 0);
  }
  /** Dispatches an event; answers whether a listener prevented its default. */
  dispatch(type: string, init: { key?: string } = {}): boolean {
    let prevented = false;
    const event = { type, ...init, preventDefault: () => void (prevented = true) };
    for (const listener of this.listeners.get(type) ?? []) listener(event);
    return prevented;
  }
  click(): void {
    this.dispatch('click');
  }
  focus(): void {
    this.focused += 1;
    fakeDocument.activeElement = this;
  }
  showModal(): void {
    this.open = true;
  }
  close(): void {
    this.open = false;
  }
  getClientRects(): unknown[] {
    return this.hidden ? [] : [{}];
  }
  getBoundingClientRect(): { left: number; top: number; width: number; height: number } {
    return this.box;
  }
  box = { left: 0, top: 0, width: 0, height: 0 };
  querySelector(selector: string): FakeElement | null {
    return this.all().find((element) => `#${element.id}` === selector || `.${element.className}` === selector) ?? null;
  }
  querySelectorAll(selector: string): FakeElement[] {
    const last = selector.split(' ').pop()!;
    return this.all().filter((element) => element.tagName === last || `.${element.className}` === last);
  }
  all(): FakeElement[] {
    return this.children.flatMap((child) => [child, ...child.all()]);
  }
}

const documentListeners = new FakeElement('document');

export const fakeDocument = {
  activeElement: null as FakeElement | null,
  visibilityState: 'visible' as 'visible' | 'hidden',
  createElement: (tag: string) => new FakeElement(tag),
  createElementNS: (_space: string, tag: string) => new FakeElement(tag),
  addEventListener: (type: string, listener: Listener) => documentListeners.addEventListener(type, listener),
  removeEventListener: (type: string, listener: Listener) => documentListeners.removeEventListener(type, listener),
  dispatch: (type: string) => documentListeners.dispatch(type),
};

/** An element with an id, placed under `root`. */
export function child(root: FakeElement, id: string, tag = 'div'): FakeElement {
  const element = new FakeElement(tag);
  element.id = id;
  root.append(element);
  return element;
}
