// A save that waits for a quiet moment (the editors' autosave timers).
/**
 * One waiting save on a timer. `flush` writes a waiting save at once and
 * resolves when it, and a save already running, is done: the window is
 * closing and the program ends right after.
 */
export class Autosave {
  private timer: ReturnType<typeof setTimeout> | null = null;
  private pending: (() => unknown) | null = null;
  private running: Promise<unknown> | null = null;

  constructor(private readonly ms: number) {}

  schedule(save: () => unknown, ms = this.ms): void {
    this.cancel();
    this.pending = save;
    this.timer = setTimeout(() => this.run(), ms);
  }

  cancel(): void {
    if (this.timer) clearTimeout(this.timer);
    this.timer = null;
    this.pending = null;
  }

  get waiting(): boolean {
    return this.pending !== null;
  }

  async flush(): Promise<void> {
    if (this.pending) this.run();
    await this.running;
  }

  private run(): void {
    const save = this.pending;
    this.cancel();
    if (!save) return;
    const done: Promise<unknown> = Promise.resolve(save())
      .catch(() => {})
      .finally(() => {
        if (this.running === done) this.running = null;
      });
    this.running = done;
  }
}
