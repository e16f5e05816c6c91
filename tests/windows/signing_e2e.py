#!/usr/bin/env python3
"""Signed Windows executables, and the installer's language, under Wine.

A throwaway identity made here: a CA, a code-signing certificate it issued
whose key lives only in a SoftHSM token (a temporary SOFTHSM2_CONF and token
folder) reached through PKCS#11, and a timestamping authority (a small HTTP
server on 127.0.0.1 that answers RFC 3161 requests with `openssl ts -reply`),
its certificate issued by the same CA.

  1. scripts/make-installer.sh with SIGN_PKCS11_MODULE, SIGN_PKCS11_URI,
     SIGN_CERT and SIGN_TIMESTAMP_URL signs the launcher it packs, the
     uninstaller and the installer. `osslsigncode verify` with the CA as the
     only trusted root passes on the installer, and on VintaroLauncher.exe
     and Uninstall.exe as the signed installer installs them under Wine;
     each signature is timestamped; one changed byte makes each fail.
  2. The installed, signed launcher still finds its bundle (before the
     signature): --print-baked-config under Wine gives the packed
     configuration.
  3. scripts/sign-windows.sh with SIGN_PKCS12 signs a copy of the launcher;
     `osslsigncode remove-signature` gives back its bytes; with no identity
     in the environment the script leaves a file as it was.
  4. The installer's pages follow the system's language: under
     LANG=pt_BR.UTF-8, en_US.UTF-8, es_ES.UTF-8 and fr_FR.UTF-8 (none of the
     three: Brazilian Portuguese) a silent install records PortugueseBR,
     English, Spanish and PortugueseBR (the language ids 1046, 1033, 1034,
     1046) in its uninstall entry; the uninstaller leaves nothing.

Exits 77 (skipped) when a tool it needs is not installed. Usage:
signing_e2e.py BUILD_DIR SOURCE_DIR
"""
import http.server
import os
import shutil
import subprocess
import sys
import tempfile
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from wine_window import Checks, Wine, Xvfb, package_tool, remove, wait_until, winpath

BUILD, SOURCE = (os.path.abspath(a) for a in sys.argv[1:3])
KEY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\VintaroLauncher"
SOFTHSM_MODULES = ["/usr/lib/softhsm/libsofthsm2.so", "/usr/lib/x86_64-linux-gnu/softhsm/libsofthsm2.so"]
PKCS11_ENGINES = ["/usr/lib/x86_64-linux-gnu/engines-3/pkcs11.so", "/usr/lib/x86_64-linux-gnu/engines-3/libpkcs11.so"]
PIN = "4711"
SKIPPED = 77

t = Checks()
check = t.check


def first_existing(paths):
    return next((p for p in paths if os.path.exists(p)), None)


def missing_tools():
    missing = [tool for tool in ("osslsigncode", "openssl", "softhsm2-util", "makensis", "localedef")
               if not shutil.which(tool)]
    if not first_existing(SOFTHSM_MODULES):
        missing.append("the SoftHSM PKCS#11 module (softhsm2)")
    if not first_existing(PKCS11_ENGINES):
        missing.append("OpenSSL's pkcs11 engine (libengine-pkcs11-openssl)")
    if not os.path.isdir("/usr/share/i18n/locales"):
        missing.append("the locale sources (locales)")
    return missing


def run(*args, env=None, cwd=None):
    r = subprocess.run(list(args), capture_output=True, text=True, timeout=300, env=env, cwd=cwd)
    if r.returncode != 0:
        raise SystemExit("%s failed (%d): %s%s" % (" ".join(args), r.returncode, r.stdout[-2000:], r.stderr[-2000:]))
    return r.stdout


EXTENSIONS = """
[ca]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
[codesign]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = codeSigning
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[tsa]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = critical,timeStamping
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
"""

TSA_CONFIG = """
[tsa]
default_tsa = tsa_config
[tsa_config]
dir = {dir}
serial = $dir/tsa-serial
crypto_device = builtin
signer_cert = $dir/tsa.pem
certs = $dir/ca.pem
signer_key = $dir/tsa.key
signer_digest = sha256
default_policy = 1.3.6.1.4.1.4711.1
digests = sha256, sha384, sha512
accuracy = secs:1
ordering = yes
tsa_name = yes
ess_cert_id_chain = no
ess_cert_id_alg = sha256
"""


