// A small client for the mirelok agent: one secure WebSocket per client, request envelopes out,
// answers matched to their requests by nonce. No dependencies; any browser with WebSocket, fetch
// and Promise. See docs/protocol.md for the envelopes and every action.
//
//   import { connect } from "./mirelok.js";
//   const agent = await connect();                         // wss://localhost:22501/services
//   const { certificates } = await agent.crypto.listCertificates();
//   agent.close();
//
// The agent serves the messages of one connection one after another, in order. An action that
// waits (a fingerprint capture, a PIN or password box) holds up its own connection only: stop a
// capture from a second client (`(await connect()).finger.stopGetFingerPrint("FUT")`).

/** The agent's address on the user's machine. */
export const DEFAULT_URL = "wss://localhost:22501/services";

/**
 * @typedef {object} Envelope A response envelope as the agent sends it.
 * @property {string} action the request's action
 * @property {*} [content] the answer's content: an object, list or text, absent when none
 * @property {{id?: number, message?: string}} error empty on success
 * @property {string} hash the request's hash, where the service copies it
 * @property {number} nonce the request's nonce
 * @property {string} [ip_address] the machine's IP address (of the default route)
 * @property {string} [mac_address] the machine's hardware address
 */

/**
 * @typedef {object} RequestOptions
 * @property {string} [hash] opaque; the services copy it into their answers
 * @property {string} [i18n] opaque; carried to the services
 * @property {string} [version] opaque; carried to the services
 */

/** One answer of the agent, decoded. */
export class MirelokAnswer {
  /** @param {Envelope} envelope */
  constructor(envelope) {
    /** @type {Envelope} the envelope as received */
    this.envelope = envelope;
    /** @type {string} */
    this.action = envelope.action ?? "";
    /** @type {*} */
    this.content = envelope.content;
    /** @type {{id: number, message: string}} id 0 on success */
    this.error = { id: envelope.error?.id ?? 0, message: envelope.error?.message ?? "" };
    /** @type {string} */
    this.hash = envelope.hash ?? "";
    /** @type {number} */
    this.nonce = envelope.nonce;
    /** @type {string|undefined} */
    this.ipAddress = envelope.ip_address;
    /** @type {string|undefined} */
    this.macAddress = envelope.mac_address;
  }

  /** @returns {boolean} true exactly when the error code is 0 */
  get ok() {
    return this.error.id === 0;
  }
}

/**
 * An answer with a non-zero error code, or a request that got no answer because the connection
 * ended. `status` is the agent's code (400: the request cannot be served as asked; 500: the agent
 * or the token tool failed), or the WebSocket close code when the connection ended (1007: the
 * message was not a request envelope; 1009: it was too large).
 */
export class MirelokError extends Error {
  /**
   * @param {string} message
   * @param {{status: number, action?: string, answer?: MirelokAnswer}} details
   */
  constructor(message, { status, action = "", answer = undefined }) {
    super(message);
    this.name = "MirelokError";
    /** @type {number} */
    this.status = status;
    /** @type {string} */
    this.action = action;
    /** @type {MirelokAnswer|undefined} the whole answer; some carry content beside the error */
    this.answer = answer;
  }
}

/**
 * The connection could not be opened. `reason` tells why, as far as a page can know:
 * - "refused": the agent runs and the browser trusts it, but it refused this page (its origin is not
 *   among the agent's allowed origins, HTTP 403);
 * - "unreachable": the agent is not running, this browser does not trust its certificate, or the
 *   browser blocked the connection (Local Network Access on a public site);
 * - "timeout": no answer in time.
 */
export class MirelokConnectError extends Error {
  /**
   * @param {"refused"|"unreachable"|"timeout"} reason
   * @param {string} url
   */
  constructor(reason, url) {
    const origin = globalThis.location?.origin ?? "this page";
    const texts = {
      refused: `the agent at ${url} refused this page: its origin ${origin} is not among the agent's allowed origins`,
      unreachable:
        `cannot reach the agent at ${url}: it is not running, this browser does not trust its certificate, ` +
        `or the browser blocked the local connection (Local Network Access)`,
      timeout: `the agent at ${url} did not answer in time`,
    };
    super(texts[reason]);
    this.name = "MirelokConnectError";
    /** @type {"refused"|"unreachable"|"timeout"} */
    this.reason = reason;
    /** @type {string} */
    this.url = url;
  }
}

// A browser tells a page nothing about why a WebSocket failed. A plain request to the same
// server tells the cases apart: it succeeds when the agent runs and is trusted, so a failed
// upgrade was a refusal of this page.
async function diagnose(url) {
  const probe = new URL(url);
  probe.protocol = probe.protocol === "ws:" ? "http:" : "https:";
  probe.pathname = "/";
  try {
    await fetch(probe.href, { mode: "no-cors", cache: "no-store", credentials: "omit" });
    return "refused";
  } catch {
    return "unreachable";
  }
}

