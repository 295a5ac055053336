// Quavel browser probe page: measures what this browser offers (viewport,
// fullscreen, pointer, visibility, timers) and posts one observation per press of
// "Send observation" to the probe that served it. Written for old in-car
// Chromium builds: no modules, nothing newer than the browsers it probes.
(function () {
  'use strict';

  var started = performance.now();
  var runId = null;
  var frames = 0;
  var pointerCount = 0;
  var lastPointer = null;
  var fullscreenResult = 'not_requested';
  var sending = false;

  function byId(id) { return document.getElementById(id); }

  function fullscreenSupported() {
    return !!(document.fullscreenEnabled || document.webkitFullscreenEnabled);
  }

  function fullscreenActive() {
    return !!(document.fullscreenElement || document.webkitFullscreenElement);
  }

  function nonNegative(value) {
    return typeof value === 'number' && isFinite(value) && value > 0 ? value : 0;
  }

  function observation() {
    return {
      runId: runId,
      viewport: {
        innerWidth: nonNegative(window.innerWidth),
        innerHeight: nonNegative(window.innerHeight),
        devicePixelRatio: nonNegative(window.devicePixelRatio)
      },
      fullscreen: {
        supported: fullscreenSupported(),
        active: fullscreenActive(),
        result: fullscreenResult
      },
      pointer: {
        supported: typeof window.PointerEvent === 'function',
        count: pointerCount,
        last: lastPointer
      },
      visibility: document.visibilityState || 'unknown',
      timer: {
        elapsedMs: nonNegative(performance.now() - started),
        frames: frames
      }
    };
  }

  function render() {
    var o = observation();
    byId('viewport').textContent = o.viewport.innerWidth + ' × ' + o.viewport.innerHeight +
        ' CSS px at ' + o.viewport.devicePixelRatio + '×';
    byId('fullscreen').textContent = (o.fullscreen.supported ? 'supported' : 'not supported') +
        ', ' + (o.fullscreen.active ? 'active' : 'inactive') + ', ' + o.fullscreen.result;
    byId('pointer').textContent = (o.pointer.supported ? 'supported' : 'not supported') + ', ' +
        o.pointer.count + ' events' +
        (o.pointer.last ? ', last ' + o.pointer.last.type + ' at ' +
            Math.round(o.pointer.last.x) + ', ' + Math.round(o.pointer.last.y) : '');
    byId('visibility').textContent = o.visibility;
    byId('timer').textContent = Math.round(o.timer.elapsedMs) + ' ms, ' + o.timer.frames + ' frames';
  }

  function showStatus(text, isError) {
    var status = byId('status');
    status.textContent = text;
    status.className = isError ? 'error' : '';
  }

  function countFrame() {
    frames += 1;
    window.requestAnimationFrame(countFrame);
  }

  function onPointer(event) {
    pointerCount += 1;
    var type = String(event.type) + (event.pointerType ? ':' + event.pointerType : '');
    lastPointer = { type: type.slice(0, 64), x: nonNegative(event.clientX), y: nonNegative(event.clientY) };
    render();
  }

  function onFullscreenChange() {
    if (fullscreenActive()) {
      fullscreenResult = 'entered';
    } else if (fullscreenResult === 'entered') {
      fullscreenResult = 'exited';
    }
    render();
  }

  // Some builds never settle the request's promise, so nothing waits on it: the
  // change and error events say what happened.
  function requestFullscreen() {
    if (!fullscreenSupported()) {
      fullscreenResult = 'unsupported';
      render();
      return;
    }
    var root = document.documentElement;
    try {
      var request = root.requestFullscreen ? root.requestFullscreen() : root.webkitRequestFullscreen();
      if (request && typeof request.then === 'function') {
        request.then(onFullscreenChange, function () {
          fullscreenResult = 'rejected';
          render();
        });
      }
    } catch (e) {
      fullscreenResult = 'rejected';
      render();
    }
  }

  function send() {
    if (!runId || sending) return;
    sending = true;
    byId('send').disabled = true;
    showStatus('Sending…', false);
    fetch('/observations', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(observation()),
      cache: 'no-store'
    }).then(function (response) {
      return response.json().then(function (body) {
        if (!response.ok || !body.saved) throw new Error('the probe answered ' + response.status);
        showStatus('Saved as ' + body.recordId, false);
      });
    }).catch(function (error) {
      showStatus('Not saved: ' + error.message, true);
    }).then(function () {
      sending = false;
      byId('send').disabled = false;
    });
  }

  function loadRun() {
    fetch('/run', { cache: 'no-store' }).then(function (response) {
      if (!response.ok) throw new Error('the probe answered ' + response.status);
      return response.json();
    }).then(function (run) {
      runId = run.runId;
      byId('run').textContent = 'Run ' + run.runId + ' (' + run.addressMode + ')';
      byId('send').disabled = false;
    }).catch(function (error) {
      byId('run').textContent = 'The probe could not be reached: ' + error.message;
    });
  }

  ['pointerdown', 'pointermove', 'pointerup', 'pointercancel'].forEach(function (type) {
    document.addEventListener(type, onPointer, { passive: true });
  });
  document.addEventListener('fullscreenchange', onFullscreenChange);
  document.addEventListener('webkitfullscreenchange', onFullscreenChange);
  document.addEventListener('fullscreenerror', function () {
    fullscreenResult = 'rejected';
    render();
  });
  document.addEventListener('visibilitychange', render);
  window.addEventListener('resize', render);
  byId('fullscreen-request').addEventListener('click', requestFullscreen);
  byId('send').addEventListener('click', send);

  window.requestAnimationFrame(countFrame);
  window.setInterval(render, 250);
  render();
  loadRun();
}());
