// The switches page: per switch its server's state, starts, datagrams
// queued for it and store health; per supervisor card its role, state, in
// sync, mirrored records and switchovers. Read again on every change.
'use strict';

(() => {
  const { el, api, stream, ready, text, problem } = fdmi;

  function exitText(e) {
    if (!e) return '-';
    if (e.status !== undefined && e.status !== null) return 'exit status ' + e.status;
    if (e.signal !== undefined && e.signal !== null) return 'signal ' + e.signal;
    return '-';
  }

  function storeText(s) {
    if (!s.store) return '-';
    if (s.store_ok) return 'ok';
    return (s.store.failing ? 'FAILING' : 'ok') + ' (' + s.store.failed_writes + ' failed writes, last error ' + text(s.store.last_error) + ')';
  }

  async function load() {
    let r;
    try {
      r = await api('/api/switches');
    } catch (e) {
      problem(String(e.message || e));
      return;
    }
    problem(r.error ? 'the fabric daemon does not answer: ' + r.error : '');
    document.querySelector('#switches tbody').replaceChildren(...r.switches.map((s) => el('tr', {
      'data-switch': s.name, 'data-state': s.state, 'data-starts': s.starts, 'data-queued': s.queued, 'data-store-ok': s.store_ok ? '1' : '0',
    }, el('td', { text: s.name }), el('td', { class: s.state === 'running' ? 'good' : 'bad', text: text(s.state) }),
    el('td', { class: 'num', text: text(s.pid) }), el('td', { class: 'num', text: s.starts }),
    el('td', { text: s.up ? 'yes' : 'no' }), el('td', { text: s.registered ? 'yes' : 'no' }),
    el('td', { class: 'num', text: s.queued }), el('td', { class: s.store_ok ? 'good' : 'bad', text: storeText(s) }),
    el('td', { text: exitText(s.last_exit) }))));
    const cards = [];
    for (const s of r.switches)
      for (const c of s.cards)
        cards.push(el('tr', {
          'data-switch': s.name, 'data-card': c.card, 'data-role': c.role, 'data-state': c.state,
          'data-in-sync': c.in_sync === undefined ? null : c.in_sync ? '1' : '0',
        }, el('td', { text: s.name }), el('td', { class: 'num', text: c.card }), el('td', { text: c.role }),
        el('td', { text: text(c.state) }), el('td', { class: 'num', text: text(c.pid) }), el('td', { class: 'num', text: c.starts }),
        el('td', { text: c.in_sync === undefined ? '-' : c.in_sync ? 'yes' : 'no' }),
        el('td', { class: 'num', text: text(c.mirrored_records) }), el('td', { class: 'num', text: text(c.switchovers) }),
        el('td', { text: text(c.last_failure) })));
    document.querySelector('#cards tbody').replaceChildren(...cards);
    document.body.dataset.switches = String(r.switches.length);
    document.body.dataset.version = String(r.version);
    ready();
  }
  stream({ hello: load, fabric: load });
  load();
})();