/**
 * Opens a connection to the agent.
 * @param {string} [url] default wss://localhost:22501/services
 * @param {{timeoutMs?: number}} [options] how long to wait for the connection (default 10 s)
 * @returns {Promise<MirelokClient>}
 * @throws {MirelokConnectError}
 */
export function connect(url = DEFAULT_URL, { timeoutMs = 10000 } = {}) {
  return new Promise((resolve, reject) => {
    let socket;
    try {
      socket = new WebSocket(url);
    } catch (error) {
      reject(error); // a malformed URL
      return;
    }
    const timer = setTimeout(() => {
      socket.onopen = socket.onerror = null;
      socket.close();
      reject(new MirelokConnectError("timeout", url));
    }, timeoutMs);
    socket.onopen = () => {
      clearTimeout(timer);
      socket.onerror = null;
      resolve(new MirelokClient(socket));
    };
    socket.onerror = async () => {
      clearTimeout(timer);
      socket.onopen = null;
      reject(new MirelokConnectError(await diagnose(url), url));
    };
  });
}

// Standard base64 of bytes, in slices so large inputs do not overflow the argument list.
/** @param {Uint8Array} bytes @returns {string} */
export function bytesToBase64(bytes) {
  let binary = "";
  for (let i = 0; i < bytes.length; i += 0x8000) binary += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(binary);
}

/** @param {string} text @returns {string} base64 of the text's UTF-8 bytes */
export function textToBase64(text) {
  return bytesToBase64(new TextEncoder().encode(text));
}

/** @param {string} base64 @returns {Uint8Array} */
export function base64ToBytes(base64) {
  const binary = atob(base64.replace(/\s+/g, ""));
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; ++i) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

/**
 * @typedef {object} SignItem one document or digest to sign
 * @property {string} value base64 of the document, or of its digest when hashedData is true
 * @property {string} id the caller's name for the item, echoed in the answer
 * @property {boolean} hashedData true: value is already a digest of the algorithm's length
 */

/**
 * @typedef {object} SignRequest
 * @property {string} thumbprint 40 lower-case hexadecimal digits (SHA-1 of the certificate)
 * @property {string} [alg] "sha1", "sha256" (the default) or "sha512"
 * @property {SignItem[]} data
 */

/**
 * @typedef {object} Token a PKCS#11 token as the certificate service names it
 * @property {string} type "GD", "ET", "AT", "BR", "OB", "EP", "DX" ("ND": every type)
 * @property {string} [serial]
 * @property {string} [password] the PIN; "ND" or absent: the agent asks the user when needed
 */

/** One connection to the agent. Make it with `connect`. */
export class MirelokClient {
  /** @param {WebSocket} socket an open socket */
  constructor(socket) {
    /** @type {WebSocket} */
    this.socket = socket;
    /** @type {Map<number, {resolve: Function, reject: Function, action: string}>} */
    this.pending = new Map();
    // Random start, so answers of an earlier connection logged beside this one never look alike.
    this.nextNonce = 1 + Math.floor(Math.random() * 1e9);
    /** @type {Promise<CloseEvent>} settles when the connection has ended */
    this.closed = new Promise((resolve) => {
      socket.addEventListener("close", (event) => {
        this.#failAll(event);
        resolve(event);
      });
    });
    socket.addEventListener("message", (event) => this.#onMessage(event));
    this.crypto = new CryptoActions(this);
    this.finger = new FingerActions(this);
    this.machine = new MachineActions(this);
    this.jnlp = new JnlpActions(this);
  }

  /** @returns {boolean} */
  get isOpen() {
    return this.socket.readyState === WebSocket.OPEN;
  }

  /**
   * Sends one request and resolves with its answer, whatever the answer's error.
   * @param {string} plugin "listener-crypto", "listener-finger", "listener-sanquil" or "jnlp"
   * @param {string} action e.g. "Plugin.GetVersion"
   * @param {*} [content] the action's parameters: an object or list (sent as its JSON text), a text
   *   (sent as it is, e.g. the URL of a "jnlp" request) or undefined (no content)
   * @param {RequestOptions} [options]
   * @returns {Promise<MirelokAnswer>} rejects only when the connection ends first
   */
  call(plugin, action, content, { hash = "", i18n = "", version = "" } = {}) {
    const nonce = this.nextNonce++;
    const text = content === undefined ? "" : typeof content === "string" ? content : JSON.stringify(content);
    const envelope = { action, content: text, hash, i18n, nonce, plugin, version };
    return new Promise((resolve, reject) => {
      if (!this.isOpen) {
        reject(new MirelokError(`${action}: the connection is closed`, { status: 0, action }));
        return;
      }
      this.pending.set(nonce, { resolve, reject, action });
      this.socket.send(JSON.stringify(envelope));
    });
  }

  /**
   * Sends one request; resolves with the answer's content, rejects with a MirelokError carrying
   * the status and message when the answer has an error.
   * @param {string} plugin
   * @param {string} action
   * @param {*} [content]
   * @param {RequestOptions} [options]
   * @returns {Promise<*>}
   */
  async request(plugin, action, content, options) {
    const answer = await this.call(plugin, action, content, options);
    if (!answer.ok)
      throw new MirelokError(`${action}: ${answer.error.id} ${answer.error.message}`, {
        status: answer.error.id,
        action,
        answer,
      });
    return answer.content;
  }

  /**
   * Ends the connection cleanly (close code 1000). Requests still waiting are rejected.
   * @returns {Promise<CloseEvent>}
   */
  close() {
    if (this.socket.readyState === WebSocket.CONNECTING || this.socket.readyState === WebSocket.OPEN)
      this.socket.close(1000);
    return this.closed;
  }

  #onMessage(event) {
    if (typeof event.data !== "string") return; // the agent answers in text messages only
    let envelope;
    try {
      envelope = JSON.parse(event.data);
    } catch {
      return;
    }
    // Answers come in the order the requests were sent; one that names no waiting nonce (the
    // agent's own "error on parsing response" carries nonce 0) belongs to the oldest request.
    const nonce = this.pending.has(envelope.nonce) ? envelope.nonce : this.pending.keys().next().value;
    const waiting = this.pending.get(nonce);
    if (!waiting) return;
    this.pending.delete(nonce);
    waiting.resolve(new MirelokAnswer(envelope));
  }

