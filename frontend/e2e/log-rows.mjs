// Runs in the page on the log list: scrolls it from the top to the end a view
// at a time and returns the seq of every row seen, in order of their place.
export async function collectLogRows(list) {
  const frame = () => new Promise((ok) => requestAnimationFrame(() => requestAnimationFrame(ok)));
  const seen = new Map();
  list.scrollTop = 0;
  for (;;) {
    await frame();
    for (const row of list.querySelectorAll('.row')) {
      const seq = Number(row.dataset.seq);
      const top = row.getBoundingClientRect().top - list.getBoundingClientRect().top + list.scrollTop;
      if (!seen.has(seq)) seen.set(seq, top);
    }
    if (list.scrollTop + list.clientHeight >= list.scrollHeight - 1) break;
    list.scrollTop += list.clientHeight;
  }
  return [...seen.entries()].sort((a, b) => a[1] - b[1]).map(([seq]) => seq);
}
