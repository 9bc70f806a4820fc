// The topology page: per VSAN its switches and links drawn (cytoscape) and
// listed, with HBA and port counts per switch; a switch clicked draws its
// HBAs one by one. Positions are computed here from the names alone, so the
// same fabric draws the same picture. Redrawn from the event stream.
'use strict';

(() => {
  const { el, api, stream, ready, params, text, fillSelect, problem } = fdmi;
  const vsanSel = document.getElementById('vsan');
  const graph = document.getElementById('graph');
  let topo = null;
  let cy = null;
  let drawnVsan = null;
  const expanded = new Map();  // switch -> its HBAs, when drawn expanded
  const MAX_DRAWN_HBAS = 300;

  function current() {
    if (!topo) return null;
    return topo.vsans.find((v) => String(v.vsan) === vsanSel.value) || topo.vsans[0] || null;
  }

  function cardsText(s) {
    if (!s.supervisors || s.supervisors.length < 2) return '';
    return s.supervisors.map((c) => (c.role === 'active' ? 'A' : 'S') + c.card +
      (c.role === 'standby' ? (c.in_sync ? ' in sync' : ' not in sync') : '')).join(' · ');
  }

  function activeCard(s) {
    const a = (s.supervisors || []).find((c) => c.role === 'active');
    return a ? a.card : '';
  }

  // Switches on a circle in name order (the server's answer is sorted).
  function positions(v) {
    const n = v.switches.length;
    const r = n <= 1 ? 0 : Math.max(160, n * 22);
    const at = new Map();
    v.switches.forEach((s, i) => {
      const a = -Math.PI / 2 + (2 * Math.PI * i) / Math.max(1, n);
      at.set(s.name, { x: Math.round(r * Math.cos(a)), y: Math.round(r * Math.sin(a)) });
    });
    return at;
  }

  function elementsOf(v) {
    const at = positions(v);
    const els = [];
    for (const s of v.switches) {
      els.push({
        group: 'nodes',
        data: {
          id: 'sw:' + s.name, kind: 'switch', name: s.name,
          label: s.name + ' (domain ' + s.domain + ')\n' + s.hbas + ' HBAs · ' + s.ports + ' ports' +
            (cardsText(s) ? '\n' + cardsText(s) : ''),
        },
        position: at.get(s.name),
        classes: (s.state === 'running' && s.up ? 'running' : 'notrunning') + (s.supervisors.length > 1 ? ' pair' : ''),
      });
      const hbas = expanded.get(s.name);
      if (!hbas) continue;
      const shown = hbas.slice(0, MAX_DRAWN_HBAS);
      const c = at.get(s.name);
      const out = Math.atan2(c.y, c.x) || 0;
      shown.forEach((h, i) => {
        const ring = 1 + Math.floor(i / 24);
        const k = i % 24;
        const a = out + ((k - 11.5) / 24) * Math.PI;
        const id = 'hba:' + s.name + ':' + h.name;
        els.push({ group: 'nodes', data: { id, kind: 'hba', label: h.name + ' (' + h.ports.length + ')' },
          position: { x: Math.round(c.x + (60 + ring * 45) * Math.cos(a)), y: Math.round(c.y + (60 + ring * 45) * Math.sin(a)) },
          classes: 'hba' });
        els.push({ group: 'edges', data: { id: 'e:' + id, source: 'sw:' + s.name, target: id }, classes: 'attach' });
      });
    }
    for (const l of v.links) {
      els.push({ group: 'edges', data: { id: 'l:' + l.a + ':' + l.b, source: 'sw:' + l.a, target: 'sw:' + l.b },
        classes: l.up ? 'up' : 'down' });
    }
    return els;
  }

  function draw(v) {
    if (!window.cytoscape) {
      graph.dataset.drawn = 'no';
      graph.replaceChildren(el('p', { class: 'hint', text: 'drawing library not built in (make deps); the lists below hold the topology' }));
      return;
    }
    const els = elementsOf(v);
    if (!cy || drawnVsan !== v.vsan) {
      if (cy) cy.destroy();
      cy = window.cytoscape({
        container: graph,
        elements: els,
        layout: { name: 'preset', fit: true, padding: 40 },
        wheelSensitivity: 0.3,
        style: [
          { selector: 'node', style: { label: 'data(label)', 'text-wrap': 'wrap', 'font-size': 11, 'text-valign': 'bottom', 'text-margin-y': 4 } },
          { selector: 'node.running', style: { 'background-color': '#2f855a', shape: 'round-rectangle', width: 34, height: 24 } },
          { selector: 'node.notrunning', style: { 'background-color': '#c53030', shape: 'round-rectangle', width: 34, height: 24 } },
          { selector: 'node.pair', style: { 'border-width': 3, 'border-color': '#2b6cb0' } },
          { selector: 'node.hba', style: { 'background-color': '#718096', width: 10, height: 10, 'font-size': 8 } },
          { selector: 'edge.up', style: { width: 3, 'line-color': '#2f855a' } },
          { selector: 'edge.down', style: { width: 3, 'line-color': '#c53030', 'line-style': 'dashed' } },
          { selector: 'edge.attach', style: { width: 1, 'line-color': '#cbd5e0' } },
        ],
      });
      cy.on('tap', 'node[kind = "switch"]', (e) => toggle(e.target.data('name')));
      drawnVsan = v.vsan;
    } else {
      // The same VSAN again: the elements are replaced in place, the view kept.
      cy.batch(() => {
        cy.elements().remove();
        cy.add(els);
      });
    }
    graph.dataset.drawn = 'cytoscape';
    graph.dataset.nodes = String(cy.nodes().length);
    graph.dataset.edges = String(cy.edges().length);
  }

  async function toggle(name) {
    if (expanded.has(name)) {
      expanded.delete(name);
    } else {
      const v = current();
      const r = await api('/api/switch-hbas?vsan=' + v.vsan + '&switch=' + encodeURIComponent(name));
      expanded.set(name, r.hbas);
    }
    render();
  }

  function lists(v) {
    const swBody = document.querySelector('#switch-table tbody');
    swBody.replaceChildren(...v.switches.map((s) => {
      const standby = (s.supervisors || []).find((c) => c.role === 'standby');
      return el('tr', {
        'data-switch': s.name, 'data-state': s.state, 'data-up': s.up ? '1' : '0', 'data-domain': s.domain,
        'data-hbas': s.hbas, 'data-ports': s.ports, 'data-cards': (s.supervisors || []).length,
        'data-active-card': activeCard(s), 'data-standby-sync': standby ? (standby.in_sync ? '1' : '0') : null,
      },
      el('td', {}, el('a', { href: '#', text: s.name, onclick: (e) => { e.preventDefault(); toggle(s.name); } })),
      el('td', { class: 'num', text: s.domain }), el('td', { text: s.wwn }),
      el('td', { class: s.state === 'running' && s.up ? 'good' : 'bad', text: s.state + (s.up ? '' : ' (not up)') }),
      el('td', {}, ...(s.supervisors.length > 1 ? s.supervisors.map((c) => el('span', {
        class: 'badge ' + c.role + (c.role === 'standby' && !c.in_sync ? ' unsynced' : ''),
        'data-card': c.card, 'data-role': c.role,
        text: 'card ' + c.card + ' ' + c.role + (c.role === 'standby' ? (c.in_sync ? ', in sync' : ', not in sync') : ''),
      })) : ['one'])),
      el('td', { class: 'num', text: s.hbas }), el('td', { class: 'num', text: s.ports }));
    }));
    const lBody = document.querySelector('#link-table tbody');
    lBody.replaceChildren(...v.links.map((l) => el('tr', { 'data-link': l.a + '-' + l.b, 'data-link-state': l.up ? 'up' : 'down' },
      el('td', { text: l.a + ' — ' + l.b }), el('td', { class: l.up ? 'up' : 'down', text: l.up ? 'up' : 'down' }),
      el('td', { text: l.vsans === null ? 'every VSAN' : l.vsans.join(', ') }))));
    const b = document.body.dataset;
    b.vsan = v.vsan;
    b.switches = v.switches.length;
    b.links = v.links.length;
    b.linksDown = v.links.filter((l) => !l.up).length;
    b.hbas = v.switches.reduce((n, s) => n + s.hbas, 0);
    b.ports = v.switches.reduce((n, s) => n + s.ports, 0);
    document.getElementById('summary').textContent = v.switches.length + ' switches, ' + v.links.length + ' links (' +
      b.linksDown + ' down), ' + b.hbas + ' HBAs, ' + b.ports + ' ports logged in';
  }

  function render() {
    const v = current();
    problem(topo && topo.error ? 'the fabric daemon does not answer: ' + topo.error : '');
    if (!v) return;
    lists(v);
    draw(v);
  }

  async function load() {
    try {
      topo = await api('/api/topology');
    } catch (e) {
      problem(String(e.message || e));
      return;
    }
    const want = vsanSel.value || params().get('vsan') || '';
    fillSelect(vsanSel, topo.vsans.map((v) => String(v.vsan)), want);
    render();
    document.body.dataset.version = topo.version;
    ready();
  }

  vsanSel.addEventListener('change', () => { expanded.clear(); render(); });
  stream({ hello: load, fabric: load });
  load();
})();
