// One HBA: every attribute decoded, its ports with theirs, and each
// port's login steps (command, result, reason, explanation) as the
// simulated HBA went through them, so a fallback shows at a glance.
'use strict';

(() => {
  const { el, api, ready, params, text, problem } = fdmi;
  const vsan = params().get('vsan');
  const id = params().get('id');

  function fields(list) {
    return el('table', { class: 'kv' }, el('tbody', {}, ...list.map((f) =>
      el('tr', { 'data-attr': f.name, 'data-type': f.type }, el('th', { text: f.name }), el('td', { text: text(f.text) })))));
  }

  function steps(login) {
    if (!login) return el('p', { class: 'hint', text: 'not a simulated port: no login steps' });
    if (!login.length) return el('p', { class: 'hint', text: 'no login steps yet' });
    return el('table', { class: 'steps' },
      el('thead', {}, el('tr', {}, ...['step', 'command', 'result', 'reason', 'explanation'].map((h) => el('th', { text: h })))),
      el('tbody', {}, ...login.map((s, i) => el('tr', { class: 'step-' + s.result, 'data-cmd': s.cmd, 'data-result': s.result },
        el('td', { class: 'num', text: i + 1 }), el('td', { text: s.cmd }), el('td', { text: s.result }),
        el('td', { text: text(s.reason) }), el('td', { text: text(s.explanation) })))));
  }

  async function load() {
    const badge = document.getElementById('stream');
    badge.dataset.stream = 'once';
    badge.textContent = 'read once';
    document.getElementById('title').textContent = 'HBA ' + id + ' in VSAN ' + vsan;
    let h;
    try {
      h = await api('/api/hba?vsan=' + encodeURIComponent(vsan) + '&id=' + encodeURIComponent(id));
    } catch (e) {
      problem(String(e.message || e));
      document.body.dataset.found = '0';
      ready();
      return;
    }
    document.getElementById('where').textContent = 'read from ' + h.read_at + (h.note ? ' · ' + h.note : '');
    document.getElementById('fields').replaceWith(fields(h.fields));
    const ports = document.getElementById('ports');
    ports.replaceChildren(...h.ports.map((p) => el('section', { class: 'port', 'data-port': p.port_name },
      el('h2', { text: 'Port ' + p.port_name + (p.note ? ' (' + p.note + ')' : '') }), fields(p.fields || []),
      el('h3', { text: 'Login steps' }), steps(p.login))));
    const b = document.body.dataset;
    b.found = '1';
    b.hba = h.hba_id;
    b.ports = h.ports.length;
    b.attrs = h.fields.length;
    ready();
  }
  load();
})();
