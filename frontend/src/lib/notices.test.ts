import { describe, expect, it } from 'vitest';
// @ts-expect-error: the build's plugin is plain JavaScript without types
import { copyrightLines } from '../../notices.mjs';

describe('copyrightLines', () => {
  it.each([
    ['Copyright (C) 2018-2021 by Marijn Haverbeke <m@x> and others', ['2018-2021 Marijn Haverbeke <m@x> and others']],
    [' * Copyright 2019 Google LLC\n * SPDX', ['2019 Google LLC']],
    ['Copyright (c) Luke Edwards <l@x> (lukeed.com)\n', ['Luke Edwards <l@x> (lukeed.com)']],
    ['© Jane Doe', []],
    ['Copyright © Jane Doe', ['Jane Doe']],
    // licence texts name copyright without naming a holder
    ['2. Grant of Copyright License. Subject to the terms', []],
    ['The above copyright notice and this permission notice', []],
  ])('%j', (text, lines) => {
    expect(copyrightLines([text])).toEqual(lines);
  });

  it('joins the years of one holder and keeps a holder first seen without years', () => {
    expect(copyrightLines(['Copyright 2019 Google LLC', 'Copyright 2021-2023 Google LLC'])).toEqual([
      '2019-2023 Google LLC',
    ]);
    expect(copyrightLines(['Copyright (c) Ann', 'Copyright 2020 Ann'])).toEqual(['2020 Ann']);
  });
});