class Identity:
    """The CA, the code-signing certificate (its key in a SoftHSM token and
    in a PKCS#12 file) and the timestamping authority's certificate."""

    def __init__(self, work):
        self.dir = work
        p = self.path
        with open(p("ext.cnf"), "w") as f:
            f.write(EXTENSIONS)
        run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", p("ca.key"), "-out", p("ca.pem"),
            "-days", "3", "-subj", "/CN=Vintaro Test Root", "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign")
        for name, subject, section in (("codesign", "/O=Vintaro Test/CN=Vintaro Test Signer", "codesign"),
                                       ("tsa", "/CN=Vintaro Test Timestamps", "tsa")):
            run("openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", p(name + ".key"), "-out",
                p(name + ".csr"), "-subj", subject)
            run("openssl", "x509", "-req", "-in", p(name + ".csr"), "-CA", p("ca.pem"), "-CAkey", p("ca.key"),
                "-CAcreateserial", "-days", "2", "-extfile", p("ext.cnf"), "-extensions", section,
                "-out", p(name + ".pem"))
        with open(p("pin"), "w") as f:
            f.write(PIN + "\n")
        run("openssl", "pkcs12", "-export", "-inkey", p("codesign.key"), "-in", p("codesign.pem"), "-certfile",
            p("ca.pem"), "-out", p("codesign.p12"), "-passout", "file:" + p("pin"))

        # The token: its own configuration and folder, the key imported once.
        os.makedirs(p("tokens"))
        with open(p("softhsm2.conf"), "w") as f:
            f.write("directories.tokendir = %s\nobjectstore.backend = file\nlog.level = ERROR\n" % p("tokens"))
        self.softhsm_env = dict(os.environ, SOFTHSM2_CONF=p("softhsm2.conf"))
        run("softhsm2-util", "--init-token", "--free", "--label", "vintaro-signing", "--pin", PIN, "--so-pin",
            "0" + PIN, env=self.softhsm_env)
        run("openssl", "pkcs8", "-topk8", "-nocrypt", "-in", p("codesign.key"), "-out", p("codesign.p8"))
        run("softhsm2-util", "--import", p("codesign.p8"), "--token", "vintaro-signing", "--label", "codesign",
            "--id", "01", "--pin", PIN, env=self.softhsm_env)
        # Only the token holds the key from here on.
        for name in ("codesign.key", "codesign.p8"):
            os.remove(p(name))
        with open(p("tsa.cnf"), "w") as f:
            f.write(TSA_CONFIG.format(dir=self.dir))
        with open(p("tsa-serial"), "w") as f:
            f.write("01\n")

    def path(self, name):
        return os.path.join(self.dir, name)

    def pkcs11_env(self, timestamp_url):
        return dict(self.softhsm_env, SIGN_PKCS11_MODULE=first_existing(SOFTHSM_MODULES),
                    SIGN_PKCS11_URI="pkcs11:token=vintaro-signing;object=codesign;type=private",
                    SIGN_CERT=self.path("codesign.pem"), SIGN_PASSWORD_FILE=self.path("pin"),
                    SIGN_TIMESTAMP_URL=timestamp_url)

    def pkcs12_env(self):
        return dict(os.environ, SIGN_PKCS12=self.path("codesign.p12"), SIGN_PASSWORD_FILE=self.path("pin"))


