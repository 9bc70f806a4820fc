// The HBA and port tables: filters (VSAN, switch, free text over every
// attribute), sorting and paging, all done by the tool (/api/hbas,
// /api/ports); the page holds one page of rows. The query lives in the
// address, so a view can be linked. Read again when the inventory changes.
'use strict';

(() => {
  const { el, api, stream, ready, params, text, fillSelect, problem } = fdmi;
  const COLUMNS = {
    hbas: [['hba_id', 'HBA'], ['vsan', 'VSAN'], ['switch', 'switch'], ['node_name', 'node name'], ['manufacturer', 'manufacturer'],
      ['model', 'model'], ['firmware_version', 'firmware'], ['driver_version', 'driver'], ['port_count', 'ports']],
    ports: [['port_name', 'port'], ['vsan', 'VSAN'], ['hba_id', 'HBA'], ['switch', 'switch'], ['fcid', 'FCID'],
      ['current_speed', 'speed'], ['host_name', 'host'], ['model', 'model']],
  };
  const q = {
    table: 'hbas', vsan: '', switch: '', q: '', sort: '', page: 1, per_page: 50,
  };
  const p = params();
  for (const k of Object.keys(q)) if (p.has(k)) q[k] = k === 'page' || k === 'per_page' ? Number(p.get(k)) || q[k] : p.get(k);
  if (q.table !== 'ports') q.table = 'hbas';

  const f = { vsan: document.getElementById('f-vsan'), sw: document.getElementById('f-switch'),
    q: document.getElementById('f-q'), per: document.getElementById('f-per') };
  f.q.value = q.q;
  fillSelect(f.per, ['25', '50', '100', '250'], String(q.per_page));

  function query() {
    const u = new URLSearchParams();
    for (const k of ['vsan', 'switch', 'q', 'sort']) if (q[k]) u.set(k, q[k]);
    u.set('page', q.page);
    u.set('per_page', q.per_page);
    return u;
  }

  function cell(table, key, row) {
    const v = row[key];
    if (key === 'hba_id') return el('td', {}, el('a', { href: '/hba.html?vsan=' + row.vsan + '&id=' + encodeURIComponent(v), text: v }));
    return el('td', { class: typeof v === 'number' ? 'num' : null, text: text(v) });
  }

  let last = null;
  async function load() {
    const u = query();
    const addr = new URLSearchParams(u);
    addr.set('table', q.table);
    history.replaceState(null, '', '?' + addr.toString());
    let r;
    try {
      r = await api('/api/' + q.table + '?' + u.toString());
    } catch (e) {
      problem(String(e.message || e));
      return;
    }
    problem(r.error ? 'reading the switches failed: ' + r.error : '');
    last = r;
    q.page = r.page;
    const cols = COLUMNS[q.table];
    const head = document.querySelector('#table thead');
    head.replaceChildren(el('tr', {}, ...cols.map(([k, label]) => {
      const cls = q.sort === k ? 'sorted-asc' : q.sort === '-' + k ? 'sorted-desc' : null;
      return el('th', { 'data-sort': k, class: cls, text: label, onclick: () => {
        q.sort = q.sort === k ? '-' + k : k;
        q.page = 1;
        load();
      } });
    })));
    const body = document.querySelector('#table tbody');
    body.replaceChildren(...r.rows.map((row) => el('tr', {
      'data-hba': row.hba_id, 'data-port': q.table === 'ports' ? row.port_name : null, 'data-vsan': row.vsan,
      'data-switch': row.switch || '',
    }, ...cols.map(([k]) => cell(q.table, k, row)))));
    document.getElementById('pageinfo').textContent = 'page ' + r.page + ' of ' + r.pages + ' · ' + r.total + ' ' +
      (q.table === 'hbas' ? 'HBAs' : 'ports');
    document.getElementById('read-note').textContent = !r.ready ? 'reading the switches…' :
      'read ' + r.read_at + (r.reading ? ', reading again…' : '') + (r.notes.length ? ' · ' + r.notes.join('; ') : '');
    document.getElementById('tab-hbas').classList.toggle('here', q.table === 'hbas');
    document.getElementById('tab-ports').classList.toggle('here', q.table === 'ports');
    const b = document.body.dataset;
    b.table = q.table;
    b.total = r.total;
    b.page = r.page;
    b.pages = r.pages;
    b.rows = r.rows.length;
    b.generation = r.generation;
    if (r.ready) ready();
  }

  async function filters() {
    try {
      const t = await api('/api/topology');
      fillSelect(f.vsan, t.vsans.map((v) => String(v.vsan)), q.vsan);
      const names = [...new Set(t.vsans.flatMap((v) => v.switches.map((s) => s.name)))].sort();
      fillSelect(f.sw, names, q.switch);
    } catch (e) { /* the table says what failed */ }
  }

  const again = () => { q.page = 1; load(); };
  f.vsan.addEventListener('change', () => { q.vsan = f.vsan.value; again(); });
  f.sw.addEventListener('change', () => { q.switch = f.sw.value; again(); });
  f.per.addEventListener('change', () => { q.per_page = Number(f.per.value); again(); });
  let typing = null;
  f.q.addEventListener('input', () => { clearTimeout(typing); typing = setTimeout(() => { q.q = f.q.value; again(); }, 250); });
  document.getElementById('prev').addEventListener('click', () => { if (q.page > 1) { q.page -= 1; load(); } });
  document.getElementById('next').addEventListener('click', () => { if (last && q.page < last.pages) { q.page += 1; load(); } });
  for (const t of ['hbas', 'ports'])
    document.getElementById('tab-' + t).addEventListener('click', (e) => {
      e.preventDefault();
      q.table = t;
      q.sort = '';
      again();
    });
  stream({ inventory: load, fabric: filters });
  filters().then(load);
})();
