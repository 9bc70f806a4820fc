// The consistency page: verify per VSAN (every member's copy read and
// compared by the tool), with each difference.
'use strict';

(() => {
  const { el, api, ready, params, fillSelect, problem } = fdmi;
  const sel = document.getElementById('c-vsan');
  const state = document.getElementById('c-state');

  async function vsans() {
    try {
      const t = await api('/api/topology');
      fillSelect(sel, t.vsans.map((v) => String(v.vsan)), params().get('vsan') || '');
    } catch (e) { /* the check says what failed */ }
  }

  async function check() {
    state.textContent = 'reading every switch…';
    document.body.dataset.ready = '0';
    let r;
    try {
      r = await api('/api/verify' + (sel.value ? '?vsan=' + sel.value : ''));
    } catch (e) {
      problem(String(e.message || e));
      state.textContent = '';
      ready();
      return;
    }
    problem('');
    state.textContent = (r.agree ? 'the switches agree' : 'the switches differ') + ' · read ' + r.read_at;
    document.getElementById('report').replaceChildren(...r.vsans.map((v) => el('section', {
      'data-vsan': v.vsan, 'data-agree': v.agree ? '1' : '0', 'data-complete': v.complete ? '1' : '0',
      'data-differences': v.differences.length, 'data-hbas': v.hba_count,
    }, el('h2', { class: v.agree ? 'good' : 'bad', text: 'VSAN ' + v.vsan + ': ' + (v.agree ? 'agree' : 'differ') }),
    el('p', { text: v.switches.join(', ') + ' · ' + v.hba_count + ' HBAs' }),
    v.differences.length ? el('table', {}, el('thead', {}, el('tr', {}, el('th', { text: 'kind' }), el('th', { text: 'difference' }))),
      el('tbody', {}, ...v.differences.map((d) => el('tr', { 'data-kind': d.kind },
        el('td', { text: d.kind }), el('td', { text: JSON.stringify(d) }))))) : null,
    el('pre', { text: v.text }))));
    document.body.dataset.agree = r.agree ? '1' : '0';
    ready();
  }

  document.getElementById('check').addEventListener('click', check);
  sel.addEventListener('change', check);
  vsans().then(check);
})();
