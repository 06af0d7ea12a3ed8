// The single undo offer of the anchor list: the deleted anchor is kept for a short
// while; an undo waits for the deletion still running so that the restore cannot
// land before the delete and be wiped by it.
import type { Anchor } from '../../lib/types';

export const UNDO_MS = 6000;

export interface Offer {
  name: string;
  anchor: Anchor;
  deletion: Promise<unknown>;
}

export class UndoOffer {
  private offer: Offer | null = null;
  private timer: ReturnType<typeof setTimeout> | null = null;

  constructor(private readonly onChange: (offer: Offer | null) => void) {}

  get current(): Offer | null {
    return this.offer;
  }

  /** Replaces any earlier offer; the new one lapses after UNDO_MS. */
  offerFor(name: string, anchor: Anchor, deletion: Promise<unknown>): void {
    this.cancelTimer();
    // a failed deletion is reported by the shell; the offer only waits for its end
    this.offer = { name, anchor, deletion: deletion.catch(() => undefined) };
    this.timer = setTimeout(() => this.withdraw(), UNDO_MS);
    this.onChange(this.offer);
  }

  /** Takes the offer away and returns it (null when none is offered). */
  take(): Offer | null {
    const o = this.offer;
    this.withdraw();
    return o;
  }

  dispose(): void {
    this.cancelTimer();
    this.offer = null;
  }

  private withdraw(): void {
    this.cancelTimer();
    if (this.offer) {
      this.offer = null;
      this.onChange(null);
    }
  }

  private cancelTimer(): void {
    if (this.timer) clearTimeout(this.timer);
    this.timer = null;
  }
}

/** Runs an undo: wait for the deletion, restore, then let the shell reload and select. */
export async function runUndo(
  offer: Offer,
  restore: (name: string, anchor: Anchor) => Promise<unknown>,
  afterRestore: () => Promise<void> | void,
): Promise<void> {
  await offer.deletion;
  await restore(offer.name, offer.anchor);
  await afterRestore();
}
