// Quavel web client: pairs with the code shown on the computer, keeps the
// signaling socket, answers health challenges, receives the video over WebRTC and
// sends touch and pointer input back on the "input" data channel.
// Written for old in-car browsers (Chromium about 109): no framework, no build
// step, nothing newer than that engine understands.
(function () {
  "use strict";

  var MAX_CLIENT_LOGS = 20;
  var MAX_LOG_BODY_BYTES = 4096;  // the server's limit on a client-log request body
  var TAP_SLOP_PX = 12;
  var LONG_PRESS_MS = 600;
  var DOUBLE_TAP_MS = 320;
  var RESIZE_SETTLE_MS = 300;
  var RECONNECT_MIN_MS = 500;
  var RECONNECT_MAX_MS = 8000;
  // Host candidates kept while the offer they belong to has not been applied.
  var MAX_PENDING_CANDIDATES = 64;

  var TEXT = {
    connecting: "컴퓨터에 연결하는 중입니다…",
    waitingVideo: "화면을 준비하는 중입니다…",
    reconnecting: "연결이 끊어졌습니다. 다시 연결하는 중입니다…",
    superseded: "다른 브라우저에서 이 화면에 연결했습니다. 다시 사용하려면 새로 고침하세요.",
    pairingRequired: "다시 페어링해야 합니다. 컴퓨터에 표시된 코드를 입력하세요.",
    codeFormat: "6자리 숫자를 입력하세요.",
    codeWrong: "코드가 맞지 않습니다. 컴퓨터에 표시된 코드를 다시 확인하세요.",
    codeLocked: "잘못된 코드를 여러 번 입력했습니다. 잠시 후 다시 시도하세요.",
    pairFailed: "페어링하지 못했습니다. 잠시 후 다시 시도하세요.",
    blockers: {
      authentication: "페어링이 만료되었습니다. 다시 페어링하세요.",
      peer: "컴퓨터와의 연결을 기다리는 중입니다…",
      permissions: "컴퓨터에서 화면 녹화와 입력 제어 권한이 필요합니다.",
      health: "연결 상태를 확인하는 중입니다…",
      stale: "연결 상태를 갱신하는 중입니다…",
      viewport: "화면 크기를 맞추는 중입니다…",
      resizing: "화면 크기를 바꾸는 중입니다…"
    },
    errors: {
      malformed: "잘못된 메시지를 보냈습니다. 페이지를 새로 고침하세요.",
      unauthorized: "이 작업은 허용되지 않습니다.",
      stale: "연결 정보가 오래되었습니다. 다시 연결합니다…",
      busy: "컴퓨터가 다른 연결을 처리하는 중입니다. 잠시 후 다시 시도하세요.",
      unavailable: "지금은 화면을 보낼 수 없습니다. 컴퓨터에서 Quavel을 다시 시작하세요.",
      "resize-failed": "화면 크기를 바꾸지 못했습니다.",
      "geometry-changed": "화면 배치가 바뀌었습니다. 다시 맞추는 중입니다…"
    },
    unknownError: "오류가 발생했습니다: "
  };

  var video = document.getElementById("screen");
  var pairingPanel = document.getElementById("pairing");
  var pairForm = document.getElementById("pair-form");
  var pairCode = document.getElementById("pair-code");
  var pairSubmit = document.getElementById("pair-submit");
  var pairMessage = document.getElementById("pair-message");
  var overlay = document.getElementById("overlay");
  var overlayText = document.getElementById("overlay-text");

  var session = {
    socket: null,
    opened: false,
    identity: null,         // {sessionId, peerId, generation} from "hello"
    controlSeq: 0,          // our "seq" on this socket
    viewportSent: false,
    lastViewport: null,
    resizeTimer: 0,
    reconnectDelay: RECONNECT_MIN_MS,
    reconnectTimer: 0,
    stopped: false,         // superseded: no automatic reconnect
    reconnecting: false,    // a session socket dropped and is being retried
    reconnectAttempts: 0,
    pairedOnce: false,      // a hello arrived on this page
    pc: null,
    // Host candidates waiting for their offer: {init, key, ufrag} each, oldest first.
    pendingCandidates: [],
    remoteDescriptionSet: false,
    offerKey: null,         // the envelope of the offer the peer connection was made for
    offerUfrag: null,       // that offer's ICE user fragment
    inputChannel: null,
    inputSeq: 0,
    geometryGeneration: 0,
    visibleNonce: null,     // newest challenge answered while visible
    blockers: [],
    lastError: null
  };

  // ---- client log (the server takes at most 20 per start) --------------------

  function logBudgetKey() { return "quavel.clientlog." + location.host; }

  // The JSON body of one log line, its message cut at a character boundary so
  // that the body stays within the server's byte limit in UTF-8. Controls are
  // left out (the server drops them anyway, and escaped they would cost 6 bytes
  // each); a lone surrogate becomes U+FFFD, which the server can decode.
  function logBody(level, message) {
    var text = String(message);
    var budget = MAX_LOG_BODY_BYTES - JSON.stringify({ level: level, message: "" }).length;
    var out = "";
    var used = 0;
    for (var i = 0; i < text.length; i++) {
      var c = text.charCodeAt(i);
      var ch = text.charAt(i);
      var bytes;
      if (c < 0x20 || c === 0x7f) continue;
      if (c >= 0xd800 && c <= 0xdbff && i + 1 < text.length &&
          text.charCodeAt(i + 1) >= 0xdc00 && text.charCodeAt(i + 1) <= 0xdfff) {
        ch = text.substr(i, 2);
        bytes = 4;
      } else if (c >= 0xd800 && c <= 0xdfff) {
        ch = "\ufffd";
        bytes = 3;
      } else {
        bytes = c < 0x80 ? 1 : c < 0x800 ? 2 : 3;
      }
      if (ch === "\"" || ch === "\\") bytes = 2;  // written escaped
      if (used + bytes > budget) break;
      used += bytes;
      out += ch;
      if (bytes === 4) i++;
    }
    return JSON.stringify({ level: level, message: out });
  }

  function postLog(level, message) {
    return fetch("/clientlog", {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: logBody(level, message),
      credentials: "same-origin"
    });
  }

  function clientLog(level, message) {
    try {
      var used = Number(sessionStorage.getItem(logBudgetKey()) || "0");
      if (used >= MAX_CLIENT_LOGS) return;
      sessionStorage.setItem(logBudgetKey(), String(used + 1));
    } catch (e) {
      return;
    }
    postLog(level, message).catch(function () {});
  }

  // Whether the session cookie still holds, asked with a log line about the drop:
  // the log route checks the cookie before anything else. "refused" (401, or 403
  // when this page cannot reach the server's routes at all), "unreachable" (no
  // answer, or the server is not running), or "valid" (any other answer, also a
  // rate-limited or refused log line).
  function checkSession(note) {
    return postLog("info", note).then(function (response) {
      if (response.status === 401 || response.status === 403) return "refused";
      if (response.status === 503) return "unreachable";
      return "valid";
    }, function () {
      return "unreachable";
    });
  }

  window.addEventListener("error", function (e) {
    clientLog("error", "page error: " + (e && e.message ? e.message : "unknown"));
  });

  // ---- panels ---------------------------------------------------------------

  // What the page shows, for styles and tests: pairing, connecting, reconnecting,
  // waiting, blocked, error, superseded or streaming.
  function setState(name) {
    document.body.setAttribute("data-state", name);
  }

  function showPairing(message) {
    setState("pairing");
    clearTimeout(session.reconnectTimer);
    document.body.classList.remove("streaming");
    overlay.hidden = true;
    pairingPanel.hidden = false;
    pairMessage.textContent = message || "";
    pairSubmit.disabled = false;
    setTimeout(function () { pairCode.focus(); }, 0);
  }

  function showOverlay(text, still, state) {
    setState(state || "connecting");
    pairingPanel.hidden = true;
    overlayText.textContent = text;
    overlay.classList.toggle("still", !!still);
    overlay.hidden = false;
  }

  function hideOverlay() {
    setState("streaming");
    overlay.hidden = true;
  }

  function refreshOverlay() {
    if (session.lastError) {
      showOverlay(session.lastError, true, "error");
      return;
    }
    if (!session.identity) {
      showOverlay(session.reconnecting ? TEXT.reconnecting : TEXT.connecting, false,
        session.reconnecting ? "reconnecting" : "connecting");
      return;
    }
    if (session.blockers.length > 0) {
      var lines = session.blockers.map(function (b) { return TEXT.blockers[b] || b; });
      showOverlay(lines.join("\n"), session.blockers.indexOf("permissions") >= 0, "blocked");
      return;
    }
    if (session.pc && video.readyState >= 2) {
      hideOverlay();
      return;
    }
    showOverlay(TEXT.waitingVideo, false, "waiting");
  }

  // ---- fullscreen (never awaited: old engines never settle the promise) -----

  function askFullscreen() {
    var el = document.documentElement;
    if (document.fullscreenElement || !el.requestFullscreen) return;
    try {
      var p = el.requestFullscreen();
      if (p && typeof p.catch === "function") p.catch(function () {});
    } catch (e) {
      // Not allowed here; the page works in a window as well.
    }
  }

  // ---- pairing --------------------------------------------------------------

  pairCode.addEventListener("input", function () {
    var digits = pairCode.value.replace(/[^0-9]/g, "").slice(0, 6);
    if (digits !== pairCode.value) pairCode.value = digits;
    pairMessage.textContent = "";
  });

  pairForm.addEventListener("submit", function (event) {
    event.preventDefault();
    askFullscreen();
    var code = pairCode.value;
    if (!/^[0-9]{6}$/.test(code)) {
      pairMessage.textContent = TEXT.codeFormat;
      return;
    }
    pairSubmit.disabled = true;
    fetch("/pair", {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ code: code }),
      credentials: "same-origin"
    }).then(function (response) {
      if (response.ok) {
        try { sessionStorage.removeItem(logBudgetKey()); } catch (e) {}
        pairCode.value = "";
        session.stopped = false;
        session.lastError = null;
        session.reconnectDelay = RECONNECT_MIN_MS;
        connect();
        return;
      }
      pairSubmit.disabled = false;
      if (response.status === 429) pairMessage.textContent = TEXT.codeLocked;
      else if (response.status === 401) pairMessage.textContent = TEXT.codeWrong;
      else pairMessage.textContent = TEXT.pairFailed;
    }).catch(function () {
      pairSubmit.disabled = false;
      pairMessage.textContent = TEXT.pairFailed;
    });
  });

  // ---- signaling socket -----------------------------------------------------

  function connect() {
    clearTimeout(session.reconnectTimer);
    if (session.socket) return;
    session.identity = null;
    session.visibleNonce = null;
    refreshOverlay();
    var ws = new WebSocket("ws://" + location.host + "/signal");
    session.socket = ws;
    session.opened = false;
    session.controlSeq = 0;
    session.viewportSent = false;
    session.pendingCandidates = [];
    ws.onopen = function () {
      session.opened = true;
    };
    ws.onmessage = function (event) {
      if (typeof event.data !== "string") return;
      var message;
      try {
        message = JSON.parse(event.data);
      } catch (e) {
        return;
      }
      if (message && typeof message === "object") handleHostMessage(message);
    };
    ws.onclose = function (event) {
      if (session.socket !== ws) return;
      var wasOpen = session.opened;
      session.socket = null;
      session.opened = false;
      session.identity = null;
      // A challenge answered on this socket proves nothing on the next one.
      session.visibleNonce = null;
      onSocketClosed(event.code, event.reason || "", wasOpen);
    };
  }

  function scheduleReconnect() {
    if (session.stopped) return;
    clearTimeout(session.reconnectTimer);
    var delay = session.reconnectDelay;
    session.reconnectDelay = Math.min(session.reconnectDelay * 2, RECONNECT_MAX_MS);
    session.reconnectTimer = setTimeout(connect, delay);
  }

  // What to do next depends on why the socket ended. Only the host's explicit
  // "pairing required" and a session cookie the host refuses bring back the
  // pairing form; a drop of the network, a restart of the socket or a refused
  // upgrade while the cookie still holds are retried with a growing delay.
  function onSocketClosed(code, reason, wasOpen) {
    closePeerConnection();
    if (code === 4002) {
      session.reconnecting = false;
      showPairing(TEXT.pairingRequired);
      return;
    }
    if (code === 4001 && reason === "superseded") {
      // Another browser took this screen over: retrying would take it back.
      session.stopped = true;
      session.reconnecting = false;
      showOverlay(TEXT.superseded, true, "superseded");
      return;
    }
    session.reconnecting = !!session.pairedOnce;
    session.lastError = null;  // it spoke of the socket that has ended
    refreshOverlay();
    session.reconnectAttempts = (session.reconnectAttempts || 0) + 1;
    var note = "socket " + (wasOpen ? "closed" : "refused") + " (code " + code +
      (reason ? " " + reason : "") + "), attempt " + session.reconnectAttempts;
    checkSession(note).then(function (verdict) {
      if (session.socket || session.stopped) return;
      if (verdict === "refused") {
        session.reconnecting = false;
        showPairing(session.pairedOnce ? TEXT.pairingRequired : "");
        return;
      }
      scheduleReconnect();
    });
  }

  function envelope(type) {
    session.controlSeq += 1;
    return {
      v: 1,
      type: type,
      sessionId: session.identity.sessionId,
      peerId: session.identity.peerId,
      generation: session.identity.generation,
      seq: session.controlSeq
    };
  }

  function sendControl(type, fields) {
    var ws = session.socket;
    if (!ws || ws.readyState !== 1 || !session.identity) return false;
    var message = envelope(type);
    for (var key in fields) {
      if (Object.prototype.hasOwnProperty.call(fields, key)) message[key] = fields[key];
    }
    ws.send(JSON.stringify(message));
    return true;
  }

  function isVisible() {
    return document.visibilityState === "visible";
  }

  function positiveInteger(value) {
    return typeof value === "number" && Number.isInteger(value) && value >= 1 && value <= 9007199254740991;
  }

  function handleHostMessage(m) {
    switch (m.type) {
      case "hello":
        if (typeof m.sessionId !== "string" || typeof m.peerId !== "string" || !positiveInteger(m.generation)) return;
        session.identity = { sessionId: m.sessionId, peerId: m.peerId, generation: m.generation };
        session.pairedOnce = true;
        session.reconnecting = false;
        session.reconnectAttempts = 0;
        session.reconnectDelay = RECONNECT_MIN_MS;
        session.lastError = null;
        if (positiveInteger(m.geometryGeneration)) session.geometryGeneration = m.geometryGeneration;
        sendViewport("viewport");
        refreshOverlay();
        break;
      case "challenge":
        if (typeof m.nonce !== "string" || !m.nonce) return;
        var visible = isVisible();
        if (sendControl("health", { nonce: m.nonce, visible: visible }) && visible) session.visibleNonce = m.nonce;
        break;
      case "offer":
        if (typeof m.sdp === "string") acceptOffer(m);
        break;
      case "ice-candidate":
        addRemoteCandidate(m);
        break;
      // A new geometry or state means the host has moved on: an error panel
      // from before gives way to what they show.
      case "geometry":
        if (positiveInteger(m.geometryGeneration)) session.geometryGeneration = m.geometryGeneration;
        session.lastError = null;
        refreshOverlay();
        break;
      case "resize-result":
        if (positiveInteger(m.geometryGeneration)) session.geometryGeneration = m.geometryGeneration;
        if (session.identity && positiveInteger(m.nextGeneration)) session.identity.generation = m.nextGeneration;
        session.lastError = null;
        refreshOverlay();
        break;
      case "state":
        session.blockers = Array.isArray(m.blockers) ? m.blockers.filter(function (b) { return typeof b === "string"; }) : [];
        session.lastError = null;
        refreshOverlay();
        break;
      case "error":
        onHostError(m.code);
        break;
      default:
        break;
    }
  }

  function onHostError(code) {
    if (code === "stale" || code === "geometry-changed" || code === "busy") {
      // Passing conditions: show them briefly, the host recovers by itself.
      showOverlay(TEXT.errors[code], false, "notice");
      setTimeout(refreshOverlay, 1500);
      return;
    }
    session.lastError = TEXT.errors[code] || TEXT.unknownError + String(code);
    refreshOverlay();
    clientLog("warn", "host error " + String(code));
  }

  // ---- viewport -------------------------------------------------------------

  function measureViewport() {
    var vv = window.visualViewport;
    var w = vv ? vv.width * (vv.scale || 1) : window.innerWidth;
    var h = vv ? vv.height * (vv.scale || 1) : window.innerHeight;
    var dpr = window.devicePixelRatio || 1;
    w = Math.min(16384, Math.max(1, w));
    h = Math.min(16384, Math.max(1, h));
    dpr = Math.min(8, Math.max(0.25, dpr));
    return { widthCSS: w, heightCSS: h, dpr: dpr };
  }

  function sendViewport(type) {
    var v = measureViewport();
    if (sendControl(type, v)) {
      session.lastViewport = v;
      if (type === "viewport") session.viewportSent = true;
    }
  }

  function onViewportChanged() {
    if (!session.viewportSent) return;
    clearTimeout(session.resizeTimer);
    session.resizeTimer = setTimeout(function () {
      var v = measureViewport();
      var last = session.lastViewport;
      if (last && last.widthCSS === v.widthCSS && last.heightCSS === v.heightCSS && last.dpr === v.dpr) return;
      sendViewport("resize");
    }, RESIZE_SETTLE_MS);
  }

  window.addEventListener("resize", onViewportChanged);
  if (window.visualViewport) window.visualViewport.addEventListener("resize", onViewportChanged);

  document.addEventListener("visibilitychange", function () {
    var visible = isVisible();
    if (!visible) session.visibleNonce = null;
    sendControl("reception", { visible: visible });
  });

  // ---- WebRTC receive side --------------------------------------------------

  function closePeerConnection() {
    if (session.pc) {
      try { session.pc.close(); } catch (e) {}
    }
    session.pc = null;
    session.inputChannel = null;
    session.pendingCandidates = [];
    session.remoteDescriptionSet = false;
    session.offerKey = null;
    session.offerUfrag = null;
    session.inputSeq = 0;
    video.srcObject = null;
    document.body.classList.remove("streaming");
  }

  // Which negotiation a host message belongs to: its envelope's session, peer and
  // generation.
  function negotiationKey(m) {
    return String(m.sessionId) + "/" + String(m.peerId) + "/" + String(m.generation);
  }

  // The ICE user fragment a candidate line or an offer names, or null.
  function candidateUfrag(line) {
    var found = /(?:^|\s)ufrag\s+(\S+)/.exec(line);
    return found ? found[1] : null;
  }
  function offerUfrag(sdp) {
    var found = /^a=ice-ufrag:(\S+)/m.exec(sdp);
    return found ? found[1] : null;
  }

  function belongsToOffer(c, key, ufrag) {
    return c.key === key && (!c.ufrag || !ufrag || c.ufrag === ufrag);
  }

  function acceptOffer(m) {
    var sdp = m.sdp;
    var key = negotiationKey(m);
    var ufrag = offerUfrag(sdp);
    // A host may send a candidate before its offer: those of this offer's
    // negotiation wait for it, those of an earlier one go.
    var early = session.pendingCandidates.filter(function (c) { return belongsToOffer(c, key, ufrag); });
    closePeerConnection();
    session.pendingCandidates = early;
    session.offerKey = key;
    session.offerUfrag = ufrag;
    var pc = new RTCPeerConnection({ iceServers: [] });
    session.pc = pc;
    pc.ontrack = function (event) {
      if (session.pc !== pc) return;
      var stream = event.streams && event.streams[0] ? event.streams[0] : new MediaStream([event.track]);
      video.srcObject = stream;
      document.body.classList.add("streaming");
      var played = video.play();
      if (played && typeof played.catch === "function") played.catch(function () {});
    };
    pc.onicecandidate = function (event) {
      if (session.pc !== pc || !event.candidate || !event.candidate.candidate) return;
      var c = event.candidate;
      sendControl("ice-candidate", {
        candidate: c.candidate,
        sdpMid: typeof c.sdpMid === "string" ? c.sdpMid : "",
        sdpMLineIndex: typeof c.sdpMLineIndex === "number" && c.sdpMLineIndex >= 0 ? c.sdpMLineIndex : 0
      });
    };
    pc.ondatachannel = function (event) {
      if (session.pc !== pc) return;
      if (event.channel.label === "input") session.inputChannel = event.channel;
    };
    pc.onconnectionstatechange = function () {
      if (session.pc !== pc) return;
      if (pc.connectionState === "failed") clientLog("warn", "peer connection failed");
    };
    pc.setRemoteDescription({ type: "offer", sdp: sdp }).then(function () {
      if (session.pc !== pc) return null;
      session.remoteDescriptionSet = true;
      // Candidates of a later negotiation stay for the offer that brings it.
      var queued = session.pendingCandidates;
      session.pendingCandidates = queued.filter(function (c) { return !belongsToOffer(c, key, ufrag); });
      queued.forEach(function (c) {
        if (belongsToOffer(c, key, ufrag)) addCandidate(pc, c.init);
      });
      return pc.createAnswer();
    }).then(function (answer) {
      if (!answer || session.pc !== pc) return null;
      return pc.setLocalDescription(answer).then(function () {
        if (session.pc === pc) sendControl("answer", { sdp: pc.localDescription.sdp });
      });
    }).catch(function (e) {
      clientLog("error", "answer failed: " + (e && e.message ? e.message : e));
    });
  }

  function addCandidate(pc, init) {
    pc.addIceCandidate(init).catch(function (e) {
      clientLog("warn", "candidate refused: " + (e && e.message ? e.message : e));
    });
  }

  // A host candidate goes to the peer connection of its offer once that offer is
  // applied; until then (no offer yet, the offer still being applied, or a
  // candidate of the next negotiation) it waits, the oldest given up beyond the bound.
  function addRemoteCandidate(m) {
    if (typeof m.candidate !== "string" || !m.candidate) return;
    var c = {
      init: { candidate: m.candidate, sdpMid: m.sdpMid, sdpMLineIndex: m.sdpMLineIndex },
      key: negotiationKey(m),
      ufrag: candidateUfrag(m.candidate)
    };
    if (session.pc && session.remoteDescriptionSet && belongsToOffer(c, session.offerKey, session.offerUfrag)) {
      addCandidate(session.pc, c.init);
      return;
    }
    session.pendingCandidates.push(c);
    if (session.pendingCandidates.length > MAX_PENDING_CANDIDATES) session.pendingCandidates.shift();
  }

  video.addEventListener("playing", refreshOverlay);
  video.addEventListener("loadeddata", refreshOverlay);

  // ---- pointer input ---------------------------------------------------------

  // The displayed picture inside the element: object-fit contain letterboxes it.
  function contentRect() {
    var r = video.getBoundingClientRect();
    var vw = video.videoWidth, vh = video.videoHeight;
    if (!vw || !vh || !r.width || !r.height) return null;
    var scale = Math.min(r.width / vw, r.height / vh);
    var w = vw * scale, h = vh * scale;
    return { left: r.left + (r.width - w) / 2, top: r.top + (r.height - h) / 2, width: w, height: h };
  }

  // Normalised position, or null outside the picture (clamped when `clamp`).
  function normalise(clientX, clientY, clamp) {
    var c = contentRect();
    if (!c) return null;
    var x = (clientX - c.left) / c.width;
    var y = (clientY - c.top) / c.height;
    if (!clamp && (x < 0 || x > 1 || y < 0 || y > 1)) return null;
    return { x: Math.min(1, Math.max(0, x)), y: Math.min(1, Math.max(0, y)) };
  }

  function sendInput(action, pos, scrollDelta) {
    var ch = session.inputChannel;
    if (!ch || ch.readyState !== "open" || !session.identity || !pos) return;
    if (!session.visibleNonce || !session.geometryGeneration) return;
    session.inputSeq += 1;
    var m = {
      v: 1,
      type: "input",
      sessionId: session.identity.sessionId,
      peerId: session.identity.peerId,
      generation: session.identity.generation,
      seq: session.inputSeq,
      action: action,
      x: pos.x,
      y: pos.y,
      geometryGeneration: session.geometryGeneration,
      nonce: session.visibleNonce
    };
    if (action === "scroll") m.scrollDelta = Math.max(-120, Math.min(120, scrollDelta));
    try { ch.send(JSON.stringify(m)); } catch (e) {}
  }

  var touches = {};       // pointerId -> {x, y, startX, startY, time}
  var gesture = null;     // {kind: "pending"|"drag"|"scroll"|"long", ...}
  var lastTap = null;     // {time, x, y}
  var longPressTimer = 0;

  function touchCount() { return Object.keys(touches).length; }

  function centroid() {
    var sx = 0, sy = 0, n = 0;
    for (var id in touches) { sx += touches[id].x; sy += touches[id].y; n++; }
    return n ? { x: sx / n, y: sy / n } : null;
  }

  function onPointerDown(e) {
    askFullscreen();
    if (e.pointerType === "mouse") {
      if (e.button === 0) sendInput("down", normalise(e.clientX, e.clientY, false));
      return;
    }
    e.preventDefault();
    try { video.setPointerCapture(e.pointerId); } catch (err) {}
    touches[e.pointerId] = { x: e.clientX, y: e.clientY, startX: e.clientX, startY: e.clientY, time: Date.now() };
    clearTimeout(longPressTimer);
    if (touchCount() === 1) {
      gesture = { kind: "pending", x: e.clientX, y: e.clientY };
      longPressTimer = setTimeout(function () {
        if (gesture && gesture.kind === "pending") {
          gesture.kind = "long";
          sendInput("rightclick", normalise(gesture.x, gesture.y, false));
        }
      }, LONG_PRESS_MS);
    } else if (touchCount() === 2) {
      if (gesture && gesture.kind === "drag") sendInput("up", normalise(gesture.lastX, gesture.lastY, true));
      var c = centroid();
      gesture = { kind: "scroll", lastY: c.y };
    }
  }

  function onPointerMove(e) {
    if (e.pointerType === "mouse") {
      sendInput("move", normalise(e.clientX, e.clientY, (e.buttons & 1) === 1));
      return;
    }
    var t = touches[e.pointerId];
    if (!t) return;
    e.preventDefault();
    t.x = e.clientX;
    t.y = e.clientY;
    if (!gesture) return;
    if (gesture.kind === "scroll") {
      var c = centroid();
      var dy = gesture.lastY - c.y;
      if (Math.abs(dy) >= 4) {
        gesture.lastY = c.y;
        sendInput("scroll", normalise(c.x, c.y, true), dy);
      }
      return;
    }
    if (gesture.kind === "pending") {
      if (Math.abs(t.x - t.startX) > TAP_SLOP_PX || Math.abs(t.y - t.startY) > TAP_SLOP_PX) {
        clearTimeout(longPressTimer);
        var start = normalise(t.startX, t.startY, false);
        if (!start) {
          gesture = null;
          return;
        }
        gesture = { kind: "drag", lastX: t.x, lastY: t.y };
        sendInput("down", start);
        sendInput("move", normalise(t.x, t.y, true));
      }
      return;
    }
    if (gesture.kind === "drag") {
      gesture.lastX = t.x;
      gesture.lastY = t.y;
      sendInput("move", normalise(t.x, t.y, true));
    }
  }

  function onPointerUp(e) {
    if (e.pointerType === "mouse") {
      if (e.button === 0) sendInput("up", normalise(e.clientX, e.clientY, true));
      return;
    }
    var t = touches[e.pointerId];
    if (!t) return;
    e.preventDefault();
    delete touches[e.pointerId];
    clearTimeout(longPressTimer);
    if (!gesture) return;
    if (gesture.kind === "drag") {
      sendInput("up", normalise(t.x, t.y, true));
      gesture = null;
    } else if (gesture.kind === "pending" && e.type === "pointerup") {
      var pos = normalise(t.x, t.y, false);
      var now = Date.now();
      if (lastTap && now - lastTap.time < DOUBLE_TAP_MS &&
          Math.abs(lastTap.x - t.x) < TAP_SLOP_PX * 2 && Math.abs(lastTap.y - t.y) < TAP_SLOP_PX * 2) {
        sendInput("dblclick", pos);
        lastTap = null;
      } else {
        sendInput("tap", pos);
        lastTap = { time: now, x: t.x, y: t.y };
      }
      gesture = null;
    } else if (touchCount() === 0) {
      gesture = null;
    }
  }

  video.addEventListener("pointerdown", onPointerDown);
  video.addEventListener("pointermove", onPointerMove);
  video.addEventListener("pointerup", onPointerUp);
  video.addEventListener("pointercancel", onPointerUp);
  video.addEventListener("dblclick", function (e) {
    e.preventDefault();
    sendInput("dblclick", normalise(e.clientX, e.clientY, false));
  });
  video.addEventListener("contextmenu", function (e) {
    e.preventDefault();
    if (e.pointerType === "touch" || (gesture && gesture.kind === "long")) return;
    sendInput("rightclick", normalise(e.clientX, e.clientY, false));
  });
  video.addEventListener("wheel", function (e) {
    e.preventDefault();
    var unit = e.deltaMode === 1 ? 40 : e.deltaMode === 2 ? 400 : 1;
    sendInput("scroll", normalise(e.clientX, e.clientY, true), e.deltaY * unit);
  }, { passive: false });

  // ---- start ------------------------------------------------------------------

  // A cookie from an earlier pairing may still be valid: try the socket first; a
  // refused upgrade brings up the pairing form.
  connect();
})();
