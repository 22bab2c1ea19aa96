#!/usr/bin/python3
"""Runs the real agent once with the stand-ins and asks it every action, so that the examples of
docs/protocol.md are answers the agent really gave. Rewrites the part of docs/protocol.md between
the markers "<!-- examples:begin -->" and "<!-- examples:end -->".

    web/tools/capture-examples.py [BUILD_DIR]        (default: build)

Everything happens under a temporary HOME: the development TLS identity of
scripts/dev-tls-identity.sh, a store filled with mirelok-certstore, a SoftHSM2 token, the scripted
askpass of the tests answering the password and PIN boxes. Long values (images, signatures) are
shortened in the document; nothing else is edited.
"""
import asyncio
import base64
import json
import os
import re
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import websockets

ROOT = Path(__file__).resolve().parents[2]
BUILD = Path(sys.argv[1] if len(sys.argv) > 1 else ROOT / "build").resolve()
SOFTHSM = "/usr/lib/softhsm/libsofthsm2.so"
DOC = ROOT / "docs/protocol.md"


def run(args, env, stdin=None, cwd=None):
    r = subprocess.run(args, env=env, input=stdin, capture_output=True, text=True, cwd=cwd)
    if r.returncode != 0:
        raise SystemExit(f"{' '.join(map(str, args))} failed ({r.returncode}):\n{r.stdout}{r.stderr}")
    return r.stdout


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def shorten(value, key=""):
    """Long texts (images, signatures, certificates) as their first characters and their length;
    error messages whole."""
    if isinstance(value, str) and len(value) > 96 and key != "message":
        return f"{value[:48]}…({len(value)} characters)"
    if isinstance(value, list):
        return [shorten(v) for v in value]
    if isinstance(value, dict):
        return {k: shorten(v, k) for k, v in value.items()}
    return value


def shown_request(envelope):
    """The request as the page sends it; the content text is shortened inside, then put back as text."""
    shown = dict(envelope)
    try:
        shown["content"] = json.dumps(shorten(json.loads(envelope["content"])), ensure_ascii=False,
                                      separators=(",", ":"))
    except (json.JSONDecodeError, TypeError):
        shown["content"] = shorten(envelope["content"])
    return json.dumps(shown, ensure_ascii=False, separators=(",", ":"))


def shown_answer(text):
    return json.dumps(shorten(json.loads(text)), ensure_ascii=False, separators=(",", ":"))


class Session:
    def __init__(self, url, context):
        self.url, self.context = url, context
        self.nonce = 0
        self.examples = []  # (title, request text, answer text)

    async def open(self):
        return await websockets.connect(self.url, ssl=self.context, max_size=None, compression=None)

    async def ask(self, socket, title, plugin, action, content="", hash_=""):
        self.nonce += 1
        text = content if isinstance(content, str) else json.dumps(content, separators=(",", ":"))
        envelope = {"plugin": plugin, "action": action, "content": text, "hash": hash_, "nonce": self.nonce}
        await socket.send(json.dumps(envelope, separators=(",", ":")))
        answer = await socket.recv()
        self.examples.append((title, shown_request(envelope), shown_answer(answer)))
        return json.loads(answer)


