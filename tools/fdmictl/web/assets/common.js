// What every page of the web view shares: JSON requests, the event stream,
// small DOM helpers. Every page sets data-* attributes on what it shows
// (docs/web.md) and data-ready="1" on <body> once it shows the fabric.
'use strict';

const fdmi = (() => {
  function el(tag, attrs, ...children) {
    const e = document.createElement(tag);
    for (const [k, v] of Object.entries(attrs || {})) {
      if (v === null || v === undefined || v === false) continue;
      if (k === 'class') e.className = v;
      else if (k === 'text') e.textContent = v;
      else if (k.startsWith('data-')) e.setAttribute(k, String(v));
      else if (k === 'href' || k === 'title' || k === 'type' || k === 'value' || k === 'colspan') e.setAttribute(k, String(v));
      else e[k] = v;
    }
    for (const c of children) if (c !== null && c !== undefined) e.append(c instanceof Node ? c : String(c));
    return e;
  }

  async function api(path) {
    const r = await fetch(path, { credentials: 'same-origin', cache: 'no-store' });
    const body = await r.json().catch(() => ({ error: 'unreadable answer' }));
    if (!r.ok) throw new Error(body.error || ('HTTP ' + r.status));
    return body;
  }

  function problem(text) {
    const p = document.getElementById('problem');
    if (!p) return;
    p.hidden = !text;
    p.textContent = text || '';
  }

  // The event stream; handlers by kind (hello, fabric, inventory, watch).
  // The browser reconnects by itself; each (re)connection starts with hello.
  function stream(handlers) {
    const badge = document.getElementById('stream');
    const set = (state) => {
      badge.dataset.stream = state;
      badge.textContent = state === 'open' ? 'live' : state;
    };
    const es = new EventSource('/api/events');
    es.onopen = () => set('open');
    es.onerror = () => set(es.readyState === EventSource.CLOSED ? 'closed' : 'connecting');
    for (const kind of ['hello', 'fabric', 'inventory', 'watch']) {
      es.addEventListener(kind, (m) => {
        let data = null;
        try { data = JSON.parse(m.data); } catch (e) { return; }
        if (handlers[kind]) handlers[kind](data);
      });
    }
    return es;
  }

  function ready() { document.body.dataset.ready = '1'; }

  function params() { return new URLSearchParams(location.search); }

  function text(v) { return v === null || v === undefined || v === '' ? '-' : String(v); }

  function fillSelect(sel, values, keep) {
    const now = keep !== undefined ? keep : sel.value;
    const first = sel.options.length && sel.options[0].value === '' ? sel.options[0].cloneNode(true) : null;
    sel.replaceChildren(...(first ? [first] : []), ...values.map((v) => el('option', { value: v, text: v })));
    if ([...sel.options].some((o) => o.value === String(now))) sel.value = String(now);
  }

  document.addEventListener('DOMContentLoaded', () => {
    const page = document.body.dataset.page;
    const nav = page === 'hba' ? 'hbas' : page;
    for (const a of document.querySelectorAll('nav a'))
      if (a.dataset.nav === nav) a.classList.add('here');
  });

  return { el, api, problem, stream, ready, params, text, fillSelect };
})();
