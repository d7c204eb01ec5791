// The status page: everything it shows comes from the server's event stream (/events), and every
// text from the board is put in as text, never as markup.
'use strict';

const $ = (id) => document.getElementById(id);

function cell(row, text, className) {
  const td = document.createElement('td');
  td.textContent = text;
  if (className) td.className = className;
  row.appendChild(td);
  return td;
}

function replaceRows(table, rows) {
  const body = table.tBodies[0];
  body.replaceChildren(...rows);
}

function ago(seconds) {
  if (seconds < 60) return seconds + ' s';
  if (seconds < 3600) return Math.floor(seconds / 60) + ' min ' + (seconds % 60) + ' s';
  return Math.floor(seconds / 3600) + ' h ' + Math.floor((seconds % 3600) / 60) + ' min';
}

function clock(iso) {
  return new Date(iso).toLocaleTimeString();
}

let latest = null;

function showNodes(doc) {
  $('online').textContent = doc.online + ' of ' + doc.nodes.length + ' on';
  replaceRows($('nodes'), doc.nodes.map((n) => {
    const row = document.createElement('tr');
    row.className = n.online ? 'online' : 'offline';
    row.dataset.node = n.node;
    cell(row, String(n.node));
    cell(row, n.online ? n.name : '(nobody)', 'who');
    let doing = '';
    if (n.online) {
      doing = n.chattingWith > 0 ? 'chatting with node ' + n.chattingWith
                                 : (n.chatStatus ? 'chat status ' + n.chatStatus : 'on line');
    }
    cell(row, doing);
    cell(row, n.since ? (n.sinceStart ? 'before ' : '') + clock(n.since) : '');
    const ring = n.chat.intact ? (n.chat.waiting ? n.chat.waiting + ': ' + n.chat.text : '')
                               : 'damaged (Head ' + n.chat.head + ', Tail ' + n.chat.tail + ')';
    cell(row, ring, 'ring');
    return row;
  }));
}

function showLocks(doc) {
  const now = Math.floor(Date.now() / 1000);
  const locks = doc.locks.filter((l) => !l.open);
  const opens = doc.locks.filter((l) => l.open);
  $('lock-count').textContent = locks.length + ' lock' + (locks.length === 1 ? '' : 's') +
      (locks.some((l) => l.waiting) ? ', some waiting' : '') + ', ' + opens.length + ' open' +
      (opens.length === 1 ? '' : 's');
  $('no-locks').hidden = locks.length > 0;
  $('locks').hidden = locks.length === 0;
  replaceRows($('locks'), locks.map((l) => {
    const row = document.createElement('tr');
    const seconds = Math.max(0, now - l.sinceEpoch);
    if (l.waiting) row.className = 'waiting';
    else if (seconds >= doc.longHoldSeconds) row.className = 'long';
    cell(row, l.boardName || l.file).title = l.file;
    cell(row, l.record);
    cell(row, l.name, 'name');
    cell(row, l.lock);
    cell(row, ago(seconds));
    const holder = 'pid ' + l.pid + ' (' + l.user + ') ' + l.holder;
    cell(row, holder, 'holder').title = holder;
    return row;
  }));
  // One line a process: which files it has open, and how.
  const byProcess = new Map();
  for (const o of opens) {
    const key = o.pid + '\t' + o.holder;
    if (!byProcess.has(key)) byProcess.set(key, { first: o, files: [] });
    byProcess.get(key).files.push((o.boardName || o.file) + ' (' + o.lock + ')');
  }
  replaceRows($('opens'), [...byProcess.values()].map(({ first, files }) => {
    const row = document.createElement('tr');
    cell(row, 'pid ' + first.pid + ' (' + first.user + ')');
    const names = cell(row, files.length + ': ' + files.map((f) => f.split(' (')[0]).join(', '),
                       'files');
    names.title = files.join('\n');
    cell(row, first.holder, 'holder').title = first.holder;
    return row;
  }));
  $('lock-warnings').replaceChildren(...doc.warnings.map((w) => {
    const li = document.createElement('li');
    li.textContent = w;
    return li;
  }));
}

