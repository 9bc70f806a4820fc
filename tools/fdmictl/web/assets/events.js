// The events page: the fabric's event feed live, newest first, filtered
// by switch and kind; paused, new events wait and are counted. A gap in the
// feed ("lost") is always shown, whatever the filters, in the banner too.
'use strict';

(() => {
  const { el, api, stream, ready, text, fillSelect } = fdmi;
  const MAX_ROWS = 2000;
  const sw = document.getElementById('e-switch');
  const kind = document.getElementById('e-kind');
  const pauseBtn = document.getElementById('pause');
  const body = document.querySelector('#events tbody');
  const lost = document.getElementById('lost');
  const switches = new Set();
  let paused = false;
  let waiting = [];
  let lastSeq = 0;
  let lostCount = 0;
  const all = [];  // every event kept, oldest first

  const SKIP = new Set(['time', 'switch', 'event', 'seq']);
  function details(e) {
    return Object.entries(e).filter(([k]) => !SKIP.has(k))
      .map(([k, v]) => k + '=' + (typeof v === 'string' ? v : JSON.stringify(v))).join(' ');
  }

  function shown(e) {
    if (e.event === 'lost') return true;
    if (sw.value && e.switch !== sw.value) return false;
    if (kind.value && e.event !== kind.value) return false;
    return true;
  }

  function row(e) {
    return el('tr', { class: 'ev-' + e.event, 'data-event': e.event, 'data-switch': e.switch || '', 'data-seq': e.seq },
      el('td', { text: text(e.time) }), el('td', { text: text(e.switch) }), el('td', { text: e.event }), el('td', { text: details(e) }));
  }

  function counts() {
    const b = document.body.dataset;
    b.events = String(body.children.length);
    b.lastSeq = String(lastSeq);
    b.paused = paused ? '1' : '0';
    b.rejects = String(body.querySelectorAll('tr[data-event="reject"]').length);
    document.getElementById('waiting').textContent = paused && waiting.length ? waiting.length + ' new events waiting' : '';
  }

  function add(e) {
    if (e.seq && e.seq <= lastSeq) return;
    lastSeq = Math.max(lastSeq, e.seq || 0);
    all.push(e);
    if (all.length > MAX_ROWS) all.shift();
    if (e.switch && !switches.has(e.switch)) {
      switches.add(e.switch);
      fillSelect(sw, [...switches].sort());
    }
    if (e.event === 'lost') {
      lostCount += e.count || 0;
      lost.hidden = false;
      lost.dataset.lost = String(lostCount);
      lost.textContent = 'events were lost: ' + (lostCount ? lostCount + ' not received' : 'the feed was interrupted') +
        ' (last at ' + text(e.time) + ')';
    }
    if (!shown(e)) return;
    body.prepend(row(e));
    while (body.children.length > MAX_ROWS) body.lastChild.remove();
  }

  function redraw() {
    body.replaceChildren(...all.filter(shown).reverse().map(row));
    counts();
  }

  function take(e) {
    if (paused) {
      waiting.push(e);
      counts();
      return;
    }
    add(e);
    counts();
  }

  pauseBtn.addEventListener('click', () => {
    paused = !paused;
    pauseBtn.textContent = paused ? 'resume' : 'pause';
    if (!paused) {
      for (const e of waiting) add(e);
      waiting = [];
    }
    counts();
  });
  sw.addEventListener('change', redraw);
  kind.addEventListener('change', redraw);

  // The remembered events first, then the stream; a reconnection asks for
  // what came in between.
  async function catchUp() {
    try {
      const r = await api('/api/events/recent?after=' + lastSeq);
      for (const e of r.events) add(e);
    } catch (e) { /* the stream badge says it */ }
    counts();
    ready();
  }
  stream({ hello: catchUp, watch: take });
})();