  #failAll(event) {
    const why = { 1007: "the agent could not read a request", 1009: "a request was larger than the agent accepts" };
    for (const { reject, action } of this.pending.values()) {
      const reason = why[event.code] ?? (event.reason || "the connection ended");
      reject(new MirelokError(`${action}: ${reason} (close code ${event.code})`, { status: event.code, action }));
    }
    this.pending.clear();
  }
}

/** "listener-crypto": certificates, signatures, tokens and enrollment. */
class CryptoActions {
  /** @param {MirelokClient} client */
  constructor(client) {
    this.client = client;
  }
  #ask(action, content, options) {
    return this.client.request("listener-crypto", action, content, options);
  }
  /** @returns {Promise<{mirelok: string, plugin: string, dravik?: string}>} */
  getVersion() {
    return this.#ask("Plugin.GetVersion");
  }
  /** @returns {Promise<{certificates: {thumbprint: string, issuerCN: string, subjectCN: string, validity: string}[]|null}>} */
  listCertificates() {
    return this.#ask("Plugin.ListCertificates");
  }
  /** @returns {Promise<{csps: {cspname: string, csptype: number}[]|null}>} csptype is a number here */
  listCSPs() {
    return this.#ask("Plugin.ListCSPs");
  }
  /** @param {string} [type] token type, "ND" for all @returns {Promise<{tokenList: Token[]|null}>} */
  listTokens(type = "ND") {
    return this.#ask("Plugin.ListToken", { token: { type } });
  }
  /**
   * @param {string} name CSP name @param {string} type CSP type as decimal text, e.g. "24"
   * @returns {Promise<{containers: {name: string, type: string, container: string}[]|null}>}
   */
  listContainers(name, type) {
    return this.#ask("Plugin.ListContainers", { provider: { name, type } });
  }
  /**
   * Bare RSA PKCS#1 v1.5 signatures with a certificate of the personal store.
   * @param {SignRequest} request @param {RequestOptions} [options]
   * @returns {Promise<{signatures: {data: string, id: string, signed: string}[]}>}
   */
  signPKCS1(request, options) {
    return this.#ask("Plugin.SignPKCS1", request, options);
  }
  /**
   * PKCS#7 SignedData (base64 DER) per item, with the signer's certificate (PEM).
   * @param {SignRequest} request @param {RequestOptions} [options]
   * @returns {Promise<{certificate: string, signatures: {data: string, id: string, signed: string}[]}>}
   */
  signPKCS7(request, options) {
    return this.#ask("Plugin.SignPKCS7", request, options);
  }
  /**
   * A new software (A1) key and its PKCS#10 request; the agent asks the user for the PFX password.
   * @param {string} commonName @returns {Promise<{id: string, csr: string}>}
   */
  a1GenKeyAndCSR(commonName) {
    return this.#ask("Plugin.A1GenKeyAndCSR", { commonName });
  }
  /** @param {string} id from a1GenKeyAndCSR @param {string} pem base64 of the issued DER certificate */
  a1BindPEM(id, pem) {
    return this.#ask("Plugin.A1BindPEM", { id, pem });
  }
  /** @param {string} id @param {string} alg @param {string} data base64 of a digest @returns {Promise<{signature: string}>} */
  a1SignPKCS1(id, alg, data) {
    return this.#ask("Plugin.A1SignPKCS1", { id, alg, data });
  }
  /**
   * A key pair on a token (or in a CSP container) and its PKCS#10 request.
   * @param {{token?: Token, container?: string, keySize?: number, commonName?: string, algorithm?: string}} request
   */
  a3GenKeyAndCSR(request) {
    return this.#ask("Plugin.A3GenKeyAndCSR", request);
  }
  /** @param {{token?: Token, provider?: object, container?: string, id?: string, pem: string}} request */
  a3BindPEM(request) {
    return this.#ask("Plugin.A3BindPEM", request);
  }
  /** @param {{signPKCS1: {id?: string, alg: string, hashedData: boolean, data: string}, token: Token}} request */
  a3SignPKCS1(request) {
    return this.#ask("Plugin.A3SignPKCS1", request);
  }
}

