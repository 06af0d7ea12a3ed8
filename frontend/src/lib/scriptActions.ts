// What the blocks tab and the script tab do alike with a script's text: run
// it on the back end, save it into the project under a name the user gives,
// export it to a file. Each view keeps its own texts and its run lock.
import { dialog } from './bridge';
import { CommandApi } from './commands';
import { asIs, type Message } from './i18n';

/** Where a view shows how an action went: one status line, one error line. */
export interface ActionLines {
  status(text: Message | null): void;
  error(text: Message | null): void;
}

export interface RunTexts {
  starting: Message;
  running: Message;
}

/**
 * Starts `code`: the starting text until the back end has taken it, then the
 * running text, or its error text. True when the run was started.
 */
export async function startScript(code: string, lines: ActionLines, texts: RunTexts): Promise<boolean> {
  lines.status(texts.starting);
  lines.error(null);
  try {
    await CommandApi.runScript(code);
    lines.status(texts.running);
    return true;
  } catch (e) {
    lines.error(asIs(String(e)));
    lines.status(null);
    return false;
  }
}

export interface SaveTexts {
  prompt: string;
  suggestedName: string;
  saved: (file: string) => Message;
  failed: (error: string) => Message;
}

/** Asks for a name and saves `code` under it in the project's scripts: the file name written, or null. */
export async function saveScriptAs(code: string, lines: ActionLines, texts: SaveTexts): Promise<string | null> {
  const name = window.prompt(texts.prompt, texts.suggestedName);
  if (!name) return null;
  lines.error(null);
  lines.status(null);
  try {
    const file = await CommandApi.saveScript(name, code);
    lines.status(texts.saved(file));
    return file;
  } catch (e) {
    lines.error(texts.failed(String(e)));
    return null;
  }
}

export interface ExportTexts {
  title: string;
  defaultPath: string;
  filterName: string;
  exported: (path: string) => Message;
  failed: (error: string) => Message;
}

/** Asks where to and writes `code` there as a .rhai file. */
export async function exportScriptFile(code: string, lines: ActionLines, texts: ExportTexts): Promise<void> {
  try {
    const path = await dialog.save({
      title: texts.title,
      defaultPath: texts.defaultPath,
      filters: [{ name: texts.filterName, extensions: ['rhai'] }],
    });
    if (!path) return;
    lines.error(null);
    lines.status(null);
    const written = await CommandApi.exportScript(path, code);
    lines.status(texts.exported(written));
  } catch (e) {
    lines.error(texts.failed(String(e)));
  }
}
