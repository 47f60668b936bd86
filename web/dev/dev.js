// The development front end: drives the desktop app through its bridge the way the web
// application does. Pre-fills the relay form from ./config.json when the demo wrote one.
'use strict';
const $ = (id) => document.getElementById(id);

function showStatus(status) {
  const vcam = status.vcam || {};
  $('camera-state').textContent = vcam.state || 'unknown';
  $('camera-dot').className = vcam.state || '';
  $('camera-detail').textContent =
    vcam.state === 'streaming' ? `${vcam.source_width} × ${vcam.source_height}` :
    vcam.state === 'error' ? vcam.message : '';
  $('driver').textContent = status.driver;
  $('driver-message').textContent = status.driverMessage ?? '–';
  $('app-version').textContent = status.appVersion;
  $('platform').textContent = status.platform;
  $('status-json').textContent = JSON.stringify(status);
}

function result(id, text, isError) {
  $(id).textContent = text;
  $(id).className = 'result' + (isError ? ' error' : '');
}

async function call(resultId, command, args) {
  try {
    const reply = await window.vantorel.invoke(command, args);
    result(resultId, `${command} → ${JSON.stringify(reply)}`, false);
    if (reply && reply.vcam) showStatus(reply);
    return reply;
  } catch (error) {
    result(resultId, `${command} failed: ${typeof error === 'string' ? error : JSON.stringify(error)}`, true);
    return undefined;
  }
}

// The session record as the simulator's fields describe it.
function personas() {
  return $('session-personas').value.split('\n').map((line) => line.trim()).filter(Boolean)
    .map((line) => {
      const at = line.indexOf(':');
      return at < 0 ? { id: line, name: line } : { id: line.slice(0, at).trim(), name: line.slice(at + 1).trim() };
    });
}

function refreshPersonaChoice() {
  const select = $('session-persona');
  const current = select.value;
  select.replaceChildren(new Option('None (original face)', ''));
  for (const p of personas()) select.add(new Option(p.name, p.id));
  select.value = current;
}

function sessionRecord() {
  return {
    status: $('session-status').value || null,
    busy: $('session-busy').checked,
    activePersonaId: $('session-persona').value || null,
    personas: personas(),
  };
}

const pushSession = () => call('session-result', 'tray_update', { state: sessionRecord() });

// What the web application would do for a tray click, in miniature.
function actOnTrayCommand(command) {
  const status = $('session-status');
  if (command.action === 'start') status.value = 'idle';
  if (command.action === 'go_live') status.value = 'live';
  if (command.action === 'stop') status.value = '';
  if (command.action === 'persona') $('session-persona').value = command.personaId ?? '';
  pushSession();
  if (command.action === 'start') {
    setTimeout(() => { if (status.value === 'idle') { status.value = 'backstage'; pushSession(); } }, 2000);
  }
}

async function main() {
  if (!window.vantorel) {
    $('bridge-state').textContent = 'no desktop bridge: open this page inside Vantorel Desktop';
    return;
  }
  $('bridge-state').textContent = 'connected to Vantorel Desktop';
  let config = {};
  try {
    config = await (await fetch('config.json', { cache: 'no-store' })).json();
    if (config.wsUrl) $('ws-url').value = config.wsUrl;
    if (config.token) $('token').value = config.token;
  } catch { /* no demo configuration */ }

  await window.vantorel.listen('vcam-status', (e) => showStatus(e.payload));
  await window.vantorel.listen('tray-command', (e) => {
    const item = document.createElement('li');
    item.textContent = `${new Date().toLocaleTimeString()}  ${JSON.stringify(e.payload)}`;
    $('tray-log').prepend(item);
    actOnTrayCommand(e.payload);
  });
  showStatus(await window.vantorel.invoke('vcam_status'));

  $('start').onclick = () => call('relay-result', 'vcam_start', { wsUrl: $('ws-url').value, token: $('token').value });
  $('stop').onclick = () => call('relay-result', 'vcam_stop');
  $('install').onclick = () => call('relay-result', 'vcam_install');
  $('push-session').onclick = pushSession;
  $('sign-out').onclick = () => call('session-result', 'tray_update', { state: null });
  $('session-personas').oninput = refreshPersonaChoice;
  refreshPersonaChoice();
  // The demo asks for the relay straight away.
  if (config.autoStart) $('start').onclick();
}

main();