class TimestampAuthority:
    """RFC 3161 over HTTP on 127.0.0.1: each request answered by openssl ts."""

    def __init__(self, identity):
        config = identity.path("tsa.cnf")
        self.answered = 0
        authority = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                query = self.rfile.read(int(self.headers.get("Content-Length", "0")))
                with tempfile.TemporaryDirectory(dir=identity.dir) as d:
                    with open(os.path.join(d, "query.tsq"), "wb") as f:
                        f.write(query)
                    r = subprocess.run(["openssl", "ts", "-reply", "-config", config, "-queryfile",
                                        os.path.join(d, "query.tsq"), "-out", os.path.join(d, "reply.tsr")],
                                       capture_output=True, timeout=60)
                    reply = open(os.path.join(d, "reply.tsr"), "rb").read() if r.returncode == 0 else b""
                if not reply:
                    self.send_error(500, r.stderr.decode("utf-8", "replace")[:200])
                    return
                authority.answered += 1
                self.send_response(200)
                self.send_header("Content-Type", "application/timestamp-reply")
                self.send_header("Content-Length", str(len(reply)))
                self.end_headers()
                self.wfile.write(reply)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = "http://127.0.0.1:%d/" % self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


def verify(identity, path):
    """(passed, timestamped, output) of osslsigncode verify with the test CA
    as the only trusted root, for signatures and timestamps alike."""
    r = subprocess.run(["osslsigncode", "verify", "-CAfile", identity.path("ca.pem"), "-TSA-CAfile",
                        identity.path("ca.pem"), "-in", path], capture_output=True, text=True, timeout=120)
    out = r.stdout + r.stderr
    passed = r.returncode == 0 and "Succeeded" in out and "Failed" not in out
    return passed, "Timestamp Server Signature verification: ok" in out, out


