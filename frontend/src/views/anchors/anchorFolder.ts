// The folder below anchors/ that an anchor's files go to, as the back end
// makes it from the name (anchor_dir_name): every character other than A–Z,
// a–z, 0–9, "-" and "_" becomes "_", an empty name gives "anchor", and
// "captures" (the project's folder of screen captures) gives "captures_1".
// app/core/tests/data/anchor_dir_names.json holds both sides to one table.

const KEPT = /^[A-Za-z0-9_-]$/;

export function anchorFolder(name: string): string {
  let out = '';
  for (const ch of name) out += KEPT.test(ch) ? ch : '_';
  if (!out) return 'anchor';
  return out === 'captures' ? 'captures_1' : out;
}
