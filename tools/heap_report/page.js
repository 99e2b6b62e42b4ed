// SPDX-License-Identifier: Apache-2.0
// The heap report's page: one process's flame graphs, timeline and sites at a time, chosen from
// the process tree; or the differences of two runs. Everything it shows is in #report-data.
(function () {
  'use strict';
  const DATA = JSON.parse(document.getElementById('report-data').textContent);
  const COLUMNS = { id: 0, stack: 1, leaked_bytes: 2, leaked_blocks: 3, peak_bytes: 4,
    allocations: 5, temporary: 6, allocated_bytes: 7, max_bytes: 8 };
  const FLAMES = {
    leaked: { column: 'leaked_bytes', unit: 'bytes', title: 'Leaked bytes', needs: 'leaks' },
    peak: { column: 'peak_bytes', unit: 'bytes', title: 'Bytes at the peak', needs: 'peak' },
    allocations: { column: 'allocations', unit: 'allocations', title: 'Allocations',
      needs: 'sites' },
    temporary: { column: 'temporary', unit: 'temporary allocations',
      title: 'Temporary allocations', needs: 'sites' },
  };
  const state = { charts: {}, plots: {}, process: null, view: 'leaked' };
  window.kzReport = state;

  function size(n) {
    const units = ['B', 'KiB', 'MiB', 'GiB'];
    let u = 0;
    while (Math.abs(n) >= 1024 && u < units.length - 1) { n /= 1024; u++; }
    return u ? n.toFixed(1) + ' ' + units[u] : n + ' B';
  }
  function figure(n, unit) { return unit === 'bytes' ? size(n) : String(n); }
  function el(tag, attrs, text) {
    const e = document.createElement(tag);
    for (const [k, v] of Object.entries(attrs || {})) e.setAttribute(k, v);
    if (text !== undefined) e.textContent = text;
    return e;
  }

  // A flame graph's tree: the stacks (outermost frame first) merged from the root, each node
  // holding the sum of its stacks' values; `delta` (diff) gives each stack's change.
  function tree(frames, stacks) {
    const root = { name: 'all', value: 0, children: [] };
    for (const [stack, value, delta] of stacks) {
      if (!value && !delta) continue;
      root.value += value;
      let node = root;
      for (const f of stack) {
        node.index = node.index || new Map();
        let child = node.index.get(f);
        if (!child) {
          child = { name: frames[f][0], frame: f, value: 0, children: [] };
          if (delta !== undefined) child.delta = 0;
          node.index.set(f, child);
          node.children.push(child);
        }
        child.value += value;
        node = child;
      }
      if (delta !== undefined) node.delta += delta;
    }
    return root;
  }

  function flame(container, details, frames, root, unit, differential) {
    const width = Math.max(400, container.clientWidth || 960);
    const chart = flamegraph()
      .width(width).cellHeight(18).transitionDuration(120).minFrameSize(1)
      .sort(true).selfValue(false).setDetailsElement(details)
      .setSearchMatch((d, term) => !!term && d.data.name.includes(term))
      .setLabelHandler((d) => {
        const f = d.data.frame === undefined ? null : frames[d.data.frame];
        const pct = root.value ? (100 * d.value / root.value).toFixed(2) : '0';
        let text = d.data.name + (f && f[1] ? '  ' + f[1] : '');
        if (f && f[2]) text += '  [' + f[2] + ']';
        text += '\n' + figure(d.value, unit) + ' ' + (unit === 'bytes' ? '' : unit + ' ') +
          '(' + pct + '%)';
        if (differential) text += ', change ' + (d.delta > 0 ? '+' : '') + figure(d.delta, unit);
        return text;
      });
    if (differential) {
      chart.computeDelta(true).setColorMapper(flamegraph.colorMapper.differentialColorMapper);
    }
    d3.select(container).datum(root).call(chart);
    return chart;
  }

  function showFlame(proc, view) {
    const spec = FLAMES[view];
    const section = document.getElementById('view-' + view);
    const key = proc.key + ':' + view;
    if (state.charts[key] || section.dataset.shown === key) return;
    section.dataset.shown = key;
    section.replaceChildren(el('h2', {}, spec.title + ' by call stack, ' + proc.label));
    const col = COLUMNS[spec.column];
    const stacks = proc.sites.map((s) => [s[1], s[col]]);
    const total = stacks.reduce((a, s) => a + s[1], 0);
    if (!proc.has.includes(spec.needs)) {
      section.append(el('p', { class: 'note' }, 'This log has no ' + spec.title.toLowerCase() +
        ' by site (written by a tracker that does not record them, or ended early).'));
      return;
    }
    if (!total) { section.append(el('p', { class: 'note' }, 'None.')); return; }
    const details = el('div', { class: 'details' });
    const container = el('div', { class: 'flame', id: 'flame-' + view });
    section.append(container, details);
    state.charts[key] = flame(container, details, proc.frames, tree(proc.frames, stacks),
      spec.unit, false);
  }

  function showTimeline(proc) {
    const section = document.getElementById('view-timeline');
    if (section.dataset.shown === proc.key) return;
    section.dataset.shown = proc.key;
    section.replaceChildren(el('h2', {}, 'Heap over time, ' + proc.label));
    const [t, bytes, blocks, tool] = proc.timeline;
    if (!t.length) {
      section.append(el('p', { class: 'note' }, 'This log has no samples (tracker without ' +
        '-sample-interval). Peak: ' + size(proc.peak.bytes) + '.'));
      return;
    }
    const peakAt = proc.peak.time_ms;
    const marks = t.map((x, i) => (x === peakAt && bytes[i] === proc.peak.bytes ? bytes[i] : null));
    section.append(el('p', {}, 'Peak ' + size(proc.peak.bytes) + (peakAt === null ? '' :
      ' at ' + peakAt + ' ms') + '; the tool\'s own memory at most ' + size(proc.tool_peak) + '.'));
    const box = el('div', { id: 'timeline-plot' });
    section.append(box);
    const shown = (u, v) => (v === null ? '' : size(v));
    const opts = {
      width: Math.max(400, section.clientWidth - 20), height: 360,
      scales: { x: { time: false } },
      axes: [{ label: 'ms' }, { label: 'bytes', size: 80, values: (u, v) => v.map(size) },
        { scale: 'blocks', side: 1, label: 'blocks', grid: { show: false }, size: 50 },
        { scale: 'tool', side: 1, label: 'tool memory', grid: { show: false }, size: 80,
          stroke: '#2980b9', values: (u, v) => v.map(size) }],
      series: [{ label: 'time (ms)' },
        { label: 'current bytes', stroke: '#c0392b', width: 2, value: shown },
        { label: 'current blocks', scale: 'blocks', stroke: '#7f8c8d', dash: [4, 4] },
        { label: 'tool memory', scale: 'tool', stroke: '#2980b9', width: 1, value: shown },
        { label: 'peak', stroke: '#000', width: 0, paths: () => null,
          points: { show: true, size: 10, fill: '#c0392b' },
          value: shown }],
    };
    state.plots[proc.key] = new uPlot(opts, [t, bytes, blocks, tool, marks], box);
  }

  function showSites(proc) {
    const section = document.getElementById('view-sites');
    section.replaceChildren(el('h2', {}, 'Allocation sites, ' + proc.label));
    const heads = [['site', 'id'], ['leaked', 'leaked_bytes'], ['blocks', 'leaked_blocks'],
      ['at peak', 'peak_bytes'], ['allocations', 'allocations'], ['temporary', 'temporary'],
      ['allocated', 'allocated_bytes'], ['site max', 'max_bytes']];
    const table = el('table', { class: 'sites', id: 'sites-table' });
    const head = el('tr');
    for (const [text, column] of heads) {
      const th = el('th', { 'data-column': column }, text);
      th.addEventListener('click', () => { proc.sortBy = column; fill(); });
      head.append(th);
    }
    head.append(el('th', { class: 'where' }, 'allocated at'));
    table.append(head);
    const body = el('tbody');
    table.append(body);
    const more = el('p', { class: 'note' });
    section.append(table, more, el('div', { id: 'stack' }));
    const LIMIT = 1000;
    function fill() {
      const col = COLUMNS[proc.sortBy || 'leaked_bytes'];
      const rows = proc.sites.slice().sort((a, b) => col ? b[col] - a[col] : a[0] - b[0]);
      body.replaceChildren();
      for (const s of rows.slice(0, LIMIT)) {
        const tr = el('tr', { id: 'site-' + s[0] });
        for (const [, column] of heads) {
          const v = s[COLUMNS[column]];
          tr.append(el('td', {}, column.endsWith('bytes') && column !== 'id' ? size(v) : v));
        }
        const inner = s[1].length ? proc.frames[s[1][s[1].length - 1]] : ['(no call stack)', ''];
        const td = el('td', { class: 'where' });
        const a = el('a', { href: '#' + proc.key + '/site/' + s[0] },
          inner[0] + (inner[1] ? '  ' + inner[1] : ''));
        td.append(a);
        tr.append(td);
        body.append(tr);
      }
      more.textContent = rows.length > LIMIT ? (rows.length - LIMIT) +
        ' smaller sites are not listed (sort by another column to see others).' : '';
    }
    fill();
  }

  function showStack(proc, id) {
    const site = proc.sites.find((s) => String(s[0]) === String(id));
    const box = document.getElementById('stack');
    if (!site || !box) return;
    box.replaceChildren(el('h3', {}, 'Site ' + id + ' was allocated at (innermost first)'));
    const list = el('ol');
    for (const f of site[1].slice().reverse()) {
      const li = el('li', {}, proc.frames[f][0] + ' ');
      li.append(el('span', { class: 'file' }, proc.frames[f][1] + ' [' + proc.frames[f][2] + ']'));
      list.append(li);
    }
    box.append(list);
    box.scrollIntoView();
  }

  function select(proc, view) {
    state.process = proc;
    state.view = view;
    document.querySelectorAll('#processes a').forEach((a) =>
      a.classList.toggle('selected', a.dataset.key === proc.key));
    document.querySelectorAll('nav.views button').forEach((b) =>
      b.classList.toggle('selected', b.dataset.view === view));
    document.querySelectorAll('.view').forEach((v) =>
      v.classList.toggle('shown', v.id === 'view-' + view));
    const s = proc.summary;
    document.getElementById('figures').textContent = proc.label + ': leaked ' +
      size(proc.leaked_total) + ', peak ' + size(proc.peak.bytes) +
      (s.allocations ? ', ' + s.allocations + ' allocations' : '') +
      (proc.runtime_held ? ', held by the run time ' + size(proc.runtime_held) : '');
    if (FLAMES[view]) showFlame(proc, view);
    else if (view === 'timeline') showTimeline(proc);
    else if (view === 'sites' && document.getElementById('view-sites').dataset.shown !== proc.key) {
      document.getElementById('view-sites').dataset.shown = proc.key;
      showSites(proc);
    }
  }

  function processTree() {
    const byPid = new Map(DATA.processes.map((p) => [p.pid, p]));
    const children = new Map();
    const roots = [];
    for (const p of DATA.processes) {
      if (p.parent && byPid.has(p.parent) && byPid.get(p.parent) !== p) {
        if (!children.has(p.parent)) children.set(p.parent, []);
        children.get(p.parent).push(p);
      } else roots.push(p);
    }
    function list(procs, seen) {
      const ul = el('ul');
      for (const p of procs) {
        if (seen.has(p)) continue;
        seen.add(p);
        const li = el('li');
        const a = el('a', { 'data-key': p.key, title: p.path }, p.label);
        a.addEventListener('click', () => select(p, state.view));
        li.append(a);
        if (children.has(p.pid)) li.append(list(children.get(p.pid), seen));
        ul.append(li);
      }
      return ul;
    }
    const box = document.getElementById('processes');
    box.append(el('h3', {}, 'Processes'), list(roots, new Set()));
    return roots[0] || DATA.processes[0];
  }

  function report() {
    const first = processTree();
    document.querySelectorAll('nav.views button').forEach((b) =>
      b.addEventListener('click', () => select(state.process, b.dataset.view)));
    document.getElementById('search').addEventListener('input', (e) => {
      const chart = state.charts[state.process.key + ':' + state.view];
      if (chart) { if (e.target.value) chart.search(e.target.value); else chart.clear(); }
    });
    function route() {
      const m = /^#(.+)\/site\/(\d+)$/.exec(location.hash);
      if (!m) return;
      const proc = DATA.processes.find((p) => p.key === m[1]);
      if (proc) { select(proc, 'sites'); showStack(proc, m[2]); }
    }
    window.addEventListener('hashchange', route);
    select(first, 'leaked');
    route();
  }

  function diff() {
    document.getElementById('processes').remove();
    let shown = 'sites';
    document.getElementById('search').addEventListener('input', (e) => {
      const chart = state.charts['diff:' + shown];
      if (chart) { if (e.target.value) chart.search(e.target.value); else chart.clear(); }
    });
    const heads = ['leaked in A', 'leaked in B', 'change', 'at peak in A', 'at peak in B',
      'change'];
    const table = el('table', { class: 'sites', id: 'diff-table' });
    const tr = el('tr');
    for (const h of heads) tr.append(el('th', {}, h));
    tr.append(el('th', { class: 'where' }, 'allocated at'));
    table.append(tr);
    for (const r of DATA.rows) {
      const [stack, la, lb, pa, pb] = r;
      const grew = lb - la + pb - pa > 0;
      const row = el('tr', { class: grew ? 'grew' : 'shrank' });
      for (const [v, d] of [[la], [lb], [lb - la, 1], [pa], [pb], [pb - pa, 1]]) {
        row.append(el('td', d ? { class: 'delta' } : {}, (d && v > 0 ? '+' : '') + size(v)));
      }
      const inner = stack.length ? DATA.frames[stack[stack.length - 1]] : ['(no call stack)', ''];
      row.append(el('td', { class: 'where' }, inner[0] + (inner[1] ? '  ' + inner[1] : '')));
      table.append(row);
    }
    const sites = document.getElementById('view-sites');
    sites.replaceChildren(el('h2', {}, 'Sites that changed from A to B'), table);
    if (!DATA.rows.length) sites.append(el('p', { class: 'note' }, 'No site changed.'));
    document.getElementById('figures').textContent = 'A: ' + DATA.a + '   B: ' + DATA.b;
    const views = { leaked: 2, peak: 4 };
    function show(view) {
      shown = view;
      document.querySelectorAll('nav.views button').forEach((b) =>
        b.classList.toggle('selected', b.dataset.view === view));
      document.querySelectorAll('.view').forEach((v) =>
        v.classList.toggle('shown', v.id === 'view-' + view));
      const col = views[view];
      if (col === undefined || state.charts['diff:' + view]) return;
      const section = document.getElementById('view-' + view);
      section.replaceChildren(el('h2', {}, FLAMES[view].title + ' in B, coloured by the change ' +
        'from A (red: grew, blue: shrank)'));
      const stacks = DATA.rows.concat(DATA.same).map((r) => [r[0], r[col], r[col] - r[col - 1]]);
      const details = el('div', { class: 'details' });
      const container = el('div', { class: 'flame', id: 'flame-' + view });
      section.append(container, details);
      state.charts['diff:' + view] = flame(container, details, DATA.frames,
        tree(DATA.frames, stacks), 'bytes', true);
    }
    document.querySelectorAll('nav.views button').forEach((b) => {
      if (!(b.dataset.view in views) && b.dataset.view !== 'sites') b.remove();
      else b.addEventListener('click', () => show(b.dataset.view));
    });
    show('sites');
  }

  if (DATA.kind === 'diff') diff(); else report();
})();