def check_signed(identity, path, what):
    passed, timestamped, out = verify(identity, path)
    check(passed, "%s: the signature verifies with the test CA as root: %s" % (what, out[-400:] if not passed else ""))
    check(timestamped, "%s: the signature carries a verified timestamp" % what)
    tampered = path + ".tampered"
    data = bytearray(open(path, "rb").read())
    data[len(data) // 3] ^= 0x01
    with open(tampered, "wb") as f:
        f.write(data)
    check(not verify(identity, tampered)[0], "%s: one changed byte makes it fail" % what)
    os.remove(tampered)


def make_locales(work):
    """glibc locales for Wine's language, made into a folder of their own (LOCPATH)."""
    folder = os.path.join(work, "locales")
    os.makedirs(folder)
    for name in ("pt_BR", "en_US", "es_ES", "fr_FR"):
        subprocess.run(["localedef", "-i", name, "-f", "UTF-8", os.path.join(folder, name + ".UTF-8")],
                       capture_output=True, timeout=120)
    return folder


def registry(wine, value):
    status, out, _ = wine.run("reg", "query", KEY, "/v", value, timeout=60)
    if status != 0:
        return None
    for line in out.replace("\r", "").split("\n"):
        parts = line.strip().split(None, 2)
        if len(parts) == 3 and parts[0] == value:
            return parts[2]
    return None


def main():
    missing = missing_tools()
    if missing:
        print("SKIPPED: not installed: %s (scripts/install-deps.sh --windows installs them)" % ", ".join(missing))
        return SKIPPED
    work = tempfile.mkdtemp(prefix="signing-e2e-", dir=BUILD)
    tsa = x = None
    try:
        identity = Identity(work)
        tsa = TimestampAuthority(identity)

        # 1. The installer made with the token and the timestamping authority.
        config = os.path.join(work, "studio.toml")
        with open(os.path.join(SOURCE, "launcher", "config.example.toml")) as f:
            text = f.read()
        with open(config, "w") as f:
            f.write(text.replace('channel = "dev"', 'channel = "signed-test"'))
        env = dict(identity.pkcs11_env(tsa.url), VINTARO_LAUNCHER_VERSION="1.0.9")
        r = subprocess.run([os.path.join(SOURCE, "scripts", "make-installer.sh"), BUILD,
                            os.path.dirname(package_tool(SOURCE)), os.path.join(work, "dist"), config],
                           capture_output=True, text=True, timeout=600, env=env)
        setup = r.stdout.strip().split("\n")[-1] if r.returncode == 0 else ""
        if not check(r.returncode == 0 and os.path.isfile(setup),
                     "make-installer.sh signs with the token: %r" % r.stderr[-1500:]):
            return t.result()
        check(r.stderr.count("sign-windows: signed") == 3,
              "three files signed (the launcher, the uninstaller, the installer), each timestamped: %r"
              % [line for line in r.stderr.split("\n") if "sign-windows" in line])
        check(tsa.answered >= 3, "the timestamping authority answered %d requests" % tsa.answered)
        check_signed(identity, setup, "the installer")

        x = Xvfb()
        wine = Wine(BUILD, SOURCE, x)
        programs = wine.local_app_data("Programs", "Vintaro")
        win_programs = "C:\\users\\%s\\AppData\\Local\\Programs\\Vintaro" % os.path.basename(wine.user_dir())
        wine.run("reg", "delete", KEY, "/f", timeout=60)
        for p in (programs, wine.local_app_data("Vintaro"), wine.app_data("Vintaro")):
            remove(p)
        locales = make_locales(work)

        def install(lang):
            env = {"LOCPATH": locales, "LANG": lang, "LC_ALL": lang, "LC_MESSAGES": lang, "LANGUAGE": lang[:5]}
            status, _, _ = wine.run(winpath(setup), "/S", timeout=180, env=env)
            return status

        check(install("es_ES.UTF-8") == 0, "the signed installer installs under Wine (/S)")
        for name in ("VintaroLauncher.exe", "Uninstall.exe"):
            path = os.path.join(programs, name)
            if check(os.path.isfile(path), "installed: " + name):
                copy = os.path.join(work, name)
                shutil.copyfile(path, copy)
                check_signed(identity, copy, "the installed " + name)

        # 2. The signed launcher reads its bundle from before its signature.
        status, out, err = wine.run(win_programs + "\\VintaroLauncher.exe", "--print-baked-config", timeout=120)
        check(status == 0 and '"channel": "signed-test"' in out and '"source": ""' not in out,
              "the signed launcher finds its packed configuration: %r %r" % (out[-300:], err[-300:]))

        # 3. A PKCS#12 file, the signature removed again, and no identity at all.
        copy = os.path.join(work, "pkcs12.exe")
        shutil.copyfile(os.path.join(programs, "VintaroLauncher.exe"), copy)
        run("osslsigncode", "remove-signature", "-in", copy, "-out", copy + ".unsigned")
        unsigned = open(copy + ".unsigned", "rb").read()
        check(len(unsigned) % 8 == 0, "the unsigned launcher is aligned to 8 bytes: %d" % len(unsigned))
        shutil.copyfile(copy + ".unsigned", copy)
        r = subprocess.run([os.path.join(SOURCE, "scripts", "sign-windows.sh"), copy], capture_output=True,
                           text=True, timeout=120, env=identity.pkcs12_env())
        check(r.returncode == 0 and verify(identity, copy)[0], "SIGN_PKCS12 signs: %r" % r.stderr[-500:])
        run("osslsigncode", "remove-signature", "-in", copy, "-out", copy + ".again")
        check(open(copy + ".again", "rb").read() == unsigned, "removing the signature gives back the unsigned bytes")
        plain_env = {k: v for k, v in os.environ.items() if not k.startswith("SIGN_")}
        r = subprocess.run([os.path.join(SOURCE, "scripts", "sign-windows.sh"), copy + ".unsigned"],
                           capture_output=True, text=True, timeout=60, env=plain_env)
        check(r.returncode == 0 and open(copy + ".unsigned", "rb").read() == unsigned,
              "with no identity the file stays as it was")

        # 4. The installer's language, from the system's.
        for lang, expected in (("pt_BR.UTF-8", "1046"), ("en_US.UTF-8", "1033"), ("es_ES.UTF-8", "1034"),
                               ("fr_FR.UTF-8", "1046")):
            status = install(lang)
            got = registry(wine, "InstallerLanguage")
            check(status == 0 and got == expected, "LANG=%s: the installer speaks %s: %r" % (lang, expected, got))

        status, _, _ = wine.run(win_programs + "\\Uninstall.exe", "/S", timeout=60)
        gone = wait_until("uninstalled", lambda: not os.path.exists(programs) and registry(wine, "DisplayName") is None,
                          60, 0.5)
        check(status == 0 and gone, "the signed uninstaller removes the launcher")
    finally:
        if tsa:
            tsa.stop()
        if x:
            x.stop()
        remove(work)
    return t.result()


if __name__ == "__main__":
    sys.exit(main())