async def capture(url, context, home, answers, serial, ca):
    s = Session(url, context)
    page = await s.open()

    def box_answers(*lines):
        Path(answers).write_text("".join(f"{line}\n" for line in lines))

    # Agent and services
    await s.ask(page, "Versions: certificate service (with the token tool's)", "listener-crypto", "Plugin.GetVersion")
    await s.ask(page, "Versions: biometric service", "listener-finger", "Plugin.GetVersion")
    await s.ask(page, "Machine identity", "listener-sanquil", "Plugin.RetrieveDNA", {"useProxyWMI": False})

    # Certificates of the personal store, signatures
    listed = await s.ask(page, "Certificates of the personal store", "listener-crypto", "Plugin.ListCertificates")
    thumbprint = listed["content"]["certificates"][0]["thumbprint"]
    await s.ask(page, "CSPs", "listener-crypto", "Plugin.ListCSPs")
    await s.ask(page, "Key containers of a CSP", "listener-crypto", "Plugin.ListContainers",
                {"provider": {"name": "Microsoft Enhanced RSA and AES Cryptographic Provider", "type": "24"}})
    document = {"value": "SGVsbG8sIHdvcmxkIQ==", "id": "contract-1", "hashedData": False}
    await s.ask(page, "PKCS#1 signature of a document", "listener-crypto", "Plugin.SignPKCS1",
                {"thumbprint": thumbprint, "alg": "sha256", "data": [document]}, hash_="order-42")
    digest = {"value": "MV9b23bQeMQ7isAGTkoBZGErH853yGk0W/yUx1iU7dM=", "id": "contract-2", "hashedData": True}
    await s.ask(page, "PKCS#7 SignedData: one document embedded, one detached by its SHA-256 digest",
                "listener-crypto", "Plugin.SignPKCS7", {"thumbprint": thumbprint, "alg": "sha256", "data": [document, digest]})
    await s.ask(page, "Signing with a thumbprint the store lacks", "listener-crypto", "Plugin.SignPKCS7",
                {"thumbprint": "0" * 40, "alg": "sha256", "data": [document]})

    # A1: key in the agent, password asked in the agent's own box, PFX written
    box_answers("demo-password", "demo-password")
    generated = await s.ask(page, "A1: key pair and request (the agent asks the new PFX password twice)",
                            "listener-crypto", "Plugin.A1GenKeyAndCSR", {"commonName": "Ana Souza"})
    der = issue(generated["content"]["csr"], ca, home, "a1")
    await s.ask(page, "A1: signing with the pending key (data is a SHA-256 digest)", "listener-crypto",
                "Plugin.A1SignPKCS1", {"id": generated["content"]["id"], "alg": "sha256", "data": digest["value"]})
    await s.ask(page, "A1: binding the issued certificate (base64 DER): the PFX file is written", "listener-crypto",
                "Plugin.A1BindPEM", {"id": generated["content"]["id"], "pem": base64.b64encode(der).decode()})

    # A3: a PKCS#11 token (SoftHSM2 as type GD); the agent asks the PIN in its box
    token = {"type": "GD", "serial": serial}
    await s.ask(page, "Tokens of a type", "listener-crypto", "Plugin.ListToken", {"token": {"type": "GD"}})
    box_answers("1234")
    a3 = await s.ask(page, "A3: key pair on the token and its request (the agent asks the PIN)", "listener-crypto",
                     "Plugin.A3GenKeyAndCSR", {"token": token, "commonName": "Ana Souza:12345678900", "keySize": 2048})
    pem = issue(a3["content"]["csr"], ca, home, "a3", pem=True)
    box_answers("1234")
    await s.ask(page, "A3: the issued certificate onto the token, next to its key", "listener-crypto",
                "Plugin.A3BindPEM", {"token": token, "id": a3["content"]["id"], "pem": pem})
    box_answers("1234")
    await s.ask(page, "A3: signing with the token key", "listener-crypto", "Plugin.A3SignPKCS1",
                {"token": token, "signPKCS1": {"id": a3["content"]["id"], "alg": "sha256", "hashedData": False,
                                               "data": document["value"]}})

    # Fingerprints (stand-in scanners)
    await s.ask(page, "Scanners that load and start", "listener-finger", "Plugin.GetAvailableReaders", {"acronym": ""})
    await s.ask(page, "Installed scanners, one vendor", "listener-finger", "Plugin.GetInstalledReaders", {"acronym": "SEC"})
    capture = await s.ask(page, "A capture (waits for the finger)", "listener-finger", "Plugin.GetFingerPrint",
                          {"provider": {"acronym": "FUT", "finger": "right index"}}, hash_="enrol-7")
    await s.ask(page, "Converting images (8-bit grey BMP in, the format named out)", "listener-finger",
                "Plugin.ConvertFingerPrintImage",
                [{"finger": "right index", "fingerImage": grey_bmp(64, 64), "format": "WSQ"},
                 {"finger": "left index", "fingerImage": grey_bmp(64, 64), "format": "JPG"}])
    await s.ask(page, "Scanner lights", "listener-finger", "Plugin.SetLed", {"acronym": "SEC", "color": "green", "turnOnOff": True})
    await s.ask(page, "The capture enveloped for the identification service", "listener-finger",
                "Plugin.GetFingerPrintTesmar", {"acronym": "FUT", "idMinutiaType": 0, "cpf": "12345678900",
                                                "cpfAgr": "98765432100", "ticket": "ticket-from-the-service"})

    # A stop needs a second connection: the first is busy with its capture until it ends.
    capturing = asyncio.ensure_future(s.ask(page, "A capture stopped from another connection: the capture's answer",
                                            "listener-finger", "Plugin.GetFingerPrint",
                                            {"provider": {"acronym": "SUP", "finger": "left thumb"}}))
    await asyncio.sleep(1.0)
    second = await s.open()
    await s.ask(second, "…and the stop, on a second connection", "listener-finger", "Plugin.StopGetFingerPrint",
                {"acronym": "SUP"})
    await capturing
    await second.close()
    # the stop was answered first: list the capture's answer before it
    s.examples[-1], s.examples[-2] = s.examples[-2], s.examples[-1]

    # Java Web Start, and the endpoint's own answers
    await s.ask(page, "Java Web Start from a host that is not trusted", "jnlp", "Plugin.ExecuteJNLP",
                "https://downloads.example.com/app.jnlp")
    await s.ask(page, "Unknown plugin (the endpoint's answer: no hash)", "listener-Crypto", "Plugin.GetVersion",
                hash_="order-43")
    await s.ask(page, "Unknown action", "listener-sanquil", "Plugin.GetVersion")
    await page.send('{"plugin":"listener-crypto","action":"Plugin.GetVersion","content":{},"nonce":99}')
    try:
        await page.recv()
        closed = "answered (unexpected)"
    except websockets.ConnectionClosed as e:
        closed = f"closed: code {e.code}, reason \"{e.reason}\""
    s.examples.append(("Content that is not a text: no answer, the connection is closed",
                       '{"plugin":"listener-crypto","action":"Plugin.GetVersion","content":{},"nonce":99}', closed))
    return s.examples