function showCheck(doc) {
  if (!doc.ranAt) {
    $('checked').textContent = 'checking…';
    return;
  }
  $('problems').textContent = doc.problems + ' problem' + (doc.problems === 1 ? '' : 's');
  $('checked').textContent = 'checked at ' + clock(doc.ranAt) + ' in ' + doc.tookMs + ' ms' +
      (doc.busy ? ', some files busy' : '');
  const items = doc.findings.map((f) => {
    const li = document.createElement('li');
    li.className = f.problem ? 'problem' : 'note';
    li.textContent = (f.problem ? 'problem: ' : 'note: ') + f.text;
    return li;
  });
  if (doc.problems === 0) {
    const li = document.createElement('li');
    li.className = 'fine';
    li.textContent = 'no problems found';
    items.unshift(li);
  }
  $('findings').replaceChildren(...items);
}

function showActivity(doc) {
  if (doc.board) {
    $('title').textContent = (doc.board.name || 'vxboard') + (doc.board.sysop ? ' · ' + doc.board.sysop : '');
  }
  const counters = $('counters');
  counters.replaceChildren();
  const names = { totalCalls: 'Calls', callsToday: 'Calls today', messagesToday: 'Messages today',
                  uploadsToday: 'Uploads today', downloadsToday: 'Downloads today',
                  totalNodes: 'Nodes' };
  if (doc.counters) {
    for (const [key, label] of Object.entries(names)) {
      const dt = document.createElement('dt');
      dt.textContent = label;
      const dd = document.createElement('dd');
      dd.textContent = String(doc.counters[key]);
      dd.id = 'counter-' + key;
      counters.append(dt, dd);
    }
  }
  const chart = $('chart');
  const most = Math.max(1, ...doc.callsPerHour.map((h) => h.calls));
  chart.replaceChildren(...doc.callsPerHour.map((h) => {
    const bar = document.createElement('div');
    bar.className = 'bar';
    bar.style.height = (100 * h.calls / most) + '%';
    bar.title = clock(h.hour) + ': ' + h.calls + ' call' + (h.calls === 1 ? '' : 's');
    return bar;
  }));
  replaceRows($('areas'), doc.areas.map((a) => {
    const row = document.createElement('tr');
    cell(row, String(a.area));
    cell(row, a.name);
    cell(row, String(a.messages));
    cell(row, a.newest ? '#' + a.newest.number + ' ' + a.newest.from + ': ' + a.newest.subject
                       : '');
    return row;
  }));
}

function show(doc) {
  latest = doc;
  showNodes(doc.nodes);
  showLocks(doc.locks);
  showCheck(doc.check);
  showActivity(doc.activity);
  document.body.dataset.updated = String(Date.now());
}

// The connection: EventSource tries again by itself after a dropped stream, but gives up on an
// answer other than 200 (a server restarting may answer 503 once); then the page starts anew.
let source = null;
let retry = null;

function say(state, text) {
  const line = $('connection');
  line.className = 'connection ' + state;
  line.textContent = text;
  document.body.dataset.connection = state;
}

function connect() {
  if (retry) { clearTimeout(retry); retry = null; }
  source = new EventSource('/events');
  source.addEventListener('open', () => say('live', 'live'));
  source.addEventListener('board', (event) => {
    say('live', 'live');
    show(JSON.parse(event.data));
  });
  source.addEventListener('error', () => {
    say('lost', 'lost the server at ' + new Date().toLocaleTimeString() + ': reconnecting…');
    if (source.readyState === EventSource.CLOSED) {
      retry = setTimeout(connect, 1000);
    }
  });
}

$('check-now').addEventListener('click', () => {
  $('checked').textContent = 'checking…';
  fetch('/api/check/run', { credentials: 'same-origin' }).catch(() => {});
});

// The durations of the locks go on by the second between events.
setInterval(() => { if (latest) showLocks(latest.locks); }, 1000);

connect();