/**
 * @typedef {object} Capture
 * @property {string} fingerImage base64 JPG
 * @property {string} fingerImageFormat "JPG"
 * @property {string} fingerImageWSQ base64 WSQ
 * @property {string} finger as asked
 * @property {number} width
 * @property {number} height
 */

/** "listener-finger": fingerprint scanners ("FUT", "SEC", "SUP"). */
class FingerActions {
  /** @param {MirelokClient} client */
  constructor(client) {
    this.client = client;
  }
  #ask(action, content, options) {
    return this.client.request("listener-finger", action, content, options);
  }
  /** @returns {Promise<{mirelok: string, plugin: string}>} */
  getVersion() {
    return this.#ask("Plugin.GetVersion");
  }
  /** @param {string} [acronym] one scanner, or every one @returns {Promise<{readers: object[]|null}>} */
  getAvailableReaders(acronym = "") {
    return this.#ask("Plugin.GetAvailableReaders", { acronym });
  }
  /** @param {string} [acronym] */
  getInstalledReaders(acronym = "") {
    return this.#ask("Plugin.GetInstalledReaders", { acronym });
  }
  /**
   * Waits for a finger on the scanner; holds up this connection until then.
   * @param {string} acronym @param {string} finger e.g. "right index" @param {number} [timeout]
   * @returns {Promise<Capture>}
   */
  getFingerPrint(acronym, finger, timeout) {
    return this.#ask("Plugin.GetFingerPrint", { provider: { acronym, finger, timeout } });
  }
  /** Stops a capture running on another connection. @param {string} acronym @returns {Promise<{result: boolean}>} */
  stopGetFingerPrint(acronym) {
    return this.#ask("Plugin.StopGetFingerPrint", { acronym });
  }
  /** @param {string} acronym @param {string} color @param {boolean} turnOnOff @returns {Promise<{result: boolean}>} */
  setLed(acronym, color, turnOnOff) {
    return this.#ask("Plugin.SetLed", { acronym, color, turnOnOff });
  }
  /** @param {{finger: string, fingerImage: string, format: string}[]} images */
  convertFingerPrintImage(images) {
    return this.#ask("Plugin.ConvertFingerPrintImage", images);
  }
  /**
   * A capture enveloped for the identification service.
   * @param {{acronym: string, timeout?: number, idMinutiaType?: number, cpf: string, cpfAgr: string, ticket: string}} request
   * @returns {Promise<{biometricToken: string}>}
   */
  getFingerPrintTesmar(request) {
    return this.#ask("Plugin.GetFingerPrintTesmar", request);
  }
}

/** "listener-sanquil": the machine's identity. */
class MachineActions {
  /** @param {MirelokClient} client */
  constructor(client) {
    this.client = client;
  }
  /** @param {boolean} [useProxyWMI] @returns {Promise<{hostname: string, dna: string, dnaOld: string, otCode: string}>} */
  retrieveDNA(useProxyWMI = false) {
    return this.client.request("listener-sanquil", "Plugin.RetrieveDNA", { useProxyWMI });
  }
}

/** "jnlp": a Java Web Start launch file from a trusted host. */
class JnlpActions {
  /** @param {MirelokClient} client */
  constructor(client) {
    this.client = client;
  }
  /** @param {string} url an https URL of a trusted download host */
  launch(url) {
    return this.client.request("jnlp", "Plugin.ExecuteJNLP", url);
  }
}

// The former entry point, kept for pages written against it.
MirelokClient.connect = connect;
