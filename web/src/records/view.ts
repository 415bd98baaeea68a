// A view of the page as its area declares it: its markup, placed in one region of the shell,
// and the controller mounted over that markup. Generic over the context the controller is given,
// so an area states what it needs and only the application, which knows every area, supplies it.

/** Where in the shell a view's markup goes. */
export type ViewRegion = 'browser' | 'player' | 'pages' | 'dialogs';

export const VIEW_REGIONS: readonly ViewRegion[] = ['browser', 'player', 'pages', 'dialogs'];

/** A page of the primary view (the guide page, an archive page): how it opens and closes. */
export interface PrimaryPage {
  open(argument: string): void | Promise<void>;
  close(): void | Promise<void>;
}

interface ViewMarkup {
  /** Unique among the views; a page's id is how navigation asks for it. */
  readonly id: string;
  /** The view's elements as HTML: the fragment beside its controller, imported raw. */
  readonly markup: string;
}

/**
 * A view of the shell's regions, or a page of the primary view. A view without `mount` is only
 * markup: the controller that drives it is built by start-up or by another view's mount.
 */
export type View<C> = ViewMarkup &
  (
    | { readonly region: Exclude<ViewRegion, 'pages'>; readonly mount?: (context: C) => void }
    | { readonly region: 'pages'; readonly mount: (context: C) => PrimaryPage }
  );
