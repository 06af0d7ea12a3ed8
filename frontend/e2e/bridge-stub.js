// In-page stand-in for the window shell, injected before the page's own
// scripts. `window.__stub` is the test's handle: it records every call, answers
// commands from a small in-memory back end, and lets a test replace handlers,
// queue dialog answers and emit back-end events.
(function installStub() {
  if (window.__stub) return;
  const clone = (v) => (v === undefined ? null : JSON.parse(JSON.stringify(v)));
  const U32_MAX = 4294967295;
  const isU32 = (v) => typeof v === 'number' && Number.isInteger(v) && v >= 0 && v <= U32_MAX;

  const state = {
    project: { root: '/home/user/Korvane/default', meta: { name: 'default' } },
    config: { screen_width: 1920, screen_height: 1080, recorder_crop_radius: 100 },
    recents: [{ path: '/home/user/Korvane/default', name: 'default', exists: true }],
    projects: {},
    anchors: [],
    logs: [],
    /** Lines the back end holds (its ring); older ones are gone for the page. */
    ringSize: 1000,
    seq: 0,
    scripts: {},
    stats: { cache_hits: 0, region_hits: 0, fullscreen_hits: 0, misses: 0, cache_us: 0, region_us: 0, fullscreen_us: 0 },
    events: [],
    capability: { screenshot: false, screencast: false, probed: true },
    run: { active: false, id: 0, outcome: '', error: '', line: 0, f9: true },
    /** Whether runs report F9 (false: no readable input device). */
    f9: true,
    /** Whether a readable input device has F8 (get_hotkey_keys). */
    f8: true,
    /** Whether a started run stays active until stopped, with its qv-script-run events. */
    followRuns: false,
  };

  const baseName = (p) => String(p).replace(/\/+$/, '').split('/').pop() || String(p);
  // The back end's file of a script name: trimmed, ".rhai" added unless given.
  const scriptFile = (name) => {
    const n = String(name).trim();
    return n.endsWith('.rhai') ? n : `${n}.rhai`;
  };

  function log(level, message) {
    state.seq += 1;
    state.logs.push({ seq: state.seq, level, message, timestamp_ms: Date.now() });
    if (state.logs.length > state.ringSize) state.logs.splice(0, state.logs.length - state.ringSize);
  }

  const handlers = {
    bootstrap: () => ({ project: state.project, config: state.config, recents: state.recents }),
    list_recent_projects: () => state.recents,
    current_project: () => state.project,
    open_project: ({ path }) => {
      const known = state.projects[path];
      if (known === undefined && !state.recents.some((r) => r.path === path && r.exists)) {
        throw `kein Korvane-Projekt: ${path}`;
      }
      state.project = { root: path, meta: { name: known ?? baseName(path) } };
      state.recents = [
        { path, name: state.project.meta.name, exists: true },
        ...state.recents.filter((r) => r.path !== path),
      ];
      return state.project;
    },
    create_project: ({ path, name }) => {
      if (state.projects[path] !== undefined || state.recents.some((r) => r.path === path)) {
        throw `an dieser Stelle liegt bereits ein Projekt: ${path}`;
      }
      state.projects[path] = name;
      state.project = { root: path, meta: { name } };
      state.recents = [{ path, name, exists: true }, ...state.recents];
      return state.project;
    },
    reinit_runtime: () => null,
    get_config: () => state.config,
    set_config: ({ config }) => {
      for (const key of ['screen_width', 'screen_height', 'recorder_crop_radius']) {
        const v = config ? config[key] : undefined;
        if (!isU32(v)) {
          throw `invalid args \`config\` for command \`set_config\`: invalid type: ${v === null ? 'null' : typeof v}, expected u32`;
        }
      }
      state.config = clone(config);
      return null;
    },
    runtime_status: () => ({ ready: true }),
    get_capture_capability: () => state.capability,
    get_hotkey_keys: () => ({ f8: state.f8 }),
    list_anchors: () => state.anchors,
    save_anchor: ({ anchor }) => {
      state.anchors = state.anchors.filter((a) => a.name !== anchor.name).concat([clone(anchor)]);
      state.anchors.sort((a, b) => (a.name < b.name ? -1 : a.name > b.name ? 1 : 0));
      return null;
    },
    delete_anchor: ({ name }) => {
      if (!state.anchors.some((a) => a.name === name)) throw `Anchor '${name}' nicht gefunden`;
      state.anchors = state.anchors.filter((a) => a.name !== name);
      return null;
    },
    restore_anchor: ({ anchor }) => handlers.save_anchor({ anchor }),
    read_image_data_url: () =>
      'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==',
    get_log_lines: ({ since }) => state.logs.filter((l) => l.seq > since),
    clear_logs: () => {
      state.logs = [];
      return null;
    },
    get_match_telemetry: () => state.stats,
    get_match_events: () => state.events,
    reset_match_telemetry: () => {
      for (const k of Object.keys(state.stats)) state.stats[k] = 0;
      state.events = [];
      return null;
    },
    // As the back end: files "<name>.rhai" listed by name without ".rhai"
    // (sorted by name); read and delete take the name with or without it.
    list_scripts: () =>
      Object.keys(state.scripts)
        .filter((f) => f.endsWith('.rhai') && f.length > 5)
        .map((f) => ({ name: f.slice(0, -5), relative_path: f }))
        .sort((a, b) => (a.name < b.name ? -1 : a.name > b.name ? 1 : 0)),
    save_script: ({ name, content }) => {
      let base = String(name).trim();
      while (/\.(rhai|RHAI)$/.test(base)) base = base.slice(0, -5);
      if (!base) throw 'Skript-Name darf nicht leer sein';
      const file = `${base.replace(/[^A-Za-z0-9_-]/gu, '_')}.rhai`;
      state.scripts[file] = content;
      return file;
    },
    read_script: ({ name }) => {
      const file = scriptFile(name);
      if (!(file in state.scripts)) throw `Skript nicht gefunden: ${name}`;
      return state.scripts[file];
    },
    delete_script: ({ name }) => {
      delete state.scripts[scriptFile(name)];
      return null;
    },
    run_script: () => {
      log('INFO', 'skript-lauf gestartet');
      // Only tests that follow a run see it as active (and its events).
      if (!state.followRuns) return null;
      if (state.run.active) throw 'Es läuft bereits ein Skript — erst stoppen oder sein Ende abwarten, dann erneut starten.';
      state.run = { active: true, id: state.run.id + 1, outcome: 'running', error: '', line: 0, f9: state.f9 };
      setTimeout(() => stub.emit('qv-script-run', state.run), 0);
      return null;
    },
    stop_script: () => {
      if (!state.run.active) throw 'Es läuft gerade kein Skript.';
      state.run = { ...state.run, active: false, outcome: 'aborted' };
      log('INFO', 'skript-lauf per Stopp-Knopf abgebrochen');
      setTimeout(() => stub.emit('qv-script-run', state.run), 0);
      return null;
    },
    get_script_run: () => state.run,
  };

  const listeners = new Map();
  const stub = {
    state,
    handlers,
    calls: [],
    shellCalls: [],
    /** Answers for dialog.open / dialog.save, taken in order; null = cancelled. */
    dialogAnswers: [],
    /** Milliseconds to hold the answer of a command. */
    delays: {},
    /** Commands held by hold(): their answers wait until release(). */
    held: {},
    log,
    /** Holds the answers of `cmd` open until release(cmd): a state that lasts while a call is out stays for the test to see. */
    hold(cmd) {
      this.held[cmd] = this.held[cmd] ?? [];
    },
    /** Answers the held calls of `cmd` and stops holding it. */
    release(cmd) {
      const waiting = this.held[cmd] ?? [];
      delete this.held[cmd];
      for (const run of waiting) queueMicrotask(run);
    },
    /** Calls of `cmd` waiting for release(). */
    heldCount(cmd) {
      return (this.held[cmd] ?? []).length;
    },
    emit(event, payload) {
      for (const cb of [...(listeners.get(event) ?? [])]) cb({ event, payload: clone(payload) });
    },
    listenerCount(event) {
      return (listeners.get(event) ?? new Set()).size;
    },
    callsOf(cmd) {
      return this.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
    },
  };

  const answer = (cmd, fn) =>
    new Promise((resolve, reject) => {
      const run = () => {
        try {
          resolve(clone(fn()));
        } catch (e) {
          reject(typeof e === 'string' ? e : String(e && e.message ? e.message : e));
        }
      };
      const ms = stub.delays[cmd];
      if (stub.held[cmd]) stub.held[cmd].push(run);
      else if (ms) setTimeout(run, ms);
      else queueMicrotask(run);
    });

  const SHELL_OPS = new Set([
    'window.show',
    'window.hide',
    'window.setFocus',
    'window.setFullscreen',
    'window.setSize',
    'window.minimize',
    'window.maximize',
    'dialog.open',
    'dialog.save',
    'dialog.message',
  ]);

  window.__KORVANE__ = {
    invoke(cmd, args) {
      const a = clone(args ?? {});
      stub.calls.push({ cmd, args: a });
      const h = stub.handlers[cmd];
      if (!h) return answer(cmd, () => { throw `Command ${cmd} not found`; });
      return answer(cmd, () => h(a, stub));
    },
    listen(event, cb) {
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event).add(cb);
      return () => listeners.get(event).delete(cb);
    },
    shell(op, args) {
      const a = clone(args ?? {});
      stub.shellCalls.push({ op, args: a });
      if (!SHELL_OPS.has(op)) return Promise.reject(`shell operation not allowed: ${op}`);
      if (op === 'dialog.open' || op === 'dialog.save') {
        const next = stub.dialogAnswers.length ? stub.dialogAnswers.shift() : null;
        if (next && typeof next === 'object' && 'error' in next) return Promise.reject(String(next.error));
        return Promise.resolve(next);
      }
      return Promise.resolve(null);
    },
  };
  window.__stub = stub;
})();
