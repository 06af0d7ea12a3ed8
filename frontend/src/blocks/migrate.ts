// Upgrades stored workspaces: earlier versions kept these values as fields of
// the block; now they are value inputs holding a shadow block.

type Json = Record<string, unknown>;
type ShadowKind = 'text' | 'number';

const TABLE: Record<string, { pairs: [string, string][]; shadow: ShadowKind }> = {
  qv_type_text: { pairs: [['TEXT', 'TEXT']], shadow: 'text' },
  qv_log_info: { pairs: [['MSG', 'MSG']], shadow: 'text' },
  qv_log_warn: { pairs: [['MSG', 'MSG']], shadow: 'text' },
  qv_open_url: { pairs: [['URL', 'URL']], shadow: 'text' },
  qv_run_shell: { pairs: [['CMD', 'CMD']], shadow: 'text' },
  qv_screenshot_region: { pairs: [['PATH', 'PATH']], shadow: 'text' },
  qv_sleep: { pairs: [['MS', 'MS']], shadow: 'number' },
  qv_move_to: { pairs: [['X', 'X'], ['Y', 'Y']], shadow: 'number' },
  qv_scroll: { pairs: [['DY', 'DY']], shadow: 'number' },
};

const isObj = (v: unknown): v is Json => typeof v === 'object' && v !== null && !Array.isArray(v);

function shadowFor(kind: ShadowKind, old: unknown): Json {
  if (kind === 'text') return { type: 'text', fields: { TEXT: old === undefined || old === null ? '' : String(old) } };
  const n = Number(old);
  return { type: 'math_number', fields: { NUM: Number.isFinite(n) ? n : 0 } };
}

function migrateBlock(block: unknown): void {
  if (!isObj(block)) return;
  const entry = typeof block.type === 'string' ? TABLE[block.type] : undefined;
  if (entry && isObj(block.fields)) {
    const fields = block.fields;
    for (const [oldField, inputName] of entry.pairs) {
      if (!(oldField in fields)) continue;
      const inputs = isObj(block.inputs) ? block.inputs : (block.inputs = {});
      if (inputName in (inputs as Json)) continue;
      (inputs as Json)[inputName] = { shadow: shadowFor(entry.shadow, fields[oldField]) };
      delete fields[oldField];
    }
    if (Object.keys(fields).length === 0) delete block.fields;
  }
  const conns: unknown[] = [];
  if (isObj(block.inputs)) conns.push(...Object.values(block.inputs));
  if (isObj(block.next)) conns.push(block.next);
  for (const c of conns) {
    if (!isObj(c)) continue;
    migrateBlock(c.block);
    migrateBlock(c.shadow);
  }
}

/** Changes `state` (the library's serialised workspace) in place and returns it. */
export function migrateWorkspace<T>(state: T): T {
  try {
    const blocks = isObj(state) && isObj(state.blocks) ? state.blocks.blocks : undefined;
    if (Array.isArray(blocks)) for (const b of blocks) migrateBlock(b);
  } catch (err) {
    console.warn('Workspace-Migration fehlgeschlagen:', err);
  }
  return state;
}
