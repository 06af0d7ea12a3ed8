// The one script run the back end allows at a time, as both editors see it:
// whether one is active, how the last one ended, and Stop.
import { listen, type Unlisten } from './bridge';
import { CommandApi } from './commands';
import { asIs, message, type Message } from './i18n';
import type { ActionLines } from './scriptActions';

export type RunOutcome = '' | 'running' | 'finished' | 'aborted' | 'failed';

export interface ScriptRunState {
  active: boolean;
  id: number;
  outcome: RunOutcome;
  error: string;
  /** The script line the error names, 0 for none. */
  line: number;
  /** Whether F9 can end the run. */
  f9: boolean;
  /** Without F9: whether the run's notification shows Stop (the desktop's notifications have buttons). */
  notification_stop?: boolean;
}

export const IDLE_RUN: ScriptRunState = { active: false, id: 0, outcome: '', error: '', line: 0, f9: true };

let current: ScriptRunState = IDLE_RUN;
const watchers = new Set<(s: ScriptRunState) => void>();
let unlisten: Unlisten | null = null;

function publish(next: ScriptRunState): void {
  // An answer of get_script_run may arrive after a newer event.
  if (next.id < current.id || (next.id === current.id && current.outcome !== 'running' && next.outcome === 'running'))
    return;
  current = next;
  for (const w of watchers) w(current);
}

/** Calls `cb` now and at every change of the run; returns the unsubscribe. */
export function watchScriptRun(cb: (s: ScriptRunState) => void): () => void {
  watchers.add(cb);
  if (!unlisten) {
    unlisten = listen<ScriptRunState>('qv-script-run', (ev) => publish(ev.payload));
    CommandApi.getScriptRun().then(publish, () => {});
  }
  cb(current);
  return () => {
    watchers.delete(cb);
    if (watchers.size === 0 && unlisten) {
      unlisten();
      unlisten = null;
    }
  };
}

/** For tests: forget what was seen. */
export function resetScriptRun(): void {
  unlisten?.();
  unlisten = null;
  watchers.clear();
  current = IDLE_RUN;
}

/** The back end's answer to a Stop that came after the run had ended. */
export const NO_RUN_ACTIVE = 'Es läuft gerade kein Skript.';

/**
 * Stop. One pressed just after the run ended is no fault: the status says
 * how the run ended (or that none is running), in the page's language.
 * `generated`: the run's code was generated (the block editor).
 */
export async function stopScript(lines: ActionLines, generated = false): Promise<void> {
  try {
    await CommandApi.stopScript();
  } catch (e) {
    const text = String(e);
    if (text.includes(NO_RUN_ACTIVE)) {
      lines.status(outcomeMessage(current, generated) ?? message('run.no_run_active'));
      return;
    }
    lines.error(asIs(text));
  }
}

/**
 * Follows the run one view started: from the start until its end the view's
 * lines say how it goes; `ended` gets the run's end (for marking the line).
 */
export class OwnRun {
  private since: number | null = null;
  // The last run of this view that ended: its answer may come after its end.
  private endedEarly: number | null = null;

  /** Called right before run_script: runs after the one seen now are this view's. */
  starting(): void {
    this.since = current.id;
    this.endedEarly = null;
  }

  /**
   * Called once run_script has answered. A run can end before that answer is
   * handled (a script that does not parse ends at once): its end, not the
   * answer's running text, stays in the status.
   */
  started(s: ScriptRunState, lines: ActionLines, generated: boolean, ended?: (s: ScriptRunState) => void): void {
    if (this.since === null && this.endedEarly === s.id && !s.active) {
      this.endedEarly = null;
      lines.status(outcomeMessage(s, generated));
      return;
    }
    this.update(s, lines, generated, ended);
  }

  /** Called when run_script was refused. */
  refused(): void {
    this.since = null;
  }

  /** `generated`: the line belongs to generated code (the block editor). */
  update(s: ScriptRunState, lines: ActionLines, generated: boolean, ended?: (s: ScriptRunState) => void): void {
    if (this.since === null || s.id <= this.since) return;
    if (s.active) {
      lines.status(
        message(
          s.f9
            ? 'run.status_running'
            : s.notification_stop === false
              ? 'run.status_running_no_f9_no_buttons'
              : 'run.status_running_no_f9',
        ),
      );
      return;
    }
    this.since = null;
    this.endedEarly = s.id;
    lines.status(outcomeMessage(s, generated));
    if (s.outcome === 'failed') lines.error(null);
    ended?.(s);
  }
}

export function outcomeMessage(s: ScriptRunState, generated: boolean): Message | null {
  switch (s.outcome) {
    case 'finished':
      return message('run.status_finished');
    case 'aborted':
      return message('run.status_aborted');
    case 'failed':
      if (s.line > 0)
        return message(generated ? 'run.status_failed_generated_line' : 'run.status_failed_line', {
          line: s.line,
          error: s.error,
        });
      return message('run.status_failed', { error: s.error });
    default:
      return null;
  }
}
