// web/mirelok.js against a scripted socket, for what a real agent cannot be made to do on demand:
// an answer without its nonce, a 1009 close, the exact envelopes the client writes.
//   node --test tests/browser/client.test.mjs
import { test } from "node:test";
import assert from "node:assert/strict";

class FakeSocket extends EventTarget {
  static OPEN = 1;
  static CONNECTING = 0;
  constructor() {
    super();
    this.readyState = FakeSocket.OPEN;
    this.sent = [];
  }
  send(text) {
    this.sent.push(JSON.parse(text));
  }
  close(code = 1000) {
    this.readyState = 3;
    this.dispatchEvent(Object.assign(new Event("close"), { code, reason: "" }));
  }
  answer(envelope) {
    this.dispatchEvent(Object.assign(new Event("message"), { data: JSON.stringify(envelope) }));
  }
}
globalThis.WebSocket = FakeSocket;
const { MirelokClient, MirelokError } = await import("../../web/mirelok.js");

function client() {
  const socket = new FakeSocket();
  return [new MirelokClient(socket), socket];
}

test("requests are written as envelopes whose content is a JSON text, with fresh nonces", async () => {
  const [agent, socket] = client();
  const cases = [
    [() => agent.crypto.listCertificates(), ""],
    [() => agent.finger.getFingerPrint("FUT", "right index"), '{"provider":{"acronym":"FUT","finger":"right index"}}'],
    [() => agent.jnlp.launch("https://downloads.example.com/a.jnlp"), "https://downloads.example.com/a.jnlp"],
    [() => agent.finger.convertFingerPrintImage([]), "[]"],
    [() => agent.machine.retrieveDNA(), '{"useProxyWMI":false}'],
  ];
  for (const [call] of cases) call().catch(() => {});
  assert.deepEqual(socket.sent.map((e) => e.content), cases.map(([, content]) => content));
  for (const envelope of socket.sent) {
    assert.equal(typeof envelope.content, "string");
    assert.ok(Number.isSafeInteger(envelope.nonce));
  }
  assert.equal(new Set(socket.sent.map((e) => e.nonce)).size, cases.length);
  socket.close();
});

test("answers resolve their own request; an error answer rejects with status, message and the answer", async () => {
  const [agent, socket] = client();
  const first = agent.crypto.getVersion();
  const second = agent.request("listener-Crypto", "Plugin.GetVersion");
  const [a, b] = socket.sent;
  socket.answer({ action: b.action, error: { id: 400, message: "this plugin not exists." }, hash: "", nonce: b.nonce, ip_address: "192.0.2.1" });
  socket.answer({ action: a.action, content: { mirelok: "2.0.0", plugin: "2.0.0" }, error: {}, hash: "", nonce: a.nonce });
  assert.deepEqual(await first, { mirelok: "2.0.0", plugin: "2.0.0" });
  await assert.rejects(second, (e) =>
    e instanceof MirelokError && e.status === 400 && /this plugin not exists\./.test(e.message) &&
    e.answer.ipAddress === "192.0.2.1");
  socket.close();
});

test("an answer naming no waiting nonce goes to the oldest request instead of leaving it hanging", async () => {
  const [agent, socket] = client();
  const first = agent.call("listener-crypto", "Plugin.ListCSPs");
  const second = agent.call("listener-crypto", "Plugin.GetVersion");
  socket.answer({ action: "", error: { id: 500, message: "error on parsing response" }, hash: "", nonce: 0 });
  socket.answer({ action: "Plugin.GetVersion", error: {}, hash: "", nonce: socket.sent[1].nonce });
  assert.equal((await first).error.id, 500);
  assert.equal((await second).ok, true);
  socket.close();
});

test("a connection that ends rejects every waiting request with the close code", async () => {
  for (const [code, text] of [[1009, /larger than the agent accepts/], [1007, /could not read a request/], [1011, /connection ended/]]) {
    const [agent, socket] = client();
    const waiting = [agent.crypto.getVersion(), agent.finger.getVersion()];
    socket.close(code);
    for (const promise of waiting) await assert.rejects(promise, (e) => e instanceof MirelokError && e.status === code && text.test(e.message));
    await assert.rejects(agent.crypto.getVersion(), /the connection is closed/);
  }
});
