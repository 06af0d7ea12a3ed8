// Text helpers shared by the generator and the importer: Rhai string literals
// and the identifiers made of variable and function names.

/** A Rhai string literal holding `text`; only \ " LF CR TAB are escaped. */
export function quoteRhaiString(text: string): string {
  return (
    '"' +
    text
      .replace(/\\/g, '\\\\')
      .replace(/"/g, '\\"')
      .replace(/\n/g, '\\n')
      .replace(/\r/g, '\\r')
      .replace(/\t/g, '\\t') +
    '"'
  );
}

/**
 * Decodes the body of a string literal in one left-to-right pass, so that
 * an escaped backslash followed by "n" stays a backslash and an "n".
 * Unknown escapes are kept as written.
 */
export function unquoteRhaiString(body: string): string {
  let out = '';
  for (let i = 0; i < body.length; i++) {
    const c = body[i];
    if (c !== '\\' || i + 1 >= body.length) {
      out += c;
      continue;
    }
    const n = body[i + 1];
    i++;
    switch (n) {
      case '"':
        out += '"';
        break;
      case '\\':
        out += '\\';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      default:
        out += '\\' + n;
    }
  }
  return out;
}

// Works per UTF-16 code unit: a character outside the BMP becomes two underscores.
function replaceNonWord(name: string): string {
  let out = '';
  for (let i = 0; i < name.length; i++) {
    const c = name.charCodeAt(i);
    const ok =
      (c >= 0x30 && c <= 0x39) || (c >= 0x41 && c <= 0x5a) || (c >= 0x61 && c <= 0x7a) || c === 0x5f;
    out += ok ? name[i] : '_';
  }
  return out;
}

const startsWithDigit = (s: string) => s.length > 0 && s.charCodeAt(0) >= 0x30 && s.charCodeAt(0) <= 0x39;

export function sanitizeVariableName(name: string): string {
  const s = replaceNonWord(name);
  return startsWithDigit(s) ? 'v' + s : s;
}

export function sanitizeFunctionName(name: string): string {
  const s = replaceNonWord(name);
  return startsWithDigit(s) ? 'fn_' + s : s;
}
