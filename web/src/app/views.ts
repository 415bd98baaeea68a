// The registry of the page's views. The shell holds one `<template data-views="REGION">` per
// region; `compose` fills each with its views' markup, in the order they were registered, at the
// shell stage of start-up, before any controller looks up its elements. `mount` then builds
// every view's controller once, in the same order, so a view the later ones need comes first.
import { VIEW_REGIONS, type PrimaryPage, type View, type ViewRegion } from '../records/view';

/** What start-up needs of the registry: the shell's regions filled. */
export interface ShellComposer {
  compose(root: ParentNode): void;
}

/** Where navigation finds the pages of the primary view, by id. */
export interface PrimaryPages {
  get(id: string): PrimaryPage | undefined;
}

export class ViewRegistry<C> implements ShellComposer, PrimaryPages {
  readonly #views: View<C>[] = [];
  readonly #mounted = new Set<string>();
  readonly #pages = new Map<string, PrimaryPage>();
  #composed = false;

  constructor(views: readonly View<C>[] = []) {
    for (const view of views) this.register(view);
  }

  register(view: View<C>): void {
    if (this.#composed) throw new Error(`The view "${view.id}" came after the shell was composed.`);
    if (this.#views.some((known) => known.id === view.id)) throw new Error(`The view "${view.id}" is registered twice.`);
    this.#views.push(view);
  }

  /** The views of one region, in registration order. */
  inRegion(region: ViewRegion): readonly View<C>[] {
    return this.#views.filter((view) => view.region === region);
  }

  compose(root: ParentNode): void {
    if (this.#composed) throw new Error('The shell is composed once.');
    const placeholders = new Map<string, HTMLTemplateElement>();
    for (const placeholder of root.querySelectorAll<HTMLTemplateElement>('template[data-views]')) {
      const region = placeholder.dataset['views'] ?? '';
      if (!(VIEW_REGIONS as readonly string[]).includes(region) || placeholders.has(region)) {
        throw new Error(`The shell's view region "${region}" is unknown or repeated.`);
      }
      placeholders.set(region, placeholder);
    }
    for (const region of VIEW_REGIONS) {
      const views = this.inRegion(region);
      const placeholder = placeholders.get(region);
      if (!placeholder) {
        if (views.length) throw new Error(`The shell has no region "${region}" for the view "${views[0]!.id}".`);
        continue;
      }
      placeholder.innerHTML = views.map((view) => view.markup.trim()).join('\n');
      placeholder.replaceWith(placeholder.content);
    }
    this.#composed = true;
  }

  /** Builds the controllers of the views not mounted yet; each view is mounted once. */
  mount(context: C): void {
    if (!this.#composed) throw new Error('The views mount after the shell is composed.');
    for (const view of this.#views) {
      if (this.#mounted.has(view.id)) continue;
      this.#mounted.add(view.id);
      if (view.region === 'pages') this.#pages.set(view.id, view.mount(context));
      else view.mount?.(context);
    }
  }

  get(id: string): PrimaryPage | undefined {
    return this.#pages.get(id);
  }
}
