// The pendant: one WebSocket to the server that holds the device. The server
// is the judge of everything (lease, ranges, the jog watchdog); this page only
// asks, shows what it is told, and never lets a jog outlive the finger on it.
'use strict';

(() => {
  const JOG_ALIVE_MS = 50;      // while a jog button is held; the server stops a jog after 300 ms without
  const LEASE_ALIVE_MS = 1000;  // while the lease is ours and no jog runs; it lapses after 3 s of silence
  const STALE_MS = 1000;        // no status for this long: the readings are old, the controls greyed
  const LOST_MS = 3000;         // and for this long: the connection is as good as gone
  const PLOT_MS = 30000;        // what the plot shows
  const SAMPLES_CAP = 4000;     // 30 s at 20 Hz is 600; a faster server may not grow this without end
  const MESSAGE_CAP = 1 << 20;  // a status is a few hundred bytes; anything this big is not ours
  const PENDING_CAP = 64;
  const CONNECT_MS = 5000;      // a socket that has not opened by then is given up and tried again
  const SEND_BUFFER_CAP = 65536;

  const $ = (id) => document.getElementById(id);
  const body = document.body;

  let ws = null;
  let wsOpen = false;
  let everOpened = false;
  let retryMs = 500;
  let retryTimer = null;
  let connectTimer = null;
  let lastStatusAt = -Infinity;
  let lastReadingAt = -Infinity; // the last status that carried the device's readings
  let lastSentAt = 0;
  let httpStopAt = -Infinity;   // this page's last STOP over plain HTTP
  let link = 'up';
  let linkMessage = '';
  let lease = { holder: null, yours: false };
  let me = null;                // this socket's client number, from "hello"
  let health = 'lost';
  let jog = null;               // {button, dir, pointerId, tag, timer}
  let nextId = 1;
  const pending = new Map();    // id -> what to say when it succeeds: a text, or a function of the answer
  const samples = [];           // [time ms, position]
  let plotDirty = false;
  let readings = 'last';        // 'current', or 'last' (known): shown greyed, with their age
  let detailOpen = false;       // the header's badge tapped open
  // What the message line says is so, for the device's state to confirm or
  // overturn: 'running', 'paused', 'moving' (to `claimTarget`), 'lost', or null.
  let claim = null;
  let claimTarget = null;
  let lastProgram = null;       // {running, paused, error} as last read
  let lastMotion = null;

  // ---- the socket ---------------------------------------------------------

  // The token: the one kept in this origin's own storage, which unlike a
  // cookie no other port of the host can read, or one a link (…/?token=…)
  // offers. Any page can send the browser to a link, with a wrong token too:
  // the link's token is only tried, and stored once the server has let it in;
  // a wrong one is dropped and the kept one stays. The address is put back to
  // "/" either way, so that the token leaves the history. A token goes only in
  // a header of /api/ calls and in the socket's first message.
  let tokenKept = null;         // the stored one ('' none); null: not read yet
  let tokenOffered = '';        // the link's, until the server lets it in or refuses it
  let linkTokenWrong = false;   // until let in with the kept one instead
  let wsToken = '';             // what the socket of now gave
  function token() {
    if (tokenKept === null) {
      const given = new URLSearchParams(location.search).get('token');
      tokenKept = '';
      try { tokenKept = localStorage.getItem('zenta_token') || ''; } catch (e) { /* storage off: this page's memory only */ }
      if (given !== null) history.replaceState(null, '', '/');
      if (given && given !== tokenKept) tokenOffered = given;
    }
    return tokenOffered || tokenKept;
  }

  // The server let `t` in: a token the link offered becomes the kept one.
  function tokenLetIn(t) {
    if (!t || t !== tokenOffered) return;
    tokenKept = t;
    tokenOffered = '';
    try { localStorage.setItem('zenta_token', t); } catch (e) { /* kept in memory */ }
  }

  // The server refused `t` as wrong (or throttled it, which it never does to
  // the right one). The link's token is dropped; the kept one is forgotten only
  // when the server calls that one itself wrong (it was started with a new one).
  // Whether it was the link's.
  function tokenRefused(t, wrong) {
    if (t && t === tokenOffered) {
      tokenOffered = '';
      linkTokenWrong = true;
      return true;
    }
    if (t && t === tokenKept && wrong) {
      tokenKept = '';
      try { localStorage.removeItem('zenta_token'); } catch (err) { /* not kept */ }
    }
    return false;
  }

  function withToken(options, t = token()) {
    options.headers = { Authorization: 'Bearer ' + t };
    return options;
  }

  function connect() {
    retryTimer = null;
    if (!token()) {
      say('Not let in: ' + (linkTokenWrong ? 'the link\'s token was wrong; open' : 'open') +
        ' the address with its token (…/?token=…) that "zentactl serve" printed.', true);
      return;
    }
    const sentToken = token();
    const scheme = location.protocol === 'https:' ? 'wss://' : 'ws://';
    let socket;
    try {
      socket = new WebSocket(scheme + location.host + '/ws');
    } catch (e) {
      scheduleRetry();
      return;
    }
    ws = socket;
    wsToken = sentToken;
    connectTimer = setTimeout(() => { if (socket.readyState === WebSocket.CONNECTING) socket.close(); }, CONNECT_MS);
    socket.onopen = () => {
      clearTimeout(connectTimer);
      // First, before anything else: the server acts on nothing until it.
      socket.send(JSON.stringify({ op: 'auth', token: sentToken }));
      wsOpen = true;
      everOpened = true;
      retryMs = 500;
      if (!linkTokenWrong) say('');
      refresh();
    };
    socket.onmessage = (e) => {
      if (typeof e.data !== 'string' || e.data.length > MESSAGE_CAP) return;
      let m;
      try { m = JSON.parse(e.data); } catch (err) { return; }
      if (m && typeof m === 'object') receive(m);
    };
    socket.onclose = (e) => {
      clearTimeout(connectTimer);
      if (ws !== socket) return;
      // Let in is told by "hello"; a socket closed before it was refused.
      const opened = wsOpen && me !== null;
      wsOpen = false;
      ws = null;
      me = null;
      endJog(false);
      lease = { holder: null, yours: false };
      pending.clear();
      refresh();
      let linkRefused = false;
      if (!opened && e.code === 1008 && /wrong token/.test(e.reason)) linkRefused = tokenRefused(sentToken, true);
      else if (!opened && e.code === 1013 && /too many wrong tokens/.test(e.reason)) linkRefused = tokenRefused(sentToken, false);
      if (linkRefused && tokenKept) {
        // The kept one is tried next.
        say('The link\'s token was wrong: going on with the token this page kept.', true);
        retryMs = 500;
      } else if (!opened) {
        explainRefusal(e.code === 1008 || e.code === 1013 ? e.reason : '');
      }
      scheduleRetry();
    };
  }

  function scheduleRetry() {
    if (retryTimer !== null) return;
    retryTimer = setTimeout(connect, retryMs);
    retryMs = Math.min(retryMs * 2, 5000);
  }

  // A socket refused before it was let in: say why when the server tells us,
  // in its closing reason or else in the answer to a call.
  function explainRefusal(reason) {
    if (reason) {
      say('Not let in: ' + reason.replace(/^not let in: /, '') + '.', true);
      return;
    }
    const ctl = new AbortController();
    const t = setTimeout(() => ctl.abort(), 3000);
    fetch('/api/status', withToken({ signal: ctl.signal, cache: 'no-store' })).then((r) => {
      if (r.status === 401)
        say('Not let in: open the address with its token (…/?token=…) that "zentactl serve" printed.', true);
      else if (r.status === 429)
        say('Too many wrong tokens from here: wait a few seconds.', true);
      else if (r.status === 403)
        say('Refused: this page is not served by the device\'s server.', true);
    }).catch(() => {}).finally(() => clearTimeout(t));
  }

  function send(obj, done) {
    if (!ws || !wsOpen || ws.readyState !== WebSocket.OPEN || ws.bufferedAmount > SEND_BUFFER_CAP) return false;
    if (done !== undefined) {
      obj.id = nextId++;
      if (pending.size >= PENDING_CAP) pending.delete(pending.keys().next().value);
      pending.set(obj.id, done);
    }
    ws.send(JSON.stringify(obj));
    lastSentAt = performance.now();
    return true;
  }

  // ---- what the server says -----------------------------------------------

  function receive(m) {
    switch (m.type) {
    case 'hello':
      tokenLetIn(wsToken);
      if (linkTokenWrong) {
        linkTokenWrong = false;
        say('The link\'s token was wrong: let in with the token this page kept.', true);
      }
      me = typeof m.client === 'number' ? m.client : null;
      body.dataset.client = me === null ? '' : String(me);
      if (typeof m.name === 'string') $('device-name').textContent = m.name;
      if (typeof m.serial === 'string') $('device-serial').textContent = m.serial;
      if (typeof m.name === 'string') document.title = m.name + ' pendant';
      break;
    case 'status': {
      lastStatusAt = performance.now();
      const was = link;
      link = m.link === 'lost' ? 'lost' : 'up';
      if (m.lease && typeof m.lease === 'object') takeLease(m.lease);
      if (link === 'lost') {
        linkMessage = typeof m.message === 'string' ? m.message : '';
        $('link-message').textContent = linkMessage;
        endJog(false);
        if (was !== 'lost') say('The link to the device is lost' + (linkMessage ? ': ' + linkMessage : '.'), true, 'lost');
      } else if (was === 'lost' && claim === 'lost') {
        say('The link to the device is up again.');
      }
      if (link === 'up' && m.status && typeof m.status === 'object') {
        lastReadingAt = lastStatusAt;
        show(m.status);
      }
      refresh();
      break;
    }
    case 'stopped':
      stopped(m);
      break;
    case 'lease':
      takeLease(m);
      refresh();
      break;
    case 'jog_stopped':
      // Only news of the jog this page still holds: the last holder's, or
      // this page's own before it was pressed again, may end after it began.
      if (jog && m.client === me && m.jog === jog.tag) {
        endJog(false);
        body.dataset.jogEnd = 'server: ' + String(m.reason);
        refresh();
      }
      jogEnded(m);
      break;
    case 'reply': {
      const done = pending.get(m.id);
      pending.delete(m.id);
      if (typeof done === 'function') done(m);
      else if (done) say(done);
      break;
    }
    case 'error':
      pending.delete(m.id);
      if ((m.op === 'stop' || m.op === 'stopall') && m.error === 'stop_waiting')
        say(m.op === 'stopall' ? 'Stop all sent: the same Stop all is already on its way to the device.'
          : 'STOP sent: the same STOP is already on its way to the device.');
      else
        say((typeof m.message === 'string' && m.message) ? m.message : ('Refused: ' + m.error), true);
      if ((m.op === 'jog' && jog && m.id === jog.tag) || m.op === 'alive') endJog(false);
      refresh();
      break;
    default:
      break;
    }
  }

  function takeLease(l) {
    lease = { holder: l.holder === undefined ? null : l.holder, yours: l.yours === true };
    if (!lease.yours) endJog(false);
  }

  // Who stopped, and whether it reached the device: on every page, so that
  // one whose program or move was stopped by another knows why.
  function stopped(m) {
    const all = m.op === 'stopall';
    const ours = (me !== null && m.by === me) || (m.by === 'http' && performance.now() - httpStopAt < 5000);
    let who;
    if (ours) who = all ? 'Stop all' : 'STOP';
    else if (m.by === 'http') who = (all ? 'Stop all' : 'A STOP') + ' over HTTP';
    else if (typeof m.by === 'number') who = 'Client ' + m.by + ' pressed ' + (all ? 'Stop all' : 'STOP');
    else who = all ? 'Stop all' : 'A STOP';
    const reason = typeof m.message === 'string' && m.message ? ': ' + m.message : '.';
    if (m.ok !== true) {
      say(who + ' did not reach the device' + reason, true);
      return;
    }
    const what = all ? 'the programs and the axis stopped' : 'the axis stopped';
    let s = ours ? (all ? 'Stopped the programs and the axis.' : 'Stopped.') : who + ': ' + what + '.';
    if (m.link === 'lost') s += ' The link stays marked lost until Reconnect.';
    say(s);
  }

  const jogReasons = {
    watchdog: 'no sign of life came from its page in time',
    lease: 'the control passed',
    closed: 'its page closed',
    link: 'the link to the device was lost',
    stop: 'a STOP came',
    refused: 'the device refused the next one',
  };

  // Why a jog ended; a button let go is no news unless its STOP failed.
  function jogEnded(m) {
    const reason = String(m.reason);
    const whose = m.client === me ? 'The jog' : 'The jog of client ' + m.client;
    if (m.ok !== true) {
      say(whose + ' ended, but its STOP did not reach the device' +
          (typeof m.message === 'string' && m.message ? ': ' + m.message : '.'), true);
      return;
    }
    // A STOP's own word says who stopped; a lost link has said so already.
    if (reason === 'jogend' || reason === 'stop' || reason === 'link') return;
    say(whose + ' stopped: ' + (jogReasons[reason] || reason) + '.');
  }

  function text(id, value) {
    const e = $(id);
    const s = String(value);
    if (e.textContent !== s) e.textContent = s;
  }

  function show(s) {
    if (Number.isFinite(s.position)) {
      text('position', s.position);
      const now = performance.now();
      samples.push([now, s.position]);
      while (samples.length > SAMPLES_CAP || (samples.length && samples[0][0] < now - PLOT_MS)) samples.shift();
      text('speed', speedNow());
      plotDirty = true;
    }
    if (typeof s.state === 'string') {
      text('motion', s.state);
      motionNews(s);
    }
    if (typeof s.mode === 'string') text('mode', s.mode);
    if (Number.isFinite(s.current)) text('current', s.current.toFixed(1));
    if (Number.isFinite(s.ai)) text('ai', s.ai);
    if (s.program) {
      text('program-state', s.program.status);
      text('program-line', s.program.index);
      $('program-state').classList.toggle('bad', failed(s.program));
    }
    if (Array.isArray(s.threads)) {
      s.threads.slice(0, 2).forEach((t, i) => {
        text('thread' + i, t.status + ', line ' + t.index);
        $('thread' + i).classList.toggle('bad', failed(t));
      });
    }
    if (s.program || Array.isArray(s.threads)) programNews(programView(s));
    if (Array.isArray(s.di)) lamps('inputs', s.di.map((on, i) => ['DI' + (i + 1), on]));
    if (Array.isArray(s.do)) {
      const outs = s.do.map((on, i) => ['DO' + (i + 1), on]);
      if (typeof s.eo === 'boolean') outs.push(['EO', s.eo]);
      lamps('outputs', outs);
    }
  }

  // The device's words for a program or thread: idle, running, paused, and
  // anything else is an end with an error.
  function failed(p) {
    return !!p && typeof p.status === 'string' && !['idle', 'running', 'paused'].includes(p.status);
  }

  function programView(s) {
    const units = Array.isArray(s.threads) ? s.threads.slice(0, 2).map((t, i) => ['Thread ' + i, t]) : [];
    if (units.length === 0 && s.program) units.push(['The program', s.program]);
    const errors = units.filter(([, t]) => failed(t)).map(([name, t]) =>
      name + ' stopped with an error at line ' + t.index + ' (code ' + t.code +
      (t.status === 'errored' ? '' : ', ' + t.status) + ').');
    const all = units.map(([, t]) => t).concat(s.program ? [s.program] : []);
    return {
      running: all.some((t) => t && t.status === 'running'),
      paused: all.some((t) => t && t.status === 'paused'),
      error: errors.length ? errors.join(' ') : null,
    };
  }

  // The message line follows the program: an error is always news; a start,
  // a pause and an end are told, an end only over words that said it ran.
  function programNews(p) {
    const e = $('program-error');
    e.hidden = !p.error;
    if (p.error) text('program-error', p.error);
    const prev = lastProgram;
    lastProgram = p;
    if (p.error && (claim === 'running' || claim === 'paused' || (prev && p.error !== prev.error))) {
      say(p.error, true);
      return;
    }
    if (!prev) return;
    if (p.running && !prev.running) say('Program running.', false, 'running');
    else if (p.paused && !p.running && !prev.paused) say('Program paused.', false, 'paused');
    else if (!p.running && !p.paused && (prev.running || prev.paused) && (claim === 'running' || claim === 'paused'))
      say('The program ended.');
  }

  // "Moving to …" until the axis stands: then where it stands.
  function motionNews(s) {
    const prev = lastMotion;
    lastMotion = s.state;
    if (claim !== 'moving' || s.state !== 'IDLE' || !Number.isFinite(s.position)) return;
    if (s.position === claimTarget) say('Reached ' + claimTarget + '.');
    else if (prev !== null && prev !== 'IDLE') say('The axis stands at ' + s.position + ', not at ' + claimTarget + '.');
  }

  // One lamp per input or output; its word says the state, not only its colour.
  function lamps(id, list) {
    const ul = $(id);
    while (ul.children.length > list.length) ul.lastChild.remove();
    list.forEach(([name, on], i) => {
      let li = ul.children[i];
      if (!li) { li = document.createElement('li'); ul.appendChild(li); }
      li.className = on ? 'on' : '';
      const s = name + (on ? ' on' : ' off');
      if (li.textContent !== s) li.textContent = s;
    });
  }

  // The device tells no speed: it is the position's change over the last quarter second.
  function speedNow() {
    if (samples.length < 2) return '–';
    const last = samples[samples.length - 1];
    let i = samples.length - 2;
    while (i > 0 && last[0] - samples[i][0] < 250) i--;
    const dt = last[0] - samples[i][0];
    if (dt <= 0) return '–';
    return Math.round((last[1] - samples[i][1]) * 1000 / dt);
  }

  // ---- health and what may be pressed ---------------------------------------

  function healthNow() {
    if (!wsOpen) return 'lost';
    const age = performance.now() - lastStatusAt;
    if (age > LOST_MS) return 'lost';
    if (age > STALE_MS) return 'stale';
    return 'live';
  }

  function refresh() {
    health = healthNow();
    const live = health === 'live';
    const up = live && link === 'up';
    const mine = up && lease.yours;
    if (!mine) endJog(lease.yours && wsOpen);

    body.dataset.health = health;
    body.dataset.link = link;
    body.dataset.lease = lease.yours ? 'mine' : (lease.holder === null ? 'free' : 'other');
    body.dataset.jog = jog ? jog.dir : '';

    // The badge: a connection gone first, then a lost link (a stale
    // connection does not make it look better), then a stale connection.
    const badge = health === 'lost' ? 'lost' : (link === 'lost' ? 'link' : health);
    const h = $('health');
    if (h.dataset.state !== badge) h.dataset.state = badge;
    if (badge === 'live') text('health', 'Live');
    else if (badge === 'link') text('health', 'Link lost');
    else if (badge === 'stale') text('health', 'Stale');
    else text('health', everOpened ? 'Connection lost' : 'Connecting…');
    text('health-reason', reasonNow(badge));
    $('health-detail').hidden = !detailOpen;
    h.setAttribute('aria-expanded', detailOpen ? 'true' : 'false');

    $('link-lost').hidden = link !== 'lost';
    $('reconnect').disabled = !(wsOpen && link === 'lost');
    $('reconnect-bar').hidden = link !== 'lost';
    $('reconnect-bar').disabled = $('reconnect').disabled;

    const was = readings;
    readings = health === 'live' && link === 'up' && lastReadingAt > -Infinity ? 'current' : 'last';
    if (body.dataset.readings !== readings) body.dataset.readings = readings;
    if (readings !== was) plotDirty = true;
    const age = readings === 'last' ? ageText() : '';
    for (const e of document.querySelectorAll('.age')) if (e.textContent !== age) e.textContent = age;

    // Its own number too, by which other pages' messages name it.
    const self = me === null ? '' : ' This page is client ' + me + '.';
    if (lease.yours) text('lease-text', 'You control the axis.' + self);
    else if (lease.holder === null) text('lease-text', 'Nobody controls the axis. Anyone can stop it.' + self);
    else text('lease-text', 'Another page controls the axis (client ' + lease.holder + '). You can watch and stop it.' + self);

    $('lease').disabled = !(up && !lease.yours && lease.holder === null);
    $('release').disabled = !(wsOpen && lease.yours);
    for (const id of ['jog-minus', 'jog-plus', 'move', 'program-run', 'program-pause', 'program-cont', 'program-stop'])
      $(id).disabled = !mine;
    for (const id of ['jog-speed', 'move-target', 'move-speed', 'move-accel'])
      $(id).disabled = !up;
  }

  function ageText() {
    if (lastReadingAt === -Infinity) return 'No reading yet';
    const s = Math.floor((performance.now() - lastReadingAt) / 1000);
    if (s < 120) return 'Last known, ' + s + ' s ago';
    if (s < 7200) return 'Last known, ' + Math.floor(s / 60) + ' min ago';
    return 'Last known, ' + Math.floor(s / 3600) + ' h ago';
  }

  // What the badge means, for a tap on it.
  function reasonNow(badge) {
    const quiet = Math.round((performance.now() - lastStatusAt) / 1000);
    if (badge === 'link') return 'The link to the device is lost' + (linkMessage ? ': ' + linkMessage : '.') +
      ' The readings are the last known; STOP is still tried.';
    if (badge === 'stale') return 'No word from the server for ' + quiet + ' s: the readings are old.';
    if (badge === 'lost') return everOpened ? 'No connection to the server; trying again. The readings are the last known.'
      : 'Connecting to the server.';
    return 'Connected; the device answers.';
  }

  // The message line; `what` is what it claims of the device's state, which
  // the readings to come confirm or overturn.
  function say(message, bad, what) {
    const e = $('message');
    e.textContent = message;
    e.classList.toggle('error', !!bad);
    claim = what || null;
  }

  // ---- stop ---------------------------------------------------------------

  // Never greyed: over the socket when it is open and current, and over plain
  // HTTP whenever it may not be (a half-dead socket looks open for a while).
  function stop(all) {
    endJog(false);
    const op = all ? 'stopall' : 'stop';
    const sent = send({ op: op }, () => say((all ? 'Stopped the programs and the axis.' : 'Stopped.') +
      (link === 'lost' ? ' The link stays marked lost until Reconnect.' : '')));
    if (!sent || health !== 'live') {
      httpStopAt = performance.now();
      const ctl = new AbortController();
      const t = setTimeout(() => ctl.abort(), 3000);
      const options = () => ({ method: 'POST', keepalive: true, signal: ctl.signal, cache: 'no-store' });
      const tried = token();
      fetch('/api/stop', withToken(options(), tried))
        // A link's token not yet judged may be a wrong one: the kept one then.
        .then((r) => ((r.status === 401 || r.status === 429) && tokenKept && tried !== tokenKept
          ? fetch('/api/stop', withToken(options(), tokenKept)) : r))
        .then((r) => httpStopAnswer(r, all, sent))
        .catch(() => { if (!sent) say('STOP could not be sent: no connection to the server.', true); })
        .finally(() => clearTimeout(t));
    }
  }

  // The answer to a STOP over HTTP. One that the same STOP already on its way
  // answers for was sent, not refused.
  function httpStopAnswer(r, all, sent) {
    if (r.ok) {
      say(all && !sent ? 'Stopped the axis; the programs could not be reached.' : 'Stopped.');
      return;
    }
    return r.json().catch(() => ({})).then((j) => {
      if (j && j.error === 'stop_waiting') say('STOP sent: the same STOP is already on its way to the device.');
      else if (!sent) say('STOP could not be sent (' + r.status + ')' + (j && typeof j.message === 'string' && j.message ? ': ' + j.message : '.'), true);
    });
  }

  // ---- jog ----------------------------------------------------------------

  function startJog(button, pointerId) {
    if (jog || button.disabled) return false;
    const dir = button.id === 'jog-plus' ? '+' : '-';
    // Its own id, which the server's word of its end carries.
    const msg = { op: 'jog', dir: dir, id: 'jog' + nextId++ };
    const speed = wholeNumber($('jog-speed').value);
    if (speed !== null) msg.speed = speed;
    if (!send(msg)) return false;
    jog = {
      button: button, dir: dir, pointerId: pointerId, tag: msg.id,
      timer: setInterval(() => { if (!send({ op: 'alive' })) endJog(false); }, JOG_ALIVE_MS),
    };
    button.classList.add('held');
    button.setAttribute('aria-pressed', 'true');
    body.dataset.jog = dir;
    body.dataset.jogEnd = '';
    return true;
  }

  // Ends the jog here, and tells the server unless it ended there already.
  function endJog(tell) {
    if (!jog) return;
    const j = jog;
    jog = null;
    clearInterval(j.timer);
    j.button.classList.remove('held');
    j.button.removeAttribute('aria-pressed');
    if (j.pointerId !== null && j.button.hasPointerCapture(j.pointerId)) {
      try { j.button.releasePointerCapture(j.pointerId); } catch (e) { /* already gone */ }
    }
    body.dataset.jog = '';
    if (tell !== false && send({ op: 'jogend' })) body.dataset.jogEnd = 'sent';
  }

  for (const button of [$('jog-minus'), $('jog-plus')]) {
    button.addEventListener('pointerdown', (e) => {
      if (e.pointerType === 'mouse' && e.button !== 0) return;
      e.preventDefault();
      try { button.setPointerCapture(e.pointerId); } catch (err) { /* the pointer is gone already */ }
      startJog(button, e.pointerId);
    });
    const release = (e) => { if (jog && jog.button === button && jog.pointerId === e.pointerId) endJog(true); };
    button.addEventListener('pointerup', release);
    button.addEventListener('pointercancel', release);
    button.addEventListener('lostpointercapture', release);
    button.addEventListener('contextmenu', (e) => e.preventDefault());
    // From the keyboard: held Space or Enter jogs, as a held finger does.
    button.addEventListener('keydown', (e) => {
      if ((e.key === ' ' || e.key === 'Enter') && !e.repeat) { e.preventDefault(); startJog(button, null); }
    });
    button.addEventListener('keyup', (e) => {
      if ((e.key === ' ' || e.key === 'Enter') && jog && jog.button === button) { e.preventDefault(); endJog(true); }
    });
    button.addEventListener('blur', () => { if (jog && jog.button === button) endJog(true); });
  }

  // Leaving the page or its focus ends a jog: nobody is holding the button any more.
  window.addEventListener('blur', () => endJog(true));
  window.addEventListener('pagehide', () => endJog(true));
  document.addEventListener('visibilitychange', () => { if (document.visibilityState !== 'visible') endJog(true); });

  // ---- the other controls ---------------------------------------------------

  function wholeNumber(s) {
    if (typeof s !== 'string' || s.trim() === '') return null;
    const n = Number(s);
    return Number.isSafeInteger(n) ? n : NaN;
  }

  $('stop').addEventListener('click', () => stop(false));
  $('stopall').addEventListener('click', () => stop(true));
  document.addEventListener('keydown', (e) => {
    if (e.key === 'Escape' || e.key === 'Esc') { e.preventDefault(); stop(false); }
  }, true);

  $('lease').addEventListener('click', () => send({ op: 'lease' }, 'You control the axis.'));
  $('release').addEventListener('click', () => { endJog(true); send({ op: 'release' }, 'Released.'); });
  const reconnect = () => send({ op: 'reconnect' }, 'Reconnected.');
  $('reconnect').addEventListener('click', reconnect);
  $('reconnect-bar').addEventListener('click', reconnect);
  $('health').addEventListener('click', () => { detailOpen = !detailOpen; refresh(); });

  $('move-form').addEventListener('submit', (e) => {
    e.preventDefault();
    const target = wholeNumber($('move-target').value);
    const speed = wholeNumber($('move-speed').value);
    const accel = wholeNumber($('move-accel').value);
    if (target === null || Number.isNaN(target) || Number.isNaN(speed) || Number.isNaN(accel)) {
      say('Target, speed and acceleration are whole numbers.', true);
      return;
    }
    const msg = { op: 'move', target: target };
    if (speed !== null) msg.speed = speed;
    if (accel !== null) msg.accel = accel;
    send(msg, () => { say('Moving to ' + target + '.', false, 'moving'); claimTarget = target; });
  });

  const programLabels = {
    run: ['Program running.', 'running'], pause: ['Program paused.', 'paused'],
    cont: ['Program continues.', 'running'], stop: ['Program stopped.', null],
  };
  for (const action of Object.keys(programLabels)) {
    const [words, what] = programLabels[action];
    $('program-' + action).addEventListener('click', () => send({ op: 'program', action: action }, () => {
      say(words, false, what);
      // The error of an earlier run is news again should this one meet it.
      if (lastProgram && (action === 'run' || action === 'cont')) lastProgram.error = null;
    }));
  }

  // ---- the plot -------------------------------------------------------------

  function drawPlot() {
    requestAnimationFrame(drawPlot);
    if (!plotDirty) return;
    plotDirty = false;
    const canvas = $('plot');
    const dpr = window.devicePixelRatio || 1;
    const w = Math.max(1, Math.round(canvas.clientWidth * dpr));
    const h = Math.max(1, Math.round(canvas.clientHeight * dpr));
    if (canvas.width !== w || canvas.height !== h) { canvas.width = w; canvas.height = h; }
    const g = canvas.getContext('2d');
    g.clearRect(0, 0, w, h);
    if (samples.length === 0) return;
    const now = samples[samples.length - 1][0];
    let lo = Infinity, hi = -Infinity;
    for (const [, p] of samples) { lo = Math.min(lo, p); hi = Math.max(hi, p); }
    if (hi - lo < 1) { hi += 1; lo -= 1; }
    const pad = 6 * dpr;
    const x = (t) => w - (now - t) / PLOT_MS * w;
    const y = (p) => h - pad - (p - lo) / (hi - lo) * (h - 2 * pad);

    g.strokeStyle = '#d0d0d0';
    g.lineWidth = dpr;
    for (let s = 5000; s < PLOT_MS; s += 5000) {
      g.beginPath(); g.moveTo(x(now - s), 0); g.lineTo(x(now - s), h); g.stroke();
    }
    g.fillStyle = '#4a4a4a';
    g.font = (11 * dpr) + 'px system-ui, "DejaVu Sans", sans-serif';
    g.fillText(String(hi), 3 * dpr, 12 * dpr);
    g.fillText(String(lo), 3 * dpr, h - 3 * dpr);

    g.strokeStyle = readings === 'current' ? '#0b5cad' : '#8a8a8a';
    g.lineWidth = 2 * dpr;
    g.beginPath();
    samples.forEach(([t, p], i) => { if (i === 0) g.moveTo(x(t), y(p)); else g.lineTo(x(t), y(p)); });
    g.stroke();
  }

  // ---- the heartbeat ---------------------------------------------------------

  setInterval(() => {
    refresh();
    if (lease.yours && !jog && performance.now() - lastSentAt > LEASE_ALIVE_MS) send({ op: 'alive' });
  }, 100);
  window.addEventListener('resize', () => { plotDirty = true; });

  refresh();
  connect();
  requestAnimationFrame(drawPlot);
})();
