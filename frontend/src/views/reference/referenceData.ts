// The fixed content of the code reference: signatures, syntax blocks, examples.

export const RETURN_KEYS: Record<string, string> = {
  Treffer: 'reference.ret.treffer',
  Liste: 'reference.ret.liste',
  Pfad: 'reference.ret.pfad',
  Text: 'reference.ret.text',
  bool: 'reference.ret.bool',
  Wert: 'reference.ret.wert',
  Zahl: 'reference.ret.zahl',
  Map: 'reference.ret.map',
};

export interface CommandDoc {
  sig: string;
  /** The signature with English parameter names, where they differ. */
  sigEn?: string;
  ret: string | null;
  desc: string;
}

export interface CommandGroup {
  id: string;
  commands: CommandDoc[];
}

const c = (sig: string, ret: string | null, id: string, sigEn?: string): CommandDoc => ({
  sig,
  ...(sigEn ? { sigEn } : {}),
  ret,
  desc: `reference.cmd.${id}.desc`,
});

/** The signature as shown in a language: the German parameter names only on the German page. */
export function signatureIn(cmd: CommandDoc, lang: string): string {
  return lang === 'de' ? cmd.sig : (cmd.sigEn ?? cmd.sig);
}

export const COMMAND_GROUPS: CommandGroup[] = [
  {
    id: 'anchorSearch',
    commands: [
      c('find(name)', 'Treffer', 'find'),
      c('find_all(name)', 'Liste', 'findAll'),
      c('click(name)', null, 'click'),
      c('double_click(name)', null, 'doubleClick'),
      c('right_click(name)', null, 'rightClick'),
      c('middle_click(name)', null, 'middleClick'),
      c('move_to_anchor(name)', null, 'moveToAnchor'),
      c('wait_for(name, timeout_ms)', 'Treffer', 'waitFor'),
      c('try_wait_for(name, timeout_ms)', 'bool', 'tryWaitFor'),
      c('wait_for_any([namen], timeout_ms)', 'Text', 'waitForAny', 'wait_for_any([names], timeout_ms)'),
      c('try_wait_for_any([namen], timeout_ms)', 'Text', 'tryWaitForAny', 'try_wait_for_any([names], timeout_ms)'),
      c('wait_for_change(name, timeout_ms)', 'bool', 'waitForChange'),
      c('scroll_until(name, max_iter, dy_per_step)', null, 'scrollUntil'),
      c('scroll_at_anchor(name, dy)', null, 'scrollAtAnchor2'),
      c('scroll_at_anchor(name, dx, dy)', null, 'scrollAtAnchor3'),
      c('drag_to(from, to)', null, 'dragTo'),
      c('drag_to_xy(from, x, y)', null, 'dragToXy'),
      c('drag_rel(from, dx, dy, ref_w, ref_h)', null, 'dragRel'),
      c('screenshot_region(name, pfad)', 'Pfad', 'screenshotRegion', 'screenshot_region(name, path)'),
      c('read_text(name, [sprache])', 'Text', 'readText', 'read_text(name, [lang])'),
    ],
  },
  {
    id: 'input',
    commands: [
      c('move_to(x, y)', null, 'moveTo'),
      c('scroll(dx, dy)', null, 'scroll'),
      c('mouse_down(taste)', null, 'mouseDown', 'mouse_down(button)'),
      c('mouse_up(taste)', null, 'mouseUp', 'mouse_up(button)'),
      c('type_text(text)', null, 'typeText'),
      c('press_key(taste)', null, 'pressKey', 'press_key(key)'),
      c('key_down(taste)', null, 'keyDown', 'key_down(key)'),
      c('key_up(taste)', null, 'keyUp', 'key_up(key)'),
      c('press_combo([modifier], taste)', null, 'pressCombo', 'press_combo([modifiers], key)'),
    ],
  },
  {
    id: 'system',
    commands: [
      c('clipboard_read()', 'Text', 'clipboardRead'),
      c('clipboard_write(text)', null, 'clipboardWrite'),
      c('run_shell(befehl)', 'Text', 'runShell', 'run_shell(command)'),
      c('open_url(url)', null, 'openUrl'),
      c('notify(titel, text)', null, 'notify', 'notify(title, text)'),
      c('screenshot()', null, 'screenshot'),
      c('sleep_ms(ms)', null, 'sleepMs'),
      c('log_info(text)', null, 'logInfo'),
      c('log_warn(text)', null, 'logWarn'),
      c('env_var(name)', 'Text', 'envVar'),
      c('now_str()', 'Text', 'nowStr'),
      c('now_str(format)', 'Text', 'nowStrFmt'),
      c('timestamp_ms()', 'Zahl', 'timestampMs'),
      c('screen_size()', 'Map', 'screenSize'),
      c('exit_script()', null, 'exitScript'),
      c('exit_script(meldung)', null, 'exitScriptMsg', 'exit_script(message)'),
    ],
  },
  {
    id: 'data',
    commands: [
      c('read_file(pfad)', 'Text', 'readFile', 'read_file(path)'),
      c('write_file(pfad, text)', null, 'writeFile', 'write_file(path, text)'),
      c('append_file(pfad, text)', null, 'appendFile', 'append_file(path, text)'),
      c('file_exists(pfad)', 'bool', 'fileExists', 'file_exists(path)'),
      c('list_dir(pfad)', 'Liste', 'listDir', 'list_dir(path)'),
      c('read_csv(pfad)', 'Liste', 'readCsv', 'read_csv(path)'),
      c('read_csv(pfad, trenner)', 'Liste', 'readCsvDelim', 'read_csv(path, delimiter)'),
      c('write_csv(pfad, zeilen)', null, 'writeCsv', 'write_csv(path, rows)'),
      c('write_csv(pfad, zeilen, trenner)', null, 'writeCsvDelim', 'write_csv(path, rows, delimiter)'),
      c('parse_json(text)', 'Wert', 'parseJson'),
      c('to_json(wert)', 'Text', 'toJson', 'to_json(value)'),
      c('to_json_pretty(wert)', 'Text', 'toJsonPretty', 'to_json_pretty(value)'),
      c('random_int(a, b)', 'Zahl', 'randomInt'),
    ],
  },
];

