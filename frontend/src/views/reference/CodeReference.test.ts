import { afterEach, describe, expect, it } from 'vitest';
import { cleanup, render } from '@testing-library/svelte';
import { setLanguage, translate } from '../../lib/i18n';
import CodeReference from './CodeReference.svelte';
import { COMMAND_GROUPS } from './referenceData';

// Parameter names of the German signatures; none may reach the English page.
const GERMAN_PARAMS = ['sprache', 'namen', 'pfad', 'taste', 'befehl', 'titel', 'meldung', 'trenner', 'zeilen', 'wert'];

const params = (sig: string) =>
  sig
    .slice(sig.indexOf('(') + 1, sig.lastIndexOf(')'))
    .split(',')
    .map((p) => p.replace(/[[\]\s]/g, ''))
    .filter(Boolean);

const shownSignatures = () => [...document.querySelectorAll('td.sig code')].map((c) => c.textContent ?? '');

afterEach(() => {
  cleanup();
  setLanguage('de');
});

describe('the signatures in each language', () => {
  it('the English page names no German parameter, with the same functions and arities as the German one', () => {
    setLanguage('de');
    render(CodeReference);
    const german = shownSignatures();
    cleanup();
    setLanguage('en');
    render(CodeReference);
    const english = shownSignatures();
    expect(english).toHaveLength(german.length);
    english.forEach((sig, i) => {
      expect(sig.slice(0, sig.indexOf('('))).toBe(german[i].slice(0, german[i].indexOf('(')));
      expect(params(sig)).toHaveLength(params(german[i]).length);
      for (const p of params(sig)) expect(GERMAN_PARAMS, `${sig}`).not.toContain(p);
    });
  });

  it.each([
    ['de', 'read_text(name, [sprache])', 'mouse_down(taste)', 'read_csv(pfad, trenner)'],
    ['en', 'read_text(name, [lang])', 'mouse_down(button)', 'read_csv(path, delimiter)'],
  ])('%s: %s, %s, %s', (lang, readText, mouseDown, readCsv) => {
    setLanguage(lang);
    render(CodeReference);
    const sigs = shownSignatures();
    expect(sigs).toContain(readText);
    expect(sigs).toContain(mouseDown);
    expect(sigs).toContain(readCsv);
  });

  it('the English descriptions name the parameters as the English signatures do', () => {
    setLanguage('en');
    const text = COMMAND_GROUPS.flatMap((g) => g.commands.map((c) => translate(c.desc))).join('\n');
    for (const p of GERMAN_PARAMS) expect(text).not.toMatch(new RegExp(`\\b${p}\\b`, 'i'));
    expect(translate('reference.cmd.readText.desc')).toContain('lang is the Tesseract code');
  });
});