def grey_bmp(width, height):
    """Base64 of an 8-bit grey BMP (bottom-up, grey palette) with a diagonal ramp."""
    import struct
    palette = b"".join(bytes((i, i, i, 0)) for i in range(256))
    pixels = bytes((x + y) * 2 % 256 for y in range(height) for x in range(width))
    offset = 14 + 40 + len(palette)
    header = struct.pack("<2sIHHI", b"BM", offset + len(pixels), 0, 0, offset)
    info = struct.pack("<IiiHHIIiiII", 40, width, height, 1, 8, 0, len(pixels), 19685, 19685, 256, 0)
    return base64.b64encode(header + info + palette + pixels).decode()


def issue(csr_b64, ca, home, name, pem=False):
    """The CSR signed by the run's test authority; DER bytes, or the PEM as a page sends it."""
    work = Path(home) / "issued"
    work.mkdir(exist_ok=True)
    (work / f"{name}.csr").write_bytes(base64.b64decode(csr_b64))
    run(["openssl", "x509", "-req", "-inform", "DER", "-in", work / f"{name}.csr", "-CA", ca / "ca.crt",
         "-CAkey", ca / "ca.key", "-set_serial", "7", "-days", "30", "-out", work / f"{name}.pem"], os.environ)
    text = (work / f"{name}.pem").read_text()
    if pem:
        return text.strip().replace("\n", "\\n")  # pages send the PEM's line breaks as the two characters \n
    return base64.b64decode("".join(l for l in text.splitlines() if "-----" not in l))