export interface SyntaxBlock {
  heading: string;
  sentence: string | null;
  code: string;
}

export const SYNTAX_BLOCKS: SyntaxBlock[] = [
  {
    heading: 'reference.syntax.comments',
    sentence: null,
    code: `// Zeilenkommentar
/* Block-
   kommentar */`,
  },
  {
    heading: 'reference.syntax.vars',
    sentence: 'reference.syntax.varsDesc',
    code: `let zahl  = 42;        // Ganzzahl
let preis = 3.99;      // Fließkomma
let aktiv = true;      // bool
let name  = "Anna";    // String
let leer  = ();        // "nichts" (unit)`,
  },
  {
    heading: 'reference.syntax.conditions',
    sentence: null,
    code: `let x = 10;
if x > 5 {
    log_info("groß");
} else if x == 5 {
    log_info("genau fünf");
} else {
    log_info("klein");
}`,
  },
  {
    heading: 'reference.syntax.loops',
    sentence: null,
    code: `// Zähl-Schleife (0,1,2,3,4)
for i in 0..5 {
    log_info("i = " + i);
}

// Über eine Liste iterieren
for eintrag in ["a", "b", "c"] {
    log_info(eintrag);
}

// Bedingte Schleife
let i = 0;
while i < 3 {
    i += 1;
}

// Endlosschleife mit Abbruch
loop {
    i += 1;
    if i > 10 { break; }
}`,
  },
  {
    heading: 'reference.syntax.functions',
    sentence: 'reference.syntax.functionsDesc',
    code: `fn quadrat(x) {
    x * x    // letzter Ausdruck ohne ; = Rückgabewert
}

let y = quadrat(6);    // 36`,
  },
  {
    heading: 'reference.syntax.arrays',
    sentence: null,
    code: `let liste = [1, 2, 3];
liste.push(4);             // [1, 2, 3, 4]
let erstes = liste[0];
let anzahl = liste.len();`,
  },
  {
    heading: 'reference.syntax.maps',
    sentence: null,
    code: `let person = #{ name: "Anna", alter: 30 };
let n = person.name;
let a = person["alter"];   // 30
person.stadt = "Berlin";   // Feld hinzufügen`,
  },
  {
    heading: 'reference.syntax.strings',
    sentence: null,
    code: `let name = "Anna";
let gruss = "Hallo " + name + "!";
let laenge = gruss.len();`,
  },
  {
    heading: 'reference.syntax.errors',
    sentence: 'reference.syntax.errorsDesc',
    code: `try {
    click("vielleicht_da");
} catch (err) {
    log_warn("nicht gefunden: " + err);
}`,
  },
];

export interface Example {
  id: string;
  code: string;
}

export const EXAMPLES: Example[] = [
  {
    id: 'login',
    code: `// Warten bis das Login-Feld sichtbar ist (max. 5 s)
wait_for("feld_benutzer", 5000);

click("feld_benutzer");
type_text("max.mustermann");

click("feld_passwort");
type_text("kuchen478");

click("button_anmelden");
wait_for("startseite", 8000);
log_info("Anmeldung erfolgreich");`,
  },
  {
    id: 'cookie',
    code: `if try_wait_for("cookie_akzeptieren", 2000) {
    click("cookie_akzeptieren");
    log_info("Cookie-Banner geschlossen");
} else {
    log_info("Kein Banner da");
}`,
  },
  {
    id: 'scroll',
    code: `// Negatives dy = nach unten; bis zu 30 Schritte versuchen
scroll_until("ziel_eintrag", 30, -3);
click("ziel_eintrag");`,
  },
  {
    id: 'csv',
    code: `let zeilen = read_csv("/home/user/daten/kontakte.csv");
for zeile in zeilen {
    click("feld_name");
    type_text(zeile[0]);     // erste Spalte
    click("feld_email");
    type_text(zeile[1]);     // zweite Spalte
    click("button_speichern");
    wait_for("bestaetigung", 4000);
}
log_info("Fertig: " + zeilen.len() + " Zeilen");`,
  },
  {
    id: 'errorHandling',
    code: `try {
    click("optionaler_hinweis_schliessen");
} catch (err) {
    log_warn("Hinweis nicht da, weiter: " + err);
}
click("weiter");`,
  },
  {
    id: 'waitAny',
    code: `// Erfolg ODER Fehlermeldung — was zuerst auftaucht, gewinnt
let was = try_wait_for_any(["dialog_fertig", "fehler_banner"], 8000);
if was == "fehler_banner" {
    // Beweisfoto mit Zeitstempel im Dateinamen sichern
    screenshot_region("fehler_banner", "captures/fehler_" + now_str() + ".png");
    notify("Korvane", "Lauf abgebrochen: Fehlermeldung erkannt");
    exit_script("Fehler im Zielprogramm");
}
if was == "" {
    exit_script("Timeout: nichts erschienen");
}
click("dialog_fertig");
log_info("Fertig um " + now_str("%H:%M"));`,
  },
];