def main():
    tmp = Path(tempfile.mkdtemp(prefix="mirelok-examples-"))
    home = tmp / "home"
    home.mkdir(mode=0o700)
    env = {k: v for k, v in os.environ.items()
           if k not in ("XDG_CONFIG_HOME", "XDG_DATA_HOME", "MIRELOK_CONFIG", "MIRELOK_TLS_DIR", "PATH_DRAVIKEXE")}
    env["HOME"] = str(home)
    agent = None
    try:
        run(["bash", ROOT / "scripts/dev-tls-identity.sh"], env)
        settings_file = home / ".config/mirelok/settings.json"
        settings = json.loads(settings_file.read_text())
        settings["capi"] = {"dataDir": str(tmp / "capi")}
        settings["agent"]["tray"] = False
        settings["agent"]["showFolder"] = False
        settings["pkcs11"] = {"modules": {"GD": [SOFTHSM]}}
        recipient = tmp / "recipient"
        run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "30", "-subj", "/CN=Identification service",
             "-keyout", f"{recipient}.key", "-out", f"{recipient}.crt"], env)
        der = subprocess.run(["openssl", "x509", "-in", f"{recipient}.crt", "-outform", "DER"], capture_output=True, check=True).stdout
        settings["biometric"] = {"envelopeRecipientCertificate": base64.b64encode(der).decode()}
        settings_file.write_text(json.dumps(settings, indent=2))

        # A signing identity in the store, and a test authority that issues the enrollment certificates.
        ca = tmp / "ca"
        ca.mkdir()
        run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "30", "-subj", "/CN=Example Issuing CA",
             "-keyout", ca / "ca.key", "-out", ca / "ca.crt"], env)
        run(["openssl", "req", "-new", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=Ana Souza", "-keyout", tmp / "ana.key",
             "-out", tmp / "ana.csr"], env)
        run(["openssl", "x509", "-req", "-in", tmp / "ana.csr", "-CA", ca / "ca.crt", "-CAkey", ca / "ca.key",
             "-set_serial", "1", "-days", "30", "-out", tmp / "ana.crt"], env)
        run(["openssl", "pkcs12", "-export", "-inkey", tmp / "ana.key", "-in", tmp / "ana.crt", "-out", tmp / "ana.p12",
             "-passout", "pass:example"], env)
        run([BUILD / "bin/mirelok-certstore", "import", tmp / "ana.p12"], env, stdin="example\n")

        # A SoftHSM2 token of its own
        (tmp / "tokens").mkdir()
        (tmp / "softhsm2.conf").write_text(f"directories.tokendir = {tmp / 'tokens'}\nobjectstore.backend = file\n")
        env["SOFTHSM2_CONF"] = str(tmp / "softhsm2.conf")
        run(["softhsm2-util", "--init-token", "--free", "--label", "demo", "--pin", "1234", "--so-pin", "12345678"], env)
        serial = re.search(r"Serial number:\s*([0-9a-f]+)", run(["softhsm2-util", "--show-slots"], env)).group(1)

        answers = tmp / "askpass-answers"
        answers.write_text("")
        work = tmp / "work"
        work.mkdir()
        shutil.copy(ROOT / "src/agent/versioninfo.json", work / "versioninfo.json")
        port = free_port()
        agent_env = dict(env, MIRELOK_ASKPASS=str(ROOT / "src/testing/scripted-askpass"),
                         MIRELOK_TEST_ASKPASS_ANSWERS=str(answers), MIRELOK_TEST_ASKPASS_RECORD=str(tmp / "prompts"),
                         STANDIN_FINGER_DELAY_MS="200", STANDIN_SUPREMA_FINGER_DELAY_MS="-1", TMPDIR=str(tmp))
        agent = subprocess.Popen([BUILD / "bin/mirelok", str(port)], cwd=work, env=agent_env,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for _ in range(100):
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except OSError:
                time.sleep(0.05)
        context = ssl.create_default_context(cafile=str(home / ".config/mirelok/tls/ca.crt"))
        examples = asyncio.run(capture(f"wss://localhost:{port}/services", context, home, answers, serial, ca))
    finally:
        if agent:
            agent.terminate()
            agent.wait()
        shutil.rmtree(tmp, ignore_errors=True)

    blocks = []
    for title, request, answer in examples:
        blocks.append(f"**{title}**\n\n```\n→ {request}\n← {answer}\n```\n")
    doc = DOC.read_text()
    begin, end = "<!-- examples:begin -->\n", "<!-- examples:end -->"
    head, rest = doc.split(begin, 1)
    _, tail = rest.split(end, 1)
    DOC.write_text(head + begin + "\n" + "\n".join(blocks) + "\n" + end + tail)
    print(f"{len(examples)} examples written into {DOC}")


if __name__ == "__main__":
    main()
